#include <arpa/inet.h>
#include <netdb.h>
#include <netinet/in.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <future>

#include <fmt/format.h>

#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/server/httpserver/internal.h"

namespace tarno::server::httpserver {

using namespace detail;

void WriteError(ResponseWriter& w, int status, std::string_view message) {
  w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
  w.Headers().Set("X-Content-Type-Options", "nosniff");
  w.WriteHeader(status);
  std::string line(message);
  line.push_back('\n');
  (void)w.Write(line);
}

namespace detail {

namespace {

// Whether `v` holds a byte that would end a field line (or a C string) early. Eight bytes
// at a time: a long value (the security policy) is in every response.
bool HasLineBreak(std::string_view v) {
  constexpr uint64_t kOnes = 0x0101010101010101, kHighs = 0x8080808080808080;
  // Non-zero exactly when a byte of x is zero.
  auto has_zero = [](uint64_t x) { return (x - kOnes) & ~x & kHighs; };
  size_t i = 0;
  for (; i + 8 <= v.size(); i += 8) {
    uint64_t w;
    std::memcpy(&w, v.data() + i, 8);
    if (has_zero(w) | has_zero(w ^ (kOnes * '\r')) | has_zero(w ^ (kOnes * '\n'))) return true;
  }
  for (; i < v.size(); ++i) {
    if (v[i] == '\r' || v[i] == '\n' || v[i] == '\0') return true;
  }
  return false;
}

// "Sun, 06 Nov 1994 08:49:37 GMT", formatted once a second per thread.
std::string_view DateNow() {
  thread_local std::time_t last = 0;
  thread_local char buf[64];
  std::time_t now = std::time(nullptr);
  if (now != last) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    last = now;
  }
  return buf;
}

std::string FormatEndpoint(const tcp::endpoint& ep) {
  auto a = ep.address();
  if (a.is_v6()) {
    auto v6 = a.to_v6();
    if (v6.is_v4_mapped()) return fmt::format("{}:{}", v6.to_v4().to_string(), ep.port());
    return fmt::format("[{}]:{}", a.to_string(), ep.port());
  }
  return fmt::format("{}:{}", a.to_string(), ep.port());
}

}  // namespace

std::string SerializeHead(int status, const Header& h, std::string_view extra) {
  size_t size = 64 + extra.size();
  for (const auto& [name, value] : h.Fields()) size += name.size() + value.size() + 4;
  std::string out;
  out.reserve(size);
  std::string_view reason;
  auto st = http::int_to_status(static_cast<unsigned>(status));
  if (st != http::status::unknown) {
    auto r = http::obsolete_reason(st);
    reason = std::string_view(r.data(), r.size());
  }
  char code[16];
  out += "HTTP/1.1 ";
  out.append(code, std::to_chars(code, code + sizeof code, status).ptr);
  out += ' ';
  out += reason.empty() ? std::string_view("Status") : reason;
  out += "\r\n";
  bool has_date = false;
  for (const auto& [name, value] : h.Fields()) {
    if (!IsToken(name)) continue;
    if (EqualFold(name, "Date")) has_date = true;
    out += name;
    out += ": ";
    // A line break in a value would let it forge further fields.
    size_t at = out.size();
    out += value;
    if (HasLineBreak(value)) {
      for (size_t i = at; i < out.size(); ++i) {
        if (out[i] == '\r' || out[i] == '\n' || out[i] == '\0') out[i] = ' ';
      }
    }
    out += "\r\n";
  }
  if (!has_date) {
    out += "Date: ";
    out += DateNow();
    out += "\r\n";
  }
  out += extra;
  out += "\r\n";
  return out;
}

std::string ErrorResponse(const Core& core, const Request& r, int status, std::string_view msg,
                          bool close, const Header* extra) {
  Header h = core.CoreErrorHeaders(r);
  if (extra) {
    for (const auto& [n, v] : extra->Fields()) h.Set(n, v);
  }
  if (close) h.Set("Connection", "close");
  std::string body(msg);
  body.push_back('\n');
  std::string out = SerializeHead(status, h, fmt::format("Content-Length: {}\r\n", body.size()));
  if (r.Method() != "HEAD") out += body;
  return out;
}

namespace {

// How long a handler thread may sit idle before it ends (down to the pool's two).
constexpr std::chrono::seconds kWorkerIdleKeep{5};

// The CPUs this process may run on (its affinity mask, as taskset or a container's cpuset
// leaves it), which hardware_concurrency does not see.
unsigned UsableCPUs() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) == 0) {
    if (int n = CPU_COUNT(&set); n > 0) return static_cast<unsigned>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

}  // namespace

