/*
 * Tests the two entry points over every kind of user data they accept or refuse. Accepted input is
 * turned into an archive, read back by Python's email parser through Parts, and compared as an
 * ordered list of content type and payload. Refused input is compared by its full error text and
 * by whether an inner cause is attached, which is where the two functions differ. The default
 * random source is used throughout, so archives are not compared as fixed text.
 */
#include "internal/cloudinit/cloudinit.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/base/encoding.h"
#include "internal/cloudinit/oracle_testutil.h"

namespace tarno::cloudinit {
namespace {

using nlohmann::json;

constexpr std::string_view kKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl alice@laptop";

// The newline before each boundary line belongs to the boundary, so the oracle reports these
// payloads without their last newline: "echo first" and "hostname: h".
const std::string kArchive =
    "Content-Type: multipart/mixed; boundary=\"frontier\"\nMIME-Version: 1.0\n\n"
    "--frontier\nContent-Type: text/x-shellscript\n\n#!/bin/sh\necho first\n"
    "--frontier\nContent-Type: text/cloud-config\n\n#cloud-config\nhostname: h\n--frontier--\n";

// The oracle's reading of each archive: per part its content type and raw payload.
std::vector<std::vector<std::pair<std::string, std::string>>> Parts(
    const std::vector<std::string>& archives) {
  auto parsed = testutil::PyEmailParse(archives);
  // Not an ASSERT, because gtest's fatal assertions need a function returning void. On failure an
  // empty list goes back, and the callers' size check stops the test.
  EXPECT_TRUE(parsed) << parsed.error().Text();
  std::vector<std::vector<std::pair<std::string, std::string>>> out;
  if (!parsed) return out;
  for (const json& a : *parsed) {
    EXPECT_EQ(a["type"], "multipart/mixed");
    EXPECT_EQ(a["defects"], json::array());
    auto& parts = out.emplace_back();
    for (const json& p : a["parts"]) {
      // A payload that does not decode becomes "?", which no expected row contains, so the
      // comparison fails visibly.
      auto raw = base::Base64Decode(p.value("payload", ""), base::Base64Variant::kStandard);
      parts.emplace_back(p["type"], raw ? *raw : "?");
    }
  }
  return out;
}

// Serves as the expected text on both paths: the part added to other formats, and the merge of the
// key into an otherwise empty cloud-config.
const std::string kKeyDoc = "#cloud-config\nssh_authorized_keys:\n- " + std::string(kKey) + "\n";

TEST(AddSSHKeyTest, EveryFormatThatTakesAPart) {
  // Single-document rows keep their text to the last newline. In the multipart row the two
  // existing parts come first, in their old order, and the key follows as a part of its own,
  // although the archive already has a cloud-config part.
  const struct {
    std::string name, in;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"shell script", "#!/bin/bash\necho hi\n",
       {{"text/x-shellscript", "#!/bin/bash\necho hi\n"}, {"text/cloud-config", kKeyDoc}}},
      {"boothook", "#cloud-boothook\necho hi\n",
       {{"text/cloud-boothook", "#cloud-boothook\necho hi\n"}, {"text/cloud-config", kKeyDoc}}},
      {"include", "#include\nhttp://example.com/ud\n",
       {{"text/x-include-url", "#include\nhttp://example.com/ud\n"},
        {"text/cloud-config", kKeyDoc}}},
      {"part handler", "#part-handler\ndef list_types():\n    return []\n",
       {{"text/part-handler", "#part-handler\ndef list_types():\n    return []\n"},
        {"text/cloud-config", kKeyDoc}}},
      {"multipart", kArchive,
       {{"text/x-shellscript", "#!/bin/sh\necho first"},
        {"text/cloud-config", "#cloud-config\nhostname: h"},
        {"text/cloud-config", kKeyDoc}}},
  };
  std::vector<std::string> outputs;
  for (const auto& c : cases) {
    auto out = AddSSHKey(c.in, kKey);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    // The result must be recognised as multipart again, or a later AppendCloudConfig on it would
    // be refused.
    EXPECT_EQ(detectFormat(*out), formatMultipart) << c.name;
    outputs.push_back(*out);
  }
  const auto parts = Parts(outputs);
  // Fatal, since the loop below indexes `cases` by the size of `parts`.
  ASSERT_EQ(parts.size(), std::size(cases));
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i], cases[i].want) << cases[i].name;
}

TEST(AddSSHKeyTest, CloudConfigIsMerged) {
  auto out = AddSSHKey("#cloud-config\n", kKey);
  ASSERT_TRUE(out) << out.error().Text();
  EXPECT_EQ(*out, kKeyDoc);
  // Feeds the first result back in: merging a key that is already listed must leave the document
  // unchanged.
  auto twice = AddSSHKey(*out, kKey);
  ASSERT_TRUE(twice);
  EXPECT_EQ(*twice, kKeyDoc);  // the key once
}

