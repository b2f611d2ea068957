#include "internal/agent/syncclient/syncclient.h"

#include <unistd.h>

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/syncclient/fakeserver_testutil.h"
#include "internal/base/wait_testutil.h"
#include "internal/transport/framing.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"
#include "internal/version/version.h"

namespace tarno::agent::syncclient {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

using testutil::FakeServer;
using testutil::kWait;

base::Context Ctx(std::chrono::steady_clock::duration d = kWait) {
  return base::Context::Background().WithTimeout(d);
}

// An engine that records what it was given and can be held inside Step.
class FakeEngine : public Engine {
 public:
  pb::Report Step(const base::Context&, const pb::Snapshot& snap) override {
    std::unique_lock l(mu_);
    epochs_.push_back(snap.epoch());
    cv_.notify_all();
    cv_.wait(l, [&] { return !hold_; });
    pb::Report r;
    r.set_last_seen_epoch(snap.epoch());
    pb::VMStatus* vm = r.add_vms();
    vm->set_vm_id("0123456789abcdef0123456789abcdef");
    vm->set_last_error("qemu said \xff\xfe");  // not UTF-8: must not break the report
    return r;
  }
  void Hold(bool h) {
    std::lock_guard l(mu_);
    hold_ = h;
    cv_.notify_all();
  }
  // Waits until Step has been entered `n` times in all.
  bool WaitSteps(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return epochs_.size() >= n; });
  }
  std::vector<uint64_t> Epochs() {
    std::lock_guard l(mu_);
    return epochs_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool hold_ = false;
  std::vector<uint64_t> epochs_;
};

class FakeExposures : public Exposures {
 public:
  std::vector<pb::ExposureStatus> Converge(const std::vector<pb::ExposureSpec>& desired) override {
    std::vector<pb::ExposureStatus> out;
    for (const auto& d : desired) {
      pb::ExposureStatus s;
      s.set_id(d.id());
      s.set_state("active");
      out.push_back(s);
    }
    return out;
  }
};

// Log records, and the reconnect waits the client asked for.
class Recorder {
 public:
  Recorder()
      : logger_([this](std::string_view line) { Add(std::string(line)); }, base::Level::Debug,
                base::SystemClock()) {}
  base::Logger& Logger() { return logger_; }

  bool Sleep(const base::Context& ctx, base::Duration d) {
    {
      std::lock_guard l(mu_);
      sleeps_.push_back(d);
    }
    cv_.notify_all();
    return !ctx.Done();
  }
  std::vector<base::Duration> Sleeps() {
    std::lock_guard l(mu_);
    return sleeps_;
  }
  bool WaitSleeps(size_t n) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] { return sleeps_.size() >= n; });
  }
  // Waits for a record containing `text`.
  bool WaitLog(const std::string& text) {
    std::unique_lock l(mu_);
    return cv_.wait_for(l, kWait, [&] {
      for (const auto& line : lines_) {
        if (line.find(text) != std::string::npos) return true;
      }
      return false;
    });
  }
  int Count(const std::string& text) {
    std::lock_guard l(mu_);
    int n = 0;
    for (const auto& line : lines_) n += line.find(text) != std::string::npos;
    return n;
  }

 private:
  void Add(std::string line) {
    {
      std::lock_guard l(mu_);
      lines_.push_back(std::move(line));
    }
    cv_.notify_all();
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
  std::vector<base::Duration> sleeps_;
  base::Logger logger_;
};

class SyncClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() / ("tarno-sync-" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    store_.emplace(*state::Store::Open(dir_.string()));
    ASSERT_TRUE(store_->SaveEpoch(7));

    c_.Engine = &engine_;
    c_.St = &*store_;
    c_.Identity = state::Identity{"host-1", "cred-1", "", server_.Addr(), server_.Pin()};
    c_.StateDir = dir_.string();
    c_.Provisioner = "cloudhv";
    c_.GuestCIDR = [] { return std::string("10.77.1.0/24"); };
    c_.HostNetworks = {"lab", "dmz"};
    c_.Exposures = &exposures_;
    c_.UplinkAddr = [] { return std::string("192.0.2.10"); };
    c_.TickInterval = 100ms;
    c_.MaxVCPUs = 8;
    c_.ComputeCapacity = [](const std::string&) {
      pb::Capacity c;
      c.set_vcpus(16);
      c.set_mem_mb(64000);
      c.set_disk_gb(500);
      return c;
    };
    c_.Sleep = [this](const base::Context& ctx, base::Duration d) { return rec_.Sleep(ctx, d); };
    c_.Logger = &rec_.Logger();
  }
  void TearDown() override {
    Stop();
    fs::remove_all(dir_);
  }

  void Start() {
    runner_ = std::jthread([this] { c_.Run(run_ctx_); });
  }
  void Stop() {
    run_ctx_.Cancel();
    if (runner_.joinable()) runner_.join();
  }

  FakeServer server_;
  FakeEngine engine_;
  FakeExposures exposures_;
  Recorder rec_;
  fs::path dir_;
  std::optional<state::Store> store_;
  Client c_;
  base::Context run_ctx_ = base::Context::Background().WithCancel();
  std::jthread runner_;
};

