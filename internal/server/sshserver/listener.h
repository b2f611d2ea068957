// TCP sockets for the SSH server: a listener whose Accept ends with a Context, the socket of
// one connection, and Dial for clients (the test client, benchmarks). Part of package
// sshserver; see sshserver.h.
//
// Every descriptor is close-on-exec. A Socket is owned by one connection; Shutdown may be
// called from any thread to unblock its reads and writes, everything else belongs to the
// owner. A Listener's Accept runs on one thread; Close may come from any.
#pragma once

#include <atomic>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::server::sshserver {

// The peer reset the connection (ECONNRESET), as a peer does that closes with data unread.
inline const base::Error ErrConnReset = base::Error::Sentinel("connection reset by peer");

class Socket {
 public:
  Socket() = default;
  explicit Socket(int fd) : fd_(fd) {}
  Socket(Socket&& o) noexcept : fd_(o.fd_.exchange(-1)) {}
  Socket& operator=(Socket&& o) noexcept;
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  ~Socket() { Close(); }

  bool Valid() const { return fd_ >= 0; }
  int Fd() const { return fd_; }

  // Reads what is there, at least one byte, blocking until some arrive; 0 at the peer's
  // end of data. Errors name the call and the errno text; a reset Is ErrConnReset.
  base::Result<size_t> Read(std::span<char> buf);
  // Writes all of `data`.
  base::Status WriteAll(std::string_view data);
  // Ends both directions at once; blocked calls on other threads return. Safe from any
  // thread, also after Close.
  void Shutdown();
  // Ends only our sending side: the peer reads the end of data after what was sent.
  void ShutdownWrite();
  void Close();

  // The peer's address: "ip:port" ("[v6]:port"), and the ip alone; empty when unknown.
  std::string RemoteAddr() const;
  std::string RemoteHost() const;

 private:
  std::atomic<int> fd_{-1};
};

class Listener {
 public:
  // Listens on "host:port" (an IP address or a name that resolves; an empty host means
  // every address; port 0 picks one). Failures name the address.
  static base::Result<Listener> Listen(std::string_view addr);

  Listener(Listener&& o) noexcept : fd_(o.fd_.exchange(-1)) {}
  Listener& operator=(Listener&&) = delete;
  Listener(const Listener&) = delete;
  ~Listener();

  // The next connection. Interrupted and aborted handshakes are retried; any other
  // failure is returned. When `ctx` ends, or after Close, it fails at once with ctx's error
  // or "accept: listener closed".
  base::Result<Socket> Accept(const base::Context& ctx);
  // The bound address, "ip:port".
  std::string Addr() const;
  // Stops Accept, on any thread.
  void Close();

 private:
  explicit Listener(int fd) : fd_(fd) {}
  std::atomic<int> fd_{-1};
  std::atomic<bool> closed_{false};
};

// Connects to "host:port" within ctx's deadline.
base::Result<Socket> Dial(const base::Context& ctx, std::string_view addr);

}  // namespace tarno::server::sshserver
