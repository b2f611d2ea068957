// A read-only tree of files held in memory: the built web console, embedded into the
// program, or a fixture in tests.
//
// Names are slash-separated paths relative to the tree's root ("index.html",
// "_app/version.json"), without a leading slash. Directories exist only as prefixes of file
// names; they are never files.
//
// Thread-safety: immutable after construction; safe from any thread. A Tree does not own
// the bytes of its files (the embedded data lives for the whole program; fixtures must
// outlive the tree).
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace tarno::server::web {

struct File {
  std::string_view name;
  std::string_view data;
};

class Tree {
 public:
  explicit Tree(std::vector<File> files);

  // The file called `name`, or nullptr (also for a directory).
  const File* Find(std::string_view name) const;
  // True when some file lies below `name` + "/". The root ("") is a directory of any tree.
  bool IsDir(std::string_view name) const;
  std::span<const File> Files() const { return files_; }

 private:
  std::vector<File> files_;  // sorted by name
};

// True when `name` names a file of the tree (a directory counts as not existing).
bool FileExists(const Tree& tree, std::string_view name);

}  // namespace tarno::server::web
