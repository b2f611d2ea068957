// The exposure proxy's table and its TCP side, over real sockets on loopback with the
// tarno-echo program as the guest.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/exposeproxy/exposeproxy.h"
#include "internal/agent/exposeproxy/exposeproxy_testutil.h"

namespace tarno::agent::exposeproxy {
namespace {

using namespace testutil;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// Runs one Manager against an echo guest on loopback, with "vm1" resolving to that guest. A test
// calls Make before One, since mgr_ is empty until then.
class ProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    guest_ = Echo::Start({"--tcp", "127.0.0.1:0", "--udp", "127.0.0.1:0"});
    tcp_ = guest_->Port("tcp");
    udp_ = guest_->Port("udp");
    book_.Set("vm1", "127.0.0.1");
  }

  // The manager logs into log_, which lets tests wait for a logged event instead of sleeping.
  Manager& Make(Options o = {}) {
    o.logger = &log_.logger();
    mgr_ = std::make_unique<Manager>(book_.Lookup(), o);
    return *mgr_;
  }

  // The one status of a one-exposure list.
  pb::ExposureStatus One(const pb::ExposureSpec& spec) {
    auto st = mgr_->Converge({spec});
    EXPECT_EQ(st.size(), 1u);
    // EXPECT_EQ does not stop the test, so an empty list gives a default status here rather than
    // an out-of-range read.
    return st.empty() ? pb::ExposureStatus() : st[0];
  }

  LogCapture log_;
  AddrBook book_;
  std::unique_ptr<Echo> guest_;
  uint16_t tcp_ = 0, udp_ = 0;
  std::unique_ptr<Manager> mgr_;  // last: gone before the log and the guest
};

// The ids are listed as c, a, b, so a result sorted by id would fail the comparison. The third
// entry has an empty protocol and must come up as TCP.
TEST_F(ProxyTest, StatusesComeInTheListsOrderAndAnEmptyListClosesAll) {
  auto& m = Make();
  const uint16_t p1 = FreeTCP(), p2 = FreeUDP(), p3 = FreeTCP();
  auto st = m.Converge({Spec("c", "vm1", tcp_, p1, "tcp"), Spec("a", "vm1", udp_, p2, "udp"),
                        Spec("b", "vm1", tcp_, p3, "")});
  ASSERT_EQ(st.size(), 3u);
  const std::vector<std::string> ids{"c", "a", "b"};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(st[i].id(), ids[i]);
    EXPECT_EQ(st[i].state(), "active");
    EXPECT_EQ(st[i].reason(), "");
    EXPECT_EQ(st[i].sessions().active(), 0);
    EXPECT_EQ(st[i].sessions().refused(), 0);
    EXPECT_EQ(st[i].sessions().dropped(), 0);
  }
  // A port that cannot be bound shows that the "active" status stands for a real socket; after the
  // empty list the same check must turn round.
  EXPECT_FALSE(CanBind("tcp", p1));
  EXPECT_FALSE(CanBind("udp", p2));

  EXPECT_TRUE(m.Converge({}).empty());
  EXPECT_TRUE(CanBind("tcp", p1));
  EXPECT_TRUE(CanBind("udp", p2));
  EXPECT_TRUE(CanBind("tcp", p3));
}

// Sends traffic through both protocols before and after a second, identical Converge. Neither the
// sockets nor the sessions on them may be disturbed.
TEST_F(ProxyTest, ARepeatedListBindsOnce) {
  auto& m = Make();
  const uint16_t tp = FreeTCP(), up = FreeUDP();
  const std::vector<pb::ExposureSpec> list{Spec("t", "vm1", tcp_, tp, "tcp"), Spec("u", "vm1", udp_, up, "udp")};
  m.Converge(list);
  // The socket's inode identifies the listener itself: one closed and reopened on the same port
  // would get a different number.
  const auto inode = ListenerInode(tp);
  ASSERT_TRUE(inode);
  auto conn = DialTCP("127.0.0.1", tp);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(RoundTrip(conn->get(), "one"), "one");
  UdpClient client;
  ASSERT_TRUE(client.Send(up, "dgram"));
  EXPECT_EQ(client.Recv(kWithin), "dgram");

  auto st = m.Converge(list);
  ASSERT_EQ(st.size(), 2u);
  EXPECT_EQ(st[0].state(), "active");
  EXPECT_EQ(st[0].sessions().active(), 1);
  EXPECT_EQ(st[1].state(), "active");
  EXPECT_EQ(st[1].sessions().active(), 1);
  EXPECT_EQ(ListenerInode(tp), inode) << "the listener was opened again";
  EXPECT_EQ(RoundTrip(conn->get(), "two"), "two");
  ASSERT_TRUE(client.Send(up, "again"));
  EXPECT_EQ(client.Recv(kWithin), "again");
  // Two datagrams from the same client, one on each side of the second Converge, share a single
  // session.
  EXPECT_EQ(log_.Count("exposure session opened"), 1u);
  EXPECT_EQ(log_.Count("exposure session closed"), 0u);
}

