// A libssh client session over a tunnel stream. Part of package vmssh; see vmssh.h.
//
// libssh runs over a file descriptor, the tunnel is a QUIC stream: libssh gets one end of a
// socket pair (SSH_OPTIONS_FD) and two pump threads join the other end to the stream, each
// passing the end of its direction on as a half-close. The pair's libssh end is also held
// under a descriptor of our own that libssh never sees, so Shutdown can end the socket from
// another thread at any moment without ever touching a descriptor number that libssh may
// have closed and the process reused.
#pragma once

#include <libssh/libssh.h>

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <thread>

#include "internal/base/error.h"

namespace tarno::server::vmssh {

// A tunnel to a guest's port: raw bytes both ways. One reader and one writer thread at a
// time; Close may be called from any thread and unblocks both.
class TCPStream {
 public:
  virtual ~TCPStream() = default;
  // At least one byte; 0 once the far end has ended its sending side.
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
  virtual base::Status Write(std::string_view data) = 0;
  // Ends our sending side after what is buffered; reading goes on.
  virtual base::Status CloseWrite() = 0;
  // Stops reading and ends our sending side.
  virtual void Close() = 0;
};

class Conn {
 public:
  // A new libssh session whose socket is joined to `tunnel` (the pumps start here). The
  // session is not connected yet: the dialer sets its options and runs the handshake.
  static base::Result<std::unique_ptr<Conn>> Over(std::unique_ptr<TCPStream> tunnel);

  // Disconnects and frees the session, ends the socket, closes the tunnel and joins the
  // pumps. Channels and SFTP sessions of the session must be freed before.
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // The libssh session, for the thread that owns this Conn.
  ssh_session Session() const { return session_; }
  // ssh_connect over the socket: from here libssh owns the descriptor it was given.
  int Connect();

  // Ends the socket under the session: every blocked or later libssh call on it fails soon.
  // The only thing done to a session from another thread; safe until the destructor runs.
  void Shutdown();
  // Whether Shutdown has run.
  bool WasShutDown() const;

 private:
  Conn() = default;
  void PumpUp();    // socket -> tunnel
  void PumpDown();  // tunnel -> socket

  ssh_session session_ = nullptr;
  int ssh_fd_ = -1;   // given to libssh
  int ctl_fd_ = -1;   // a duplicate of ssh_fd_ that only Shutdown and the destructor use
  int pump_fd_ = -1;  // the pumps' end of the pair
  std::unique_ptr<TCPStream> tunnel_;
  std::thread up_;
  std::thread down_;
  mutable std::mutex mu_;
  bool shut_ = false;
  bool handed_ = false;  // libssh owns ssh_fd_
};

}  // namespace tarno::server::vmssh
