// Helpers for tests of the serial pumps: a viewer's stream held in memory, a back-off
// wait that the test steps, and a console source that counts its dials.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/serialpump/serialpump.h"
#include "internal/agent/syncclient/console.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/log.h"

namespace tarno::agent::serialpump::testutil {

// Bound on anything a test waits for.
inline constexpr std::chrono::seconds kWait{20};

// A console tunnel's stream as the pump sees it: every Write is kept as one piece, input
// is what the test Types, and writes can be held to play a viewer that stops reading.
// Safe for concurrent use.
class MemStream final : public syncclient::ByteStream {
 public:
  base::Result<size_t> Read(std::span<char> buf) override;
  base::Status Write(const base::Context& ctx, std::string_view data) override;

  // Bytes for the next Reads.
  void Type(std::string_view keys);
  // Reads fail from now on ("stream closed"), as after the tunnel's close.
  void Close();
  // While held, Writes block until released or their context ends.
  void Hold(bool held);

  // Every completed Write, in order.
  std::vector<std::string> Writes();
  // Their concatenation.
  std::string Bytes();
  // Waits until the bytes written hold `text`; false after kWait.
  bool WaitFor(std::string_view text);
  // Waits until at least `n` bytes have been written; false after kWait.
  bool WaitBytes(size_t n);
  // Waits until a Write is blocked by Hold; false after kWait.
  bool WaitBlocked();

 private:
  std::string JoinedLocked() const;  // the bytes written; mu_ held
  std::mutex mu_;
  std::condition_variable cv_;
  std::string input_;
  bool closed_ = false;
  bool held_ = false;
  bool blocked_ = false;
  std::vector<std::string> writes_;
  size_t bytes_ = 0;
};

// A back-off wait that records each duration asked for and returns only as the test allows
// (true) or when its context ends (false). Safe for concurrent use.
class StepSleeper {
 public:
  SleepFunc Func();
  // Lets `n` more waits elapse.
  void Allow(int n);
  // Waits until `n` waits have been asked for in all; false after kWait.
  bool WaitCalls(size_t n);
  std::vector<base::Duration> Calls();

 private:
  bool Sleep(const base::Context& ctx, base::Duration d);
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<base::Duration> calls_;
  int allowed_ = 0;
};

// Dials through `inner` and counts the attempts.
class CountingSource final : public ConsoleSource {
 public:
  explicit CountingSource(std::unique_ptr<ConsoleSource> inner) : inner_(std::move(inner)) {}
  base::Result<std::unique_ptr<cloudhv::UnixConn>> Open(const std::string& vmID) const override;
  int Dials() const { return dials_.load(); }

 private:
  std::unique_ptr<ConsoleSource> inner_;
  mutable std::atomic<int> dials_{0};
};

// A logger that keeps its records. Safe for concurrent use.
class LogLines {
 public:
  LogLines();
  base::Logger& Logger() { return logger_; }
  // How many records contain `text`.
  int Count(std::string_view text);
  std::vector<std::string> Lines();

 private:
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;
};

// Waits until the file at `path` (which must exist) ends with `suffix`, woken by inotify;
// false after kWait.
bool WaitFileEndsWith(const std::string& path, std::string_view suffix);

// What `!flood n` makes tarno-fakehv print.
std::string Flood(size_t n);

}  // namespace tarno::agent::serialpump::testutil
