/*
 * Checks that a document read, written and read again keeps its data, both by comparing the trees
 * and by asking Python's YAML loader about the text before and after. Other tests pin exact error
 * texts and positions, the nesting limit, the output layout and the malformed trees that Write
 * turns down. Trees built or edited by hand are also judged by what Python loads from them. The
 * tests that consult Python fail, and do not skip, when it cannot be run.
 */
#include "internal/cloudinit/yamltree/yamltree.h"

#include <gtest/gtest.h>

#include <utility>
#include <vector>

#include "internal/cloudinit/oracle_testutil.h"
#include "internal/cloudinit/yamltree/yamltree_testutil.h"

namespace tarno::cloudinit::yamltree {
namespace {

using testutil::ReadAll;
using testutil::SameData;

// Documents with every construct a cloud-config may use; `python` says whether cloud-init's
// reader takes them (it refuses an anchor defined twice, a list as a key and tabs in plain
// text).
const struct {
  std::string text;
  bool python;
} kDocuments[] = {
    {"a: 1\nb: [x, y]\nc: {d: e}\n", true},
    {"#cloud-config\nusers:\n  - name: ubuntu\n    groups: [adm, sudo]\n    shell: /bin/bash\n",
     true},
    {"base: &base\n  x: 1\n  y: [1, 2]\nderived:\n  <<: *base\n  z: 3\nagain: *base\n", true},
    {"s1: 'single ''quoted'''\ns2: \"double\\ttab \\u00e9\"\ns3: |\n  literal\n   block\n"
     "s4: >\n  folded\n  text\n\ns5: |-\n  strip\ns6: plain text with a:colon\n",
     true},
    {"tagged: !!str 123\nbinary: !!binary aGVsbG8=\nset: !!set {a, b}\nnum: 0x1F\nnull1: ~\n"
     "null2:\nbool: yes\ndate: 2001-12-14\nflow_nulls: {k, ? : v}\nseq_nulls: [~, ]\n",
     true},
    {"%YAML 1.1\n%TAG !e! tag:yaml.org,2002:\n---\nv: !e!str 123\nw: !!int '7'\n...\n", true},
    {"? complex key\n: value\n? |\n  block\n  key\n: x\n", true},
    {"? [a, b]\n: a list as key\n", false},
    {"- &a one\n- *a\n- &a two\n- *a\n", false},
    {"long: " + std::string(300, 'k') + " " + std::string(300, 'v') + "\n", true},
    {"unicode: \"h\\u00e9llo w\\u00f6rld \\U0001F600\"\nraw: h\xC3\xA9llo\n", true},
    {"empty_map: {}\nempty_seq: []\nempty_str: ''\n", true},
    {"---\n", true},
    {"[1, [2, [3, [4]]]]\n", true},
    {"just a scalar\n", true},
    // Kept as written: the tag "!" (readers differ on its meaning); a lone "-" in a flow
    // and a tab cannot be written plain where they stand. Python refuses tabs in plain text.
    {"bang: ! 123\nbang_text: ! text\nflow_dash: [ -]\n", true},
    {"tabbed: a\tb\nstamp: 2001-12-14\t10:00:00\n", false},
};

TEST(YamlTreeTest, WriteKeepsTheData) {
  std::vector<std::string> inputs, outputs;
  for (const auto& [in, python] : kDocuments) {
    auto docs = ReadAll(in);
    ASSERT_TRUE(docs) << in << ": " << docs.error().Text();
    // Each sample must hold exactly one document, as only the first is written back. A bare "---"
    // counts as one, with a null root.
    ASSERT_EQ(docs->size(), 1u) << in;
    auto out = Write(docs->front());
    ASSERT_TRUE(out) << in << ": " << out.error().Text();
    auto again = ReadAll(*out);
    ASSERT_TRUE(again) << *out << ": " << again.error().Text();
    ASSERT_EQ(again->size(), 1u) << *out;
    std::string why;
    EXPECT_TRUE(SameData(docs->front(), again->front(), &why)) << in << " => " << *out << ": " << why;
    // Samples that Python refuses still go through the comparison above. The others are collected
    // so that Python is started twice in all and not for each sample.
    if (python) {
      inputs.push_back(in);
      outputs.push_back(*out);
    }
  }
  // The same data for Python's reader too (cloud-init's view of it).
  auto before = cloudinit::testutil::PyYAMLLoad(inputs);
  ASSERT_TRUE(before) << before.error().Text();
  auto after = cloudinit::testutil::PyYAMLLoad(outputs);
  ASSERT_TRUE(after) << after.error().Text();
  for (size_t i = 0; i < inputs.size(); ++i) {
    // Without this check, a sample that Python refuses with the same message before and after
    // would pass as equal.
    EXPECT_FALSE((*before)[i].contains("error")) << inputs[i] << (*before)[i].dump();
    EXPECT_EQ((*before)[i], (*after)[i]) << inputs[i] << " => " << outputs[i];
  }
}

// The position reported is that of the alias, not of the key or line around it. In the third case
// the anchor does exist, but only after its use, which is not enough.
TEST(YamlTreeTest, UndefinedAliasIsRefused) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"? key\n: value\n*x : never\n", "alias to an undefined anchor at line 3, column 1"},
      {"*root\n", "alias to an undefined anchor at line 1, column 1"},
      {"a: *later\nb: &later 1\n", "alias to an undefined anchor at line 1, column 4"},
      // Anchors do not carry over from one document to the next.
      {"a: &x 1\n---\nb: *x\n", "alias to an undefined anchor at line 3, column 4"},
  };
  for (const auto& c : cases) {
    auto docs = ReadAll(c.in);
    ASSERT_FALSE(docs) << c.in;
    EXPECT_EQ(docs.error().Text(), c.want) << c.in;
  }
}