// Takes the port before the proxy can, checks the reported error, then frees it and expects the
// next Converge to bind without any other change.
TEST_F(ProxyTest, APortHeldElsewhereFailsWithTheListenErrorUntilItIsFree) {
  Make();
  struct Row {
    std::string proto;
    std::string reason;  // a pattern; %P is the port
  };
  const std::vector<Row> rows{
      {"tcp", R"(listen tcp (\[::\]|0\.0\.0\.0):%P: bind: Address already in use)"},
      {"udp", R"(listen udp 0\.0\.0\.0:%P: bind: Address already in use)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.proto);
    const uint16_t port = r.proto == "udp" ? FreeUDP() : FreeTCP();
    Fd held = Hold(r.proto, port);
    ASSERT_GE(held.get(), 0);
    std::string pattern = r.reason;
    // MatchesRegex compares the whole text, so the real port has to be put into the pattern, for
    // example ":%P:" becomes ":30000:".
    pattern.replace(pattern.find("%P"), 2, std::to_string(port));
    const auto spec = Spec("e-" + r.proto, "vm1", r.proto == "udp" ? udp_ : tcp_, port, r.proto);

    // The second round shows that a failed record does not stick: it stays unbound and Bind runs
    // again with the same result.
    for (int attempt = 0; attempt < 2; ++attempt) {  // retried at every call
      const auto st = One(spec);
      EXPECT_EQ(st.state(), "failed");
      EXPECT_THAT(st.reason(), MatchesRegex(pattern));
    }
    held.Reset();
    // The spec is unchanged, so success here comes from the retry alone, and Bind clears the
    // reason left by the failures.
    const auto st = One(spec);
    EXPECT_EQ(st.state(), "active");
    EXPECT_EQ(st.reason(), "");
    if (r.proto == "tcp") {
      auto c = DialTCP("127.0.0.1", port);
      ASSERT_TRUE(c) << c.error().Text();
      EXPECT_EQ(RoundTrip(c->get(), "served"), "served");
    } else {
      UdpClient c;
      ASSERT_TRUE(c.Send(port, "served"));
      EXPECT_EQ(c.Recv(kWithin), "served");
    }
  }
}

// Bind compares the protocol with "udp" exactly, so other spellings, unknown names and the empty
// string all fall through to TCP.
TEST_F(ProxyTest, OnlyLowerCaseUdpIsServedAsUdp) {
  auto& m = Make();
  struct Row {
    std::string protocol;
    bool tcp;
  };
  const std::vector<Row> rows{{"tcp", true}, {"", true}, {"UDP", true}, {"Tcp", true}, {"sctp", true}, {"udp", false}};
  std::vector<pb::ExposureSpec> list;
  std::vector<uint16_t> ports;
  for (size_t i = 0; i < rows.size(); ++i) {
    // Each port free for both protocols, so that a wrong choice shows.
    uint16_t p;
    do p = FreeTCP();
    while (!CanBind("udp", p));
    ports.push_back(p);
    // Each row points at the guest port of the protocol it should be served with, so an echo comes
    // back only if the choice was right.
    list.push_back(Spec("e" + std::to_string(i), "vm1", rows[i].tcp ? tcp_ : udp_, p, rows[i].protocol));
  }
  const auto st = m.Converge(list);
  ASSERT_EQ(st.size(), rows.size());
  const bool v6 = HaveIPv6Loopback();
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE("protocol \"" + rows[i].protocol + "\"");
    EXPECT_EQ(st[i].state(), "active");
    if (rows[i].tcp) {
      // The TCP listener has to answer on both loopback families; the IPv6 half is skipped on a
      // host without it.
      for (std::string host : {"127.0.0.1", "::1"}) {
        if (host == "::1" && !v6) continue;
        SCOPED_TRACE(host);
        auto c = DialTCP(host, ports[i]);
        ASSERT_TRUE(c) << c.error().Text();
        EXPECT_EQ(RoundTrip(c->get(), "over tcp"), "over tcp");
      }
      // The same port number is still free for UDP, so the exposure opened no datagram socket
      // beside its listener.
      EXPECT_TRUE(CanBind("udp", ports[i]));
    } else {
      UdpClient c;
      ASSERT_TRUE(c.Send(ports[i], "over udp"));
      EXPECT_EQ(c.Recv(kWithin), "over udp");
      EXPECT_FALSE(DialTCP("127.0.0.1", ports[i]));
    }
  }
}

