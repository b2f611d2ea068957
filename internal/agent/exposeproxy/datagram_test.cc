// UDP exposures over real sockets on loopback, with tarno-echo as the guest (echoing, or a
// sink that never answers) and the idle times shortened.
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <future>
#include <set>
#include <thread>

#include <fmt/format.h>

#include "internal/agent/exposeproxy/exposeproxy.h"
#include "internal/agent/exposeproxy/exposeproxy_testutil.h"

namespace tarno::agent::exposeproxy {
namespace {

using namespace testutil;
using namespace std::chrono_literals;

// Each test builds a Manager, publishes one exposure through Converge, sends datagrams from client
// sockets and judges the result from the returned status, the captured log and the datagram events
// of the guest. Reading a status is itself a Converge call, so it also evicts sessions whose
// address moved; where a test calls One is therefore part of what it tests. Sessions open and
// close on the proxy's own threads, so the tests wait for a reply, a log record or a guest event
// before they check counts.
class DatagramTest : public ::testing::Test {
 protected:
  void SetUp() override { book_.Set("vm1", "127.0.0.1"); }

  // Options not set here keep their defaults, among them the cap of 256 sessions. The returned
  // reference is valid until mgr_ is replaced.
  Manager& Make(base::Duration unreplied, base::Duration replied) {
    Options o;
    o.unreplied_idle = unreplied;
    o.replied_idle = replied;
    o.logger = &log_.logger();
    mgr_ = std::make_unique<Manager>(book_.Lookup(), o);
    return *mgr_;
  }

  // The list holds this spec alone, so an exposure with another id that the Manager still serves
  // is closed by the call. The size check does not stop the test, hence the guard before st[0].
  pb::ExposureStatus One(const pb::ExposureSpec& spec) {
    auto st = mgr_->Converge({spec});
    EXPECT_EQ(st.size(), 1u);
    return st.empty() ? pb::ExposureStatus() : st[0];
  }

  // Converges every 10 ms until the status satisfies `pred`, for counters that no log
  // record announces; the last status seen.
  pb::ExposureStatus WaitStatus(const pb::ExposureSpec& spec, const std::function<bool(const pb::ExposureStatus&)>& pred) {
    // A timeout is not reported here: the status returned may fail `pred`, so the caller must
    // check it again.
    const auto deadline = std::chrono::steady_clock::now() + kWithin;
    pb::ExposureStatus st = One(spec);
    while (!pred(st) && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(10ms);
      st = One(spec);
    }
    return st;
  }

