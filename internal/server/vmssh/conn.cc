#include "internal/server/vmssh/conn.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

namespace tarno::server::vmssh {

namespace {

// A pump's slice: large enough for a full SSH packet and its framing.
constexpr size_t kPumpChunk = 64 * 1024;

bool SendAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    p += w;
    n -= static_cast<size_t>(w);
  }
  return true;
}

}  // namespace

base::Result<std::unique_ptr<Conn>> Conn::Over(std::unique_ptr<TCPStream> tunnel) {
  std::unique_ptr<Conn> c(new Conn());
  c->tunnel_ = std::move(tunnel);
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) {
    const int err = errno;
    c->tunnel_->Close();
    return base::Failf("socketpair: {}", std::strerror(err));
  }
  c->ssh_fd_ = pair[0];
  c->pump_fd_ = pair[1];
  c->ctl_fd_ = ::fcntl(pair[0], F_DUPFD_CLOEXEC, 0);
  if (c->ctl_fd_ < 0) {
    const int err = errno;
    return base::Failf("dup: {}", std::strerror(err));  // the destructor cleans up
  }
  c->session_ = ssh_new();
  if (c->session_ == nullptr) return base::Fail("ssh_new: out of memory");
  c->up_ = std::thread([p = c.get()] { p->PumpUp(); });
  c->down_ = std::thread([p = c.get()] { p->PumpDown(); });
  return c;
}

int Conn::Connect() {
  socket_t fd = ssh_fd_;
  if (ssh_options_set(session_, SSH_OPTIONS_FD, &fd) != SSH_OK) return SSH_ERROR;
  handed_ = true;  // ssh_connect takes the descriptor even when it fails
  return ssh_connect(session_);
}

void Conn::PumpUp() {
  std::array<char, kPumpChunk> buf;
  for (;;) {
    const ssize_t n = ::recv(pump_fd_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n == 0) {
      // libssh's side ended its sending: so does the tunnel.
      (void)tunnel_->CloseWrite();  // a failed end shows as the tunnel's end of reads
      return;
    }
    if (n < 0) return;
    if (!tunnel_->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      // Nothing more reaches the guest: libssh must see the end rather than wait.
      ::shutdown(pump_fd_, SHUT_RDWR);
      return;
    }
  }
}

void Conn::PumpDown() {
  std::array<char, kPumpChunk> buf;
  for (;;) {
    auto n = tunnel_->Read(buf);
    if (!n) {
      ::shutdown(pump_fd_, SHUT_RDWR);
      return;
    }
    if (*n == 0) {
      // The guest ended its sending: libssh reads the end of its input.
      ::shutdown(pump_fd_, SHUT_WR);
      return;
    }
    if (!SendAll(pump_fd_, buf.data(), *n)) {
      tunnel_->Close();
      return;
    }
  }
}

void Conn::Shutdown() {
  std::lock_guard lk(mu_);
  if (ctl_fd_ < 0) return;
  shut_ = true;
  ::shutdown(ctl_fd_, SHUT_RDWR);
}

bool Conn::WasShutDown() const {
  std::lock_guard lk(mu_);
  return shut_;
}

Conn::~Conn() {
  if (session_ != nullptr) {
    // A clean goodbye unless the socket is already gone; either way libssh closes ssh_fd_
    // when it owns it.
    if (handed_ && !WasShutDown()) {
      ssh_disconnect(session_);
    } else if (handed_) {
      ssh_silent_disconnect(session_);
    }
    ssh_free(session_);
  }
  if (!handed_ && ssh_fd_ >= 0) ::close(ssh_fd_);
  {
    std::lock_guard lk(mu_);
    if (ctl_fd_ >= 0) {
      // The duplicate keeps the socket open after libssh's close: end it for the pumps.
      ::shutdown(ctl_fd_, SHUT_RDWR);
      ::close(ctl_fd_);
      ctl_fd_ = -1;
    }
  }
  if (tunnel_) tunnel_->Close();
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
  if (pump_fd_ >= 0) ::close(pump_fd_);
}

}  // namespace tarno::server::vmssh
