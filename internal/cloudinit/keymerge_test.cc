/*
 * Checks the key merge against an independent reader: inputs and merged outputs are both loaded by
 * PyYAML, ExpectedAfterMerge applies the rule to the input's data, and the two results must be
 * equal. That comparison sees data only, so separate tests compare exact text for the layout, the
 * error messages and the key part, and search the text for an alias that must survive. Adding an
 * accepted input needs no expected value, while a refused one needs its full message.
 */
#include "internal/cloudinit/keymerge.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cloudinit/format.h"
#include "internal/cloudinit/oracle_testutil.h"

namespace tarno::cloudinit {
namespace {

using nlohmann::json;

// This key and kOtherComment hold the same key material and differ only in the trailing comment.
// The merge compares whole strings, so a list holding one still gains the other; only an exact
// match counts as already present.
constexpr std::string_view kLaptopKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl alice@laptop";
constexpr std::string_view kOtherComment =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl alice@desk";

// What the merge must do, applied to Python's reading of the input: the oracle's own
// statement of the rule, independent of the tree code.
json ExpectedAfterMerge(json root, const std::string& key) {
  // Null stands both for an input without a document and for an empty one such as "---"; either
  // way the merge starts from an empty mapping.
  if (root.is_null()) root = json::object();
  if (!root.contains("ssh_authorized_keys")) {
    root["ssh_authorized_keys"] = json::array({key});
    return root;
  }
  // A reference, so the assignments below change root itself. A value that is no string is turned
  // back into text by dump, which suits 12345 but not every scalar: 0644 is read as octal and
  // would come back as "420", while the merge keeps "0644".
  json& v = root["ssh_authorized_keys"];
  if (v.is_array()) {
    if (std::find(v.begin(), v.end(), json(key)) == v.end()) v.push_back(key);
  } else if (v.is_null()) {
    v = json::array({key});
  } else if (v != json(key)) {
    // The old value is kept as the text it was written as.
    v = json::array({v.is_string() ? v : json(v.dump()), key});
  }
  // A single string equal to the key matches none of the branches and stays a string, just as the
  // merge leaves it.
  return root;
}

TEST(MergeSSHKeyTest, KeepsTheDataAndAddsTheKey) {
  const std::string key(kLaptopKey);
  // Each input must be one the merge accepts and hold at most one document, since the loops below
  // assert both.
  const std::vector<std::string> inputs = {
      "#cloud-config\n",
      "#cloud-config\n# only comments\n\n",
      "#cloud-config\n---\n",
      "#cloud-config\nssh_authorized_keys:\n  - " + key + "\n",
      "#cloud-config\nssh_authorized_keys:\n  - " + std::string(kOtherComment) + "\n",
      "#cloud-config\nssh_authorized_keys: [a, b]\n",
      "#cloud-config\nssh_authorized_keys: []\n",
      "#cloud-config\nssh_authorized_keys: " + std::string(kOtherComment) + "\n",
      "#cloud-config\nssh_authorized_keys: '" + key + "'\n",
      "#cloud-config\nssh_authorized_keys:\n",
      "#cloud-config\nssh_authorized_keys: ~\n",
      "#cloud-config\nssh_authorized_keys: 12345\n",
      "#cloud-config\r\nhostname: box\r\nusers:\r\n  - default\r\n",
      "#cloud-config\n{hostname: flow, packages: [git]}\n",
      "#cloud-config\n%YAML 1.1\n---\nhostname: h\n...\n",
      "#cloud-config\nbase: &base\n  shell: /bin/bash\nusers:\n  - <<: *base\n    name: bob\n"
      "  - *base\n",
      "#cloud-config\nwrite_files:\n  - path: /etc/x\n    content: |\n      line one\n"
      "        indented\n    permissions: '0644'\nruncmd:\n  - [sh, -c, \"echo 'hi' > /x\"]\n"
      "bootcmd:\n  - >\n    folded\n    text\n",
      "#cloud-config\n# leading comment\nhostname: h # trailing comment\nyes_word: yes\n"
      "octal: 0644\nstr_num: '0644'\ndate: 2020-01-01\nempty:\nnothing: ~\n",
      "#cloud-config\nmotd: \"caf\xC3\xA9 \\u2603 \\t tab\"\nlong: " + std::string(500, 'x') + "\n",
      "#cloud-config\nssh_authorized_keys:\n  - 'command=\"echo hi\",no-pty " + key + "'\n",
  };
  // Filled in the order of inputs, because the results are paired by index further down. A refused
  // input ends the test at once, so the two lists cannot drift apart.
  std::vector<std::string> outputs;
  for (const std::string& in : inputs) {
    auto out = mergeSSHKey(in, key);
    ASSERT_TRUE(out) << in << ": " << out.error().Text();
    EXPECT_TRUE(out->starts_with("#cloud-config\n")) << *out;
    EXPECT_EQ(detectFormat(*out), formatCloudConfig) << *out;
    outputs.push_back(*out);
  }
  auto before = testutil::PyYAMLLoad(inputs);
  ASSERT_TRUE(before) << before.error().Text();
  auto after = testutil::PyYAMLLoad(outputs);
  ASSERT_TRUE(after) << after.error().Text();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Text with nothing but comments gives no document at all, so the list may be empty and a null
    // is passed on in its place. The output must hold exactly one document even then, as the merge
    // has added the key.
    const json& docs_in = (*before)[i]["docs"];
    ASSERT_LE(docs_in.size(), 1u) << inputs[i] << (*before)[i].dump();
    const json& docs_out = (*after)[i]["docs"];
    ASSERT_EQ(docs_out.size(), 1u) << outputs[i] << (*after)[i].dump();
    EXPECT_EQ(docs_out[0], ExpectedAfterMerge(docs_in.empty() ? json() : docs_in[0], key))
        << inputs[i] << " => " << outputs[i];
  }
}

// The new pair goes after the existing ones, with its list items not indented under the field
// name. The second case shows that a list written in brackets stays in brackets.
TEST(MergeSSHKeyTest, Layout) {
  const std::string key(kLaptopKey);
  auto out = mergeSSHKey("#cloud-config\nhostname: h\n", key);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, "#cloud-config\nhostname: h\nssh_authorized_keys:\n- " + key + "\n");

