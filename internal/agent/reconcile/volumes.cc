// Volumes: sparse raw files that outlive the VMs attached to them. Settled in the task that
// calls Step, before any VM is dispatched; never in a VM worker.
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "internal/agent/permanent/permanent.h"
#include "internal/agent/reconcile/engine.h"

namespace tarno::agent::reconcile {
namespace {

namespace fs = std::filesystem;

// Sizes are in GiB, so the cap is 1048576. Shifted left by 30 for the byte count it gives 2^50,
// which still fits an int64_t, so the shift in createSparse cannot overflow.
constexpr int64_t kMaxVolumeGB = int64_t{1} << 20;

// mkdir -p with mode 0700 for every directory it makes.
base::Status MakeDirs(const std::string& path) {
  // createSparse passes an empty path for a file directly under the root: "/x" cut at its slash
  // leaves "", and there is nothing to make.
  if (path.empty()) return {};
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return base::Failf("mkdir {}: not a directory", path);
  }
  // Parents come first: "/a/b/c" recurses to "/a/b" and then "/a", whose only slash is at 0, which
  // ends the recursion before the root.
  if (auto slash = path.rfind('/'); slash != std::string::npos && slash > 0) {
    if (auto s = MakeDirs(path.substr(0, slash)); !s) return s;
  }
  // EEXIST counts as success because something else may make the directory between the stat above
  // and this call.
  if (::mkdir(path.c_str(), 0700) != 0 && errno != EEXIST) {
    return base::Fail(base::ErrnoError(fmt::format("mkdir {}", path), errno));
  }
  return {};
}

// A file of `sizeGB` GiB that takes no disk space until written, appearing at `path` only
// whole (through "<path>.partial" and a rename).
base::Status createSparse(const std::string& path, int64_t sizeGB) {
  // Checked before the disk is touched, so a refused size leaves no directory or partial file
  // behind.
  if (sizeGB < 1 || sizeGB > kMaxVolumeGB) return base::Failf("size_gb {} out of range", sizeGB);
  if (auto slash = path.rfind('/'); slash != std::string::npos) {
    if (auto s = MakeDirs(path.substr(0, slash)); !s) return s;
  }
  const std::string tmp = path + ".partial";
  // A partial file left by an interrupted run would make the O_EXCL open below fail. ENOENT is the
  // ordinary case.
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) {
    return base::Fail(base::ErrnoError(fmt::format("remove {}", tmp), errno));
  }
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("create {}", tmp), errno));
  // Extending an empty file sets its length without writing data: 10 becomes 10 << 30 =
  // 10737418240 bytes.
  if (::ftruncate(fd, sizeGB << 30) != 0) {
    // Saved first because close and unlink may overwrite errno.
    int err = errno;
    ::close(fd);
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(fmt::format("truncate {}", tmp), err));
  }
  if (::close(fd) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return base::Fail(base::ErrnoError(fmt::format("close {}", tmp), err));
  }
  // Both names are in one directory, so the rename replaces the name in a single step and
  // statVolume never finds a half-made volume at `path`.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    return base::Fail(base::ErrnoError(fmt::format("rename {} {}", tmp, path), errno));
  }
  return {};
}

pb::VolumeStatus volumeStatus(const std::string& id, bool present, int64_t sizeGB = 0) {
  pb::VolumeStatus s;
  s.set_volume_id(id);
  s.set_present(present);
  s.set_size_gb(sizeGB);
  return s;
}

}  // namespace

// Yields one status per snapshot entry, in snapshot order, followed by the volumes found on disk
// that the snapshot does not name.
std::vector<pb::VolumeStatus> Engine::reconcileVolumes(const pb::Snapshot& snap) {
  std::vector<pb::VolumeStatus> out;
  std::set<std::string> seen;
  for (const pb::VolumeSpec& v : snap.volumes()) {
    // The id becomes a directory name: only the server's form is taken.
    if (!state::IsID(v.volume_id())) {
      log().Warn("reconcile: refusing a volume id that is not one", {{"volume", v.volume_id()}});
      out.push_back(volumeStatus(v.volume_id(), false));
      continue;
    }
    // Noted whatever convergeVolume returns, so that reportVolumes does not list the same volume a
    // second time.
    seen.insert(v.volume_id());
    out.push_back(convergeVolume(v));
  }
  for (auto& s : reportVolumes(seen)) out.push_back(std::move(s));
  return out;
}

// The tombstone is looked at first, so a tombstoned volume is never created. A failed creation is
// reported as not present and leaves no record here, so the next snapshot naming the volume tries
// again.
pb::VolumeStatus Engine::convergeVolume(const pb::VolumeSpec& spec) {
  const std::string& id = spec.volume_id();
  if (spec.tombstoned()) return reclaimVolume(id);
  // An existing file is never resized or rewritten.
  if (auto s = statVolume(id)) return *s;
  if (auto st = createSparse(st_.VolumePath(id), spec.size_gb()); !st) {
    log().Warn("reconcile: create volume", {{"volume", id}, {"err", st.error()}});
    return volumeStatus(id, false);
  }
  // Read back from disk so that the report carries the file's real size, not the requested one.
  if (auto s = statVolume(id)) return *s;
  return volumeStatus(id, false);
}

