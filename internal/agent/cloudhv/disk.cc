// The VM's root disk: a clone of the cached base image, grown sparsely to the VM's size.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include <fmt/format.h>

#include "internal/agent/cloudhv/cloudhv.h"
#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::cloudhv {
namespace {

// Creates `dir` and its missing parents with `mode`.
base::Status MkdirAll(const std::string& dir, mode_t mode) {
  // Each '/' and the end of `dir` closes one prefix: "/a/b" makes "/a", then "/a/b". Starting at 1
  // skips the empty prefix before a leading slash. An empty `dir` makes nothing and fails at stat
  // below.
  for (size_t at = 1; at <= dir.size(); at++) {
    if (at != dir.size() && dir[at] != '/') continue;
    std::string part = dir.substr(0, at);
    // EEXIST also comes back when a plain file has the name, so the last part is checked with
    // S_ISDIR after the loop.
    if (::mkdir(part.c_str(), mode) == 0 || errno == EEXIST) continue;
    return base::Fail(base::ErrnoError(fmt::format("mkdir {}", dir), errno));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("mkdir {}", dir), errno));
  }
  if (!S_ISDIR(st.st_mode)) {
    return base::Fail(base::ErrnoError(fmt::format("mkdir {}", dir), ENOTDIR));
  }
  return {};
}

}  // namespace

base::Status Provisioner::PrepareRootDisk(const base::Context& ctx, const state::VMSpec& spec,
                                          const std::string& basePath) {
  // Looked up before the range check, so a missing image is reported as such even when DiskGB is
  // 0, and not as a permanent error.
  struct stat base_st {};
  if (::stat(basePath.c_str(), &base_st) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("stat base image {}", basePath), errno));
  }
  if (spec.DiskGB < 1 || spec.DiskGB > maxDiskGB) {
    return base::Fail(permanent::Errorf("disk_gb {} out of range [1, {}]", spec.DiskGB, maxDiskGB));
  }
  // Shifted only after the range check, which keeps the product within int64_t: 10 gives
  // 10737418240.
  const int64_t disk_bytes = spec.DiskGB << 30;
  if (disk_bytes < static_cast<int64_t>(base_st.st_size)) {
    return base::Fail(permanent::Errorf(
        "disk_gb {} ({} bytes) is smaller than base image {} ({} bytes) — shrinking would "
        "corrupt the guest",
        spec.DiskGB, disk_bytes, basePath, static_cast<int64_t>(base_st.st_size)));
  }
  if (auto st = MkdirAll(st_.VMDir(spec.VMID), 0700); !st) return st;

  const std::string disk = st_.DiskPath(spec.VMID);
  // Built beside the final name so that the rename stays in one directory and swaps the disk in
  // whole; until then an existing disk is untouched.
  const std::string partial = disk + ".partial";
  ::unlink(partial.c_str());
  // A copy-on-write clone where the file system offers one; cp keeps the image's holes.
  exec::Output out = run_(ctx, "cp", {"--reflink=auto", basePath, partial});
  if (!out.status) {
    ::unlink(partial.c_str());
    return base::Failw(out.status.error(), "cp --reflink=auto {} {}", basePath, partial);
  }
  const std::string size = fmt::format("{}G", spec.DiskGB);
  // truncate's "G" is 1024^3 bytes, the same unit as the shift above.
  out = run_(ctx, "truncate", {"-s", size, partial});
  if (!out.status) {
    ::unlink(partial.c_str());
    return base::Failw(out.status.error(), "truncate -s {} {}", size, partial);
  }
  if (::rename(partial.c_str(), disk.c_str()) != 0) {
    // Saved first, because unlink may overwrite errno.
    int err = errno;
    ::unlink(partial.c_str());
    return base::Fail(base::ErrnoError(fmt::format("rename {} -> {}", partial, disk), err));
  }
  return {};
}

}  // namespace tarno::agent::cloudhv