  // Declared before mgr_ so that they are destroyed after it: the Manager's threads may log until
  // it is gone.
  LogCapture log_;
  AddrBook book_;
  std::unique_ptr<Manager> mgr_;
};

// The peers (the proxy's session sockets) from which the guest received datagrams.
std::set<std::string> Peers(Echo& guest) {
  // Each session sends from its own connected socket, so repeated datagrams of one session
  // collapse into one entry and the size tells sessions apart.
  std::set<std::string> out;
  for (const auto& e : guest.Events("datagram")) out.insert(e.value("peer", ""));
  return out;
}

TEST_F(DatagramTest, ASessionExpiresAfterItsIdleTimeWhichTheGuestsFirstReplyLengthens) {
  struct Row {
    std::string name;
    std::string mode;  // of the guest
    bool replies;
  };
  // The two times lie far apart so that the second row can't pass on the shorter one. Its timer is
  // first armed for 300 ms; when it fires, the guest has replied, so ExpiryNs gives the latest
  // traffic plus 1500 ms and the timer is armed again.
  const base::Duration unreplied = 300ms, replied = 1500ms;
  const std::vector<Row> rows{{"a guest that never answers", "sink", false}, {"a guest that answers", "echo", true}};
  Make(unreplied, replied);
  for (size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(rows[i].name);
    auto guest = Echo::Start({"--udp", "127.0.0.1:0", "--mode", rows[i].mode});
    const uint16_t port = FreeUDP();
    // The log keeps the records of both rows, so each row needs its own id for its closing record
    // to be found.
    const auto spec = Spec(fmt::format("e{}", i), "vm1", guest->Port("udp"), port, "udp");
    ASSERT_EQ(One(spec).state(), "active");
    UdpClient client;
    // Taken before the datagram: the session's latest traffic comes after it.
    const auto sent = std::chrono::steady_clock::now();
    ASSERT_TRUE(client.Send(port, "hello"));
    if (rows[i].replies) {
      ASSERT_EQ(client.Recv(kWithin), "hello");
    } else {
      ASSERT_TRUE(guest->WaitEvents("datagram", 1, kWithin));
    }
    EXPECT_EQ(One(spec).sessions().active(), 1);
    const std::string closed = "exposure session closed exposure=" + spec.id();
    ASSERT_TRUE(log_.WaitCount(closed, 1, kWithin));
    const auto idle = *log_.When(closed, 1) - sent;
    EXPECT_GE(idle, rows[i].replies ? replied : unreplied);
    // End takes the session out of the table before it logs, so once the record is seen the count
    // is already down.
    EXPECT_EQ(One(spec).sessions().active(), 0);

    // The next datagram opens a new session, from another port of the host.
    ASSERT_TRUE(client.Send(port, "again"));
    ASSERT_TRUE(guest->WaitEvents("datagram", 2, kWithin));
    EXPECT_EQ(Peers(*guest).size(), 2u);
  }
}

TEST_F(DatagramTest, AClientThatKeepsSendingKeepsItsSession) {
  // The sink never replies, so the 1 s limit applies throughout and only Touch in SendToGuest
  // moves the expiry. A timer firing after 1 s finds a datagram at most about 200 ms old and arms
  // itself for the remainder.
  Make(1s, 10s);
  auto guest = Echo::Start({"--udp", "127.0.0.1:0", "--mode", "sink"});
  const uint16_t port = FreeUDP();
  const auto spec = Spec("e", "vm1", guest->Port("udp"), port, "udp");
  ASSERT_EQ(One(spec).state(), "active");
  UdpClient client;
  // Three idle times' worth of datagrams, one every fifth of it.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(client.Send(port, "tick " + std::to_string(i)));
    ASSERT_TRUE(guest->WaitEvents("datagram", static_cast<size_t>(i + 1), kWithin));
    std::this_thread::sleep_for(200ms);  // the pace of the client, not a wait for the proxy
  }
  EXPECT_EQ(log_.Count("exposure session opened"), 1u);
  EXPECT_EQ(log_.Count("exposure session closed"), 0u);
  EXPECT_EQ(Peers(*guest).size(), 1u);
  EXPECT_EQ(One(spec).sessions().active(), 1);
}

TEST_F(DatagramTest, TwoSourcePortsOfOneAddressAreTwoSessionsAnsweredSeparately) {
  Make(30s, 120s);
  auto guest = Echo::Start({"--udp", "127.0.0.1:0"});
  const uint16_t port = FreeUDP();
  const auto spec = Spec("e", "vm1", guest->Port("udp"), port, "udp");
  ASSERT_EQ(One(spec).state(), "active");
  UdpClient a, b;
  // With equal ports both clients would share one session and the test would prove nothing.
  ASSERT_NE(a.port(), b.port());
  for (int round = 0; round < 3; ++round) {
    ASSERT_TRUE(a.Send(port, "from a " + std::to_string(round)));
    ASSERT_TRUE(b.Send(port, "from b " + std::to_string(round)));
    EXPECT_EQ(a.Recv(kWithin), "from a " + std::to_string(round));
    EXPECT_EQ(b.Recv(kWithin), "from b " + std::to_string(round));
  }
  EXPECT_EQ(Peers(*guest).size(), 2u);
  EXPECT_EQ(One(spec).sessions().active(), 2);
}

// Datagrams that queue up while a new client's address is being looked up (the lookup is
// held until all are sent) are all relayed, each client's in the order it sent them.
TEST_F(DatagramTest, DatagramsQueuedBehindALookupAreAllRelayedInOrder) {
  auto guest = Echo::Start({"--udp", "127.0.0.1:0"});
  std::promise<void> release;
  // Several lookups may wait on it, and std::function needs a copyable callable, which a plain
  // future would not allow.
  std::shared_future<void> released = release.get_future().share();
  Options o;
  o.logger = &log_.logger();
  auto inner = book_.Lookup();
  // Converge looks the address up too: only the sessions' lookups are held.
  auto held = std::make_shared<std::atomic<bool>>(false);
  mgr_ = std::make_unique<Manager>(
      [inner, released, held](const std::string& vm) {
        if (*held) released.wait();
        return inner(vm);
      },
      o);
  const uint16_t port = FreeUDP();
  const auto spec = Spec("e", "vm1", guest->Port("udp"), port, "udp");
  // Must come before the lookups are held: Converge would otherwise block the very thread that has
  // to release them.
  ASSERT_EQ(One(spec).state(), "active");
  *held = true;
  // That makes 24 datagrams against batches of 16. If the first of a full batch pauses the loop,
  // 15 go to held_ and 8 stay in the socket; Drain empties held_ first, which keeps the order.
  constexpr int kClients = 4, kEach = 6;  // more than one receive call takes
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int c = 0; c < kClients; ++c) clients.push_back(std::make_unique<UdpClient>());
  for (int i = 0; i < kEach; ++i) {
    for (int c = 0; c < kClients; ++c) {
      ASSERT_TRUE(clients[c]->Send(port, fmt::format("client {} #{}", c, i)));
    }
  }
  release.set_value();
  *held = false;
  for (int c = 0; c < kClients; ++c) {
    for (int i = 0; i < kEach; ++i) EXPECT_EQ(clients[c]->Recv(kWithin), fmt::format("client {} #{}", c, i));
  }
  const auto st = One(spec);
  EXPECT_EQ(st.sessions().active(), kClients);
  EXPECT_EQ(st.sessions().dropped(), 0);
}

