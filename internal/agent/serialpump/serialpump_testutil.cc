/*
 * Lets tests steer and observe the console pumps without timed sleeps. A test feeds keystrokes
 * into an in-memory stream and reads back what was written to it, releases back-off waits one by
 * one, and counts dials and log lines. State changes are made under a mutex and announced on a
 * condition variable, so the Wait calls return as soon as their condition holds, or false after
 * kWait.
 */
#include "internal/agent/serialpump/serialpump_testutil.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "internal/base/file.h"

#include "internal/transport/io.h"

namespace tarno::agent::serialpump::testutil {

// Input typed before Close is still delivered; the failure comes only once input_ is empty. What
// doesn't fit in `buf` stays for the next call: 1500 bytes read into 1024 come as 1024, then 476.
base::Result<size_t> MemStream::Read(std::span<char> buf) {
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !input_.empty(); });
  if (!input_.empty()) {
    size_t n = std::min(buf.size(), input_.size());
    std::memcpy(buf.data(), input_.data(), n);
    input_.erase(0, n);
    return n;
  }
  return base::Fail("stream closed");
}

base::Status MemStream::Write(const base::Context& ctx, std::string_view data) {
  // Taking the lock before notifying closes the gap between the writer's check of ctx and its
  // sleep, where a wake-up would be lost. The registration precedes the writer's own lock, so that
  // lock is released before `reg` is destroyed.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  if (held_) {
    blocked_ = true;
    cv_.notify_all();
    cv_.wait(l, [&] { return !held_ || ctx.Done(); });
    blocked_ = false;
  }
  // A write cut short by its context leaves no trace in writes_, not even a partial one.
  if (ctx.Done()) return base::Fail(ctx.Err().value_or(base::ErrCanceled));
  writes_.emplace_back(data);
  bytes_ += data.size();
  cv_.notify_all();
  return {};
}

void MemStream::Type(std::string_view keys) {
  std::lock_guard l(mu_);
  input_.append(keys);
  cv_.notify_all();
}

// Ends reads only: a held Write goes on waiting until Hold(false) or the end of its context.
void MemStream::Close() {
  std::lock_guard l(mu_);
  closed_ = true;
  cv_.notify_all();
}

void MemStream::Hold(bool held) {
  std::lock_guard l(mu_);
  held_ = held;
  cv_.notify_all();
}

std::vector<std::string> MemStream::Writes() {
  std::lock_guard l(mu_);
  return writes_;
}

std::string MemStream::Bytes() {
  std::lock_guard l(mu_);
  return JoinedLocked();
}

std::string MemStream::JoinedLocked() const {
  std::string all;
  all.reserve(bytes_);
  for (const auto& w : writes_) all += w;
  return all;
}

bool MemStream::WaitFor(std::string_view text) {
  // Checked under the lock that Write notifies under, so that no write can land between
  // the check and the wait. The bytes are joined afresh on each wake-up: fine for the
  // sizes tests use.
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return JoinedLocked().find(text) != std::string::npos; });
}

bool MemStream::WaitBytes(size_t n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return bytes_ >= n; });
}

bool MemStream::WaitBlocked() {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return blocked_; });
}

SleepFunc StepSleeper::Func() {
  return [this](const base::Context& ctx, base::Duration d) { return Sleep(ctx, d); };
}

// The wait is recorded before it blocks, so after Allow(9) a test can see the tenth call while it
// is still pending. When the context ends, the result is false and no allowance is used up.
bool StepSleeper::Sleep(const base::Context& ctx, base::Duration d) {
  auto reg = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  calls_.push_back(d);
  cv_.notify_all();
  cv_.wait(l, [&] { return allowed_ > 0 || ctx.Done(); });
  if (ctx.Done()) return false;
  allowed_--;
  return true;
}

void StepSleeper::Allow(int n) {
  std::lock_guard l(mu_);
  allowed_ += n;
  cv_.notify_all();
}

bool StepSleeper::WaitCalls(size_t n) {
  std::unique_lock l(mu_);
  return cv_.wait_for(l, kWait, [&] { return calls_.size() >= n; });
}

std::vector<base::Duration> StepSleeper::Calls() {
  std::lock_guard l(mu_);
  return calls_;
}

base::Result<std::unique_ptr<cloudhv::UnixConn>> CountingSource::Open(
    const std::string& vmID) const {
  dials_++;
  return inner_->Open(vmID);
}

LogLines::LogLines()
    : logger_(
          [this](std::string_view line) {
            std::lock_guard l(mu_);
            lines_.emplace_back(line);
          },
          base::Level::Debug, base::SystemClock()) {}

int LogLines::Count(std::string_view text) {
  std::lock_guard l(mu_);
  return static_cast<int>(std::count_if(lines_.begin(), lines_.end(), [&](const std::string& line) {
    return line.find(text) != std::string::npos;
  }));
}

std::vector<std::string> LogLines::Lines() {
  std::lock_guard l(mu_);
  return lines_;
}

// The file must exist already: without it the watch can't be added and the result is false at
// once.
bool WaitFileEndsWith(const std::string& path, std::string_view suffix) {
  int fd = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  if (fd < 0) return false;
  bool ok = false;
  auto deadline = std::chrono::steady_clock::now() + kWait;
  if (::inotify_add_watch(fd, path.c_str(), IN_MODIFY) >= 0) {
    for (;;) {
      auto text = base::ReadFile(path);  // after the watch: no change can slip between
      if (text && text->ends_with(suffix)) {
        ok = true;
        break;
      }
      // Recomputed on each round, so a file that keeps changing can't stretch the wait past the
      // one deadline.
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      // Empties the event queue, or poll would return at once for changes already seen; the
      // descriptor is non-blocking, so the last read fails instead of hanging.
      while (::read(fd, buf, sizeof buf) > 0) {
      }
    }
  }
  ::close(fd);
  return ok;
}

std::string Flood(size_t n) {
  std::string out;
  out.reserve(n);
  for (size_t k = 0; k < n; k++) {
    // Lines of 63 characters and a newline: positions 0 to 42 run from '0' to 'Z', then 43 starts
    // at '0' again and 62 ends on 'C'.
    out += k % 64 == 63 ? '\n' : static_cast<char>('0' + k % 64 % 43);
  }
  return out;
}

}  // namespace tarno::agent::serialpump::testutil
