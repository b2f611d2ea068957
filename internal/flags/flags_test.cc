#include "internal/flags/flags.h"

#include <gtest/gtest.h>

namespace tarno::flags {
namespace {

using namespace std::chrono_literals;

// A set with one flag of every kind, writing into its own fields.
struct Set {
  std::string out;
  std::string name = "n";
  bool on = false;
  bool off = true;
  base::Duration wait = 2s;
  int64_t count = 0;
  std::vector<std::string> tags;
  FlagSet fs{"prog", [this](std::string_view s) { out += s; }};
  Set() {
    fs.String(&name, "name", "a name");
    fs.Bool(&on, "on", "turn it on");
    fs.Bool(&off, "off", "on by default");
    fs.Duration(&wait, "wait", "how long");
    fs.Int64(&count, "count", "how many");
    fs.Func("tag", "a tag (repeatable)", [this](std::string_view v) -> base::Status {
      if (v.empty()) return base::Fail("empty tag");
      tags.emplace_back(v);
      return {};
    });
  }
};

TEST(FlagSetTest, BoolsTakeNoSeparateValue) {
  struct Case {
    std::vector<std::string> args;
    bool on, off;
    std::vector<std::string> rest;
  };
  const Case cases[] = {
      {{"-on"}, true, true, {}},
      {{"--on", "x"}, true, true, {"x"}},  // "x" is not the flag's value
      {{"-on=false", "-off=0"}, false, false, {}},
      {{"-on=T", "--off=F"}, true, false, {}},
      {{"-off=true", "-on=1"}, true, true, {}},
  };
  for (const auto& c : cases) {
    Set s;
    auto rest = s.fs.Parse(c.args);
    ASSERT_TRUE(rest) << rest.error().Text();
    EXPECT_EQ(s.on, c.on) << c.args[0];
    EXPECT_EQ(s.off, c.off) << c.args[0];
    EXPECT_EQ(*rest, c.rest);
  }
  Set bad;
  auto r = bad.fs.Parse({"-on=yes"});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid value \"yes\" for flag -on: parse error");
}

TEST(FlagSetTest, ValuesAndLeftovers) {
  Set s;
  auto rest = s.fs.Parse({"-name", "a", "--wait=1m30s", "-count", "0x1_0", "-tag", "x",
                          "--tag=y", "--", "-name", "b"});
  ASSERT_TRUE(rest) << rest.error().Text();
  EXPECT_EQ(s.name, "a");
  EXPECT_EQ(s.wait, base::Duration(90s));
  EXPECT_EQ(s.count, 16);
  EXPECT_EQ(s.tags, (std::vector<std::string>{"x", "y"}));
  EXPECT_EQ(*rest, (std::vector<std::string>{"-name", "b"}));
  EXPECT_EQ(s.out, "");
}

TEST(FlagSetTest, HelpWritesOnlyTheUsage) {
  for (const char* arg : {"-h", "-help", "--help", "--h"}) {
    Set s;
    auto r = s.fs.Parse({"-name", "a", arg, "-bogus"});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), ErrHelp)) << arg;
    EXPECT_EQ(s.out, s.fs.Usage());
  }
}

TEST(FlagSetTest, RefusalWritesMessageThenUsage) {
  Set s;
  auto r = s.fs.Parse({"-tag="});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "invalid value \"\" for flag -tag: empty tag");
  EXPECT_EQ(s.out, r.error().Text() + "\n" + s.fs.Usage());
}

TEST(FlagSetTest, UsageListsEveryFlagInOrderOfName) {
  Set s;
  EXPECT_EQ(s.fs.Usage(),
            "Usage of prog:\n"
            "  -count int\n    \thow many\n"
            "  -name string\n    \ta name (default \"n\")\n"
            "  -off\n    \ton by default (default true)\n"
            "  -on\n    \tturn it on\n"
            "  -tag value\n    \ta tag (repeatable)\n"
            "  -wait duration\n    \thow long (default 2s)\n");
}

TEST(ParseIntTest, Table) {
  struct Case {
    std::string in;
    std::optional<int64_t> want;  // nullopt: refused
    std::string err;
  };
  const Case cases[] = {
      {"42", 42, ""},
      {"-42", -42, ""},
      {"+7", 7, ""},
      {"0x1F", 31, ""},
      {"0o17", 15, ""},
      {"017", 15, ""},
      {"0b101", 5, ""},
      {"1_000", 1000, ""},
      {"0", 0, ""},
      {"-9223372036854775808", INT64_MIN, ""},
      {"9223372036854775807", INT64_MAX, ""},
      {"9223372036854775808", std::nullopt, "value out of range"},
      {"", std::nullopt, "parse error"},
      {"08", std::nullopt, "parse error"},
      {"1__0", std::nullopt, "parse error"},
      {"_1", std::nullopt, "parse error"},
      {"1_", std::nullopt, "parse error"},
      {"0x", std::nullopt, "parse error"},
      {"12a", std::nullopt, "parse error"},
  };
  for (const auto& c : cases) {
    auto got = ParseInt(c.in);
    if (c.want) {
      ASSERT_TRUE(got) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, *c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

}  // namespace
}  // namespace tarno::flags