TEST(AddSSHKeyTest, Refusals) {
  // Its Content-Type is enough for detectFormat to call it multipart, so the failure comes later,
  // when the archive is to be extended.
  const std::string archive_without_boundary =
      "Content-Type: multipart/mixed\n\n--b\n\nx\n--b--\n";
  // The gzip row gives its length, 8, because the text contains a NUL byte. In the row with
  // leading blank lines, the first non-blank line does look like a mail header, but reading the
  // message from its real start does not yield a multipart type, so the format is unknown.
  const struct {
    std::string name, in, want;
  } cases[] = {
      // A cloud-config merge error passes unchanged.
      {"list root", "#cloud-config\n- a\n", "cloud-config root must be a mapping, not list"},
      {"gzip", std::string("\x1f\x8b\x08\x00rest", 8),
       "cannot add an ssh key to gzip user-data; include the key in the user-data itself"},
      {"jinja", "## template: jinja\n#cloud-config\n",
       "cannot add an ssh key to jinja-template user-data; include the key in the user-data "
       "itself"},
      {"unknown", "hello\n",
       "cannot add an ssh key to unknown user-data; include the key in the user-data itself"},
      {"headers after blank lines are no archive", "\n\n" + kArchive,
       "cannot add an ssh key to unknown user-data; include the key in the user-data itself"},
      {"no boundary", archive_without_boundary,
       "cannot add an ssh key to multipart user-data; include the key in the user-data itself"},
  };
  for (const auto& c : cases) {
    auto out = AddSSHKey(c.in, kKey);
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
    // The generic refusal is a new error, so nothing of the inner failure travels with it.
    EXPECT_FALSE(out.error().Cause()) << c.name;
  }
}

TEST(AppendCloudConfigTest, EveryFormat) {
  const std::string doc = "#cloud-config\nmerge_how: \"list(prepend)\"\nruncmd:\n  - [sh, -c, x]\n";
  // Unlike with AddSSHKey, cloud-config input is not merged here: it becomes the first part and
  // `doc` the second, so the result has two cloud-config parts. Each must come back byte for byte,
  // including the quotes and the flow list in `doc`.
  const struct {
    std::string name, in;
    std::vector<std::pair<std::string, std::string>> want;
  } cases[] = {
      {"cloud-config", "#cloud-config\nhostname: h\n",
       {{"text/cloud-config", "#cloud-config\nhostname: h\n"}, {"text/cloud-config", doc}}},
      {"shell script", "#!/bin/sh\necho hi\n",
       {{"text/x-shellscript", "#!/bin/sh\necho hi\n"}, {"text/cloud-config", doc}}},
      {"boothook", "#cloud-boothook\necho\n",
       {{"text/cloud-boothook", "#cloud-boothook\necho\n"}, {"text/cloud-config", doc}}},
      {"include", "#include\nhttp://example.com/\n",
       {{"text/x-include-url", "#include\nhttp://example.com/\n"}, {"text/cloud-config", doc}}},
      {"part handler", "#part-handler\n",
       {{"text/part-handler", "#part-handler\n"}, {"text/cloud-config", doc}}},
      {"multipart", kArchive,
       {{"text/x-shellscript", "#!/bin/sh\necho first"},
        {"text/cloud-config", "#cloud-config\nhostname: h"},
        {"text/cloud-config", doc}}},
  };
  std::vector<std::string> outputs;
  for (const auto& c : cases) {
    auto out = AppendCloudConfig(c.in, doc);
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    outputs.push_back(*out);
  }
  const auto parts = Parts(outputs);
  ASSERT_EQ(parts.size(), std::size(cases));
  for (size_t i = 0; i < parts.size(); ++i) EXPECT_EQ(parts[i], cases[i].want) << cases[i].name;
}

TEST(AppendCloudConfigTest, Refusals) {
  // Each message is the outer sentence, then ": ", then the text of the cause. The first three
  // rows fail because the format has no part type, the last because the archive cannot be read.
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"gzip", std::string("\x1f\x8b\x08\x00", 4),
       "cannot compose tarno's cloud-config with gzip user-data: gzip payloads cannot be given "
       "a MIME part header"},
      {"jinja", "## template: jinja\n",
       "cannot compose tarno's cloud-config with jinja-template user-data: jinja-template "
       "payloads cannot be given a MIME part header"},
      {"unknown", "plain words\n",
       "cannot compose tarno's cloud-config with unknown user-data: unknown payloads cannot be "
       "given a MIME part header"},
      {"no boundary", "Content-Type: multipart/mixed\n\n",
       "cannot compose tarno's cloud-config with multipart user-data: multipart archive missing "
       "boundary"},
  };
  for (const auto& c : cases) {
    auto out = AppendCloudConfig(c.in, "#cloud-config\n");
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
    EXPECT_TRUE(out.error().Cause()) << c.name;  // the inner cause stays for the agent's log
  }
}

TEST(AppendCloudConfigTest, TwoCallsTwoBoundaries) {
  auto a = AppendCloudConfig("#!/bin/sh\n", "#cloud-config\n");
  auto b = AppendCloudConfig("#!/bin/sh\n", "#cloud-config\n");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  // Equal sizes show that the boundary has a fixed length, as the inputs are identical and the
  // boundary is the part that varies.
  EXPECT_EQ(a->size(), b->size());
}

}  // namespace
}  // namespace tarno::cloudinit