// Changes the guest port under an open connection. The new listener must lead to the second guest,
// while the connection made earlier goes on with the first and the counters carry over.
TEST_F(ProxyTest, AGuestPortChangeRebindsWhileOldConnectionsKeepTheirGuest) {
  auto second = Echo::Start({"--tcp", "127.0.0.1:0"});
  Make();
  const uint16_t port = FreeTCP();
  auto st = One(Spec("e", "vm1", tcp_, port, "tcp"));
  ASSERT_EQ(st.state(), "active");

  // A dropped connection first: the counters belong to the record and survive the rebind.
  book_.Set("vm1", "");
  {
    auto lost = DialTCP("127.0.0.1", port);
    ASSERT_TRUE(lost);
    EXPECT_TRUE(AwaitEnd(lost->get(), kWithin));
    // The log line shows that this connection is finished, so restoring the address afterwards
    // cannot rescue it.
    ASSERT_TRUE(log_.WaitCount("exposure connection closed", 1, kWithin));
  }
  book_.Set("vm1", "127.0.0.1");

  auto old = DialTCP("127.0.0.1", port);
  ASSERT_TRUE(old);
  EXPECT_EQ(RoundTrip(old->get(), "to the first"), "to the first");
  const auto inode = ListenerInode(port);

  // The guest port is part of the key, so this call closes the listener and binds the same host
  // port again.
  st = One(Spec("e", "vm1", second->Port("tcp"), port, "tcp"));
  EXPECT_EQ(st.state(), "active");
  // This is the connection lost before the rebind: the record and its counters are kept, and a new
  // record would report 0.
  EXPECT_EQ(st.sessions().dropped(), 1);
  EXPECT_NE(ListenerInode(port), inode) << "the listener was not opened again";

  auto fresh = DialTCP("127.0.0.1", port);
  ASSERT_TRUE(fresh) << fresh.error().Text();
  EXPECT_EQ(RoundTrip(fresh->get(), "to the second"), "to the second");
  EXPECT_EQ(RoundTrip(old->get(), "still the first"), "still the first");

  // Lines of the guests' output are read by threads of their own: wait for them.
  EXPECT_TRUE(second->WaitEvents("accepted", 1, kWithin));
  EXPECT_TRUE(guest_->WaitEvents("accepted", 1, kWithin));
  // Exactly one: the lost connection never reached this guest, and the fresh one went to the
  // second.
  EXPECT_EQ(guest_->Events("accepted").size(), 1u);
  st = One(Spec("e", "vm1", second->Port("tcp"), port, "tcp"));
  // The old and the fresh connection share the record's counter, though they lead to different
  // guests. This spec equals the last one, so nothing is rebound.
  EXPECT_EQ(st.sessions().active(), 2);
  EXPECT_EQ(st.sessions().dropped(), 1);
  EXPECT_EQ(st.sessions().refused(), 0);
}