  // The key already there: the document comes back unchanged in data, once.
  auto same = mergeSSHKey("#cloud-config\nssh_authorized_keys: [" + key + "]\n", key);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, "#cloud-config\nssh_authorized_keys: [" + key + "]\n");
}

TEST(MergeSSHKeyTest, AnchoredListIsEditedWhereItStands) {
  // The list is the anchor's own node, so every alias of it sees the key; an alias in
  // another place is never expanded into a copy.
  const std::string key(kLaptopKey);
  auto out = mergeSSHKey(
      "#cloud-config\nssh_authorized_keys: &keys\n  - a\nusers:\n  - name: u\n"
      "    ssh_authorized_keys: *keys\n",
      key);
  ASSERT_TRUE(out) << out.error().Text();
  // The parsed data could not show this: an alias expanded into a copy of the list would load as
  // the same values.
  EXPECT_NE(out->find("*keys"), std::string::npos) << *out;
  auto parsed = testutil::PyYAMLLoad({*out});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const json want = {{"ssh_authorized_keys", {"a", key}},
                     {"users", json::array({{{"name", "u"}, {"ssh_authorized_keys", {"a", key}}}})}};
  EXPECT_EQ((*parsed)[0]["docs"][0], want) << *out;

  // An anchored single key keeps its anchor on the old text, so aliases still read it.
  auto scalar = mergeSSHKey(
      "#cloud-config\nssh_authorized_keys: &one b\nother: *one\n", key);
  ASSERT_TRUE(scalar) << scalar.error().Text();
  auto parsed_scalar = testutil::PyYAMLLoad({*scalar});
  ASSERT_TRUE(parsed_scalar);
  // The anchor moves with the text "b" into the new list's first item. Had it gone to the list
  // instead, "other" would read as both keys.
  const json want_scalar = {{"ssh_authorized_keys", {"b", key}}, {"other", "b"}};
  EXPECT_EQ((*parsed_scalar)[0]["docs"][0], want_scalar) << *scalar;
}

