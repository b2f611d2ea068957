// The validator over hand-written schemas: each keyword, unions and the integer rule.
#include "internal/mcp/validate.h"

#include <gtest/gtest.h>

namespace tarno::mcp {
namespace {

using nlohmann::json;
using nlohmann::ordered_json;

// One schema serves every row, and each row's text is parsed into both JSON types. The exact error
// text is checked for the plain form; for the ordered form only pass or fail is compared.
TEST(ValidateTest, Cases) {
  // The key "a/b~c" carries both characters that a JSON Pointer must escape: "~" turns into "~0"
  // and "/" into "~1", so failures below it are reported under /a~1b~0c.
  const ordered_json object = ordered_json::parse(R"({
    "type":"object",
    "properties":{
      "vm":{"type":"string","description":"VM id"},
      "n":{"type":"integer"},
      "x":{"type":"number"},
      "wait":{"type":["null","boolean"]},
      "tags":{"type":["null","array"],"items":{"type":"string"}},
      "a/b~c":{"type":"object","properties":{"k":{"type":"integer"}},"required":["k"],"additionalProperties":false}
    },
    "required":["vm"],
    "additionalProperties":false})");
  struct Case {
    std::string value;
    std::string want;  // "" for valid
  };
  // The "n" rows sit on the edges of the integer rule. -2^63 and 2^63-1 pass, and 3.0 and -1e3
  // pass because their values are whole. 9223372036854775808 is written without a fraction or
  // exponent, so it gets the range message, whereas 9.3e18 is floating point and gets "want
  // integer, got number". A missing or unexpected property is reported at the object that holds
  // it, so at the root the text has no pointer in front.
  const Case cases[] = {
      {R"({"vm":"a"})", ""},
      {R"({"vm":"a","n":-9223372036854775808,"x":1,"wait":null,"tags":null})", ""},
      {R"({"vm":"a","n":9223372036854775807,"x":1.5,"wait":true,"tags":[]})", ""},
      {R"({"vm":"a","n":3.0,"tags":["p","q"],"a/b~c":{"k":1}})", ""},
      {R"({"vm":"a","n":-1e3})", ""},
      {R"({})", R"(missing required property "vm")"},
      {R"({"vm":null})", "/vm: want string, got null"},
      {R"({"vm":"a","extra":1})", R"(unexpected property "extra")"},
      {R"({"vm":"a","n":"1"})", "/n: want integer, got string"},
      {R"({"vm":"a","n":1.25})", "/n: want integer, got number"},
      {R"({"vm":"a","n":9223372036854775808})", "/n: integer outside the signed 64-bit range"},
      {R"({"vm":"a","n":18446744073709551615})", "/n: integer outside the signed 64-bit range"},
      {R"({"vm":"a","n":9.3e18})", "/n: want integer, got number"},
      {R"({"vm":"a","x":"1"})", "/x: want number, got string"},
      {R"({"vm":"a","wait":0})", "/wait: want null or boolean, got integer"},
      {R"({"vm":"a","tags":"p"})", "/tags: want null or array, got string"},
      {R"({"vm":"a","tags":["p",null]})", "/tags/1: want string, got null"},
      {R"({"vm":"a","a/b~c":{}})", R"(/a~1b~0c: missing required property "k")"},
      {R"({"vm":"a","a/b~c":{"k":1,"z":2}})", R"(/a~1b~0c: unexpected property "z")"},
      {R"({"vm":"a","a/b~c":{"k":true}})", "/a~1b~0c/k: want integer, got boolean"},
      {R"([])", "want object, got array"},
      {R"(null)", "want object, got null"},
  };
  for (const auto& c : cases) {
    const json value = json::parse(c.value);
    auto st = Validate(object, value);
    if (c.want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not read
      // on a successful result.
      EXPECT_TRUE(st.has_value()) << c.value << ": " << st.error().Text();
    } else {
      // ASSERT ends the test here if the value was accepted, because the next line reads error(),
      // which only a failed result holds.
      ASSERT_FALSE(st.has_value()) << c.value;
      EXPECT_EQ(st.error().Text(), c.want) << c.value;
    }
    // The ordered form (what tools produce) gives the same verdict.
    auto ordered = Validate(object, ordered_json::parse(c.value));
    EXPECT_EQ(ordered.has_value(), st.has_value()) << c.value;
  }
}

// Covers schemas that leave keywords out, then the forms of "additionalProperties" not used above
// (a schema and true), and last a bare false standing as a property's schema.
TEST(ValidateTest, AdditionalPropertiesAndAbsentKeywords) {
  // No "type": anything goes; unknown keywords are ignored.
  EXPECT_TRUE(Validate(ordered_json::parse(R"({"description":"x","format":"uri"})"), json(5)));
  // Without "additionalProperties" undeclared keys are allowed.
  EXPECT_TRUE(Validate(ordered_json::parse(R"({"type":"object"})"), json::parse(R"({"a":1})")));
  // A schema for additional properties checks each of them.
  const auto typed = ordered_json::parse(
      R"({"type":"object","properties":{"a":{"type":"string"}},"additionalProperties":{"type":"integer"}})");
  // "a" is declared, so it is held to its own string schema and not to the integer one; "b" and
  // "c" are undeclared and fall to the integer schema.
  EXPECT_TRUE(Validate(typed, json::parse(R"({"a":"x","b":1,"c":2})")));
  auto st = Validate(typed, json::parse(R"({"a":"x","b":"y"})"));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "/b: want integer, got string");
  EXPECT_TRUE(Validate(ordered_json::parse(R"({"additionalProperties":true})"),
                       json::parse(R"({"q":[]})")));
  // A false schema admits nothing.
  auto none = Validate(ordered_json::parse(R"({"type":"object","properties":{"a":false}})"),
                       json::parse(R"({"a":1})"));
  ASSERT_FALSE(none.has_value());
  EXPECT_EQ(none.error().Text(), "/a: no value is allowed here");
}

}  // namespace
}  // namespace tarno::mcp
