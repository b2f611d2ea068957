// A small real HTTP/1.1 server on 127.0.0.1 for tests of HTTP clients (downloads,
// enrollment, self-update, bootstrap).
//
// Each path answers with a Reply the test set: any status, a body with or without
// Content-Length, throttled, cut after N bytes, or stalled after N bytes until the client
// leaves; a redirect is a Reply too. Each connection carries one request and is closed after
// its answer. The server counts and records requests, and lets a test wait for events
// (a request arrived, so many body bytes went out) instead of sleeping. With Options::tls it
// speaks https with a fresh self-signed certificate for 127.0.0.1, which no client that
// checks certificates against the system's roots accepts.
//
// Thread-safety: every method is safe for concurrent use; each connection is served on a
// thread of its own. The destructor closes every connection and joins every thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tarno::httpget::testutil {

struct Reply {
  int status = 200;
  std::shared_ptr<const std::string> body = std::make_shared<const std::string>();
  // Announce the body's length; without it the body is ended by closing the connection.
  bool content_length = true;
  // Send only this many body bytes (whatever the announced length), then close.
  std::optional<uint64_t> cut_after;
  // After this many body bytes, send nothing more until the client leaves or the server
  // stops.
  std::optional<uint64_t> stall_after;
  // After this many body bytes, wait until Resume(path) is called, then go on.
  std::optional<uint64_t> pause_after;
  // Send the body in pieces of this many bytes with this pause between them (0: at once).
  uint64_t throttle_bytes = 0;
  std::chrono::milliseconds throttle_pause{0};
  std::vector<std::pair<std::string, std::string>> headers;  // extra header lines

  static Reply Body(int status, std::string body);
  static Reply Redirect(std::string location, int status = 302);
};

struct SeenRequest {
  std::string method;
  std::string target;
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
};

class TestServer {
 public:
  struct Options {
    bool tls = false;
  };
  TestServer() : TestServer(Options{}) {}
  explicit TestServer(Options options);
  ~TestServer();
  TestServer(const TestServer&) = delete;
  TestServer& operator=(const TestServer&) = delete;

  // Sets the answer for `path` (the request target without its query); later requests get
  // it. A path without a Reply is answered 404 "not found\n".
  void Route(const std::string& path, Reply reply);

  // "http://127.0.0.1:<port>" (https with TLS) followed by `path`.
  std::string URL(std::string_view path) const;

  // Lets answers to `path` paused by Reply::pause_after go on, now and from now on.
  void Resume(const std::string& path);

  // Requests received for `path` so far (all of them when `path` is empty).
  int Requests(const std::string& path = "") const;
  std::vector<SeenRequest> Seen() const;

  // Waits until at least `n` requests for `path` have arrived; false after `limit`.
  bool WaitRequests(const std::string& path, int n,
                    std::chrono::milliseconds limit = std::chrono::seconds(20)) const;
  // Waits until at least `bytes` body bytes of answers to `path` have been sent; false after
  // `limit`.
  bool WaitSent(const std::string& path, uint64_t bytes,
                std::chrono::milliseconds limit = std::chrono::seconds(20)) const;

 private:
  void AcceptLoop();
  struct Conn;
  void Serve(int fd);
  void Answer(Conn& c, const std::string& path, const Reply& reply);
  bool SendAll(Conn& c, std::string_view data);
  void Hold(Conn& c);
  void AddSent(const std::string& path, uint64_t n);

  struct Tls;
  std::unique_ptr<Tls> tls_;
  int listen_fd_ = -1;
  int port_ = 0;
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  bool stopping_ = false;
  std::map<std::string, Reply> routes_;
  std::vector<SeenRequest> seen_;
  std::map<std::string, uint64_t> sent_;
  std::map<std::string, bool> resumed_;
  std::vector<int> conns_;
  std::vector<std::thread> handlers_;
  std::thread acceptor_;
};

}  // namespace tarno::httpget::testutil