Core::Core(Options o, Handler h)
    : opts(std::move(o)), handler(std::move(h)), accept_strand(asio::make_strand(ioc)),
      accept_retry(accept_strand) {
  if (opts.io_threads <= 0) {
    // One per usable CPU, up to four: handlers that answer at once run on these threads,
    // so with fewer a small machine would leave CPUs idle under load.
    opts.io_threads = static_cast<int>(std::clamp(UsableCPUs(), 1u, 4u));
  }
  // Idle workers end after a few seconds: a burst of a thousand connections leaves no
  // thousand threads (and their stacks) behind for a minute.
  pool = std::make_unique<WorkerPool>(2, opts.max_workers, kWorkerIdleKeep);
}

void Core::ActiveDelta(int d) {
  if (active.fetch_add(d) + d == 0 && draining.load()) {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
}

void Core::HandlerDone() {
  if (handlers.fetch_sub(1) == 1 && closed.load()) {
    std::lock_guard lk(mu);
    cv.notify_all();
  }
}

Header Core::CoreErrorHeaders(const Request& r) const {
  Header h;
  if (opts.decorate) opts.decorate(r, h);
  h.Set("Content-Type", "text/plain; charset=utf-8");
  h.Set("X-Content-Type-Options", "nosniff");
  return h;
}

namespace {

void NewConn(const std::shared_ptr<Core>& c, int fd, const sockaddr_storage& sa) {
  auto protocol = sa.ss_family == AF_INET6 ? tcp::v6() : tcp::v4();
  std::optional<StrandSocket> made;
  try {
    made.emplace(asio::make_strand(c->ioc));
  } catch (...) {
    ::close(fd);
    throw;
  }
  StrandSocket& sock = *made;
  error_code ec;
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  sock.set_option(tcp::no_delay(true), ec);
  std::string remote;
  auto ep = sock.remote_endpoint(ec);
  if (!ec) remote = FormatEndpoint(ep);
  auto conn = std::make_shared<Conn>(c.get(), std::move(sock), std::move(remote));
  {
    std::lock_guard lk(c->mu);
    c->conns.emplace(conn.get(), conn);
  }
  conn->Start();
}

void DoAccept(std::shared_ptr<Core> c) {
  if (!c->acceptor || !c->acceptor->is_open()) return;
  c->acceptor->async_wait(tcp::acceptor::wait_read, [c](error_code ec) {
    if (ec || c->draining || !c->acceptor->is_open()) return;
    for (int i = 0; i < 64; ++i) {
      sockaddr_storage sa{};
      socklen_t len = sizeof sa;
      int fd = ::accept4(c->acceptor->native_handle(), reinterpret_cast<sockaddr*>(&sa), &len,
                         SOCK_CLOEXEC | SOCK_NONBLOCK);
      if (fd >= 0) {
        try {
          NewConn(c, fd, sa);
        } catch (const std::exception& e) {
          // Out of memory, most likely: this one connection is lost, the listener goes on.
          // The descriptor is closed by the socket that owned it when the throw came.
          base::LogError("http accept failed", {{"err", e.what()}});
        }
        continue;
      }
      int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      // Out of descriptors or memory: back off rather than spin.
      base::LogWarn("http accept failed", {{"err", base::ErrnoError("accept", err)}});
      c->accept_retry.expires_after(std::chrono::milliseconds(100));
      c->accept_retry.async_wait([c](error_code ec2) {
        if (!ec2) DoAccept(c);
      });
      return;
    }
    DoAccept(c);
  });
}

// One I/O thread. The connections catch what their own steps throw (conn.cc); anything
// else that escapes a completion is logged here and the thread goes on, for a throw out of
// an I/O thread would end the process.
void RunIO(Core& c) {
  for (;;) {
    try {
      c.ioc.run();
      return;
    } catch (const std::exception& e) {
      base::LogError("http i/o thread caught an exception", {{"err", e.what()}});
    } catch (...) {
      base::LogError("http i/o thread caught an exception", {{"err", "unknown exception"}});
    }
  }
}

// Runs `fn` on the acceptor's strand and waits for it, or runs it here when the I/O
// threads are not running.
void OnAcceptStrand(Core& c, std::function<void()> fn) {
  bool posted = false;
  std::promise<void> done;
  {
    std::lock_guard lk(c.mu);
    if (!c.io_threads.empty() && !c.stopped_io) {
      asio::post(c.accept_strand, [&] {
        fn();
        done.set_value();
      });
      posted = true;
    }
  }
  if (posted) {
    done.get_future().wait();
  } else {
    fn();
  }
}

void CloseAcceptor(Core& c) {
  OnAcceptStrand(c, [&c] {
    error_code ec;
    if (c.acceptor) c.acceptor->close(ec);
    c.accept_retry.cancel();
  });
}

struct Bound {
  int fd;
  int family;
};

base::Result<Bound> BindListener(const std::string& address) {
  auto hp = base::SplitHostPort(address);
  if (!hp) return base::Failw(hp.error(), "listen tcp {}", address);
  int port = 0;
  if (hp->port.empty() || hp->port.size() > 5 ||
      !std::all_of(hp->port.begin(), hp->port.end(), [](char c) { return c >= '0' && c <= '9'; }) ||
      (port = std::stoi(hp->port)) > 65535) {
    return base::Failf("listen tcp {}: invalid port", address);
  }
  std::vector<std::pair<sockaddr_storage, socklen_t>> candidates;
  auto add_v6_any = [&] {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(static_cast<uint16_t>(port));
    sockaddr_storage ss{};
    std::memcpy(&ss, &a, sizeof a);
    candidates.emplace_back(ss, sizeof a);
  };
  auto add_v4_any = [&] {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    a.sin_port = htons(static_cast<uint16_t>(port));
    sockaddr_storage ss{};
    std::memcpy(&ss, &a, sizeof a);
    candidates.emplace_back(ss, sizeof a);
  };
  if (hp->host.empty()) {
    add_v6_any();  // dual-stack; IPv4 alone where IPv6 is missing
    add_v4_any();
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = ::getaddrinfo(hp->host.c_str(), nullptr, &hints, &res);
    if (rc != 0) return base::Failf("listen tcp {}: {}", address, gai_strerror(rc));
    for (addrinfo* ai = res; ai; ai = ai->ai_next) {
      sockaddr_storage ss{};
      std::memcpy(&ss, ai->ai_addr, ai->ai_addrlen);
      if (ai->ai_family == AF_INET) {
        reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(static_cast<uint16_t>(port));
      } else if (ai->ai_family == AF_INET6) {
        reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(static_cast<uint16_t>(port));
      } else {
        continue;
      }
      candidates.emplace_back(ss, ai->ai_addrlen);
    }
    ::freeaddrinfo(res);
  }
  int last_err = EADDRNOTAVAIL;
  for (auto& [ss, len] : candidates) {
    int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      last_err = errno;
      continue;
    }
    int one = 1, zero = 0;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (ss.ss_family == AF_INET6 && hp->host.empty()) {
      ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    }
    if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), len) != 0 || ::listen(fd, SOMAXCONN) != 0) {
      last_err = errno;
      ::close(fd);
      // Only fall back to IPv4 when IPv6 itself is unavailable, not on a taken port.
      if (last_err == EADDRINUSE || last_err == EACCES) break;
      continue;
    }
    return Bound{fd, ss.ss_family};
  }
  return base::Fail(base::ErrnoError(fmt::format("listen tcp {}", address), last_err));
}

}  // namespace

}  // namespace detail

