/*
 * Checks what the tree keeps that nlohmann::json would merge or lose, namely member order,
 * duplicates and how a number was written. It also runs JsonParse and JsonParseTree over the same
 * texts, because the two must accept alike and fail with equal messages and positions. The last
 * test covers the order in which JsonMatchKey tries its rules.
 */
#include "internal/base/jsontree.h"

#include <array>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/json.h"

namespace tarno::base {
namespace {

TEST(JsonParseTree, KeepsMembersInOrderWithDuplicates) {
  auto t = JsonParseTree(R"( {"b":1,"a":[true,null,"x"],"b":{"c":-2}} )");
  ASSERT_TRUE(t) << t.error().Text();
  ASSERT_EQ(t->kind, JsonNode::Kind::kObject);
  // The second "b" is appended as a third member instead of overwriting the first.
  ASSERT_EQ(t->members.size(), 3u);
  EXPECT_EQ(t->members[0].key, "b");
  EXPECT_EQ(t->members[1].key, "a");
  EXPECT_EQ(t->members[2].key, "b");
  const JsonNode& arr = t->members[1].value;
  ASSERT_EQ(arr.items.size(), 3u);
  EXPECT_TRUE(arr.items[0].boolean);
  EXPECT_EQ(arr.items[1].kind, JsonNode::Kind::kNull);
  EXPECT_EQ(arr.items[2].string, "x");
  EXPECT_EQ(t->members[2].value.members[0].value.integer, -2);
}

// INT64_MAX is the last value with is_integer set; one more no longer fits. 1.0 and 1e0 are whole
// in value, but their fraction or exponent makes the parser report them as floating point.
TEST(JsonParseTree, Numbers) {
  const struct {
    const char* text;
    bool is_integer;
    int64_t integer;
  } cases[] = {
      {"1", true, 1},
      {"-0", true, 0},
      {"9223372036854775807", true, INT64_MAX},
      {"9223372036854775808", false, 0},
      {"1.0", false, 0},
      {"1e0", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto t = JsonParseTree(c.text);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->kind, JsonNode::Kind::kNumber);
    EXPECT_EQ(t->is_integer, c.is_integer);
    if (c.is_integer) {
      EXPECT_EQ(t->integer, c.integer);
    }
  }
}

TEST(JsonParseTree, ErrorsGivePositionOnly) {
  auto t = JsonParseTree("{\n  \"secret\": \"hunter2\",\n  oops\n}");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "invalid JSON at line 3, column 3");
  ASSERT_NE(t.error().As<JsonErrorPosition>(), nullptr);
  EXPECT_FALSE(JsonParseTree(""));
  // Text after the value is refused, since this parser is strict.
  EXPECT_FALSE(JsonParseTree("{} x"));
}

TEST(JsonParseTree, AcceptsAndRefusesAsJsonParseWithTheSameErrors) {
  const std::string deep_ok = std::string(kJsonMaxDepth, '[') + std::string(kJsonMaxDepth, ']');
  // The object itself takes level 1, so the 512th "[" already opens level 513.
  const std::string too_deep =
      "{\"a\":" + std::string(kJsonMaxDepth + 1, '[') + std::string(kJsonMaxDepth + 1, ']') + "}";
  const std::string cases[] = {
      R"({"a":1})", " [1, 2.5, -3e2, \"x\"] ", "null", "\"\\u00e9\"", deep_ok,
      "", "   ", "{", "[1,", R"({"a" 1})", "{} x", "[1] [2]", "tru", "01", "1e999", "-1e999",
      "\"\xff\"", "\"\\ud800\"", "\"a\nb\"", too_deep, "{\n  \"k\": [1,\n  oops]\n}",
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text.substr(0, 40));
    auto dom = JsonParse(text);
    auto tree = JsonParseTree(text);
    // On a mismatch the message shows the error of whichever side failed.
    ASSERT_EQ(bool(dom), bool(tree)) << (dom ? tree.error().Text() : dom.error().Text());
    // For accepted texts only the acceptance is compared, not the parsed values.
    if (dom) continue;
    EXPECT_EQ(tree.error().Text(), dom.error().Text());
    const auto* want = dom.error().As<JsonErrorPosition>();
    const auto* got = tree.error().As<JsonErrorPosition>();
    // Out-of-range numbers such as 1e999 carry no position, so both payloads must be null there.
    ASSERT_EQ(want == nullptr, got == nullptr);
    if (want) {
      EXPECT_EQ(got->offset, want->offset);
      EXPECT_EQ(got->line, want->line);
      EXPECT_EQ(got->column, want->column);
    }
  }
}

TEST(JsonMatchKey, ExactFirstThenWithoutCase) {
  // Two names differ only in case, so "KIND" must find index 1 by exact match; folding alone would
  // stop at 0.
  const std::array<std::string_view, 3> names = {"kind", "KIND", "issuer"};
  EXPECT_EQ(JsonMatchKey("kind", names), 0);
  EXPECT_EQ(JsonMatchKey("KIND", names), 1);
  EXPECT_EQ(JsonMatchKey("Kind", names), 0);
  EXPECT_EQ(JsonMatchKey("\u212Aind", names), 0);      // Kelvin sign
  EXPECT_EQ(JsonMatchKey("\u0131ssuer", names), 2);    // dotless i
  EXPECT_EQ(JsonMatchKey("ISSUER", names), 2);
  // The trailing space counts, as keys are not trimmed.
  EXPECT_EQ(JsonMatchKey("issuer ", names), -1);
  EXPECT_EQ(JsonMatchKey("\u00e9", names), -1);
}

}  // namespace
}  // namespace tarno::base
