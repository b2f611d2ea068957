/*
 * Builds trees by hand and decides which strings may stand unquoted. Adding a node only appends it
 * to the document's vector; it becomes part of the tree once its id is put among a collection's
 * items or made the root.
 */
#include <array>

#include "internal/cloudinit/yamltree/yamltree.h"

namespace tarno::cloudinit::yamltree {

bool PlainReadsAsString(std::string_view text) {
  if (text.empty()) return false;
  // Matched exactly, in the three casings that resolve to a special value: "Yes" is refused, "yEs"
  // is an ordinary string.
  static constexpr std::array<std::string_view, 24> kWords = {
      "~",    "null", "Null",  "NULL",  "yes",   "Yes", "YES", "no",  "No", "NO",  "true", "True",
      "TRUE", "false", "False", "FALSE", "on",    "On",  "ON",  "off", "Off", "OFF", "<<",  "="};
  for (std::string_view w : kWords) {
    if (text == w) return false;
  }
  // Judged by the first character alone: "1st" is refused although it is a string, which costs no
  // more than a pair of quotes.
  const char c = text.front();
  return !(c == '+' || c == '-' || c == '.' || (c >= '0' && c <= '9'));
}

NodeId Document::Add(Node node) {
  nodes.push_back(std::move(node));
  return nodes.size() - 1;
}

NodeId Document::AddMapping() {
  Node n;
  n.kind = Kind::kMapping;
  n.collection_style = CollectionStyle::kBlock;
  return Add(std::move(n));
}

NodeId Document::AddSequence() {
  Node n;
  n.kind = Kind::kSequence;
  n.collection_style = CollectionStyle::kBlock;
  return Add(std::move(n));
}

NodeId Document::AddString(std::string text) {
  Node n;
  n.kind = Kind::kScalar;
  // Has to run before text is moved into the node below.
  n.plain_implicit = PlainReadsAsString(text);
  n.quoted_implicit = true;
  // A plain scalar that cannot be written plain (": " inside, a leading "#") is quoted by
  // the writer itself; quoted_implicit keeps it a string without a tag.
  n.scalar_style = n.plain_implicit ? ScalarStyle::kPlain : ScalarStyle::kDoubleQuoted;
  n.value = std::move(text);
  return Add(std::move(n));
}

Document EmptyMappingDocument() {
  Document doc;
  doc.root = doc.AddMapping();
  return doc;
}

}  // namespace tarno::cloudinit::yamltree