// Make() leaves the cap at its default, which the test expects to be 256. Two refusals in a row
// must give one warning, and an admission in between must allow another.
TEST_F(ProxyTest, The257thConnectionIsClosedAndCountedAndWarnedOncePerRun) {
  // Each relayed connection costs this process at least three descriptors: the client's end, the
  // accepted socket and the one to the guest. For 256 connections that is 768 or more.
  ASSERT_TRUE(RaiseOpenFileLimit());
  Make();
  const uint16_t port = FreeTCP();
  const auto spec = Spec("e", "vm1", tcp_, port, "tcp");
  ASSERT_EQ(One(spec).state(), "active");
  std::vector<Fd> conns;
  for (int i = 0; i < 256; ++i) {
    auto c = DialTCP("127.0.0.1", port);
    ASSERT_TRUE(c) << c.error().Text();
    conns.push_back(std::move(*c));
  }
  // A dial succeeds as soon as the kernel queues the connection, so only the guest's own count
  // shows that all 256 were admitted and relayed.
  ASSERT_TRUE(guest_->WaitEvents("accepted", 256, Ms(30000)));
  EXPECT_EQ(One(spec).sessions().active(), 256);

  const std::string warning = "exposure at its connection cap, refusing";
  for (int i = 0; i < 2; ++i) {  // the 257th and the 258th
    auto extra = DialTCP("127.0.0.1", port);
    // The dial itself succeeds even over the cap: the kernel completes the handshake, then the
    // proxy accepts and closes.
    ASSERT_TRUE(extra);
    EXPECT_TRUE(AwaitEnd(extra->get(), kWithin));
  }
  // The client may see the close before the refusal is logged.
  const std::string refusal = "exposure refused a connection at its cap";
  ASSERT_TRUE(log_.WaitCount(refusal, 2, kWithin));
  auto st = One(spec);
  EXPECT_EQ(st.sessions().active(), 256);
  // The proxy raises the counter before it logs the refusal, so both are in once the two lines
  // have been seen.
  EXPECT_EQ(st.sessions().refused(), 2);
  // The 257th sets the listener's capped flag and the 258th finds it set, so the second refusal
  // adds no warning.
  EXPECT_EQ(log_.Count(warning), 1u);

  // One leaves, one more is admitted, and the next refusal warns again.
  conns.back().Reset();
  // The slot is free only when the proxy has finished the connection; dialling sooner could meet
  // the cap again.
  ASSERT_TRUE(log_.WaitCount("exposure connection closed", 1, kWithin));
  auto admitted = DialTCP("127.0.0.1", port);
  ASSERT_TRUE(admitted);
  // The echo proves the admission, which also resets the capped flag and so arms the warning for
  // the next refusal.
  EXPECT_EQ(RoundTrip(admitted->get(), "in"), "in");
  auto refused = DialTCP("127.0.0.1", port);
  ASSERT_TRUE(refused);
  EXPECT_TRUE(AwaitEnd(refused->get(), kWithin));
  ASSERT_TRUE(log_.WaitCount(refusal, 3, kWithin));
  EXPECT_TRUE(log_.WaitCount(warning, 2, kWithin));  // written just after the refusal
  st = One(spec);
  EXPECT_EQ(st.sessions().active(), 256);
  EXPECT_EQ(st.sessions().refused(), 3);
}

// Three ways for the dial to the guest to fail. Each must end the client's connection, count as
// dropped rather than refused, and give the slot back.
TEST_F(ProxyTest, AConnectionThatCannotReachTheGuestIsDropped) {
  Make();
  struct Row {
    std::string name;
    std::string addr;
    bool listening;  // whether anything listens on the guest port
  };
  const std::vector<Row> rows{
      {"no recorded address", "", true},
      {"an address that does not parse", "10.77.1.x", true},
      {"nothing listens on the guest port", "127.0.0.1", false},
  };
  size_t closed = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    // A VM and an exposure of its own for each row, so the counters start at zero and each row
    // expects exactly one drop.
    const std::string vm = "vm-" + std::to_string(i);
    book_.Set(vm, rows[i].addr);
    const uint16_t port = FreeTCP();
    const uint16_t guest_port = rows[i].listening ? tcp_ : FreeTCP();
    const auto spec = Spec("e" + std::to_string(i), vm, guest_port, port, "tcp");
    ASSERT_EQ(One(spec).state(), "active");
    auto c = DialTCP("127.0.0.1", port);
    ASSERT_TRUE(c);
    EXPECT_TRUE(AwaitEnd(c->get(), kWithin));
    // The log is shared by the rows, so the awaited count grows with them: 1, 2, then 3.
    ASSERT_TRUE(log_.WaitCount("exposure connection closed", ++closed, kWithin));
    const auto st = One(spec);
    EXPECT_EQ(st.sessions().dropped(), 1);
    EXPECT_EQ(st.sessions().active(), 0);
    EXPECT_EQ(st.sessions().refused(), 0);
  }
  // The first two rows name the echo guest's real port, so a connection let through by mistake
  // would show here.
  EXPECT_TRUE(guest_->Events("accepted").empty());
}