TEST(MergeSSHKeyTest, Refusals) {
  // The root mapping is the first level.
  const std::string deep = std::string(512, '[') + std::string(512, ']');
  // Inside the root mapping these 511 lists reach level 512, the deepest allowed, while the 512 of
  // deep reach level 513. The error for deep names column 515 because "a: " takes three columns
  // and the 512th bracket is the one refused.
  const std::string deep_ok = std::string(511, '[') + std::string(511, ']');
  // Some rows depend on the order of the merge's steps. The second document is read before it is
  // refused, so a broken one reports its syntax error and not the multi-document message. A key
  // with invalid UTF-8 passes through the merge and fails only when the document is written.
  const struct {
    std::string name, in, key, want;
  } cases[] = {
      {"list root", "#cloud-config\n- a\n- b\n", std::string(kLaptopKey),
       "cloud-config root must be a mapping, not list"},
      {"scalar root", "#cloud-config\njust text\n", std::string(kLaptopKey),
       "cloud-config root must be a mapping, not scalar"},
      {"explicit null root", "#cloud-config\n~\n", std::string(kLaptopKey),
       "cloud-config root must be a mapping, not scalar"},
      {"mapping value", "#cloud-config\nssh_authorized_keys:\n  a: b\n", std::string(kLaptopKey),
       "ssh_authorized_keys must be a string or list, not mapping"},
      {"alias value", "#cloud-config\nk: &x [a]\nssh_authorized_keys: *x\n",
       std::string(kLaptopKey), "ssh_authorized_keys must be a string or list, not alias"},
      {"multi-document", "#cloud-config\na: 1\n---\nb: 2\n", std::string(kLaptopKey),
       "multi-document cloud-config is not supported"},
      {"empty second document", "#cloud-config\na: 1\n---\n", std::string(kLaptopKey),
       "multi-document cloud-config is not supported"},
      {"broken second document", "#cloud-config\na: 1\n---\nb: [\n", std::string(kLaptopKey),
       "parse cloud-config: while parsing a flow node at line 5, column 1: did not find "
       "expected node content at line 5, column 1"},
      {"syntax", "#cloud-config\na: b: c\n", std::string(kLaptopKey),
       "parse cloud-config: mapping values are not allowed in this context at line 2, column 5"},
      {"too deep", "#cloud-config\na: " + deep + "\n", std::string(kLaptopKey),
       "parse cloud-config: nesting deeper than 512 levels at line 2, column 515"},
      {"undefined alias", "#cloud-config\na: *nowhere\n", std::string(kLaptopKey),
       "parse cloud-config: alias to an undefined anchor at line 2, column 4"},
      {"key that is not UTF-8", "#cloud-config\n", "ssh-ed25519 \xff",
       "marshal cloud-config: invalid UTF-8 in a scalar"},
  };
  for (const auto& c : cases) {
    auto out = mergeSSHKey(c.in, c.key);
    ASSERT_FALSE(out) << c.name << ": " << *out;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
  }
  // 512 levels, the root mapping included, are still fine.
  EXPECT_TRUE(mergeSSHKey("#cloud-config\na: " + deep_ok + "\n", std::string(kLaptopKey)));
}

TEST(KeyPartTest, HoldsOnlyTheKey) {
  auto p = keyPart(kLaptopKey);
  ASSERT_TRUE(p) << p.error().Text();
  // The wanted header is taken from a part with an empty body, so this also requires that the
  // header does not depend on the body.
  EXPECT_EQ(p->header, typedPart("text/cloud-config", "").header);
  EXPECT_EQ(p->body, "#cloud-config\nssh_authorized_keys:\n- " + std::string(kLaptopKey) + "\n");
}

}  // namespace
}  // namespace tarno::cloudinit
