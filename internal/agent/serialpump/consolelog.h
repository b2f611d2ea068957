// A VM's console log on disk: every byte of the guest's serial output, appended raw to
// "serial.log", which is moved to "serial.log.old" (replacing an earlier one) when the
// next chunk would take it past its size bound.
//
// Failures cost only the log: the chunk is dropped from it, and the first failure in the
// log's life is reported with one warning, never more.
//
// Thread-safety: none; the pump calls it under its lock.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/base/log.h"

namespace tarno::agent::serialpump {

class ConsoleLog {
 public:
  // Writes to `path` (opened on the first chunk); rotates before `max` bytes would be
  // exceeded. `log` receives the one warning and must outlive this object.
  ConsoleLog(std::string path, int64_t max, base::Logger& log)
      : path_(std::move(path)), max_(max), log_(log) {}
  ~ConsoleLog() { Close(); }
  ConsoleLog(const ConsoleLog&) = delete;
  ConsoleLog& operator=(const ConsoleLog&) = delete;

  // Appends `chunk`: opens the file when none is open (mode 0644, appending) and takes its
  // size; when that size plus the chunk would exceed the bound, closes it, renames it to
  // the ".old" name and opens a new one. A chunk that exactly reaches the bound is still
  // appended.
  void Append(std::string_view chunk);
  // Closes the open file, if any; the next Append opens it again.
  void Close();

  // The size as counted; for tests.
  int64_t size() const { return size_; }

 private:
  // Opens path_ for appending; the descriptor or the error.
  base::Result<int> OpenAppend() const;
  // The warning, once: op is "open", "stat", "rotate", "reopen" or "write".
  void Warn(std::string_view op, const base::Error& err);

  std::string path_;
  int64_t max_;
  base::Logger& log_;
  int fd_ = -1;
  int64_t size_ = 0;
  bool warned_ = false;
};

}  // namespace tarno::agent::serialpump
