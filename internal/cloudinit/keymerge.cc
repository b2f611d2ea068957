#include "internal/cloudinit/keymerge.h"

#include <fmt/format.h>

namespace tarno::cloudinit {
namespace {

using yamltree::Kind;
using yamltree::Node;
using yamltree::NodeId;

constexpr std::string_view kKeysField = "ssh_authorized_keys";
constexpr std::string_view kNullTag = "tag:yaml.org,2002:null";

std::string_view KindName(const Node& n) {
  switch (n.kind) {
    case Kind::kSequence: return "list";
    case Kind::kMapping: return "mapping";
    case Kind::kScalar: return "scalar";
    case Kind::kAlias: return "alias";
  }
  return "unknown";
}

// libyaml's form of an empty node ("ssh_authorized_keys:" with nothing after it, or a
// document holding only "---"): an empty plain scalar without tag or anchor.
bool IsEmptyNode(const Node& n) {
  return n.kind == Kind::kScalar && n.value.empty() && n.tag.empty() && n.anchor.empty() &&
         n.scalar_style == yamltree::ScalarStyle::kPlain;
}

// A scalar that YAML 1.1 readers take as null.
bool IsNull(const Node& n) {
  if (n.kind != Kind::kScalar) return false;
  if (n.tag == kNullTag) return true;
  if (!n.tag.empty() || n.scalar_style != yamltree::ScalarStyle::kPlain) return false;
  return n.value.empty() || n.value == "~" || n.value == "null" || n.value == "Null" ||
         n.value == "NULL";
}

}  // namespace

base::Status appendAuthorizedKey(yamltree::Document& doc, NodeId root, std::string_view key) {
  const std::vector<NodeId> pairs = doc.nodes[root].items;
  for (size_t i = 0; i + 1 < pairs.size(); i += 2) {
    const Node& k = doc.nodes[pairs[i]];
    if (k.kind != Kind::kScalar || k.value != kKeysField) continue;
    const NodeId value_id = pairs[i + 1];
    // Copies: adding nodes below moves them.
    const Node value = doc.nodes[value_id];
    switch (value.kind) {
      case Kind::kSequence: {
        for (NodeId item : value.items) {
          const Node& n = doc.nodes[item];
          if (n.kind == Kind::kScalar && n.value == key) return {};
        }
        doc.AddItem(value_id, doc.AddString(std::string(key)));
        return {};
      }
      case Kind::kScalar: {
        if (value.value == key) return {};
        const NodeId list = doc.AddSequence();
        // A null value held no key, so the list holds only the new one (a null written
        // back as a first item would become the text "~" or "" in the guest's key file).
        if (!(IsNull(value) && value.anchor.empty())) {
          const NodeId old = doc.AddString(value.value);
          doc.nodes[old].anchor = value.anchor;  // aliases to it still read the same text
          doc.AddItem(list, old);
        }
        doc.AddItem(list, doc.AddString(std::string(key)));
        doc.nodes[root].items[i + 1] = list;
        return {};
      }
      default:
        return base::Failf("ssh_authorized_keys must be a string or list, not {}",
                           KindName(value));
    }
  }
  const NodeId name = doc.AddString(std::string(kKeysField));
  const NodeId list = doc.AddSequence();
  doc.AddItem(list, doc.AddString(std::string(key)));
  doc.AddItem(root, name);
  doc.AddItem(root, list);
  return {};
}

base::Result<std::string> mergeSSHKey(std::string_view user_data, std::string_view key) {
  yamltree::Reader reader(user_data);
  auto first = reader.Next();
  if (!first) return base::Fail(base::Error::Wrap("parse cloud-config", first.error()));
  auto second = reader.Next();
  if (!second) return base::Fail(base::Error::Wrap("parse cloud-config", second.error()));
  if (*second) return base::Fail("multi-document cloud-config is not supported");

  yamltree::Document doc =
      *first ? std::move(**first) : yamltree::EmptyMappingDocument();
  if (IsEmptyNode(doc.nodes[doc.root])) doc.root = doc.AddMapping();
  const Node& root = doc.nodes[doc.root];
  if (root.kind != Kind::kMapping) {
    return base::Failf("cloud-config root must be a mapping, not {}", KindName(root));
  }
  if (auto st = appendAuthorizedKey(doc, doc.root, key); !st) return base::Fail(st.error());

  auto text = yamltree::Write(doc);
  if (!text) return base::Fail(base::Error::Wrap("marshal cloud-config", text.error()));
  return "#cloud-config\n" + *text;
}

base::Result<part> keyPart(std::string_view key) {
  auto doc = mergeSSHKey("#cloud-config\n", key);
  if (!doc) return base::Fail(doc.error());
  return typedPart("text/cloud-config", std::move(*doc));
}

}  // namespace tarno::cloudinit
