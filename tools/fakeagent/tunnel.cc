// Tunnels: the server's opening frame, the answer, then bytes between the stream and a TCP
// connection to the configured local address.
#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <thread>

#include "internal/transport/framing.h"
#include "tools/fakeagent/agent.h"

namespace tarno::tools::fakeagent {

namespace {

constexpr auto kOpenWait = std::chrono::seconds(10);

// A connected TCP socket to "host:port", or the reason there is none.
base::Result<int> ConnectTCP(const std::string& target) {
  const size_t colon = target.rfind(':');
  if (colon == std::string::npos) return base::Failf("target {:?} is not host:port", target);
  std::string host = target.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  }
  const std::string port = target.substr(colon + 1);
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* res = nullptr;
  if (int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &res); rc != 0) {
    return base::Failf("resolve {}: {}", target, ::gai_strerror(rc));
  }
  int err = 0;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) == 0) {
      ::freeaddrinfo(res);
      return fd;
    }
    err = errno;
    ::close(fd);
  }
  ::freeaddrinfo(res);
  return base::Failf("connect {}: {}", target, std::strerror(err));
}

bool WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

// Bytes both ways until both directions have ended. The end of one direction is passed on
// as the end of the other side's sending (FIN on the stream, shutdown on the socket).
void Pump(transport::Stream& s, int fd) {
  std::thread to_socket([&s, fd] {
    std::array<char, 16 * 1024> buf;
    for (;;) {
      auto n = s.Read(buf);
      if (!n) {
        // The server closed its side (or the stream failed): no more bytes for the socket.
        ::shutdown(fd, n.error().Is(transport::ErrEOF) ? SHUT_WR : SHUT_RDWR);
        return;
      }
      if (!WriteAll(fd, buf.data(), *n)) {
        s.CancelRead(0);
        return;
      }
    }
  });
  std::array<char, 16 * 1024> buf;
  for (;;) {
    ssize_t n = ::recv(fd, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      (void)s.CloseWrite();
      break;
    }
    if (!s.Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      ::shutdown(fd, SHUT_RD);
      break;
    }
  }
  to_socket.join();
  ::close(fd);
}

}  // namespace

void ServeTunnel(std::shared_ptr<transport::Stream> s, const Config& cfg, const Events& events) {
  auto drop = [&] {
    s->CancelRead(0);
    (void)s->CloseWrite();
  };
  s->SetReadDeadline(std::chrono::steady_clock::now() + kOpenWait);
  pb::ServerMessage open;
  if (!transport::ReadMsg(*s, open, transport::DefaultMaxFrame)) return drop();
  s->SetReadDeadline(std::nullopt);

  std::string_view kind;
  std::string target;
  std::string vm_id;
  uint32_t port = 0;
  if (open.has_tcp_open()) {
    kind = "tcp";
    target = cfg.tcp_target;
    vm_id = open.tcp_open().vm_id();
    port = open.tcp_open().port();
    if (cfg.guests && port == 22) target = cfg.guests->SSHTarget(vm_id);
  } else if (open.has_console_open()) {
    kind = "console";
    target = cfg.console_target;
    vm_id = open.console_open().vm_id();
  } else {
    return drop();  // unanswered, as an agent does with any other first frame
  }

  std::string refusal;
  int fd = -1;
  if (target.empty()) {
    refusal = std::string(kind) + " not supported by this agent";
  } else if (auto c = ConnectTCP(target); !c) {
    refusal = c.error().Text();
  } else {
    fd = *c;
  }
  pb::AgentMessage answer;
  auto set = [&](auto* opened) {
    opened->set_ok(refusal.empty());
    opened->set_error(refusal);
  };
  if (kind == "tcp") {
    set(answer.mutable_tcp_opened());
  } else {
    set(answer.mutable_console_opened());
  }
  if (events.tunnel) events.tunnel(kind, vm_id, port, refusal);
  if (!transport::WriteMsg(*s, answer) || fd < 0) {
    if (fd >= 0) ::close(fd);
    return drop();
  }
  Pump(*s, fd);
  if (events.tunnel_ended) events.tunnel_ended(kind, vm_id);
}

}  // namespace tarno::tools::fakeagent