// The data refers to itself, yet the tree has no cycle: the inner alias is a leaf that holds the
// name "loop".
TEST(YamlTreeTest, AnchorOfAnEnclosingCollectionMayBeNamed) {
  auto docs = ReadAll("a: &loop [1, *loop]\n");
  ASSERT_TRUE(docs) << docs.error().Text();
}

TEST(YamlTreeTest, AliasesStayAliasNodes) {
  // Ten levels of ten aliases each: expanded, a billion leaves; as a tree, a hundred nodes.
  std::string in = "l0: &l0 [x]\n";
  // Level 1 comes out as "l1: &l1 [*l0, *l0, ...]" with ten aliases, and each further level names
  // the one before it.
  for (int i = 1; i < 10; ++i) {
    in += "l" + std::to_string(i) + ": &l" + std::to_string(i) + " [";
    for (int j = 0; j < 10; ++j) in += (j ? ", *l" : "*l") + std::to_string(i - 1);
    in += "]\n";
  }
  auto docs = ReadAll(in);
  ASSERT_TRUE(docs) << docs.error().Text();
  const Document& doc = docs->front();
  // The exact sum is 112: the root, ten keys, ten sequences, the single "x" and nine times ten
  // aliases. The bound leaves some room but would catch any expansion.
  EXPECT_LT(doc.nodes.size(), 150u);
  // l1's items are alias nodes of their own naming l0.
  const Node& root = doc.nodes[doc.root];
  // Keys and values alternate, so items 0 and 1 are l0 and its list, 2 and 3 are l1 and its list.
  const Node& l1 = doc.nodes[root.items[3]];
  ASSERT_EQ(l1.items.size(), 10u);
  for (NodeId item : l1.items) {
    EXPECT_EQ(doc.nodes[item].kind, Kind::kAlias);
    EXPECT_EQ(doc.nodes[item].anchor, "l0");
  }
  auto out = Write(doc);
  ASSERT_TRUE(out) << out.error().Text();
  // Writing must not expand either: the output stays in proportion to the input.
  EXPECT_LT(out->size(), 2 * in.size());
  EXPECT_NE(out->find("*l8"), std::string::npos) << *out;
}