TEST_F(SyncClientTest, HelloThenReportsAfterTheSnapshotAndOnEveryTick) {
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  const pb::Hello& h = p.hello;
  EXPECT_EQ(h.host_id(), "host-1");
  EXPECT_EQ(h.credential(), "cred-1");
  EXPECT_EQ(h.os(), "linux");
  EXPECT_EQ(h.arch(), "amd64");
  EXPECT_EQ(h.provisioner(), "cloudhv");
  EXPECT_EQ(h.last_seen_epoch(), 7u);
  EXPECT_EQ(h.capacity().vcpus(), 8);  // lowered to the cap
  EXPECT_EQ(h.capacity().mem_mb(), 64000);
  EXPECT_EQ(h.capacity().disk_gb(), 500);
  EXPECT_EQ(h.facts().agent_version(), version::Version());
  EXPECT_THAT(h.host_networks(), ::testing::ElementsAre("lab", "dmz"));

  p.OpenDown();
  // Ticks before the first snapshot send nothing.
  EXPECT_FALSE(p.NextReport(350ms));
  EXPECT_TRUE(engine_.Epochs().empty());

  p.SendSnapshot(9);
  auto r = p.NextReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_seen_epoch(), 9u);
  EXPECT_EQ(r->capacity().vcpus(), 8);
  EXPECT_EQ(r->guest_cidr(), "10.77.1.0/24");
  EXPECT_EQ(r->host_uplink_addr(), "192.0.2.10");
  ASSERT_EQ(r->exposures_size(), 1);
  EXPECT_EQ(r->exposures(0).id(), "x1");
  EXPECT_GT(r->metrics().uptime_s(), 0);
  ASSERT_EQ(r->vms_size(), 1);
  EXPECT_EQ(r->vms(0).last_error(), "qemu said \xef\xbf\xbd\xef\xbf\xbd");

  // Without a new snapshot the tick re-applies the latest one.
  for (int i = 0; i < 2; i++) {
    r = p.NextReport();
    ASSERT_TRUE(r);
    EXPECT_EQ(r->last_seen_epoch(), 9u);
  }
  EXPECT_EQ(rec_.Count("guest subnet"), 1);  // logged once per session
  EXPECT_TRUE(rec_.Sleeps().empty());        // the first session started without a wait
}

TEST_F(SyncClientTest, ReconnectsAfterTheServerEndsTheSession) {
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  p.SendSnapshot(3);
  ASSERT_TRUE(p.NextReport());
  p.conn->Close(0, "server restarting");

  FakeServer::Peer again = server_.Accept();
  ASSERT_TRUE(again.up);
  EXPECT_EQ(again.hello.host_id(), "host-1");
  ASSERT_GE(rec_.Sleeps().size(), 1u);
  EXPECT_EQ(rec_.Sleeps()[0], base::Duration(5s));
  EXPECT_TRUE(rec_.WaitLog("sync session ended, retrying"));
  EXPECT_TRUE(rec_.WaitLog("session was connected"));
  EXPECT_TRUE(rec_.WaitLog("server restarting"));  // the peer's reason is in the error

  // The new session reports its own snapshots.
  again.OpenDown();
  again.SendSnapshot(4);
  auto r = again.NextReport();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->last_seen_epoch(), 4u);
}

TEST_F(SyncClientTest, RefusedCredentialWaitsSixtySecondsEvenAfterSnapshots) {
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  p.SendSnapshot(3);
  ASSERT_TRUE(p.NextReport());
  p.conn->Close(transport::CodeAuthRejected, "host credential revoked");

  ASSERT_TRUE(server_.Accept().up);  // it does come back, after the long wait
  ASSERT_TRUE(rec_.WaitSleeps(1));
  EXPECT_EQ(rec_.Sleeps()[0], base::Duration(60s));
  EXPECT_TRUE(rec_.WaitLog("host credential rejected by server — re-enroll this host"));
  EXPECT_TRUE(rec_.WaitLog("detail=\"host credential revoked\""));
  EXPECT_TRUE(rec_.WaitLog("not retrying quickly: credential rejected"));
}

