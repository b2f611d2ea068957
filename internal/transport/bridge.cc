#include "internal/transport/bridge.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <utility>
#include <vector>

namespace tarno::transport {

namespace {
constexpr size_t kChunk = 64 * 1024;
}  // namespace

base::Result<std::unique_ptr<SocketBridge>> SocketBridge::Start(std::shared_ptr<Stream> stream) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sv) != 0) {
    return base::Fail(base::ErrnoError("socketpair", errno));
  }
  return std::unique_ptr<SocketBridge>(new SocketBridge(std::move(stream), sv[0], sv[1]));
}

SocketBridge::SocketBridge(std::shared_ptr<Stream> stream, int inner, int outer)
    : stream_(std::move(stream)), inner_(inner), outer_(outer) {
  up_ = std::thread([this] { PumpToStream(); });
  down_ = std::thread([this] { PumpToFd(); });
}

SocketBridge::~SocketBridge() {
  // Unblock both pumps wherever they wait: in the stream's Read, in recv or send on our end,
  // or in the stream's Write for want of credit.
  stream_->CancelRead(0);
  stream_->SetWriteDeadline(std::chrono::steady_clock::now());
  shutdown(inner_, SHUT_RDWR);
  Wait();
  stream_->SetWriteDeadline(std::nullopt);
  (void)stream_->CloseWrite();
  close(inner_);
  if (outer_ >= 0) close(outer_);
}

int SocketBridge::TakeFd() { return std::exchange(outer_, -1); }

void SocketBridge::Wait() {
  if (up_.joinable()) up_.join();
  if (down_.joinable()) down_.join();
}

void SocketBridge::PumpToStream() {
  std::vector<char> buf(kChunk);
  for (;;) {
    ssize_t n = recv(inner_, buf.data(), buf.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the caller ended its sending side, closed its end, or we stop
    if (!stream_->Write(std::string_view(buf.data(), static_cast<size_t>(n)))) {
      // The stream can take no more: make the caller's writes fail from now on.
      shutdown(inner_, SHUT_RD);
      return;
    }
  }
  (void)stream_->CloseWrite();
  // The caller may still read. Once it has closed its end altogether (or we stop), nobody
  // reads the stream any more; that also frees the other pump from a Read that no data
  // would ever end.
  pollfd pfd{inner_, 0, 0};
  while (poll(&pfd, 1, -1) < 0 && errno == EINTR) {
  }
  stream_->CancelRead(0);
}

void SocketBridge::PumpToFd() {
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = stream_->Read(buf);
    if (!n) break;  // end, reset or closed connection: the caller reads end-of-file
    size_t off = 0;
    while (off < *n) {
      ssize_t w = send(inner_, buf.data() + off, *n - off, MSG_NOSIGNAL);
      if (w < 0 && errno == EINTR) continue;
      if (w <= 0) {
        // The caller closed its end: nobody reads the stream any more.
        stream_->CancelRead(0);
        return;
      }
      off += static_cast<size_t>(w);
    }
  }
  shutdown(inner_, SHUT_WR);
}

}  // namespace tarno::transport
