// Build: the documents, then the image written straight from libisofs into a temporary
// file that is renamed into place.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

#include "internal/agent/seed/documents.h"
#include "internal/agent/seed/iso.h"
#include "internal/agent/seed/seed.h"

namespace tarno::agent::seed {
namespace {

base::Error PathError(std::string_view op, const std::string& path, int err) {
  return base::ErrnoError(fmt::format("{} {}", op, path), err);
}

// The image file while it is written. Pieces of zeros (most of the padding) are skipped,
// leaving holes that read as zeros; the final size is set at the end.
class PartialFile {
 public:
  explicit PartialFile(std::string path) : path_(std::move(path)) {}
  PartialFile(const PartialFile&) = delete;
  PartialFile& operator=(const PartialFile&) = delete;
  // Closes and removes the file unless Close succeeded.
  ~PartialFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!closed_) ::unlink(path_.c_str());
  }

  // Removes a leftover and creates the file with kImageMode.
  base::Status Create() {
    ::unlink(path_.c_str());
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW,
                 kImageMode);
    if (fd_ < 0) return base::Fail(PathError("open", path_, errno));
    // fchmod, not the open mode alone: the umask must not change who may read the host key.
    if (::fchmod(fd_, kImageMode) != 0) return base::Fail(PathError("chmod", path_, errno));
    return {};
  }

  base::Status Append(std::string_view piece) {
    // All zeros when the first byte is and every byte equals the next.
    if (!piece.empty() && piece[0] == 0 &&
        std::memcmp(piece.data(), piece.data() + 1, piece.size() - 1) == 0) {
      offset_ += piece.size();
      return {};
    }
    while (!piece.empty()) {
      const ssize_t n = ::pwrite(fd_, piece.data(), piece.size(), static_cast<off_t>(offset_));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(PathError("write", path_, errno));
      piece.remove_prefix(static_cast<size_t>(n));
      offset_ += static_cast<uint64_t>(n);
    }
    return {};
  }

  // Sets the size to everything appended, holes at the end included.
  base::Status Finish() {
    if (::ftruncate(fd_, static_cast<off_t>(offset_)) != 0) {
      return base::Fail(PathError("truncate", path_, errno));
    }
    return {};
  }

  base::Status Close() {
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(PathError("close", path_, errno));
    closed_ = true;
    return {};
  }

 private:
  std::string path_;
  int fd_ = -1;
  uint64_t offset_ = 0;
  bool closed_ = false;
};

base::Status Seed(const base::Error& err) { return base::Fail(base::Error::Wrap("seed", err)); }

}  // namespace

base::Status Build(const std::string& out_path, const Params& p,
                   const cloudinit::RandomHex& random_hex) {
  auto docs = ComposeDocuments(p, random_hex);
  if (!docs) return base::Fail(docs.error());
  const RootFile files[] = {
      {"user-data", std::move(docs->user_data)},
      {"meta-data", std::move(docs->meta_data)},
      {"network-config", std::move(docs->network_config)},
  };

  const std::string partial = out_path + ".partial";
  PartialFile file(partial);
  if (auto st = file.Create(); !st) return Seed(base::Error::Wrap("create disk image", st.error()));
  auto size = MakeISO(files, [&](std::string_view piece) { return file.Append(piece); });
  if (!size) return Seed(size.error());
  if (auto st = file.Finish(); !st) return Seed(base::Error::Wrap("finalize iso", st.error()));
  if (auto st = file.Close(); !st) return Seed(base::Error::Wrap("close iso", st.error()));
  if (::rename(partial.c_str(), out_path.c_str()) != 0) {
    const int err = errno;
    ::unlink(partial.c_str());
    return base::Fail(
        base::ErrnoError(fmt::format("seed: rename {} -> {}", partial, out_path), err));
  }
  return {};
}

}  // namespace tarno::agent::seed