// The server may end its down stream just before its close with code 1 arrives; the close
// still decides.
TEST_F(SyncClientTest, RefusalJustAfterTheDownStreamEndsStillWaitsSixtySeconds) {
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  p.SendSnapshot(3);
  ASSERT_TRUE(p.NextReport());
  ASSERT_TRUE(p.down->CloseWrite());
  p.conn->Close(transport::CodeAuthRejected, "credential revoked or expired — re-enroll this host");

  // Kept open: the next session must not end (and log its own end) before the count below.
  FakeServer::Peer next = server_.Accept();
  ASSERT_TRUE(next.up);
  ASSERT_TRUE(rec_.WaitSleeps(1));
  EXPECT_EQ(rec_.Sleeps()[0], base::Duration(60s));
  EXPECT_TRUE(rec_.WaitLog("not retrying quickly: credential rejected"));
  EXPECT_EQ(rec_.Count("sync session ended, retrying"), 0);
}

TEST_F(SyncClientTest, SupersededSessionRetriesAtTheOrdinaryPace) {
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.conn->Close(transport::CodeSuperseded, "superseded");
  ASSERT_TRUE(server_.Accept().up);
  ASSERT_TRUE(rec_.WaitSleeps(1));
  EXPECT_EQ(rec_.Sleeps()[0], base::Duration(5s));
  EXPECT_TRUE(rec_.WaitLog("another agent connected as this host"));
}

TEST_F(SyncClientTest, PinMismatchWaitsSixtySeconds) {
  c_.Identity.ServerCertSHA256 = std::string(64, 'a');
  Start();
  ASSERT_TRUE(rec_.WaitSleeps(2));
  for (auto d : rec_.Sleeps()) EXPECT_EQ(d, base::Duration(60s));
  EXPECT_TRUE(rec_.WaitLog("server cert pin mismatch — the server cert changed or enrollment is "
                           "stale; re-enroll this host"));
  EXPECT_EQ(rec_.Count("failing repeatedly"), 0);  // pin failures do not count
}

TEST_F(SyncClientTest, RepeatedUnconnectedSessionsAreCountedAndASnapshotResetsTheCount) {
  Start();
  auto fail_sessions = [&](int n) {
    for (int i = 0; i < n; i++) {
      FakeServer::Peer p = server_.Accept();
      ASSERT_TRUE(p.up);
      p.conn->Close(0, "no snapshot for you");
    }
  };
  ASSERT_NO_FATAL_FAILURE(fail_sessions(3));
  EXPECT_TRUE(rec_.WaitLog("consecutive_failures=3"));
  EXPECT_EQ(rec_.Count("consecutive_failures=2"), 0);

  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  p.SendSnapshot(1);
  ASSERT_TRUE(p.NextReport());
  p.conn->Close(0, "bye");

  // Counting starts again at one: the third unconnected session after the connected one
  // is the next to warn, and it says 3 again; without the reset these would be 4 to 6.
  ASSERT_NO_FATAL_FAILURE(fail_sessions(3));
  ASSERT_TRUE(rec_.WaitSleeps(7));  // every ending so far has been logged
  EXPECT_EQ(rec_.Count("consecutive_failures=3"), 2);
  EXPECT_EQ(rec_.Count("consecutive_failures=4"), 0);
  EXPECT_EQ(rec_.Count("failing repeatedly"), 2);
}

