// The serial pumps' way to a VM's serial console: a Unix-domain stream connection to the
// socket the hypervisor serves ("serial.sock" in the VM's directory).
//
// Thread-safety: ConsoleSource is immutable and may be used from any thread. A UnixConn may
// be read by one thread and written by another at the same time; Close may be called from
// any thread, also while a read blocks, which it then ends.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::agent::cloudhv {

// One connected stream. The descriptor is close-on-exec and is closed when the object goes.
class UnixConn {
 public:
  explicit UnixConn(int fd) : fd_(fd) {}
  ~UnixConn();
  UnixConn(const UnixConn&) = delete;
  UnixConn& operator=(const UnixConn&) = delete;

  // Blocks until bytes arrive; at most buf.size() of them, 0 at the end of the stream (also
  // after Close). Errors: "read unix <cause>".
  base::Result<size_t> Read(std::span<char> buf);
  // Writes all of `data`. Errors: "write unix <cause>" (also after Close).
  base::Status Write(std::string_view data);
  // Shuts both directions down, which ends a blocked Read; the descriptor itself stays
  // until destruction, so no other thread can meet a reused number. Idempotent.
  void Close();

 private:
  int fd_;
};

// A function from a VM id to its serial socket's path (the state directory's
// SerialSocketPath), and the dial of that path.
class ConsoleSource {
 public:
  explicit ConsoleSource(std::function<std::string(const std::string& vmID)> path)
      : path_(std::move(path)) {}

  // Connects to the VM's serial socket, without a time-out. The dial's error unchanged:
  // "dial unix <path>: <cause>".
  base::Result<std::unique_ptr<UnixConn>> Open(const std::string& vmID) const;

 private:
  std::function<std::string(const std::string& vmID)> path_;
};

}  // namespace tarno::agent::cloudhv