TEST_F(DatagramTest, The257thClientIsRefusedAndWarnedOnce) {
  // The clients and the proxy share this process: 257 client sockets and 256 session sockets
  // already make 513 descriptors.
  ASSERT_TRUE(RaiseOpenFileLimit());
  Make(30s, 120s);
  auto guest = Echo::Start({"--udp", "127.0.0.1:0", "--mode", "sink", "--quiet"});
  const uint16_t port = FreeUDP();
  const auto spec = Spec("e", "vm1", guest->Port("udp"), port, "udp");
  ASSERT_EQ(One(spec).state(), "active");
  std::vector<std::unique_ptr<UdpClient>> clients;
  for (int i = 0; i < 256; ++i) {
    clients.push_back(std::make_unique<UdpClient>());
    ASSERT_TRUE(clients.back()->Send(port, "hi"));
  }
  // The table must be full before the late client sends, or it could take a slot itself.
  ASSERT_TRUE(log_.WaitCount("exposure session opened", 256, kWithin));
  UdpClient late;
  // Both datagrams count as refused, but full_ is set by the first, so the second adds no warning.
  for (int i = 0; i < 2; ++i) ASSERT_TRUE(late.Send(port, "me too"));
  ASSERT_TRUE(log_.WaitCount("exposure refused a session at its cap", 2, kWithin));
  // Sessions already open are not affected.
  ASSERT_TRUE(clients[0]->Send(port, "still here"));
  const auto st = One(spec);
  EXPECT_EQ(st.sessions().active(), 256);
  EXPECT_EQ(st.sessions().refused(), 2);
  EXPECT_EQ(st.sessions().dropped(), 0);
  EXPECT_EQ(log_.Count("exposure at its UDP session cap, dropping"), 1u);
  EXPECT_EQ(log_.Count("exposure session opened"), 256u);
}

