#include "internal/agent/state/vmindex.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/agent/state/files.h"

namespace tarno::agent::state {
namespace {

using namespace std::chrono_literals;

// How long before its read a file's last change must lie for its times to be trusted: more
// than the coarse tick of the kernel's file clock, or, on a file system that keeps whole
// seconds (a change time without nanoseconds), more than a second and that tick.
constexpr std::chrono::milliseconds kSettleFine = 100ms;
constexpr std::chrono::milliseconds kSettleCoarse = 2s;

base::TimePoint AsTime(const timespec& ts) {
  return base::TimePoint(std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

bool VMIndex::fileKey::operator==(const fileKey& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

VMIndex::VMIndex(Store st, std::function<base::TimePoint()> now)
    : st_(std::move(st)), now_(std::move(now)) {}

base::Result<std::set<std::string>> VMIndex::IDs() {
  const std::string vms = st_.Dir() + "/vms";
  // Through the directory's descriptor: each stat then walks two names, not the whole path.
  int fd = ::open(vms.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return base::Failf("open {}: {}", vms, std::strerror(errno));
  auto names = ListDirsAt(fd, vms);
  if (!names) {
    ::close(fd);
    return base::Fail(names.error());
  }
  // Both in name order: the remembered entries are walked beside the listing and moved to
  // the new map; those of directories that are gone stay behind and are dropped.
  std::map<std::string, entry> seen;
  std::set<std::string> ids;
  std::string rel;
  auto old = entries_.begin();
  for (std::string& name : *names) {
    while (old != entries_.end() && old->first < name) ++old;
    auto node = old != entries_.end() && old->first == name ? entries_.extract(old++)
                                                            : decltype(entries_)::node_type();
    if (node.empty()) {
      node = seen.extract(seen.emplace_hint(seen.end(), std::move(name), entry{}));
    }
    rel.assign(node.key()).append("/record.json");
    refresh(fd, rel, node.mapped());
    if (node.mapped().id) ids.emplace_hint(ids.end(), *node.mapped().id);
    seen.insert(seen.end(), std::move(node));
  }
  ::close(fd);
  entries_.swap(seen);
  return ids;
}

void VMIndex::refresh(int vmsFD, const std::string& rel, entry& e) {
  // Read before the stat: a change after this instant gets a change time after it too.
  const base::TimePoint before = now_();
  auto read = [&]() -> std::optional<std::string> {
    if (auto rec = ReadListedRecord(st_.Dir() + "/vms/" + rel)) {
      return std::move(rec->Spec.VMID);
    }
    return std::nullopt;
  };
  struct stat sb {};
  if (::fstatat(vmsFD, rel.c_str(), &sb, 0) != 0 || !S_ISREG(sb.st_mode)) {
    // No record, or not a plain file: decided by a read each time, never remembered.
    e = entry{};
    e.id = read();
    return;
  }
  const fileKey key{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim, sb.st_ctim};
  if (e.settled && e.key == key) return;
  e.key = key;
  const auto settle = sb.st_ctim.tv_nsec == 0 ? kSettleCoarse : kSettleFine;
  e.settled = AsTime(sb.st_ctim) + settle <= before;
  e.id = read();
}

}  // namespace tarno::agent::state
