// What a console tunnel needs of the host's serial consoles.
//
// For each console viewer the server opens a stream on the session and asks for a VM's
// console; the tunnel hands that stream to Console::Attach, which answers the server
// through `ready` and then carries console bytes both ways until either side ends. The
// serial pumps (package serialpump) implement Console.
//
// Thread-safety: implementations must allow any number of Attach calls at once, from any
// threads. A ByteStream may be read by one thread while another writes it.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::syncclient {

// One tunnel's raw bytes, as the console reads and writes them.
class ByteStream {
 public:
  virtual ~ByteStream() = default;
  // Reads at least one byte. transport::ErrEOF once the far end has finished sending;
  // another error once the tunnel broke or was closed (which is how a reader waiting here
  // is ended).
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  // Writes all of `data`, blocking while the far end takes nothing; fails when the tunnel
  // broke or `ctx` ended first (some of `data` may have gone out then).
  virtual base::Status Write(const base::Context& ctx, std::string_view data) = 0;
};

class Console {
 public:
  virtual ~Console() = default;

  // Serves one viewer of VM `vmID`'s console on `rw`.
  //   - When the console cannot be attached (the VM has no running pump), fails without
  //     calling `ready`.
  //   - Otherwise calls `ready` once, before any console byte is exchanged, and returns its
  //     error at once when it fails.
  //   - Then streams (backlog and live output to `rw`, bytes from `rw` to the guest) and
  //     returns when either side ends or `ctx` ends, always with an error that says why.
  // `rw` is shared because a task reading it may outlive the call; the caller ends that
  // task by closing the stream after Attach returns.
  virtual base::Status Attach(const base::Context& ctx, const std::string& vmID,
                              std::shared_ptr<ByteStream> rw,
                              const std::function<base::Status()>& ready) = 0;
};

}  // namespace tarno::agent::syncclient
