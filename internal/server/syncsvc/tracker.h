// Write-through memories: what this process last wrote to the store for a key, so that
// reports repeating the same observed values cause no store writes.
//
// Only successful writes are remembered, so a failed write is tried again with the next
// report. Each memory has one mutex, held across the whole write-through including the store
// write, so two sessions never interleave a check and a write for the same key.
//
// Thread-safety: every method is safe for concurrent use. The write operation passed to
// WriteThrough runs under the memory's lock and must not call back into the same memory.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::syncsvc {

// Key → the last value written.
class NetTracker {
 public:
  // Skips (no error) when `value` is what was last written for `key`; otherwise runs
  // `write` and remembers `value` only when it succeeds.
  base::Status WriteThrough(std::string_view key, std::string_view value,
                            const std::function<base::Status()>& write);
  void Forget(std::string_view key);

 private:
  std::mutex mu_;
  std::map<std::string, std::string, std::less<>> last_;
};

// VM id → the last outcome written: status, last error and the address the store holds.
class StatusTracker {
 public:
  // The write returns the address it recorded (empty when the store kept its own).
  using Write = std::function<base::Result<std::string>()>;

  // Skips when the VM's remembered status and last error equal the new ones and the new
  // address is empty or the remembered one. Otherwise writes; on success remembers the new
  // status and error, and the recorded address (or the previous one when none was recorded).
  base::Status WriteThrough(std::string_view vm_id, std::string_view status,
                            std::string_view last_error, std::string_view ip,
                            const Write& write);
  void Forget(std::string_view vm_id);

 private:
  struct Entry {
    std::string status;
    std::string last_err;
    std::string ip;
  };
  std::mutex mu_;
  std::map<std::string, Entry, std::less<>> last_;
};

}  // namespace tarno::server::syncsvc
