/*
 * Runs ParseFlags over tables of accepted and refused command lines, comparing the resulting path
 * or the exact error text, and what is written to the usage string.
 */
#include "internal/server/boot/flags.h"

#include <gtest/gtest.h>

namespace tarno::server::boot {
namespace {

TEST(FlagsTest, Accepted) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // An empty value given with "=" replaces the default, while a -config after a stray argument or
  // "--" is not read and leaves it.
  const Case cases[] = {
      {{}, kDefaultConfigPath},
      {{"-config", "/a.json"}, "/a.json"},
      {{"--config", "/a.json"}, "/a.json"},
      {{"-config=/b.json"}, "/b.json"},
      {{"--config=/b.json"}, "/b.json"},
      {{"-config="}, ""},
      {{"-config", "/a.json", "stray", "-bogus"}, "/a.json"},  // parsing stops at "stray"
      {{"stray", "-config", "/a.json"}, kDefaultConfigPath},
      {{"--", "-config", "/a.json"}, kDefaultConfigPath},
      {{"-config", "-x"}, "-x"},  // a value may look like a flag
  };
  for (const auto& c : cases) {
    std::string usage;
    auto f = ParseFlags(c.args, &usage);
    ASSERT_TRUE(f.has_value()) << f.error().Text();
    EXPECT_EQ(f->config, c.want);
    // An accepted line must print nothing.
    EXPECT_EQ(usage, "");
  }
}

TEST(FlagsTest, Refused) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Errors name the flag with one hyphen and no value, so "--bogus=1" is reported as "-bogus";
  // three hyphens are a syntax error instead.
  const Case cases[] = {
      {{"-version"}, "flag provided but not defined: -version"},
      {{"--bogus=1"}, "flag provided but not defined: -bogus"},
      {{"-config"}, "flag needs an argument: -config"},
      {{"---config"}, "bad flag syntax: ---config"},
      {{"-h"}, "flag: help requested"},
      {{"-help"}, "flag: help requested"},
      {{"--help"}, "flag: help requested"},
  };
  for (const auto& c : cases) {
    std::string usage;
    auto f = ParseFlags(c.args, &usage);
    // Each refused case has at least one argument, so args[0] exists.
    ASSERT_FALSE(f.has_value()) << c.args[0];
    EXPECT_EQ(f.error().Text(), c.want);
    // Every refusal prints the usage, naming the flag, its usage text and its default.
    EXPECT_NE(usage.find("Usage of tarno-server:"), std::string::npos);
    EXPECT_NE(usage.find("-config string"), std::string::npos);
    EXPECT_NE(usage.find("config file (default \"/etc/tarno/server.json\")"), std::string::npos);
  }
}

}  // namespace
}  // namespace tarno::server::boot