// Only ENOENT means absent. Other stat errors report the volume as present with size 0, which
// stops convergeVolume from creating a file where one may already be.
std::optional<pb::VolumeStatus> Engine::statVolume(const std::string& volumeID) {
  struct stat st {};
  const std::string path = st_.VolumePath(volumeID);
  if (::stat(path.c_str(), &st) != 0) {
    if (errno == ENOENT) return std::nullopt;
    log().Warn(
        "reconcile: cannot stat volume; assuming it is there",
        {{"volume", volumeID}, {"err", base::ErrnoError(fmt::format("stat {}", path), errno)}});
    return volumeStatus(volumeID, true, 0);
  }
  // Rounds down to whole GiB, so a file under 1 GiB shows as 0.
  return volumeStatus(volumeID, true, int64_t(st.st_size) >> 30);
}

// Works across calls: the first one leaves a marker and, unless the grace is already over, keeps
// the volume; a later one removes it. Failures on the way report the volume as still present, so
// the next call can try again.
pb::VolumeStatus Engine::reclaimVolume(const std::string& volumeID) {
  auto present = statVolume(volumeID);
  if (!present) return volumeStatus(volumeID, false);  // nothing left to reclaim

  // The marker's modification time starts the grace; it survives agent restarts.
  const std::string marker = st_.VolumeTombstonePath(volumeID);
  struct stat ms {};
  int rc = ::stat(marker.c_str(), &ms);
  int err = rc != 0 ? errno : 0;
  // An existing marker is never rewritten, since a new modification time would restart the grace.
  // A new one is read back, so both cases take the start time from the file.
  if (rc != 0 && err == ENOENT) {
    int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    if (fd < 0) {
      err = errno;
    } else {
      ::close(fd);
      rc = ::stat(marker.c_str(), &ms);
      err = rc != 0 ? errno : 0;
    }
  }
  if (rc != 0) {
    log().Warn(
        "reconcile: volume tombstone marker",
        {{"volume", volumeID}, {"err", base::ErrnoError(fmt::format("marker {}", marker), err)}});
    return *present;
  }
  // The nanoseconds count: without them the start would move back by up to a second and the grace
  // would end early.
  const base::TimePoint marked{std::chrono::duration_cast<base::TimePoint::duration>(
      std::chrono::seconds(ms.st_mtim.tv_sec) + std::chrono::nanoseconds(ms.st_mtim.tv_nsec))};
  // The end is exact: with a grace of 5 minutes the volume stays at 5 minutes less 1 ns and goes
  // at 5 minutes. A clock behind the marker gives a negative age, which also keeps it.
  if (cfg_.Now() - marked < cfg_.TombstoneGrace) return *present;

  std::error_code ec;
  // Takes the whole directory, not just the volume file. With `ec` a filesystem error is returned
  // here instead of thrown.
  fs::remove_all(st_.VolumeDir(volumeID), ec);
  if (ec) {
    log().Warn("reconcile: reclaim volume",
               {{"volume", volumeID},
                {"err", base::Error(
                            fmt::format("remove {}: {}", st_.VolumeDir(volumeID), ec.message()))}});
    return *present;
  }
  return volumeStatus(volumeID, false);
}

std::vector<pb::VolumeStatus> Engine::reportVolumes(const std::set<std::string>& skip) {
  std::vector<pb::VolumeStatus> out;
  std::error_code ec;
  fs::directory_iterator it(st_.VolumesDir(), ec);
  if (ec) {
    log().Warn("reconcile: cannot list the volumes directory",
               {{"err", base::Error(fmt::format("open {}: {}", st_.VolumesDir(), ec.message()))}});
    return out;
  }
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    // An error midway ends the listing, and the names gathered so far are still reported.
    if (ec) break;
    std::error_code sec;
    // symlink_status does not follow links, so a link to a directory is passed over just like a
    // stray file.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    std::string name = it->path().filename().string();
    if (!skip.contains(name)) names.push_back(std::move(name));
  }
  for (const std::string& name : names) {
    // A directory without a volume file gives nullopt and is left out.
    if (auto s = statVolume(name)) out.push_back(std::move(*s));
  }
  return out;
}

// Stops at the first volume that is missing. Unlike in statVolume, any stat failure counts as
// missing here, so a doubtful volume is not taken as ready for a VM.
base::Status Engine::volumesMaterialized(const state::VMSpec& spec) const {
  if (!spec.VolumeIDs) return {};
  for (const std::string& id : *spec.VolumeIDs) {
    struct stat st {};
    // An id of another form is never made here, so it cannot be on this host either.
    if (!state::IsID(id) || ::stat(st_.VolumePath(id).c_str(), &st) != 0) {
      return base::Fail(permanent::Errorf("volume {} not materialized on this host", id));
    }
  }
  return {};
}

}  // namespace tarno::agent::reconcile