// Upgrade offers: an empty or the own version starts nothing; any other, older ones too,
// starts the update with the offer's fields; offers during a running update are dropped; a
// failed update logs why and the next snapshot's offer starts a new attempt, in a later
// session too.
TEST_F(SyncClientTest, UpgradeOffersStartOneUpdateAtATimeAndAFailureIsRetried) {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<selfupdate::Update> calls;
  bool release = false;
  c_.applyUpgrade = [&](const base::Context&, const selfupdate::Update& u) -> base::Status {
    std::unique_lock l(mu);
    calls.push_back(u);
    cv.notify_all();
    cv.wait(l, [&] { return release; });
    release = false;
    return base::Fail("sha256 mismatch for x: got a want b");
  };
  auto wait_calls = [&](size_t n) {
    std::unique_lock l(mu);
    return cv.wait_for(l, kWait, [&] { return calls.size() >= n; });
  };
  auto finish_one = [&] {
    {
      std::lock_guard l(mu);
      release = true;
    }
    cv.notify_all();
  };

  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  // Sends a snapshot carrying an offer and waits for the report that follows it, so the
  // offer has been looked at.
  auto offer = [&](uint64_t epoch, const std::string& version) {
    pb::ServerMessage m;
    m.mutable_snapshot()->set_epoch(epoch);
    pb::AgentUpgrade* u = m.mutable_snapshot()->mutable_agent_upgrade();
    u->set_version(version);
    u->set_url("https://releases.test/tarno-agent-" + version);
    u->set_sha256(std::string(64, 'c'));
    p.Send(m);
    for (;;) {
      auto r = p.NextReport();
      ASSERT_TRUE(r);
      ASSERT_LE(r->last_seen_epoch(), epoch);
      if (r->last_seen_epoch() == epoch) break;
    }
  };
  const std::string own(version::Version());
  ASSERT_NO_FATAL_FAILURE(offer(1, own));  // already this version
  ASSERT_NO_FATAL_FAILURE(offer(2, ""));
  EXPECT_EQ(rec_.Count("agent self-upgrade"), 0);
  {
    std::lock_guard l(mu);
    EXPECT_TRUE(calls.empty());
  }

  ASSERT_NO_FATAL_FAILURE(offer(3, "v0.0.1"));  // older ones are acted on
  ASSERT_TRUE(wait_calls(1));
  ASSERT_NO_FATAL_FAILURE(offer(4, "v9.9.9"));  // an update is running: dropped
  ASSERT_NO_FATAL_FAILURE(offer(5, "v0.0.1"));
  {
    std::lock_guard l(mu);
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].Version, "v0.0.1");
    EXPECT_EQ(calls[0].URL, "https://releases.test/tarno-agent-v0.0.1");
    EXPECT_EQ(calls[0].SHA256, std::string(64, 'c'));
  }
  EXPECT_EQ(rec_.Count("INFO agent self-upgrade starting from=" + own +
                       " to=v0.0.1 url=https://releases.test/tarno-agent-v0.0.1"),
            1);
  finish_one();
  ASSERT_TRUE(rec_.WaitLog("ERROR agent self-upgrade failed; will retry on next snapshot to=v0.0.1 "
                           "err=\"sha256 mismatch for x: got a want b\""));

  // The next session's snapshot still carries the offer: a new attempt.
  p.conn->Close(0, "restart");
  FakeServer::Peer again = server_.Accept();
  ASSERT_TRUE(again.up);
  p = std::move(again);
  p.OpenDown();
  ASSERT_NO_FATAL_FAILURE(offer(6, "v9.9.9"));
  ASSERT_TRUE(wait_calls(2));
  {
    std::lock_guard l(mu);
    EXPECT_EQ(calls[1].Version, "v9.9.9");
  }
  finish_one();
  ASSERT_TRUE(rec_.WaitLog("agent self-upgrade failed; will retry on next snapshot to=v9.9.9"));
  EXPECT_EQ(rec_.Count("agent self-upgrade starting"), 2);
}

// An update function that reports success leaves the flag set: no further offer is taken.
TEST_F(SyncClientTest, AnUpdateThatReturnsSuccessTakesNoFurtherOffer) {
  std::atomic<int> calls{0};
  c_.applyUpgrade = [&](const base::Context&, const selfupdate::Update&) -> base::Status {
    ++calls;
    return {};
  };
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  for (uint64_t epoch = 1; epoch <= 3; ++epoch) {
    pb::ServerMessage m;
    m.mutable_snapshot()->set_epoch(epoch);
    m.mutable_snapshot()->mutable_agent_upgrade()->set_version("v9.9.9");
    p.Send(m);
    for (;;) {
      auto r = p.NextReport();
      ASSERT_TRUE(r);
      if (r->last_seen_epoch() == epoch) break;
    }
    ASSERT_TRUE(base::testutil::WaitUntil([&] { return calls.load() == 1; }, kWait, 5ms));
  }
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(rec_.Count("agent self-upgrade failed"), 0);
}

