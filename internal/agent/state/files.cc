/*
 * Turns directory and file system calls into base results whose errors name the operation and the
 * path. The functions share no state and build on one another: ListDirs opens a directory and
 * hands it to ListDirsAt, MakeDirs climbs to the first existing parent and lets MakeDir create the
 * levels below it, and ReadListedRecord puts DecodeRecord behind ReadFile. CleanPath works on text
 * alone and does not touch the file system.
 */
#include "internal/agent/state/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/state/state.h"

namespace tarno::agent::state {
namespace {

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::Error(fmt::format("{} {}: {}", op, path, std::strerror(err)));
}

}  // namespace

// A missing file is a success holding nullopt, so callers test the result first and the optional
// second.
base::Result<std::optional<std::string>> ReadFile(const std::string& path) {
  auto text = base::ReadFile(path);
  if (text) return std::optional<std::string>(std::move(*text));
  if (text.error().Is(base::ErrNotExist)) return std::optional<std::string>();
  return base::Fail(text.error());
}

base::Result<std::vector<std::string>> ListDirs(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Fail(PathError("open", dir, errno));
  auto names = ListDirsAt(fd, dir);
  ::close(fd);
  return names;
}

base::Result<std::vector<std::string>> ListDirsAt(int fd, const std::string& dir) {
  // A copy: closedir closes the descriptor it reads through.
  int own = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  DIR* d = own < 0 ? nullptr : ::fdopendir(own);
  if (d == nullptr) {
    // Saved before close, which may overwrite errno. When fdopendir fails it has not taken over
    // the copy, so the copy is closed here.
    int err = errno;
    if (own >= 0) ::close(own);
    return base::Fail(PathError("open", dir, err));
  }
  ::rewinddir(d);  // the copy shares the offset of `fd`
  std::vector<std::string> names;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const dirent* e = ::readdir(d);
    if (e == nullptr) break;
    std::string_view name = e->d_name;
    if (name == "." || name == "..") continue;
    // The entry's own type, a symbolic link not followed; asked for when the listing
    // does not tell.
    bool dir_entry = e->d_type == DT_DIR;
    if (e->d_type == DT_UNKNOWN) {
      struct stat st;
      dir_entry = ::fstatat(::dirfd(d), e->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
                  S_ISDIR(st.st_mode);
    }
    if (dir_entry) names.emplace_back(name);
  }
  int err = errno;
  ::closedir(d);
  if (err != 0) return base::Fail(PathError("readdir", dir, err));
  std::sort(names.begin(), names.end());
  return names;
}

std::optional<Record> ReadListedRecord(const std::string& path) {
  auto text = ReadFile(path);
  if (!text || !*text) return std::nullopt;
  auto rec = DecodeRecord(**text);
  if (!rec || !IsID(rec->Spec.VMID)) return std::nullopt;
  return std::move(*rec);
}

base::Status MakeDir(const std::string& path, mode_t mode) {
  if (::mkdir(path.c_str(), mode) == 0) return {};
  int err = errno;
  struct stat st;
  if (err == EEXIST && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return {};
  // The name is taken by something other than a directory, which ENOTDIR says more plainly than
  // "File exists".
  if (err == EEXIST) err = ENOTDIR;
  return base::Fail(PathError("mkdir", path, err));
}

base::Status MakeDirs(const std::string& path, mode_t mode) {
  struct stat st;
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Fail(PathError("mkdir", path, ENOTDIR));
  }
  // Finds the parent, ignoring trailing slashes: in "/a/b/" the last other character is at 3, the
  // slash before it at 2, so the parent is "/a".
  auto slash = path.find_last_not_of('/');
  slash = slash == std::string::npos ? std::string::npos : path.rfind('/', slash);
  if (slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash), mode); !s) return s;
  }
  return MakeDir(path, mode);
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  // i may equal the size, giving one last empty part; after that i is size + 1 and the loop ends.
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view part = path.substr(i, j - i);
    i = j + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // "a/../../b" becomes "../b": the first ".." removes "a", the second has nothing to remove
      // and stays. Under a root it is dropped, so "/../b" becomes "/b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
      continue;
    }
    parts.push_back(part);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); k++) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

}  // namespace tarno::agent::state