// A guest of the test's own that accepts, so that it can stay silent or reset.
class SilentGuest {
 public:
  // Binds with port 0, so the kernel picks a free port, and getsockname reads back which one it
  // was.
  SilentGuest() {
    fd_ = Fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_.get(), 8);
    socklen_t len = sizeof a;
    ::getsockname(fd_.get(), reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  uint16_t port() const { return port_; }
  Fd Accept(Ms within) {
    pollfd p{fd_.get(), POLLIN, 0};
    // The wait is bounded, so a connection that never arrives gives an empty Fd, which callers
    // check with get() >= 0, and not a hung test.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return Fd();
    return Fd(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
  }

 private:
  Fd fd_;
  uint16_t port_ = 0;
};

void Reset(Fd& fd) {
  // Linger on with a time of zero makes the close send a reset and throw away unsent data, instead
  // of the usual orderly end.
  linger l{1, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_LINGER, &l, sizeof l);
  fd.Reset();
}

// One side resets while the other neither sends nor closes. The proxy has to notice by itself,
// pass the end on and release the slot.
TEST_F(ProxyTest, AResetOnEitherSideEndsTheConnectionWhileTheOtherSideIsSilent) {
  Make();
  SilentGuest silent;
  const uint16_t port = FreeTCP();
  const auto spec = Spec("e", "vm1", silent.port(), port, "tcp");
  ASSERT_EQ(One(spec).state(), "active");
  for (const bool guest_resets : {true, false}) {
    SCOPED_TRACE(guest_resets ? "the guest resets" : "the client resets");
    auto client = DialTCP("127.0.0.1", port);
    ASSERT_TRUE(client);
    Fd guest = silent.Accept(kWithin);
    ASSERT_GE(guest.get(), 0);
    // A byte through first: the relay runs (the dial has completed) before the reset.
    ASSERT_EQ(::send(client->get(), "x", 1, 0), 1);
    char byte = 0;
    ASSERT_EQ(::recv(guest.get(), &byte, 1, 0), 1);
    // Taken before the reset, so that the wait below is for this round's close and not for the
    // line of the round before.
    const size_t closed = log_.Count("exposure connection closed");
    if (guest_resets) {
      Reset(guest);
      EXPECT_TRUE(AwaitEnd(client->get(), kWithin));
    } else {
      Reset(*client);
      EXPECT_TRUE(AwaitEnd(guest.get(), kWithin));
    }
    // The silent side never sends nor closes: the slot comes back all the same.
    EXPECT_TRUE(log_.WaitCount("exposure connection closed", closed + 1, kWithin));
    EXPECT_EQ(One(spec).sessions().active(), 0);
  }
}

// The byte at offset i of a long transfer: a loss, a repeat or a swap shows at its offset.
char PatternByte(size_t i) { return static_cast<char>(i % 251); }

// Sends `n` pattern bytes on blocking `fd`, then half-closes it; whether all went.
bool SendPattern(int fd, size_t n) {
  // The 64 KiB block is refilled from `off` on each pass, because send may take only part of it;
  // the next block then starts at the first unsent byte.
  std::vector<char> buf(64 * 1024);
  for (size_t off = 0; off < n;) {
    const size_t len = std::min(buf.size(), n - off);
    // The pattern's period of 251 does not divide the usual buffer sizes: losing 4096 bytes shifts
    // it by 80, since 4096 = 16 * 251 + 80, so the gap is visible.
    for (size_t i = 0; i < len; ++i) buf[i] = PatternByte(off + i);
    // MSG_NOSIGNAL turns a write to a closed connection into an error return; the default signal
    // would end the whole test program.
    const ssize_t w = ::send(fd, buf.data(), len, MSG_NOSIGNAL);
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  // The half-close is what tells the reader that the data is complete, while this side can still
  // receive.
  return ::shutdown(fd, SHUT_WR) == 0;
}

// Reads `fd` to its end in small reads; how many bytes came and the offset of the first
// byte off the pattern (the count when none).
std::pair<size_t, size_t> ReadPattern(int fd, Ms within) {
  std::vector<char> buf(4096);
  size_t got = 0, first_bad = SIZE_MAX;
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    // The limit applies to each wait, not to the whole transfer, so a long but steady transfer
    // does not time out.
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) break;
    const ssize_t r = ::recv(fd, buf.data(), buf.size(), 0);
    // An end, an error and a timeout all stop the loop alike; the caller tells a full transfer by
    // the byte count.
    if (r <= 0) break;
    for (ssize_t i = 0; i < r && first_bad == SIZE_MAX; ++i) {
      if (buf[static_cast<size_t>(i)] != PatternByte(got + static_cast<size_t>(i))) first_bad = got + static_cast<size_t>(i);
    }
    got += static_cast<size_t>(r);
  }
  // Equal numbers mean that all bytes matched. With 100 bytes read and the first mismatch at
  // offset 40 the result is {100, 40}.
  return {got, first_bad == SIZE_MAX ? got : first_bad};
}

// Reads all of `fd` up to its end: what came, or nullopt when it did not end in time.
std::optional<std::string> ReadToEnd(int fd, Ms within) {
  std::string out;
  char buf[256];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(within.count())) <= 0) return std::nullopt;
    const ssize_t r = ::recv(fd, buf, sizeof buf, 0);
    // A reset is not an end: only an orderly close yields the text, so callers can also check how
    // the connection finished.
    if (r < 0) return std::nullopt;
    if (r == 0) return out;
    out.append(buf, static_cast<size_t>(r));
  }
}