struct Server::Impl {
  std::shared_ptr<Core> core;
};

Server::Server(Options options, Handler handler) : impl_(std::make_shared<Impl>()) {
  impl_->core = std::make_shared<Core>(std::move(options), std::move(handler));
}

Server::~Server() {
  Core& c = *impl_->core;
  Close();
  {
    std::unique_lock lk(c.mu);
    c.cv.wait(lk, [&] { return c.handlers == 0; });
    c.work.reset();
  }
  // With every connection closed and no handler left, the I/O threads run out of work.
  for (auto& t : c.io_threads) t.join();
  {
    std::lock_guard lk(c.mu);
    c.stopped_io = true;
  }
  c.pool.reset();
}

base::Status Server::Listen() {
  Core& c = *impl_->core;
  {
    std::lock_guard lk(c.mu);
    if (c.closed || c.draining) return base::Fail(ErrServerClosed);
    if (c.listening) return {};
  }
  auto bound = BindListener(c.opts.address);
  if (!bound) return base::Fail(bound.error());
  auto acceptor = std::make_unique<tcp::acceptor>(c.accept_strand);
  error_code ec;
  acceptor->assign(bound->family == AF_INET6 ? tcp::v6() : tcp::v4(), bound->fd, ec);
  if (ec) {
    ::close(bound->fd);
    return base::Failf("listen tcp {}: {}", c.opts.address, ec.message());
  }
  auto local = acceptor->local_endpoint(ec);
  std::lock_guard lk(c.mu);
  c.acceptor = std::move(acceptor);
  c.addr = ec ? std::string() : FormatEndpoint(local);
  c.listening = true;
  c.work.emplace(asio::make_work_guard(c.ioc));
  for (int i = 0; i < c.opts.io_threads; ++i) {
    c.io_threads.emplace_back([&c] { RunIO(c); });
  }
  return {};
}