TEST(YamlTreeTest, EditingAnAliasPositionLeavesTheAnchorAlone) {
  auto docs = ReadAll("keys: &k [a]\nother: *k\n");
  ASSERT_TRUE(docs);
  Document& doc = docs->front();
  // Replace what "other" holds; the anchored list under "keys" must not change.
  const NodeId list = doc.AddSequence();
  doc.AddItem(list, doc.AddString("b"));
  // Item 3 is the value of the second pair. The old alias node stays in the vector, but Write
  // starts from the root and no longer reaches it.
  doc.nodes[doc.root].items[3] = list;
  auto out = Write(doc);
  ASSERT_TRUE(out);
  auto loaded = cloudinit::testutil::PyYAMLLoad({*out});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  EXPECT_EQ((*loaded)[0]["docs"][0], nlohmann::json::parse(R"({"keys":["a"],"other":["b"]})"))
      << *out;
}

TEST(YamlTreeTest, NestingLimit) {
  const auto flow = [](size_t depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  // Exactly at the limit: 512 open brackets are still read.
  EXPECT_TRUE(ReadAll(flow(kMaxDepth)));
  auto deep = ReadAll(flow(kMaxDepth + 1));
  ASSERT_FALSE(deep);
  // All the brackets stand on one line, so the 513th, the first one too many, is at column 513.
  EXPECT_EQ(deep.error().Text(), "nesting deeper than 512 levels at line 1, column 513");

  // Block style counts the same way: a mapping in a mapping in ...
  std::string block;
  for (size_t i = 0; i <= kMaxDepth; ++i) block += std::string(i, ' ') + "k:\n";
  block += std::string(kMaxDepth + 1, ' ') + "k: v\n";
  auto deep_block = ReadAll(block);
  ASSERT_FALSE(deep_block);
  EXPECT_TRUE(deep_block.error().Text().starts_with("nesting deeper than 512 levels at line 513"))
      << deep_block.error().Text();

  // A million levels fail just as fast, without exhausting the stack.
  EXPECT_FALSE(ReadAll(flow(1'000'000)));
}

// Comments alone make no document, so a file with just the "#cloud-config" line yields none. A
// closing "..." ends a document without beginning another.
TEST(YamlTreeTest, StreamsAndDocuments) {
  const struct {
    std::string in;
    size_t docs;
  } cases[] = {
      {"", 0},
      {"# only a comment\n", 0},
      {"#cloud-config\n", 0},
      {"a: 1\n", 1},
      {"a: 1\n---\nb: 2\n", 2},
      {"--- 1\n--- 2\n--- 3\n", 3},
      {"a: 1\n...\n", 1},
  };
  for (const auto& c : cases) {
    auto docs = ReadAll(c.in);
    ASSERT_TRUE(docs) << c.in << ": " << docs.error().Text();
    EXPECT_EQ(docs->size(), c.docs) << c.in;
  }
}

TEST(YamlTreeTest, ParseErrorsNameWhere) {
  const struct {
    std::string in, want;
  } cases[] = {
      {"a: b: c\n", "mapping values are not allowed in this context at line 1, column 5"},
      {"a: [1, 2\n",
       "while parsing a flow sequence at line 1, column 4: did not find expected ',' or ']' "
       "at line 2, column 1"},
      {"a: 1\n\xff\n", "invalid leading UTF-8 octet at byte 5"},
      {"%YAML 2.0\n--- a\n", "found incompatible YAML document at line 1, column 1"},
  };
  for (const auto& c : cases) {
    Reader r(c.in);
    // The first call fails even where valid text comes before the error, as in "a: 1" ahead of the
    // bad byte: a document is returned whole or not at all.
    auto first = r.Next();
    ASSERT_FALSE(first) << c.in;
    EXPECT_EQ(first.error().Text(), c.want) << c.in;
    auto again = r.Next();  // the reader stays failed
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().Text(), c.want);
  }
}