// Sends 24 MiB each way in turn, then a short reply against the direction of the half-close. A
// relay that closed both directions at the first end would lose that reply.
TEST_F(ProxyTest, BytesPassASlowReaderWholeAndInOrderAndEachHalfCloseIsPassedOn) {
  Make();
  SilentGuest guest_side;
  const uint16_t port = FreeTCP();
  const auto spec = Spec("e", "vm1", guest_side.port(), port, "tcp");
  ASSERT_EQ(One(spec).state(), "active");
  // Far more than the sockets and the relay's pipe hold: the writer outruns the reader, so
  // the relay waits on a full destination many times over.
  constexpr size_t kBytes = 24 << 20;
  for (const bool from_client : {true, false}) {
    SCOPED_TRACE(from_client ? "client to guest" : "guest to client");
    auto client = DialTCP("127.0.0.1", port);
    ASSERT_TRUE(client);
    Fd guest = guest_side.Accept(kWithin);
    ASSERT_GE(guest.get(), 0);
    const int writer = from_client ? client->get() : guest.get();
    const int reader = from_client ? guest.get() : client->get();
    std::atomic<bool> sent{false};
    // The writer blocks once the buffers are full, so it needs its own thread; on this one it
    // would wait for a reader that never gets to run.
    std::thread w([&] { sent = SendPattern(writer, kBytes); });
    const auto [got, good] = ReadPattern(reader, kWithin);  // ends at the writer's half-close
    // The join comes before `sent` is checked, as the reader can see the end before the writer has
    // stored its result.
    w.join();
    EXPECT_TRUE(sent);
    // The count catches missing or extra bytes at the end, and the next check catches changes
    // inside the stream.
    EXPECT_EQ(got, kBytes);
    EXPECT_EQ(good, got) << "first byte off the pattern";
    // The reader's side still talks after the writer's half-close, and its own end arrives.
    ASSERT_EQ(::send(reader, "after", 5, MSG_NOSIGNAL), 5);
    ASSERT_EQ(::shutdown(reader, SHUT_WR), 0);
    // Receiving exactly "after" and then an end shows that the second half-close was passed on
    // too.
    EXPECT_EQ(ReadToEnd(writer, kWithin), "after");
  }
  EXPECT_TRUE(log_.WaitCount("exposure connection closed", 2, kWithin));
  EXPECT_EQ(One(spec).sessions().active(), 0);
}