TEST_F(SyncClientTest, OnlySnapshotsDriveStepsAndTheNewestIsStepped) {
  c_.TickInterval = 1h;  // no ticks: only snapshots wake the step loop
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();

  pb::ServerMessage other;
  other.mutable_console_open()->set_vm_id("x");
  p.Send(other);  // skipped
  engine_.Hold(true);
  p.SendSnapshot(1);
  ASSERT_TRUE(engine_.WaitSteps(1));
  p.SendSnapshot(2);
  p.SendSnapshot(3);
  engine_.Hold(false);
  auto r1 = p.NextReport();
  auto r2 = p.NextReport();
  ASSERT_TRUE(r1 && r2);
  EXPECT_EQ(r1->last_seen_epoch(), 1u);
  // Whether 2 arrived before the held step ended or not, the newest snapshot is stepped and
  // the burst costs at most one step per snapshot, never a tick's worth more.
  if (r2->last_seen_epoch() != 3u) {
    auto r3 = p.NextReport();
    ASSERT_TRUE(r3);
    EXPECT_EQ(r3->last_seen_epoch(), 3u);
  }
  EXPECT_FALSE(p.NextReport(300ms));
  EXPECT_EQ(engine_.Epochs().back(), 3u);
}

// A later stream that opens with neither a console nor a TCP request is closed unanswered.
TEST_F(SyncClientTest, StreamsTheServerOpensLaterWithAnotherFrameAreClosed) {
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.OpenDown();
  p.SendSnapshot(1);
  ASSERT_TRUE(p.NextReport());
  auto tunnel = p.conn->OpenStream(Ctx());
  ASSERT_TRUE(tunnel);
  pb::ServerMessage open;
  open.mutable_snapshot()->set_epoch(2);
  (void)transport::WriteMsg(**tunnel, open);
  (*tunnel)->SetReadDeadline(std::chrono::steady_clock::now() + kWait);
  pb::AgentMessage reply;
  auto st = transport::ReadMsg(**tunnel, reply, transport::DefaultMaxFrame);
  ASSERT_FALSE(st);
  EXPECT_FALSE(base::Is(st.error(), transport::ErrTimeout)) << st.error().Text();
  // The session itself goes on.
  EXPECT_TRUE(p.NextReport());
}

TEST_F(SyncClientTest, CancellingDuringTheLongWaitReturnsAtOnce) {
  c_.Sleep = nullptr;  // the real wait
  Start();
  FakeServer::Peer p = server_.Accept();
  ASSERT_TRUE(p.up);
  p.conn->Close(transport::CodeAuthRejected, "nope");
  ASSERT_TRUE(rec_.WaitLog("not retrying quickly"));
  auto start = std::chrono::steady_clock::now();
  Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
}

TEST(ClampCapacity, CapsOnlyLower) {
  pb::Capacity r;
  r.set_vcpus(16);
  r.set_mem_mb(64000);
  r.set_disk_gb(500);
  struct {
    int64_t v, m, d;
    int64_t wv, wm, wd;
  } cases[] = {
      {0, 0, 0, 16, 64000, 500},
      {8, 0, 1000, 8, 64000, 500},
      {-1, -5, 100, 16, 64000, 100},
  };
  for (const auto& c : cases) {
    pb::Capacity got = ClampCapacity(&r, c.v, c.m, c.d);
    EXPECT_EQ(got.vcpus(), c.wv);
    EXPECT_EQ(got.mem_mb(), c.wm);
    EXPECT_EQ(got.disk_gb(), c.wd);
  }
  pb::Capacity zero = ClampCapacity(nullptr, 4, 4, 4);
  EXPECT_EQ(zero.vcpus(), 0);
  EXPECT_EQ(zero.mem_mb(), 0);
}

TEST(AdvertisedCapacity, IncompleteReadingsAreReadAgainCompleteOnesKept) {
  Client c;
  int reads = 0;
  int64_t mem = 0;
  c.ComputeCapacity = [&](const std::string& dir) {
    EXPECT_EQ(dir, "/var/lib/tarno-agent");
    reads++;
    pb::Capacity cap;
    cap.set_vcpus(4);
    cap.set_mem_mb(mem);
    cap.set_disk_gb(10);
    return cap;
  };
  EXPECT_EQ(c.AdvertisedCapacity("/var/lib/tarno-agent").mem_mb(), 0);
  EXPECT_EQ(c.AdvertisedCapacity("/var/lib/tarno-agent").mem_mb(), 0);
  EXPECT_EQ(reads, 2);
  mem = 2048;
  EXPECT_EQ(c.AdvertisedCapacity("/var/lib/tarno-agent").mem_mb(), 2048);
  mem = 1;
  EXPECT_EQ(c.AdvertisedCapacity("/var/lib/tarno-agent").mem_mb(), 2048);
  EXPECT_EQ(reads, 3);
}

}  // namespace
}  // namespace tarno::agent::syncclient
