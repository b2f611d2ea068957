#include "internal/covsnap/covsnap.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "internal/base/timefmt.h"
#include "internal/version/version.h"

// libgcov's entry points. Weak, so that a build without --coverage links and sees null
// here; a counting build pulls them in with `-u` (see CMakeLists.txt), because a weak
// reference alone does not fetch a member of a static archive.
extern "C" void __gcov_dump(void) __attribute__((weak));
extern "C" void __gcov_reset(void) __attribute__((weak));

namespace tarno::covsnap {
namespace {

using base::Error;
using base::Status;

// How often a dump touches its metadata file, a millisecond apart, waiting for the file
// system's clock to move past the counter files already in the directory.
constexpr int kStampTries = 100;

Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// A file's modification time as the file system keeps it.
using FileTime = std::pair<int64_t, int64_t>;  // seconds, nanoseconds

std::optional<FileTime> ModTime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return FileTime{st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

// The newest modification time of a counter file (".gcda") under `dir`; nullopt when there
// is none. Unreadable parts of the tree are passed over.
std::optional<FileTime> NewestCounterFile(const std::string& dir) {
  namespace fs = std::filesystem;
  std::optional<FileTime> newest;
  std::error_code ec;
  fs::recursive_directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->path().extension() != ".gcda" || !it->is_regular_file(ec)) continue;
    if (auto t = ModTime(it->path().string()); t && (!newest || *t > *newest)) newest = t;
  }
  return newest;
}

// Writes the metadata file through a temporary name, so that a reader never sees half.
Status WriteMetadata(const std::string& dir, const base::Clock& clock) {
  const pid_t pid = ::getpid();
  const std::string path = fmt::format("{}/covmeta.{}", dir, pid);
  const std::string tmp = path + ".tmp";
  const std::string text = fmt::format(
      "program={}\npid={}\nversion={}\ntime={}\n", program_invocation_short_name, pid,
      version::Version(), base::FormatTime(clock.Now()));

  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("create {}", tmp), errno));
  Status st = WriteAll(fd, text);
  if (::close(fd) != 0 && st) st = base::Fail(base::ErrnoError("close", errno));
  if (st && ::rename(tmp.c_str(), path.c_str()) != 0) {
    st = base::Fail(base::ErrnoError(fmt::format("rename to {}", path), errno));
  }
  if (!st) {
    ::unlink(tmp.c_str());
    return base::Fail(Error::Wrap(fmt::format("write {}", path), st.error()));
  }
  return {};
}

// One dump: metadata first, then the counters, never the counters without the metadata.
//
// libgcov has no result: it reports a file it cannot write on standard error and goes on.
// So success is read from the directory: the metadata file is made newer than every counter
// file already there, and the dump succeeded when a counter file at least as new as the
// metadata exists afterwards.
Status Dump(const std::string& dir, const base::Clock& clock) {
  if (!Instrumented()) return base::Fail("program was built without execution counting");
  const std::optional<FileTime> before = NewestCounterFile(dir);
  if (Status st = WriteMetadata(dir, clock); !st) return st;
  const std::string meta = fmt::format("{}/covmeta.{}", dir, ::getpid());
  std::optional<FileTime> stamp = ModTime(meta);
  // File times move in ticks of a few milliseconds: a counter file written by an earlier
  // dump may share the metadata's tick. Touch the metadata until its time has moved on.
  for (int i = 0; stamp && before && *stamp <= *before && i < kStampTries; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (::utimensat(AT_FDCWD, meta.c_str(), nullptr, 0) != 0) break;
    stamp = ModTime(meta);
  }
  if (!stamp) return base::Fail(base::ErrnoError(fmt::format("stat {}", meta), errno));
  if (before && *stamp <= *before) {
    return base::Failf("counter files in {} are newer than the file system's clock", dir);
  }
  // libgcov reads GCOV_PREFIX (set by Install) while dumping. A dump marks the counters as
  // written and later dumps do nothing until a reset; the reset starts them from zero
  // again, and since libgcov adds to the files it finds, the files keep the totals.
  __gcov_dump();
  __gcov_reset();
  const std::optional<FileTime> after = NewestCounterFile(dir);
  if (!after || *after < *stamp) {
    return base::Failf("no counter file reached {} (the reason, if any, is on standard error)",
                       dir);
  }
  return {};
}

