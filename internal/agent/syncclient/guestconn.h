// A TCP connection to a guest, as TCP tunnels carry it, and the dial to a guest's SSH port.
//
// Thread-safety: one thread may Read while another Writes; Close may be called from any
// thread at any time, also while a Read or Write blocks, which it then ends. The descriptor
// is closed only when the object goes, so no other thread can meet its number reused.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::syncclient {

class GuestConn {
 public:
  // Takes ownership of the connected, close-on-exec stream socket `fd`.
  explicit GuestConn(int fd) : fd_(fd) {}
  ~GuestConn();
  GuestConn(const GuestConn&) = delete;
  GuestConn& operator=(const GuestConn&) = delete;

  // At most buf.size() bytes; 0 at the end of the stream (also after Close). Errors:
  // "read tcp: <cause>".
  base::Result<size_t> Read(std::span<char> buf);
  // All of `data`. Errors: "write tcp: <cause>" (also after Close).
  base::Status Write(std::string_view data);
  // Shuts both directions down. Idempotent.
  void Close();

 private:
  int fd_;
};

// "host:22" for `address`, in square brackets when it holds a ":" (IPv6).
std::string GuestSSHTarget(const std::string& address);

// A TCP connection to port 22 of `address`. The connect has no time limit beyond the
// operating system's, but ends when `ctx` does. Errors: "dial tcp <target>: <cause>".
base::Result<std::unique_ptr<GuestConn>> DialGuestSSH(const base::Context& ctx,
                                                      const std::string& address);

}  // namespace tarno::agent::syncclient