std::string Server::Addr() const {
  std::lock_guard lk(impl_->core->mu);
  return impl_->core->addr;
}

base::Status Server::Serve() {
  Core& c = *impl_->core;
  if (auto st = Listen(); !st) return st;
  asio::post(c.accept_strand, [core = impl_->core] { DoAccept(core); });
  std::unique_lock lk(c.mu);
  c.cv.wait(lk, [&] { return c.draining.load() || c.closed.load(); });
  return base::Fail(ErrServerClosed);
}

base::Status Server::Shutdown(const base::Context& ctx) {
  Core& c = *impl_->core;
  {
    std::lock_guard lk(c.mu);
    c.draining = true;
    c.cv.notify_all();
  }
  CloseAcceptor(c);
  std::vector<std::shared_ptr<Conn>> conns;
  {
    std::lock_guard lk(c.mu);
    for (auto& [p, w] : c.conns) {
      if (auto sp = w.lock()) conns.push_back(std::move(sp));
    }
  }
  for (auto& conn : conns) conn->Drain();
  conns.clear();

  auto reg = ctx.OnDone([&c] {
    std::lock_guard lk(c.mu);
    c.cv.notify_all();
  });
  {
    std::unique_lock lk(c.mu);
    c.cv.wait(lk, [&] { return c.active == 0 || ctx.Done(); });
    if (c.active == 0) return {};
    for (auto& [p, w] : c.conns) {
      if (auto sp = w.lock()) conns.push_back(std::move(sp));
    }
  }
  for (auto& conn : conns) conn->ForceClose();
  auto err = ctx.Err();
  return base::Fail(err ? *err : base::ErrCanceled);
}

void Server::Close() {
  Core& c = *impl_->core;
  {
    std::lock_guard lk(c.mu);
    c.closed = true;
    c.draining = true;
    c.cv.notify_all();
  }
  CloseAcceptor(c);
  std::vector<std::shared_ptr<Conn>> conns;
  std::vector<std::shared_ptr<WsState>> sockets;
  {
    std::lock_guard lk(c.mu);
    for (auto& [p, w] : c.conns) {
      if (auto sp = w.lock()) conns.push_back(std::move(sp));
    }
    for (auto& [p, w] : c.websockets) {
      if (auto sp = w.lock()) sockets.push_back(std::move(sp));
    }
  }
  for (auto& conn : conns) conn->ForceClose();
  for (auto& ws : sockets) {
    c.Post(ws->ws.get_executor(), [ws] { ws->CloseTcp(); });
  }
}

}  // namespace tarno::server::httpserver
