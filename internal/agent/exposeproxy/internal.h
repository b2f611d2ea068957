// Internals of the exposure proxy shared by its source files; not for use outside this
// package. The only header with Boost.Asio.
//
// Threads and ownership:
//   - Manager's callers (the sync client's step, shutdown) run Converge and StopAll; they
//     bind sockets and close exposures. Closing runs on the listener's or datagram
//     socket's loop and is waited for, so the port is free when Converge or StopAll returns.
//   - Each I/O thread runs an event loop (io_context) of its own. Every object below but
//     the Listener lives on one loop, chosen round-robin when it is made, and all of its
//     sockets, timers and handlers belong to that loop: a Conn (one proxied TCP
//     connection, both directions), a Datagram (packet loop of a UDP exposure), a Session
//     (one UDP client's relay and expiry). An object's handlers therefore never run at
//     once, and an event is handled on the thread that waited for it, with no hand-over.
//   - Lookup threads run a loop of their own for the TCP listeners (each on a strand, so
//     its handlers never run at once) and the address lookups of UDP sessions. A listener
//     accepts and looks the VM's address up right there, where blocking is allowed, and
//     hands the connection to an I/O loop only then: one hand-over per connection.
// Objects are held by shared_ptr from their pending handlers, and never own an object of
// another loop (a Session only refers to its Datagram weakly), so the loops can be torn
// down one after the other. "This very listener or socket" is always a pointer
// comparison, never a descriptor number.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/uio.h>

#include <atomic>
#include <deque>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include <boost/asio.hpp>

#include "internal/agent/exposeproxy/exposeproxy.h"

namespace tarno::agent::exposeproxy::detail {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using udp = asio::ip::udp;
using error_code = boost::system::error_code;
using Executor = asio::io_context::executor_type;
using Strand = asio::strand<Executor>;

// A pipe of a splice relay: its two ends (non-blocking, close-on-exec) and how many bytes
// it holds at most.
struct Pipe {
  int r = -1;
  int w = -1;
  size_t capacity = 0;
};

// Pipes kept for the next connections. Making a pipe and enlarging it costs four system
// calls per direction; a connection that ends with its pipes empty hands them back. Only
// empty pipes come back: a pipe still holding bytes of one connection is closed, never
// given to another. Safe from any thread.
class PipePool {
 public:
  // The default pipe size, and the size every new pipe is asked to take.
  static constexpr size_t kDefaultPipeBytes = 64 * 1024;
  static constexpr size_t kPipeBytes = 1024 * 1024;
  // Idle pipes kept at most (two descriptors each).
  static constexpr size_t kPipesKept = 64;

  PipePool() = default;
  ~PipePool();
  PipePool(const PipePool&) = delete;
  PipePool& operator=(const PipePool&) = delete;

  // An empty pipe, or nullopt when none can be made (out of descriptors).
  std::optional<Pipe> Get();
  // Takes back an empty pipe.
  void Put(Pipe p);
  // Closes the idle pipes: their descriptors are wanted elsewhere.
  void Clear();
  static void Close(Pipe& p);

 private:
  std::mutex mu_;
  std::vector<Pipe> idle_;
};

// The event loops, their threads, the lookup pool and what every object reads of the
// options.
class Engine {
 public:
  Engine(AddrLookup addr, Options opts);
  ~Engine();  // stops and joins the threads; handlers not run are dropped
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // The loop for a new object, round-robin. Safe from any thread.
  Executor Next();
  // A strand of the lookup threads' loop, for a new listener. Safe from any thread.
  Strand NextLookupStrand() { return asio::make_strand(lookups_.get_executor()); }
  const Options& opts() const { return opts_; }
  PipePool& pipes() { return pipes_; }
  base::Logger& log() { return *log_; }
  // The address lookup, with a failure (an exception) taken as no address.
  std::string Addr(const std::string& vm_id) const;

  // Runs `fn` on a lookup thread.
  void Lookup(std::function<void()> fn) { asio::post(lookups_, std::move(fn)); }

  // Runs `fn` on the loop of `ex` and waits for it to return. Never called from an I/O
  // thread.
  void RunSync(const asio::any_io_executor& ex, std::function<void()> fn);

 private:
  void RunIO(asio::io_context& ctx);

