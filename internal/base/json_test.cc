/*
 * Exercises JsonDump, JsonParse and the UTF-8 helpers against literal expected texts and
 * positions. The writer tests cover key order, HTML escaping and repair of bad text; the parser
 * tests cover accepted values, error positions and the depth limit. The last table ties the two
 * sides together: ToValidUtf8 and the JSON writer must repair the same bytes in the same way.
 */
#include "internal/base/json.h"
#include "internal/base/utf8.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace tarno::base {
namespace {

using namespace std::string_literals;
using nlohmann::json;

TEST(JsonDump, CompactWithSortedOrOrderedKeys) {
  // Written as b, a, c but expected as a, b, c, which shows the sorting.
  const json j = {{"b", 1}, {"a", {1, "x", nullptr, true}}, {"c", json::object()}};
  EXPECT_EQ(JsonDump(j), R"({"a":[1,"x",null,true],"b":1,"c":{}})");

  // These labels are not in alphabetical order, so a sorting writer would fail here.
  nlohmann::ordered_json o;
  o["label"] = "l";
  o["fingerprint"] = "f";
  o["authorized_key"] = "k";
  EXPECT_EQ(JsonDump(o), R"({"label":"l","fingerprint":"f","authorized_key":"k"})");
}

TEST(JsonDump, HtmlEscapingOnlyWhenAsked) {
  // Both the key and the value hold all three HTML bytes, while the inner quotes must keep their
  // usual backslash form in either mode.
  const json j = {{"<k&>", "a<b>&c \"q\""}, {"n", 1}};
  EXPECT_EQ(JsonDump(j), R"({"<k&>":"a<b>&c \"q\"","n":1})");
  EXPECT_EQ(JsonDump(j, {.escape_html = true}),
            R"({"\u003ck\u0026\u003e":"a\u003cb\u003e\u0026c \"q\"","n":1})");
  // The escaped output is still JSON with the same value.
  EXPECT_EQ(JsonParse(JsonDump(j, {.escape_html = true})).value(), j);
}

TEST(JsonDump, InvalidUtf8IsReplacedNotThrown) {
  // Three kinds of damage: a byte that can never start a sequence, a three-byte form cut short,
  // and an encoded surrogate.
  const std::string bad = "ok \xff end \xe2\x82 x \xed\xa0\x80";
  const json j = {{"k" + bad, bad}};
  std::string out;
  ASSERT_NO_THROW(out = JsonDump(j));
  const std::string fixed = ToValidUtf8(bad);
  // Comparing with the dump of repaired text checks the number of replacement characters too, not
  // just that the output is valid.
  EXPECT_EQ(out, JsonDump(json{{"k" + fixed, fixed}}));
  EXPECT_TRUE(IsValidUtf8(out));
  // Valid multi-byte text is written as is, not as \u escapes.
  EXPECT_EQ(JsonDump(json("h\xc3\xa9 \xf0\x9f\x98\x80")), "\"h\xc3\xa9 \xf0\x9f\x98\x80\"");
}

TEST(JsonParse, AcceptsValues) {
  // The second "a" replaces the array, and the leading space and trailing line feed are accepted
  // as surrounding white space.
  EXPECT_EQ(JsonParse(" {\"a\": [1, 2.5, \"x\"], \"a\": 3}\n").value(), json({{"a", 3}}));
  EXPECT_EQ(JsonParse("\"\\u003c\"").value(), json("<"));
  // The largest uint64, 2^64 - 1, which is beyond the range of int64.
  EXPECT_EQ(JsonParse("18446744073709551615").value(), json(18446744073709551615ull));
}

TEST(JsonParse, ErrorsGivePositionNeverInput) {
  struct Case {
    std::string in;
    std::string error;
    size_t offset, line, column;
  };
  const Case cases[] = {
      {"", "unexpected end of JSON input at line 1, column 1", 0, 1, 1},
      {"{\"secret\":\"hunter2\"", "unexpected end of JSON input at line 1, column 20", 19, 1, 20},
      {"{\n  \"secret\": hunter2\n}", "invalid JSON at line 2, column 13", 14, 2, 13},
      {"{\"secret\":\"hunter2\"} hunter2", "invalid JSON at line 1, column 22", 21, 1, 22},
      {"[1,]", "invalid JSON at line 1, column 4", 3, 1, 4},
      {"\"hunter2\xff\"", "invalid JSON at line 1, column 9", 8, 1, 9},
      {"{\"a\":1,}", "invalid JSON at line 1, column 8", 7, 1, 8},
      {"// hunter2\n1", "invalid JSON at line 1, column 1", 0, 1, 1},
  };
  for (const auto& c : cases) {
    auto got = JsonParse(c.in);
    // Stops the test before error() is called on a result that holds a value.
    ASSERT_FALSE(got.has_value()) << c.in;
    EXPECT_EQ(got.error().Text(), c.error) << c.in;
    const auto* pos = got.error().As<JsonErrorPosition>();
    ASSERT_NE(pos, nullptr) << c.in;
    EXPECT_EQ(pos->offset, c.offset) << c.in;
    EXPECT_EQ(pos->line, c.line) << c.in;
    EXPECT_EQ(pos->column, c.column) << c.in;
    // Several inputs contain this marker, so finding it in a message would mean that input text
    // had leaked into the error.
    EXPECT_EQ(got.error().Text().find("hunter2"), std::string::npos);
  }
}

