#include "internal/transport/bridge.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <future>
#include <thread>

#include "internal/transport/quic_testutil.h"

namespace tarno::transport {
namespace {

using testutil::Ctx;
using testutil::ReadAll;
using BridgeTest = testutil::QuicFixture;

bool WriteAllFd(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

// Exactly `n` bytes, or fewer when the socket ends or fails first.
std::string ReadNFd(int fd, size_t n) {
  std::string out;
  char buf[4096];
  while (out.size() < n) {
    ssize_t got = recv(fd, buf, std::min(sizeof buf, n - out.size()), 0);
    if (got <= 0) break;
    out.append(buf, static_cast<size_t>(got));
  }
  return out;
}

std::string ReadAllFd(int fd) {
  std::string out;
  char buf[65536];
  for (;;) {
    ssize_t n = recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return out;
    out.append(buf, static_cast<size_t>(n));
  }
}

// The far end of the stream echoes everything back, then ends its side.
std::thread Echo(std::shared_ptr<Connection> server) {
  return std::thread([server] {
    auto s = server->AcceptStream(Ctx());
    ASSERT_TRUE(s) << s.error().Text();
    char buf[65536];
    for (;;) {
      auto n = (*s)->Read(buf);
      if (!n) break;
      ASSERT_TRUE((*s)->Write(std::string_view(buf, *n)));
    }
    ASSERT_TRUE((*s)->CloseWrite());
  });
}

TEST_F(BridgeTest, DescriptorCarriesTheStreamBothWays) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  std::thread echo = Echo(p.server);
  auto s = p.client->OpenStream(Ctx());
  ASSERT_TRUE(s);
  auto bridge = SocketBridge::Start(*s);
  ASSERT_TRUE(bridge);
  int fd = (*bridge)->TakeFd();
  ASSERT_GE(fd, 0);
  EXPECT_EQ((*bridge)->TakeFd(), -1);

  // More than any buffer on the way holds, written while the echo is read back.
  std::string data(6 << 20, '\0');
  for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<char>(i ^ (i >> 11));
  auto writer = std::async(std::launch::async, [&] {
    bool ok = WriteAllFd(fd, data);
    shutdown(fd, SHUT_WR);  // our end of the byte stream: the stream gets its FIN
    return ok;
  });
  std::string back = ReadAllFd(fd);  // ends when the echo ends its side
  ASSERT_TRUE(writer.get());
  EXPECT_TRUE(back == data) << back.size();
  close(fd);
  (*bridge)->Wait();
  echo.join();
}

TEST_F(BridgeTest, ClosingTheDescriptorEndsTheStream) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto s = p.client->OpenStream(Ctx());
  ASSERT_TRUE(s);
  auto bridge = SocketBridge::Start(*s);
  ASSERT_TRUE(bridge);
  int fd = (*bridge)->TakeFd();
  ASSERT_TRUE(WriteAllFd(fd, "last words"));
  close(fd);
  auto ss = p.server->AcceptStream(Ctx());
  ASSERT_TRUE(ss);
  EXPECT_EQ(ReadAll(**ss), "last words");
  (*bridge)->Wait();
  // Nobody reads at the bridge any more: the far end's writes are refused.
  base::Status st;
  std::string chunk(64 << 10, 'x');
  auto ctx = Ctx();
  while ((st = (*ss)->Write(ctx, chunk))) {
  }
  ASSERT_NE(st.error().As<StreamError>(), nullptr) << st.error().Text();
}

TEST_F(BridgeTest, StreamEndOrConnectionLossReadsAsEndOfFile) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto s = p.client->OpenStream(Ctx());
  ASSERT_TRUE(s);
  ASSERT_TRUE((*s)->Write("hi"));
  auto bridge = SocketBridge::Start(*s);
  ASSERT_TRUE(bridge);
  int fd = (*bridge)->TakeFd();
  auto ss = p.server->AcceptStream(Ctx());
  ASSERT_TRUE(ss);
  ASSERT_TRUE((*ss)->Write("bye"));
  // A connection close abandons unsent stream data, so the words are read before it.
  EXPECT_EQ(ReadNFd(fd, 3), "bye");
  p.server->Close(0, "done");
  // The lost connection reads as an orderly end, not as a reset of the socket.
  char c;
  EXPECT_EQ(recv(fd, &c, 1, 0), 0) << strerror(errno);
  close(fd);
  (*bridge)->Wait();
}

TEST_F(BridgeTest, DestroyingTheBridgeStopsBlockedPumps) {
  auto p = Connect();
  ASSERT_TRUE(p.client);
  auto s = p.client->OpenStream(Ctx());
  ASSERT_TRUE(s);
  int fd;
  {
    auto bridge = SocketBridge::Start(*s);
    ASSERT_TRUE(bridge);
    fd = (*bridge)->TakeFd();
    // Both pumps wait: nothing arrives from the stream, nothing from the descriptor.
  }
  // Our end reads end-of-file and the far end sees the stream's sending side end.
  EXPECT_EQ(ReadAllFd(fd), "");
  close(fd);
  auto ss = p.server->AcceptStream(Ctx());
  ASSERT_TRUE(ss);
  EXPECT_EQ(ReadAll(**ss), "");
}

}  // namespace
}  // namespace tarno::transport