  // Before the loops: connections dropped with a loop hand their pipes back.
  PipePool pipes_;
  // Destroyed after the lookup loop, whose queued handlers may hold their objects.
  std::vector<std::unique_ptr<asio::io_context>> loops_;
  std::vector<asio::executor_work_guard<Executor>> work_;
  const AddrLookup addr_;
  const Options opts_;
  base::Logger* log_;
  // Listeners and lookups; destroyed before the I/O loops, whose objects its queued
  // handlers may hold.
  asio::io_context lookups_;
  asio::executor_work_guard<Executor> lookups_work_;
  std::vector<std::thread> lookup_threads_;
  std::vector<std::thread> io_threads_;
  std::atomic<size_t> next_{0};
};

// An exposure's counters; shared with its connections, which may outlive the record.
struct Counters {
  std::atomic<int64_t> conns{0};
  std::atomic<int64_t> refused{0};
  std::atomic<int64_t> dropped{0};
};

class Listener;
class Datagram;

// One entry of the Manager's table.
struct Exposure {
  explicit Exposure(std::string i, std::string k) : id(std::move(i)), key(std::move(k)) {}
  const std::string id;
  std::string key;  // touched by Converge only (under the Manager's lock)
  const std::shared_ptr<Counters> counters = std::make_shared<Counters>();

  // Held briefly, never across I/O or a wait; the I/O threads take it too.
  std::mutex mu;
  std::shared_ptr<Listener> ln;  // bound TCP: its listener
  std::shared_ptr<Datagram> pc;  // bound UDP: its socket
  std::string reason;

  bool Bound() {
    std::lock_guard lk(mu);
    return ln != nullptr || pc != nullptr;
  }
};

// What a loop needs to know about the exposure it serves.
struct Target {
  std::string exposure_id;
  std::string vm_id;
  uint32_t guest_port = 0;
  std::weak_ptr<Exposure> exposure;
  std::shared_ptr<Counters> counters;
};

// A TCP listener and its accept loop, on a strand of the lookup threads: admitting a
// connection includes its address lookup (Conn::Open).
class Listener : public std::enable_shared_from_this<Listener> {
 public:
  Listener(Engine& eng, Target t, std::string addr_text);
  // Takes the listening socket `fd` (bound to addr_text); closes it on failure.
  base::Status Adopt(int fd, int family);
  void Start();
  // Closes the listening socket on its loop and waits. The accept loop then ends quietly.
  void Close();

 private:
  void CloseOnLoop();
  void Wait();
  void AcceptSome();
  void Admit(int fd, const sockaddr_storage& peer);
  void OutOfDescriptors(int err);
  void Die(int err);
  // Runs `fn` on the exposure's fields while the table holds this very listener.
  template <typename Fn>
  bool IfStillMine(Fn fn);

  Engine& eng_;
  const Target t_;
  const std::string addr_text_;
  Strand ex_;  // on the lookup threads
  tcp::acceptor acceptor_;
  asio::steady_timer retry_;
  bool closed_ = false;  // loop only
  base::Duration backoff_{0};
  bool capped_ = false;
};

// One proxied TCP connection: the client socket, the guest socket and the two directions.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(Engine& eng, const Target& t, int client_fd, int family, std::string client_text);
  ~Conn();
  // An admitted connection: looks the VM's address up on the calling thread (a lookup
  // thread, never an I/O thread), then hands the connection to its loop, which dials.
  static void Open(Engine& eng, const Target& t, int client_fd, int family, std::string client_text);

 private:
  struct Pump;
  void Dial();
  void Connect(const std::string& addr);
  void OnConnected(const error_code& ec);
  void Run(Pump& p);
  void WaitFor(Pump& p, tcp::socket& s, tcp::socket::wait_type w);
  void Broken(tcp::socket& s);
  void Drop();
  void Finish();

  Engine& eng_;
  const std::string exposure_id_;
  const std::string vm_id_;
  const uint32_t guest_port_;
  const std::shared_ptr<Counters> counters_;
  const std::string client_text_;
  Executor ex_;
  tcp::socket client_;
  tcp::socket guest_;
  asio::steady_timer dial_timer_;
  bool connected_ = false;
  bool finished_ = false;
  std::unique_ptr<Pump> up_;    // client to guest
  std::unique_ptr<Pump> down_;  // guest to client
};

class Session;