TEST(JsonParse, NumberOverflowIsAnError) {
  // The syntax is valid, but 1e400 exceeds the largest double, about 1.8e308, so the failure is
  // one of range and its text has no position.
  auto got = JsonParse("[1e400]");
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().Text(), "invalid JSON: number out of range");
}

TEST(JsonParse, NestingIsLimited) {
  // Repeats the opener, adds the middle once and repeats the closer: depth 2 with "[", "" and "]"
  // gives "[[]]".
  auto nested = [](size_t depth, std::string_view open, std::string_view mid,
                   std::string_view close) {
    std::string s;
    for (size_t i = 0; i < depth; ++i) s += open;
    s += mid;
    for (size_t i = 0; i < depth; ++i) s += close;
    return s;
  };
  EXPECT_TRUE(JsonParse(nested(kJsonMaxDepth, "[", "", "]")).has_value());
  // An object member needs a value, so the innermost level holds 1: depth 2 gives {"a":{"a":1}}.
  EXPECT_TRUE(JsonParse(nested(kJsonMaxDepth, "{\"a\":", "1", "}")).has_value());
  EXPECT_FALSE(JsonParse(nested(kJsonMaxDepth + 1, "{\"a\":", "1", "}")).has_value());

  auto deep = JsonParse(nested(kJsonMaxDepth + 1, "[", "", "]"));
  ASSERT_FALSE(deep.has_value());
  // The bracket that opens level 513 is at offset 512, hence column 513.
  EXPECT_EQ(deep.error().Text(), "JSON nested too deeply at line 1, column 513");

  // Far deeper than any stack could take through a recursive walk.
  EXPECT_FALSE(JsonParse(nested(1000000, "[", "", "]")).has_value());

  // Brackets inside strings, escaped quotes included, do not count.
  const std::string in_string = "[\"" + nested(1000, "[", "", "]") + "\\\"{{{\"]";
  // The string holds 1003 opening brackets, well past the limit of 512, while the real nesting is
  // a single array.
  EXPECT_TRUE(JsonParse(in_string).has_value());
}

TEST(Utf8, ValidityAndRepairTable) {
  const std::string R = "\xef\xbf\xbd";  // U+FFFD
  struct Case {
    std::string in;
    bool valid;
    std::string repaired;
  };
  // A sequence that starts correctly but is cut short becomes one replacement: e2 82 gives one.
  // Where the second byte cannot follow the first, each byte is replaced by itself: 80 may not
  // follow e0, so e0 80 af gives three.
  const Case cases[] = {
      {"", true, ""},
      {"plain ascii\x7f", true, "plain ascii\x7f"},
      {"\x00"s, true, "\x00"s},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", true, "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf", true,  // U+D7FF, U+E000, U+10FFFF
       "\xed\x9f\xbf\xee\x80\x80\xf4\x8f\xbf\xbf"},
      {"a\x80z", false, "a" + R + "z"},            // lone continuation byte
      {"\xc0\x80", false, R + R},                  // overlong NUL
      {"\xc1\xbf", false, R + R},                  // overlong
      {"\xe0\x80\xaf", false, R + R + R},          // overlong three-byte
      {"\xf0\x8f\xbf\xbf", false, R + R + R + R},  // overlong four-byte
      {"\xed\xa0\x80", false, R + R + R},          // surrogate U+D800
      {"\xf4\x90\x80\x80", false, R + R + R + R},  // above U+10FFFF
      {"\xf5\x80", false, R + R},
      {"\xff", false, R},
      {"\xe2\x82", false, R},                               // truncated at the end: one subpart
      {"\xe2\x82z", false, R + "z"},                        // truncated before ASCII
      {"\xf0\x9f\x98z\xf0\x9f\x98", false, R + "z" + R},    // truncated four-byte forms
      {"\xe2\x82\xe2\x82\xac", false, R + "\xe2\x82\xac"},  // a bad prefix, then a good one
  };
  for (const auto& c : cases) {
    EXPECT_EQ(IsValidUtf8(c.in), c.valid) << testing::PrintToString(c.in);
    EXPECT_EQ(ToValidUtf8(c.in), c.repaired) << testing::PrintToString(c.in);
    // Repair must leave nothing that still needs repair.
    EXPECT_TRUE(IsValidUtf8(ToValidUtf8(c.in)));
    // The JSON writer repairs text in the same way.
    EXPECT_EQ(JsonDump(json(c.in)), JsonDump(json(c.repaired))) << testing::PrintToString(c.in);
    // The same inside ASCII runs that put it at each place of an eight-byte word (ASCII is
    // checked a word at a time).
    for (size_t pad = 1; pad <= 9; ++pad) {
      // Pads 1 to 8 start the case at each offset modulo 8, and 9 repeats offset 1 one word later.
      // The tail also puts ASCII after a truncated sequence, which must still yield one
      // replacement, as at the end of the text.
      const std::string head(pad, 'h'), tail(9, 't');
      const std::string in = head + c.in + tail;
      EXPECT_EQ(IsValidUtf8(in), c.valid) << pad << " " << testing::PrintToString(in);
      EXPECT_EQ(ToValidUtf8(in), head + c.repaired + tail)
          << pad << " " << testing::PrintToString(in);
    }
  }
}

}  // namespace
}  // namespace tarno::base
