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

TimePoint AsTime(const timespec& ts) {
  return TimePoint(std::chrono::duration_cast<TimePoint::duration>(
      std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

}  // namespace

bool VMIndex::fileKey::operator==(const fileKey& o) const {
  return dev == o.dev && ino == o.ino && size == o.size && mtime.tv_sec == o.mtime.tv_sec &&
         mtime.tv_nsec == o.mtime.tv_nsec && ctime.tv_sec == o.ctime.tv_sec &&
         ctime.tv_nsec == o.ctime.tv_nsec;
}

VMIndex::VMIndex(Store st, std::function<TimePoint()> now)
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
  std::map<std::string, entry> seen;
  std::set<std::string> ids;
  for (const std::string& name : *names) {
    // Entries of directories that are gone are dropped with the old map.
    if (auto id = idOf(fd, name, seen)) ids.insert(std::move(*id));
  }
  ::close(fd);
  entries_.swap(seen);
  return ids;
}

std::optional<std::string> VMIndex::idOf(int vmsFD, const std::string& name,
                                         std::map<std::string, entry>& seen) {
  const std::string rel = name + "/record.json";
  // Read before the stat: a change after this instant gets a change time after it too.
  const TimePoint before = now_();
  struct stat sb {};
  auto read = [&]() -> std::optional<std::string> {
    if (auto rec = ReadListedRecord(st_.VMDir(name) + "/record.json")) {
      return std::move(rec->Spec.VMID);
    }
    return std::nullopt;
  };
  if (::fstatat(vmsFD, rel.c_str(), &sb, 0) != 0 || !S_ISREG(sb.st_mode)) {
    return read();  // no record, or not a plain file: not remembered, decided by a read
  }
  const fileKey key{sb.st_dev, sb.st_ino, sb.st_size, sb.st_mtim, sb.st_ctim};
  if (auto it = entries_.find(name);
      it != entries_.end() && it->second.settled && it->second.key == key) {
    return seen.emplace(name, std::move(it->second)).first->second.id;
  }
  entry e;
  e.key = key;
  const auto settle = sb.st_ctim.tv_nsec == 0 ? kSettleCoarse : kSettleFine;
  e.settled = AsTime(sb.st_ctim) + settle <= before;
  e.id = read();
  return seen.emplace(name, std::move(e)).first->second.id;
}

}  // namespace tarno::agent::state