TEST(YamlTreeTest, AddStringReadsAsThatString) {
  // Mixes words and numbers that would change type when plain, texts that begin with or contain
  // YAML's own punctuation, and blanks, tabs and line breaks that careless writing would lose.
  const std::vector<std::string> texts = {
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKLsabgH5C9okWi0dh2l9GKJl user@host",
      "yes", "No", "ON", "true", "~", "null", "", "123", "-1", "+1", ".5", "0x1F", "1e3",
      "2001-12-14", "<<", "=", "a: b", "#not a comment", "- item", "[flow]", "{map}", "*alias",
      "&anchor", "!tag", "%directive", "@at", "`tick", "'quote", "\"dq", " lead", "trail ",
      "multi\nline", "tab\there", "é unicode", "x: |", "? key", "--- doc", "... end",
  };
  Document doc = EmptyMappingDocument();
  const NodeId list = doc.AddSequence();
  for (const std::string& t : texts) doc.AddItem(list, doc.AddString(t));
  // The list was created before its key, which does not matter: the order of the items decides
  // what is key and what is value, not the order of the ids.
  doc.AddItem(doc.root, doc.AddString("list"));
  doc.AddItem(doc.root, list);
  auto out = Write(doc);
  ASSERT_TRUE(out) << out.error().Text();
  auto loaded = cloudinit::testutil::PyYAMLLoad({*out});
  ASSERT_TRUE(loaded) << loaded.error().Text();
  // Compares types as well as text: a "123" that came back as the number 123 would not equal the
  // JSON string.
  EXPECT_EQ((*loaded)[0]["docs"][0]["list"], nlohmann::json(texts)) << *out;
  // Texts that are strings when plain are written plain.
  EXPECT_NE(out->find("\n- ssh-ed25519 AAAA"), std::string::npos) << *out;
}

TEST(YamlTreeTest, WriteLayout) {
  auto docs = ReadAll("b: [x, y]\na:\n    - 1\n    - |\n      two\n      lines\nc: {k: v}\n");
  ASSERT_TRUE(docs);
  auto out = Write(docs->front());
  ASSERT_TRUE(out);
  // The input's four-space indentation is not kept: a sequence under a key starts in the key's own
  // column. Flow collections stay in flow style.
  EXPECT_EQ(*out, "b: [x, y]\na:\n- 1\n- |\n  two\n  lines\nc: {k: v}\n");

  Document doc = EmptyMappingDocument();
  // The right side of an assignment is evaluated first since C++17, so both AddString calls have
  // finished growing the vector before the root is looked up in it. The blank before "y" matters:
  // it is the one place where a long line could be folded.
  doc.nodes[doc.root].items = {doc.AddString("k"), doc.AddString(std::string(200, 'x') + " y")};
  auto wide = Write(doc);
  ASSERT_TRUE(wide);
  EXPECT_EQ(*wide, "k: " + std::string(200, 'x') + " y\n");  // never folded
}

TEST(YamlTreeTest, WriteRefuses) {
  // Gives one string for either outcome; the "written: " prefix makes an unexpected success fail
  // the comparison and show what was written.
  const auto refused = [](Document doc) {
    auto out = Write(doc);
    return out ? std::string("written: ") + *out : out.error().Text();
  };
  Document bad_utf8 = EmptyMappingDocument();
  // AddString takes the byte without complaint; the encoding is checked only when Write hands the
  // scalar to libyaml.
  bad_utf8.nodes[bad_utf8.root].items = {bad_utf8.AddString("k"), bad_utf8.AddString("\xff")};
  EXPECT_EQ(refused(bad_utf8), "invalid UTF-8 in a scalar");

  Document odd = EmptyMappingDocument();
  odd.nodes[odd.root].items = {odd.AddString("k")};
  EXPECT_EQ(refused(odd), "mapping with a key and no value");

  Document twice = EmptyMappingDocument();
  // One id used as the value of two keys. Sharing has to be expressed with an anchor and alias
  // nodes, or with a second node.
  const NodeId s = twice.AddString("v");
  twice.nodes[twice.root].items = {twice.AddString("a"), s, twice.AddString("b"), s};
  EXPECT_EQ(refused(twice), "node reached twice");

  Document cycle = EmptyMappingDocument();
  // The root is its own value; marking nodes as they are visited ends the walk at the second visit
  // instead of looping.
  cycle.nodes[cycle.root].items = {cycle.AddString("a"), cycle.root};
  EXPECT_EQ(refused(cycle), "node reached twice");

  Document out_of_range = EmptyMappingDocument();
  // Only ids 0 and 1 exist here, the root and "a", so 99 is caught before it is used as an index.
  out_of_range.nodes[out_of_range.root].items = {out_of_range.AddString("a"), 99};
  EXPECT_EQ(refused(out_of_range), "node id out of range");
}

}  // namespace
}  // namespace tarno::cloudinit::yamltree
