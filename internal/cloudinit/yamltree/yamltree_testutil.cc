#include "internal/cloudinit/yamltree/yamltree_testutil.h"

#include <utility>

namespace tarno::cloudinit::yamltree::testutil {
namespace {

// A null written as nothing reads back as "~" where nothing cannot stand (flow, keys).
bool IsPlainNull(const Node& n) {
  return n.kind == Kind::kScalar && n.tag.empty() && n.plain_implicit &&
         (n.value.empty() || n.value == "~");
}

}  // namespace

base::Result<std::vector<Document>> ReadAll(std::string_view text) {
  Reader r(text);
  std::vector<Document> docs;
  for (;;) {
    auto d = r.Next();
    if (!d) return base::Fail(d.error());
    if (!*d) return docs;
    docs.push_back(std::move(**d));
  }
}

bool SameData(const Document& a, const Document& b, std::string* why) {
  std::vector<std::pair<NodeId, NodeId>> todo = {{a.root, b.root}};
  while (!todo.empty()) {
    const auto [x, y] = todo.back();
    todo.pop_back();
    const Node& n = a.nodes[x];
    const Node& m = b.nodes[y];
    const bool same_value = n.value == m.value || (IsPlainNull(n) && IsPlainNull(m));
    // libyaml writes a plain scalar that cannot stay plain where it stands quoted with the
    // non-specific tag "!", which YAML readers resolve as the string it was.
    const bool same_tag =
        n.tag == m.tag || (n.tag.empty() && n.scalar_style == ScalarStyle::kPlain && m.tag == "!");
    if (n.kind != m.kind || !same_tag || n.anchor != m.anchor || !same_value ||
        n.items.size() != m.items.size()) {
      *why = "node '" + n.value + "'/'" + m.value + "' anchors '" + n.anchor + "'/'" + m.anchor +
             "' tags '" + n.tag + "'/'" + m.tag + "' kinds " +
             std::to_string(static_cast<int>(n.kind)) + "/" +
             std::to_string(static_cast<int>(m.kind));
      return false;
    }
    for (size_t i = 0; i < n.items.size(); ++i) todo.emplace_back(n.items[i], m.items[i]);
  }
  return true;
}

}  // namespace tarno::cloudinit::yamltree::testutil