// Pipes are reused from one connection to the next: bytes a cut connection left in its
// relay must never reach the next connection's guest or client.
TEST_F(ProxyTest, BytesLeftInACutConnectionNeverReachTheNextOne) {
  Make();
  SilentGuest guest_side;
  const uint16_t port = FreeTCP();
  const auto spec = Spec("e", "vm1", guest_side.port(), port, "tcp");
  ASSERT_EQ(One(spec).state(), "active");
  for (const bool guest_resets : {true, false}) {
    SCOPED_TRACE(guest_resets ? "the guest resets" : "the client resets");
    {
      auto client = DialTCP("127.0.0.1", port);
      ASSERT_TRUE(client);
      Fd guest = guest_side.Accept(kWithin);
      ASSERT_GE(guest.get(), 0);
      // Both sides write and nobody reads, until every buffer on the way is full (no
      // progress for a while): both relays hold bytes when the connection is cut.
      const std::vector<char> junk(64 * 1024, 'J');
      for (const int fd : {client->get(), guest.get()}) {
        for (;;) {
          // MSG_DONTWAIT keeps a full buffer from blocking the test; the poll below then decides
          // whether the relay is still draining it.
          if (::send(fd, junk.data(), junk.size(), MSG_DONTWAIT | MSG_NOSIGNAL) > 0) continue;
          pollfd p{fd, POLLOUT, 0};
          // 300 ms without room to write is taken as full. A shorter pause might just be the relay
          // moving bytes along.
          if (::poll(&p, 1, 300) <= 0) break;
        }
      }
      const size_t closed = log_.Count("exposure connection closed");
      Reset(guest_resets ? guest : *client);
      EXPECT_TRUE(AwaitEnd(guest_resets ? client->get() : guest.get(), kWithin));
      // New connections start only after the cut one is logged as closed, so that its pipes can
      // have been handed back.
      ASSERT_TRUE(log_.WaitCount("exposure connection closed", closed + 1, kWithin));
    }
    for (int i = 0; i < 3; ++i) {  // enough connections to take every pipe handed back
      auto client = DialTCP("127.0.0.1", port);
      ASSERT_TRUE(client);
      Fd guest = guest_side.Accept(kWithin);
      ASSERT_GE(guest.get(), 0);
      ASSERT_EQ(::send(client->get(), "up", 2, MSG_NOSIGNAL), 2);
      ASSERT_EQ(::shutdown(client->get(), SHUT_WR), 0);
      // The comparison is exact, so a single 'J' left over from the cut connection would fail it.
      // The reply below checks the other direction in the same way.
      EXPECT_EQ(ReadToEnd(guest.get(), kWithin), "up");
      ASSERT_EQ(::send(guest.get(), "down", 4, MSG_NOSIGNAL), 4);
      ASSERT_EQ(::shutdown(guest.get(), SHUT_WR), 0);
      EXPECT_EQ(ReadToEnd(client->get(), kWithin), "down");
    }
  }
}

// Lowers the descriptor limit until accept fails, then restores it. The exposure must stay active
// with a reason meanwhile, and the waiting connection must be served in the end.
TEST_F(ProxyTest, RunningOutOfDescriptorsIsReportedAndClearedOnceAcceptWorksAgain) {
  Make();
  const uint16_t port = FreeTCP();
  const auto spec = Spec("e", "vm1", tcp_, port, "tcp");
  ASSERT_EQ(One(spec).state(), "active");

  // Made while descriptors are still to be had; connect later needs no new one.
  Fd client(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The lowest free descriptor as the limit: no new descriptor can be made in this process.
  const int lowest = ::dup(0);
  ASSERT_GE(lowest, 0);
  ::close(lowest);
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  rlimit low = old;
  low.rlim_cur = static_cast<rlim_t>(lowest);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);

  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const int rc = ::connect(client.get(), reinterpret_cast<sockaddr*>(&a), sizeof a);  // queued by the kernel
  const bool stuck = log_.WaitCount("exposure accept out of descriptors, retrying", 1, kWithin);
  // Converge works without a free descriptor here, since the exposure is still bound and no socket
  // has to be opened.
  const auto during = One(spec);
  // The limit is restored before any check on the results: a failed ASSERT returns at once and
  // would leave the later tests without descriptors.
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(stuck) << log_.All();
  // Running out does not unbind the listener, so the state stays "active" and only the reason
  // tells of the trouble.
  EXPECT_EQ(during.state(), "active");
  EXPECT_THAT(during.reason(), MatchesRegex(R"(accept: out of descriptors, retrying: accept tcp )"
                                            R"((\[::\]|0\.0\.0\.0):[0-9]+: Too many open files)"));

  ASSERT_TRUE(log_.WaitCount("exposure accept has descriptors again", 1, kWithin));
  const auto after = One(spec);
  EXPECT_EQ(after.state(), "active");
  // The proxy clears the reason before it logs the recovery, so the awaited line guarantees an
  // empty reason.
  EXPECT_EQ(after.reason(), "");
  // The same client that was queued during the shortage is served; it did not have to dial again.
  EXPECT_EQ(RoundTrip(client.get(), "through"), "through");
  // Later retries only lengthen the pause. The warning is logged when the backoff starts from
  // zero, which happens once here.
  EXPECT_EQ(log_.Count("exposure accept out of descriptors, retrying"), 1u);
}