TEST_F(DatagramTest, SessionsOfAMovedVmCloseAtTheNextConvergeAndReopenTowardTheNewAddress) {
  Make(30s, 120s);
  auto first = Echo::Start({"--udp", "127.0.0.1:0"});
  const uint16_t guest_port = first->Port("udp");
  // The port is the same on both addresses, so the spec stays unchanged and only the VM's address
  // moves.
  auto second = Echo::Start({"--udp", "127.0.0.2:" + std::to_string(guest_port)});
  const uint16_t port = FreeUDP();
  const auto spec = Spec("e", "vm1", guest_port, port, "udp");
  ASSERT_EQ(One(spec).state(), "active");
  UdpClient client;
  ASSERT_TRUE(client.Send(port, "one"));
  EXPECT_EQ(client.Recv(kWithin), "one");

  book_.Set("vm1", "127.0.0.2");
  EXPECT_EQ(log_.Count("exposure session closed"), 0u);  // only Converge looks
  const auto st = One(spec);
  EXPECT_EQ(st.state(), "active");
  // EvictMoved empties the table before it posts the closes to the sessions' loops, so the count
  // drops at once while the closing record has to be waited for.
  EXPECT_EQ(st.sessions().active(), 0);
  ASSERT_TRUE(log_.WaitCount("exposure session closed", 1, kWithin));

  ASSERT_TRUE(client.Send(port, "two"));
  EXPECT_EQ(client.Recv(kWithin), "two");
  EXPECT_TRUE(second->WaitEvents("datagram", 1, kWithin));
  EXPECT_TRUE(first->WaitEvents("datagram", 1, kWithin));
  EXPECT_EQ(first->Events("datagram").size(), 1u);
  EXPECT_EQ(One(spec).sessions().active(), 1);

  // No address at all: the session closes, and new datagrams are dropped without one.
  book_.Set("vm1", "");
  EXPECT_EQ(One(spec).sessions().active(), 0);
  ASSERT_TRUE(client.Send(port, "three"));
  ASSERT_TRUE(client.Send(port, "four"));
  // No session is entered without an address, so each datagram makes its own lookup and counts one
  // drop in Open. The test for at least 2 also ends the wait on an excess, which the exact check
  // then catches.
  const auto none = WaitStatus(spec, [](const pb::ExposureStatus& s) { return s.sessions().dropped() >= 2; });
  EXPECT_EQ(none.sessions().dropped(), 2);
  EXPECT_EQ(none.sessions().active(), 0);
  EXPECT_EQ(log_.Count("exposure session opened"), 2u);
}

TEST_F(DatagramTest, RemovingTheExposureClosesItsSessionsAndFreesThePort) {
  Make(30s, 120s);
  auto guest = Echo::Start({"--udp", "127.0.0.1:0"});
  const uint16_t port = FreeUDP();
  ASSERT_EQ(One(Spec("e", "vm1", guest->Port("udp"), port, "udp")).state(), "active");
  UdpClient a, b;
  ASSERT_TRUE(a.Send(port, "a"));
  ASSERT_TRUE(b.Send(port, "b"));
  // The replies prove that both sessions are open before the exposure is removed.
  EXPECT_EQ(a.Recv(kWithin), "a");
  EXPECT_EQ(b.Recv(kWithin), "b");
  EXPECT_TRUE(mgr_->Converge({}).empty());
  EXPECT_TRUE(log_.WaitCount("exposure session closed", 2, kWithin));
  // Datagram::Close waits in RunSync until the socket is closed, so the port needs no polling,
  // unlike the session closes, which are only posted.
  EXPECT_TRUE(CanBind("udp", port));
}

}  // namespace
}  // namespace tarno::agent::exposeproxy