// A UDP exposure's socket, its packet loop and its session table.
class Datagram : public std::enable_shared_from_this<Datagram> {
 public:
  Datagram(Engine& eng, Target t);
  // Takes the bound socket `fd`; closes it on failure.
  base::Status Adopt(int fd);
  void Start();
  // Closes the socket (on its loop, waited for) and every session.
  void Close();
  // Closes the sessions pinned to another address than `current` (all when it is empty).
  void EvictMoved(const std::string& current);
  int64_t SessionCount();

  // For sessions: replies to `client` from the exposure's port, `count` datagrams in order.
  // False when the socket is closed or a send failed for another reason than a full
  // buffer (which loses only that datagram).
  bool SendToClient(const sockaddr_in& client, const iovec* datagrams, int count);
  // For sessions: removes `s` from the table when the table holds this very session.
  void Drop(const Session* s);

  const Target& target() const { return t_; }
  Engine& eng() { return eng_; }

 private:
  struct Pending {
    sockaddr_in from{};
    std::string key;
    std::vector<uint8_t> data;
  };
  void Wait();
  void Drain();
  bool Handle(const sockaddr_in& from, const uint8_t* data, size_t n);
  void Open(Pending p, const std::string& addr);
  void CloseOnLoop();
  void CloseSessions();
  void Die(int err);
  void Refuse(const std::string& key);

  Engine& eng_;
  const Target t_;
  Executor ex_;
  udp::socket sock_;
  std::shared_mutex fd_mu_;  // shared: sends of the sessions; unique: close
  std::atomic<bool> closed_{false};
  bool full_ = false;  // loop only
  // Loop only: datagrams received with one that is waiting for its client's lookup.
  std::deque<Pending> held_;

  std::mutex smu_;
  std::unordered_map<std::string, std::shared_ptr<Session>> sessions_;
};

// One UDP client of a datagram exposure: its socket toward the guest, its relay of the
// guest's replies and its expiry.
class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(const std::shared_ptr<Datagram>& owner, std::string key, const sockaddr_in& client,
          std::string pinned);
  // Takes the socket toward the guest (connected); closes it on failure.
  bool Adopt(int fd);
  void Start();
  // Ends the session (at most once): closes its socket, drops it from the table and logs.
  void Close();
  // From the packet loop: one client datagram to the guest. Returns 0 or the errno of a
  // send that failed; a full buffer counts as a lost datagram (EAGAIN).
  int SendToGuest(const uint8_t* data, size_t n);

  const std::string& key() const { return key_; }
  const std::string& pinned() const { return pinned_; }

 private:
  void Wait();
  void OnReadable();
  void ArmExpiry();
  void End();
  void Touch();
  int64_t ExpiryNs() const;

  Engine& eng_;
  const std::weak_ptr<Datagram> owner_;
  const std::string exposure_id_;
  const std::string key_;
  const sockaddr_in client_;
  const std::string pinned_;
  Executor ex_;
  udp::socket guest_;
  asio::steady_timer expiry_;
  std::mutex send_mu_;  // the packet loop's sends against the close
  int fd_ = -1;         // guest_'s descriptor, -1 once closed; written under send_mu_
  bool ended_ = false;  // loop only
  std::atomic<int64_t> last_ns_;  // steady clock
  std::atomic<bool> replied_{false};
};

// Socket helpers (sockets.cc).

// "1.2.3.4:5" or "[::1]:5"; an IPv4-mapped IPv6 address is written as IPv4.
std::string AddrText(const sockaddr_storage& sa);
// A listening TCP socket on every local address at `port`: "[::]" with IPv6 and IPv4
// together, or "0.0.0.0" where the host has no IPv6. Sets family and the address text.
// Tuned as a proxied socket (TuneProxySocket): the sockets it accepts inherit that.
base::Result<int> ListenTCP(uint32_t port, const Options& o, int* family, std::string* addr_text);
// An IPv4 UDP socket bound to "0.0.0.0:<port>".
base::Result<int> ListenUDP(uint32_t port);
// Keep-alive and no-delay on a proxied socket (or a listener, for the sockets it accepts).
void TuneProxySocket(int fd, const Options& o);
// The current steady-clock time in nanoseconds.
int64_t SteadyNowNs();

}  // namespace tarno::agent::exposeproxy::detail