// Shared by the task, the signal and context callbacks, and the stop operation.
struct State {
  std::string dir;
  base::Logger* logger;
  const base::Clock* clock;

  std::mutex mu;
  std::condition_variable cv;  // any change of the flags below
  bool pending = false;        // a SIGUSR1 waits; later ones merge into it
  bool stopping = false;       // stop called or context ended
  bool ended = false;          // the task has finished
  base::SignalDispatcher::Subscription sub;  // moved out before being reset
  base::Context::Registration on_done;       // moved out before being reset

  void Notify(bool State::*flag) {
    {
      std::lock_guard lock(mu);
      this->*flag = true;
    }
    cv.notify_all();
  }

  // Drops the SIGUSR1 subscription and the context callback. Both resets may wait for a
  // callback that is running and needs `mu`, so neither happens under the lock.
  void Unsubscribe() {
    base::SignalDispatcher::Subscription s;
    base::Context::Registration r;
    {
      std::lock_guard lock(mu);
      s = std::move(sub);
      r = std::move(on_done);
    }
    s.Reset();
    r.Reset();
  }

  void Run() {
    std::unique_lock lock(mu);
    for (;;) {
      cv.wait(lock, [&] { return pending || stopping; });
      if (stopping) break;
      pending = false;
      lock.unlock();
      if (Status st = Dump(dir, *clock); st) {
        logger->Info("covsnap: coverage written", {{"dir", dir}});
      } else {
        logger->Warn("covsnap: write failed", {{"dir", dir}, {"err", st.error()}});
      }
      lock.lock();
    }
    lock.unlock();
    Unsubscribe();
    lock.lock();
    ended = true;
    cv.notify_all();
  }

  void StopAndWait() {
    Notify(&State::stopping);
    Unsubscribe();
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return ended; });
  }
};

std::string ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  return v ? std::string(v) : std::string();
}

}  // namespace

bool Instrumented() { return __gcov_dump != nullptr && __gcov_reset != nullptr; }

Stop Install(const base::Context& ctx, base::SignalDispatcher& signals, Options opts) {
  const Getenv getenv = opts.getenv ? opts.getenv : Getenv(ProcessGetenv);
  std::string dir = getenv(kDirVariable);
  if (dir.empty()) return [] {};

  if (Instrumented()) {
    // The only way to tell libgcov where to write. Changing the environment races with
    // getenv on other threads, so it happens once, here, and not on every dump.
    ::setenv("GCOV_PREFIX", dir.c_str(), 1);
    ::setenv("GCOV_PREFIX_STRIP", "0", 0);
  }

  auto state = std::make_shared<State>();
  state->dir = std::move(dir);
  state->logger = opts.logger ? opts.logger : &base::Log();
  state->clock = opts.clock ? opts.clock : &base::SystemClock();

  // The callbacks hold a plain pointer: both are removed (waiting out a running call)
  // before the task ends and lets go of the state.
  State* s = state.get();
  auto sub = signals.Subscribe(SIGUSR1, [s](int) { s->Notify(&State::pending); });
  auto on_done = ctx.OnDone([s] { s->Notify(&State::stopping); });  // may run right here
  {
    std::lock_guard lock(s->mu);
    s->sub = std::move(sub);
    s->on_done = std::move(on_done);
  }
  // Detached: the server never calls the stop operation, and the task keeps the state alive
  // by itself until the context ends.
  std::thread([state] { state->Run(); }).detach();
  return [state] { state->StopAndWait(); };
}

}  // namespace tarno::covsnap
