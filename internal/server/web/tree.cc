/*
 * Both lookups are binary searches over the one vector that the constructor sorts by name, so that
 * order must hold for the life of the tree. Directories have no entry of their own and are
 * inferred from the names around the search position.
 */
#include "internal/server/web/tree.h"

#include <algorithm>
#include <string>

namespace tarno::server::web {

Tree::Tree(std::vector<File> files) : files_(std::move(files)) {
  std::sort(files_.begin(), files_.end(),
            [](const File& a, const File& b) { return a.name < b.name; });
}

const File* Tree::Find(std::string_view name) const {
  auto it = std::lower_bound(files_.begin(), files_.end(), name,
                             [](const File& f, std::string_view n) { return f.name < n; });
  // lower_bound stops at the first name not less than the one asked for, which may be a different
  // file.
  return it != files_.end() && it->name == name ? &*it : nullptr;
}

bool Tree::IsDir(std::string_view name) const {
  if (name.empty()) return true;
  std::string prefix(name);
  prefix += '/';
  // Files below a directory sort together from prefix on, so one probe decides. With "_ap/" the
  // probe meets "_apple", which lacks the slash, and the answer is false.
  auto it = std::lower_bound(files_.begin(), files_.end(), std::string_view(prefix),
                             [](const File& f, std::string_view n) { return f.name < n; });
  return it != files_.end() && it->name.starts_with(prefix);
}

bool FileExists(const Tree& tree, std::string_view name) { return tree.Find(name) != nullptr; }

}  // namespace tarno::server::web