// StopAll closes listening sockets and ends datagram sessions, but a TCP connection already
// accepted has its own sockets and goes on.
TEST_F(ProxyTest, StopAllFreesEveryPortAndLeavesAcceptedConnectionsRunning) {
  auto& m = Make();
  const uint16_t tp = FreeTCP(), up = FreeUDP();
  m.Converge({Spec("t", "vm1", tcp_, tp, "tcp"), Spec("u", "vm1", udp_, up, "udp")});
  auto c = DialTCP("127.0.0.1", tp);
  ASSERT_TRUE(c);
  EXPECT_EQ(RoundTrip(c->get(), "before"), "before");
  UdpClient u;
  ASSERT_TRUE(u.Send(up, "before"));
  EXPECT_EQ(u.Recv(kWithin), "before");

  m.StopAll();
  EXPECT_TRUE(CanBind("tcp", tp));
  EXPECT_TRUE(CanBind("udp", up));
  EXPECT_FALSE(DialTCP("127.0.0.1", tp));
  // A session lives on the exposure's UDP socket, so it ends with it, unlike the TCP connection
  // checked next.
  EXPECT_TRUE(log_.WaitCount("exposure session closed", 1, kWithin));
  EXPECT_EQ(RoundTrip(c->get(), "after"), "after");
  // The manager can still be called after StopAll; an empty list simply finds nothing to close.
  EXPECT_TRUE(m.Converge({}).empty());
}

TEST(RaiseOpenFileLimit, LiftsTheSoftLimitToTheHardOne) {
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The test needs room between a soft limit of 256 and the hard one; with a hard limit of 256 or
  // less there is nothing to raise.
  if (old.rlim_max != RLIM_INFINITY && old.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  auto got = RaiseOpenFileLimit();
  rlimit now{};
  ::getrlimit(RLIMIT_NOFILE, &now);
  ::setrlimit(RLIMIT_NOFILE, &old);
  // Checked only after the old limit is back, so a failure here does not leave a changed limit to
  // other tests.
  ASSERT_TRUE(got) << got.error().Text();
  // The returned number must be the limit really in force, read back from the system and not
  // merely the one asked for.
  EXPECT_EQ(*got, static_cast<uint64_t>(now.rlim_cur));
  // With an unlimited hard limit no exact value is expected, only that the soft limit rose above
  // 256.
  if (old.rlim_max != RLIM_INFINITY) {
    EXPECT_EQ(now.rlim_cur, old.rlim_max);
  }
  EXPECT_GT(now.rlim_cur, 256u);
}

// The id "x" must not appear in the key, and an empty protocol is kept as it is, leaving a slash
// at the end.
TEST(SpecKey, NamesTheVmThePortsAndTheProtocol) {
  EXPECT_EQ(SpecKey(testutil::Spec("x", "vm-1", 22, 30000, "tcp")), "vm-1/22/30000/tcp");
  EXPECT_EQ(SpecKey(testutil::Spec("x", "vm-1", 53, 30001, "")), "vm-1/53/30001/");
}

}  // namespace
}  // namespace tarno::agent::exposeproxy
