/*
 * Runs Parse on literal JSON texts and checks three things: what a good document yields, which
 * incomplete documents are still accepted, and what the error says for the rest. Lookups through
 * Find are checked on one shared sample. Errors are matched by substring, so the tests fix the
 * part that names the culprit and leave the surrounding wording free.
 */
#include "internal/relmanifest/relmanifest.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tarno::relmanifest {
namespace {

// "published" and "size" are members the decoder does not know, so each test that parses this also
// shows that extra members do no harm. "firmware" has one platform only, which gives Find a known
// name with an unknown platform.
constexpr std::string_view kManifest = R"({
  "version": "v0.0.10",
  "published": "2024-05-01T00:00:00Z",
  "artifacts": {
    "tarno-agent": {
      "linux/amd64": {"url": "https://dl.example/agent-amd64", "sha256": "aa11", "size": 5},
      "linux/arm64": {"url": "https://dl.example/agent-arm64", "sha256": "bb22"}
    },
    "firmware": {
      "linux/amd64": {"url": "https://dl.example/fw", "sha256": "cc33"}
    }
  }
})";

TEST(RelManifestTest, ParsesAndFindsArtifacts) {
  auto m = Parse(kManifest);
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->version, "v0.0.10");
  EXPECT_EQ(m->artifacts.size(), 2u);

  const Artifact* arm = m->Find("tarno-agent", "linux/arm64");
  ASSERT_NE(arm, nullptr);
  EXPECT_EQ(arm->url, "https://dl.example/agent-arm64");
  EXPECT_EQ(arm->sha256, "bb22");
  const Artifact* fw = m->Find("firmware", "linux/amd64");
  ASSERT_NE(fw, nullptr);
  EXPECT_EQ(fw->sha256, "cc33");

  EXPECT_EQ(m->Find("cloud-hypervisor", "linux/amd64"), nullptr);  // unknown name
  EXPECT_EQ(m->Find("firmware", "linux/arm64"), nullptr);          // unknown platform
  // "linux" is a prefix of both platform keys; only an exact key matches.
  EXPECT_EQ(m->Find("tarno-agent", "linux"), nullptr);
}

// Readers decide what a missing version means; parsing itself accepts it.
TEST(RelManifestTest, AbsentMembersStayEmpty) {
  // The last text hides a "version" inside an unknown member: only the top-level one counts, so
  // the result must stay empty.
  for (const char* text : {"{}", R"({"version": null, "artifacts": null})", "null",
                           R"({"other": [1, 2, {"version": "v9.9.9"}]})"}) {
    auto m = Parse(text);
    ASSERT_TRUE(m.has_value()) << text << ": " << m.error().Text();
    EXPECT_EQ(m->version, "") << text;
    EXPECT_TRUE(m->artifacts.empty()) << text;
  }
}

TEST(RelManifestTest, ReadsOnlyTheFirstValue) {
  // Leading spaces are skipped, and neither the second object nor the garbage after it turns the
  // first value into an error.
  auto m = Parse(R"(  {"version": "v1.2.3"} {"version": "v9.9.9"} trailing garbage)");
  ASSERT_TRUE(m.has_value()) << m.error().Text();
  EXPECT_EQ(m->version, "v1.2.3");
}

struct BadCase {
  std::string text;
  // A substring of the expected error, not the full text.
  std::string want_in_error;
};

TEST(RelManifestTest, RefusesMalformedDocuments) {
  // Half of the sample stops inside objects that are still open, as a download that was cut off
  // would.
  std::string truncated(kManifest.substr(0, kManifest.size() / 2));
  // The cases run from the outside in: text that is not complete JSON, a wrong top-level type,
  // then a wrong type at each deeper level. The deeper errors must name the artifact, and the
  // platform once it is known.
  const std::vector<BadCase> cases = {
      {"", "parse error"},
      {"   ", "parse error"},
      {truncated, "parse error"},
      {R"({"version": "v1.2.3",})", "parse error"},
      {R"(["v1.2.3"])", "not a JSON object"},
      {R"("v1.2.3")", "not a JSON object"},
      {R"({"version": 5})", R"("version" is not a string)"},
      {R"({"version": "v1", "artifacts": []})", R"("artifacts" is not an object)"},
      {R"({"artifacts": {"firmware": "x"}})", R"(artifact "firmware" is not an object)"},
      {R"({"artifacts": {"firmware": {"linux/amd64": 1}}})",
       R"(artifact "firmware" for "linux/amd64" is not an object)"},
      {R"({"artifacts": {"firmware": {"linux/amd64": {"url": 1}}}})",
       R"(artifact "firmware" for "linux/amd64": "url" is not a string)"},
      {R"({"artifacts": {"firmware": {"linux/amd64": {"sha256": false}}}})",
       R"("sha256" is not a string)"},
  };
  for (const auto& c : cases) {
    auto m = Parse(c.text);
    ASSERT_FALSE(m.has_value()) << c.text;
    EXPECT_NE(m.error().Text().find(c.want_in_error), std::string::npos)
        << c.text << " gave: " << m.error().Text();
    // Checked for each case, so the library's tag must not show up whichever path produced the
    // error.
    EXPECT_EQ(m.error().Text().find("[json.exception"), std::string::npos) << m.error().Text();
  }
}

// The body comes from the network: an error must not carry an unbounded piece of it.
TEST(RelmanifestTest, ParseErrorDoesNotQuoteTheBody) {
  // The x's stand where a value must begin, so parsing fails there. The 200-byte bound leaves room
  // for fixed words and a byte position, but not for the 100000-byte token.
  std::string token(100000, 'x');
  auto m = Parse(R"({"version": )" + token);
  ASSERT_FALSE(m.has_value());
  EXPECT_LT(m.error().Text().size(), 200u) << m.error().Text().substr(0, 200);
}

}  // namespace
}  // namespace tarno::relmanifest
