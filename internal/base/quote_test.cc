#include "internal/base/quote.h"

#include <gtest/gtest.h>

namespace tarno::base {
namespace {

struct QuoteCase {
  std::string_view in;
  std::string_view quoted;
  bool needs_quoting;
};

TEST(QuoteTest, QuotesAndDecidesQuoting) {
  const QuoteCase cases[] = {
      {"", R"("")", true},
      {"abc", R"("abc")", false},
      {"a b", R"("a b")", true},
      {"k=v", R"("k=v")", true},
      {R"(say "hi")", R"("say \"hi\"")", true},
      {R"(back\slash)", R"("back\\slash")", false},
      {"\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")", true},
      {std::string_view("\x00\x01\x1f\x7f", 4), R"("\x00\x01\x1f\x7f")", true},
      {"h\u00e9llo \u65e5\u672c", "\"h\u00e9llo \u65e5\u672c\"", true},
      {"\u65e5\u672c", "\"\u65e5\u672c\"", false},
      {"\U0001F600", "\"\U0001F600\"", false},
      {"\uFFFD", "\"\uFFFD\"", false},                 // a real replacement character
      {"\u0085", R"("\u0085")", true},                 // C1 control
      {"a\u00a0b", R"("a\u00a0b")", true},             // no-break space
      {"\u200b", R"("\u200b")", true},                 // format character
      {"\u0378", R"("\u0378")", true},                 // unassigned
      {"\uE000", R"("\ue000")", true},                 // private use
      {"\U000E0001", R"("\U000e0001")", true},         // language tag
      {"\xff", R"("\xff")", true},                     // not UTF-8 at all
      {"a\xc3", R"("a\xc3")", true},                   // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")", true},             // overlong '/'
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", true},     // encoded surrogate
      {"\xf4\x90\x80\x80", R"("\xf4\x90\x80\x80")", true},  // above U+10FFFF
      {"\xe2\x82x", R"("\xe2\x82x")", true},           // bad continuation, then ASCII
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << Quote(c.in);
    EXPECT_EQ(NeedsQuoting(c.in), c.needs_quoting) << c.quoted;
  }
}

// Values longer than 200 bytes are cut at a code point boundary and marked after the quote.
TEST(QuoteTest, LongValuesAreCut) {
  const std::string a200(200, 'a');
  struct Case {
    std::string in;
    std::string quoted;
    std::string capped;
  };
  const Case cases[] = {
      {a200, "\"" + a200 + "\"", a200},
      {a200 + "b", "\"" + a200 + "\"\u2026", a200 + "\u2026"},
      {std::string(10 << 20, 'z'), "\"" + std::string(200, 'z') + "\"\u2026",
       std::string(200, 'z') + "\u2026"},
      // A two-byte "é" that ends at byte 200 fits; one at bytes 200-201 would be split, so
      // the cut falls before it.
      {std::string(198, 'a') + "\u00e9", "\"" + std::string(198, 'a') + "\u00e9\"",
       std::string(198, 'a') + "\u00e9"},
      {std::string(199, 'a') + "\u00e9", "\"" + std::string(199, 'a') + "\"\u2026",
       std::string(199, 'a') + "\u2026"},
      // Escapes do not count against the cap; the value's own bytes do.
      {std::string(250, '\n'), "\"" + [] {
         std::string e;
         for (int i = 0; i < 200; ++i) e += "\\n";
         return e;
       }() + "\"\u2026",
       std::string(200, '\n') + "\u2026"},
      {std::string(201, '\xff'), "\"" + [] {
         std::string e;
         for (int i = 0; i < 200; ++i) e += "\\xff";
         return e;
       }() + "\"\u2026",
       std::string(200, '\xff') + "\u2026"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.quoted) << c.in.size();
    EXPECT_EQ(CapValue(c.in), c.capped) << c.in.size();
  }
  EXPECT_EQ(QuoteWhole(a200 + "b"), "\"" + a200 + "b\"");
}

TEST(QuoteTest, DecodeRune) {
  struct Case {
    std::string_view in;
    char32_t rune;
    size_t size;
    bool valid;
  };
  const Case cases[] = {
      {"a", 'a', 1, true},
      {"\u00b5s", 0xB5, 2, true},
      {"\u20ac", 0x20AC, 3, true},
      {"\U0010FFFF", 0x10FFFF, 4, true},
      {"\x80", 0xFFFD, 1, false},
      {"\xe0\x80\x80", 0xFFFD, 1, false},  // overlong
      {"\xf0\x9f\x98", 0xFFFD, 1, false},  // truncated
  };
  for (const auto& c : cases) {
    DecodedRune d = DecodeRune(c.in);
    EXPECT_EQ(d.rune, c.rune) << Quote(c.in);
    EXPECT_EQ(d.size, c.size) << Quote(c.in);
    EXPECT_EQ(d.valid, c.valid) << Quote(c.in);
  }
}

}  // namespace
}  // namespace tarno::base
