// The gate's start-up step over a real store file and a real CA: logins, tunnels and audit
// rows end to end on loopback; the store-backed look-ups failing closed; the audit writer
// stalled and failing.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <thread>

#include "internal/base/clock.h"
#include "internal/server/boot/fatal.h"
#include "internal/server/boot/gate_audit.h"
#include "internal/server/boot/gate_listener.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/boot/gate_testutil.h"
#include "internal/server/sshgate/gate_testutil.h"
#include "internal/server/sshserver/client_testutil.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/server_testutil.h"
#include "internal/server/store/errors.h"
#include "internal/server/store/store.h"
#include "internal/sshkey/sshkey_testutil.h"

namespace tarno::server::boot {
namespace {

using sshgate::testutil::LogCapture;
using sshserver::testutil::Client;
using sshserver::testutil::ClientOptions;
using sshserver::testutil::NewKey;
using sshserver::testutil::TestCA;

// Each call starts a new 30-second deadline, so a hung peer fails the test instead of blocking it.
base::Context Ctx() { return base::Context::Background().WithTimeout(std::chrono::seconds(30)); }

// The real store, with failures switched on per call.
class FaultyStore : public GateStore {
 public:
  explicit FaultyStore(store::Store& st) : real_(StoreForGate(st)) {}
  // Atomic because the test flips it while the audit writer's thread may be reading it.
  std::atomic<bool> fail{false};

  base::Result<std::optional<std::string>> TenantForUserCA(std::string_view line) override {
    if (fail) return base::Fail("database is locked");
    return real_->TenantForUserCA(line);
  }
  base::Result<bool> IsSSHCertRevoked(std::string_view tenant, uint64_t serial) override {
    if (fail) return base::Fail("database is locked");
    return real_->IsSSHCertRevoked(tenant, serial);
  }
  base::Result<store::VM> VMByTenantName(std::string_view tenant,
                                         std::string_view name) override {
    if (fail) return base::Fail("database is locked");
    return real_->VMByTenantName(tenant, name);
  }
  base::Result<store::VM> GetVM(std::string_view id) override {
    if (fail) return base::Fail("database is locked");
    return real_->GetVM(id);
  }
  base::Status AppendAudit(std::string_view tenant, std::string_view action,
                           std::string_view detail) override {
    // Returns before the real store is touched, so a failed append leaves no row behind.
    if (fail) return base::Fail("database is locked");
    return real_->AppendAudit(tenant, action, detail);
  }

 private:
  std::unique_ptr<GateStore> real_;
};

// Two tenants that each own a VM called "web", plus a tombstoned VM of the first. Only the first
// tenant has a registered user CA, so a certificate from acme_ca_ can log in as that tenant alone.
class GateSetupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    acme_ = world_.Tenant("acme@example.com");
    other_ = world_.Tenant("other@example.com");
    const std::string acme_host = world_.Host(acme_);
    const std::string other_host = world_.Host(other_);
    web_ = world_.VM(acme_host, "web");
    locked_ = world_.VM(other_host, "web");
    gone_ = world_.VM(acme_host, "gone");
    store_ = &world_.st();
    // The row stays in the store: a look-up by id still finds it, a look-up by name does not.
    ASSERT_TRUE(store_->TombstoneVM(gone_));
    ASSERT_TRUE(store_->AddTenantUserCA(acme_, sshkey::AuthorizedKeyLine(acme_ca_.Public()),
                                        "", "laptop", "acme@example.com"));
    // Wraps the same store as store_, so a test can prepare and inspect data directly while the
    // code under test sees failures.
    faulty_ = std::make_unique<FaultyStore>(*store_);
  }

  std::vector<store::AuditEntry> Audit(const std::string& tenant, const std::string& prefix) {
    return world_.Audit(tenant, prefix);
  }
  std::vector<store::AuditEntry> WaitAudit(const std::string& tenant, const std::string& prefix,
                                           size_t n) {
    return world_.WaitAudit(tenant, prefix, n);
  }

  // Declared first and so destroyed last, after the wrapper that refers to its store.
  testutil::StoreWorld world_;
  store::Store* store_ = nullptr;
  std::unique_ptr<FaultyStore> faulty_;
  TestCA acme_ca_;
  std::string acme_, other_, web_, locked_, gone_;
};

TEST_F(GateSetupTest, StartListenerServesWithAFreshCertificateAndAuditsToTheStore) {
  auto ca = sshca::CA::New(world_.File("ca.key"), world_.File("host.key"), std::string(32, 'k'),
                           base::Log());
  ASSERT_TRUE(ca) << ca.error().Text();
  sshserver::testutil::TcpEcho echo;
  // The queue, task group and logger are declared before `run` and so destroyed after it; the
  // serving thread uses them until the RunningGate destructor has waited for it.
  FatalQueue fatal(3);
  base::TaskGroup tasks;
  LogCapture log;
  GateListenerConfig cfg;
  cfg.ca = &*ca;
  cfg.listen = "127.0.0.1:0";
  cfg.domain = "127.0.0.1";
  cfg.logger = &log.logger();
  // Ignores the host and VM ids: every permitted tunnel ends at the same echo server, and the
  // audit rows show which VM was chosen.
  auto dial = [&echo](const base::Context&, std::string_view, std::string_view,
                      uint32_t port) -> base::Result<std::unique_ptr<sshgate::Tunnel>> {
    if (port != 22) return base::Fail("only 22");
    auto s = sshserver::Dial(Ctx(), echo.Addr());
    if (!s) return base::Fail(s.error());
    return std::make_unique<sshgate::testutil::SocketTunnel>(std::move(*s));
  };
  auto run = StartListener(cfg, *faulty_, dial, fatal, tasks);
  ASSERT_TRUE(run) << run.error().Text();
  EXPECT_EQ(log.Count("INFO ssh gate host cert principal=127.0.0.1"), 1u);

  // The client holds the gate to the served CA and the name it dialed.
  ClientOptions opts;
  opts.host_ca = ca->HostCA().PlainPublic();
  opts.host_principal = "127.0.0.1";
  std::optional<sshkey::Certificate> seen;
  opts.on_host_key = [&seen](const sshkey::PublicKey& key) {
    // Copied out, as the callback only gets a reference to the key.
    if (key.Cert() != nullptr) seen = *key.Cert();
  };
  sshkey::Certificate tmpl = sshserver::testutil::UserTemplate();
  // The serial and key id come back in the gate.auth row below, the serial as the string "99".
  tmpl.serial = 99;
  tmpl.key_id = "alice-key";
  auto c = Client::Login(Ctx(), (*run)->Addr(), acme_ca_.UserCert(NewKey(), tmpl), opts);
  ASSERT_TRUE(c) << c.error().Text();
  // Signed at this start over the gate's own key: "tarno-gate", ten years from now.
  ASSERT_TRUE(seen);
  EXPECT_EQ(seen->key_id, "tarno-gate");
  EXPECT_EQ(seen->principals, std::vector<std::string>{"127.0.0.1"});
  EXPECT_EQ(seen->key, ca->HostKey().PlainPublic());
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       base::SystemClock().Now().time_since_epoch()).count();
  EXPECT_LE(seen->valid_after, static_cast<uint64_t>(now));
  // 87600 hours times 3600 is 315,360,000 seconds, or 3650 days. Comparing the two ends of the
  // validity needs no clock reading.
  EXPECT_NEAR(static_cast<double>(seen->valid_before - seen->valid_after), 87600.0 * 3600, 1);
  for (const std::string& host : std::vector<std::string>{acme_ + ".web", "web"}) {
    auto ch = (*c)->OpenDirectTCPIP(host, 22);
    ASSERT_TRUE(ch) << ch.error().Text();
    ASSERT_TRUE((*ch)->Write("ping"));
    std::vector<char> buf(4);
    std::string got;
    // A read may return fewer than four bytes, so the pieces are gathered until the whole reply is
    // there.
    while (got.size() < 4) {
      auto n = (*ch)->Read(buf);
      ASSERT_TRUE(n) << n.error().Text();
      got.append(buf.data(), *n);
    }
    EXPECT_EQ(got, "ping");
  }
  // Another tenant's VM of the same name, and a tombstoned VM, are unknown.
  for (const std::string& host : std::vector<std::string>{other_ + ".web", "gone"}) {
    auto ch = (*c)->OpenDirectTCPIP(host, 22);
    ASSERT_FALSE(ch);
    // The same text for both, so the client cannot tell a foreign VM from a deleted one.
    EXPECT_EQ(ch.error().Text(), "unknown VM");
  }
  // A plain key is refused, under "system".
  {
    // Connect stops short of logging in, which lets the test offer a bare key itself. The refusal
    // is checked through the "system" audit row further down.
    auto cl = Client::Connect(Ctx(), (*run)->Addr(), opts);
    ASSERT_TRUE(cl);
    ASSERT_TRUE((*cl)->RequestUserauth());
    ASSERT_TRUE((*cl)->Authenticate(NewKey()));
  }

  // Rows are appended by the audit writer's own thread, so they may arrive after the client has
  // its answer.
  auto auth = WaitAudit(acme_, "gate.auth", 1);
  ASSERT_EQ(auth.size(), 1u);
  EXPECT_EQ(auth[0].Detail,
            R"({"key_id":"alice-key","remote":"127.0.0.1","serial":"99","user":"tester"})");
  // The prefix also matches "gate.tunnel.denied": two opened tunnels and two refused ones make
  // four rows. The loop then picks out the opened ones by exact action.
  auto tunnels = WaitAudit(acme_, "gate.tunnel", 4);
  ASSERT_EQ(tunnels.size(), 4u);
  size_t allowed = 0;
  for (const auto& t : tunnels) {
    if (t.Action != "gate.tunnel") continue;
    ++allowed;
    // nlohmann::json sorts object keys, so the dumped text can be compared as a whole. The target
    // is "web" in both rows, also where the client asked for the name with its tenant prefix.
    EXPECT_EQ(t.Detail, nlohmann::json({{"host_id", store_->GetVM(web_)->HostID},
                                        {"remote", "127.0.0.1"},
                                        {"target", "web"},
                                        {"vm_id", web_}})
                            .dump());
  }
  EXPECT_EQ(allowed, 2u);
  // The VM's timeline holds its tunnels.
  auto events = store_->ListVMEvents(acme_, web_, 10);
  ASSERT_TRUE(events);
  // The refused requests were for other VMs and so add nothing here; the limit of 10 leaves room
  // for a surplus event to show.
  EXPECT_EQ(events->size(), 2u);
  auto denied = WaitAudit("system", "gate.auth.denied", 1);
  ASSERT_EQ(denied.size(), 1u);
  EXPECT_EQ(denied[0].Detail,
            R"({"reason":"sshgate: only certificate authentication is accepted","remote":"127.0.0.1"})");

  // Stopping the gate (tests only) posts nothing.
  run->reset();
  tasks.Wait();
  // The serving thread has finished by now, so a posted error would already be queued and one
  // millisecond is enough.
  EXPECT_FALSE(fatal.Wait(base::Context::Background().WithTimeout(std::chrono::milliseconds(1))));
}

TEST_F(GateSetupTest, StartListenerFailsOnABusyAddress) {
  auto ca = sshca::CA::New(world_.File("ca.key"), world_.File("host.key"), std::string(32, 'k'),
                           base::Log());
  ASSERT_TRUE(ca) << ca.error().Text();
  // Keeps its port bound for the whole test, so the second bind to the same address must fail.
  auto busy = sshserver::Listener::Listen("127.0.0.1:0");
  ASSERT_TRUE(busy);
  LogCapture log;
  GateListenerConfig cfg;
  cfg.ca = &*ca;
  cfg.listen = busy->Addr();
  cfg.domain = "127.0.0.1";
  cfg.logger = &log.logger();
  // Needed only to fill the parameter: start-up fails before any connection could dial.
  sshgate::Dialer never = [](const base::Context&, std::string_view, std::string_view,
                             uint32_t) -> base::Result<std::unique_ptr<sshgate::Tunnel>> {
    return base::Fail("not reached");
  };
  FatalQueue fatal(3);
  base::TaskGroup tasks;
  // The bind comes after the gate is built, so this also runs the RunningGate destructor with a
  // gate but no serving thread to wait for.
  auto run = StartListener(cfg, *faulty_, never, fatal, tasks);
  ASSERT_FALSE(run);
  EXPECT_TRUE(run.error().Text().starts_with("ssh gate listen: ")) << run.error().Text();
}

TEST_F(GateSetupTest, LookupsFailClosedAndLogWhy) {
  LogCapture log;
  // All four functions refer to *faulty_, so switching `fail` on later changes their answers
  // without building them again.
  auto user_cas = UserCALookup(*faulty_, log.logger());
  auto revoked = RevokedCert(*faulty_, log.logger());
  auto resolve = ResolveVM(*faulty_);
  auto authorize = AuthorizeVM(*faulty_);

  ASSERT_TRUE(store_->RevokeSSHCert(acme_, 5, "lost laptop"));
  EXPECT_EQ(user_cas(acme_ca_.Public()), std::optional<std::string>(acme_));
  // A CA nobody registered: the query succeeds and finds nothing, unlike the failure further down.
  EXPECT_EQ(user_cas(TestCA().Public()), std::nullopt);
  EXPECT_TRUE(revoked(acme_, 5));
  EXPECT_FALSE(revoked(acme_, 6));
  // Revocation is kept per tenant and serial: serial 5 of one tenant leaves the other tenant's
  // serial 5 usable.
  EXPECT_FALSE(revoked(other_, 5));
  auto ref = resolve(acme_, "web");
  ASSERT_TRUE(ref);
  EXPECT_EQ(ref->vm_id, web_);
  EXPECT_EQ(ref->host_id, store_->GetVM(web_)->HostID);
  EXPECT_FALSE(resolve(acme_, "gone"));
  EXPECT_FALSE(resolve(acme_, "nosuch"));
  EXPECT_TRUE(authorize(acme_, web_));
  EXPECT_FALSE(authorize(other_, web_));
  // Refused for its tombstone, not for its owner: the tenant matches and the row is found.
  EXPECT_FALSE(authorize(acme_, gone_));
  EXPECT_FALSE(authorize(acme_, "vm-nosuch"));
  // Not found, not revoked and not authorized are ordinary answers and leave no log line.
  EXPECT_EQ(log.Lines().size(), 0u);

  faulty_->fail = true;
  EXPECT_EQ(user_cas(acme_ca_.Public()), std::nullopt);
  // Serial 6 was not revoked a moment ago, so only the store failure can explain this answer.
  EXPECT_TRUE(revoked(acme_, 6));
  EXPECT_FALSE(resolve(acme_, "web"));
  EXPECT_FALSE(authorize(acme_, web_));
  EXPECT_EQ(log.Count("ERROR tenant user-ca lookup failed; rejecting err=\"database is locked\""),
            1u);
  EXPECT_EQ(log.Count("ERROR ssh cert revocation lookup failed; rejecting connection "
                       "err=\"database is locked\""),
            1u);
}

// A store that holds every append until released.
class StalledStore : public FaultyStore {
 public:
  using FaultyStore::FaultyStore;
  base::Status AppendAudit(std::string_view tenant, std::string_view action,
                           std::string_view detail) override {
    {
      std::unique_lock lk(mu_);
      // Counted and announced before blocking, so WaitEntered can tell that the writer has taken
      // an event off the queue.
      ++entered_;
      cv_.notify_all();
      // Waiting gives up the mutex, which lets Release take it. The flag is never reset, so later
      // appends pass straight through.
      cv_.wait(lk, [&] { return released_; });
    }
    return FaultyStore::AppendAudit(tenant, action, detail);
  }
  void WaitEntered(int n) {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return entered_ >= n; });
  }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int entered_ = 0;
  bool released_ = false;
};

TEST_F(GateSetupTest, AuditDropsBeyondTheQueueWithSparseWarnings) {
  StalledStore stalled(*store_);
  LogCapture log;
  // A baseline, so the counts below cover only this test's rows. Events sent with an empty tenant
  // are stored under "system".
  size_t rows_before = Audit("system", "gate.").size();
  {
    GateAudit audit(stalled, log.logger());
    auto fn = audit.Func();
    // The first event is taken by the writer and held there; 256 more fill the queue.
    fn("", "gate.auth.denied", {{"remote", "192.0.2.7"}, {"reason", "first"}});
    // Without this wait the first event could still sit in the queue, and the loop's last event
    // would be dropped instead of stored.
    stalled.WaitEntered(1);
    for (size_t i = 0; i < kGateAuditQueue; ++i) {
      fn("", "gate.auth.denied", {{"remote", "192.0.2.7"}, {"reason", std::to_string(i)}});
    }
    EXPECT_EQ(audit.Dropped(), 0u);
    EXPECT_EQ(log.Lines().size(), 0u);
    fn("", "gate.auth.denied", {{"remote", "192.0.2.7"}, {"reason", "dropped"}});
    EXPECT_EQ(audit.Dropped(), 1u);
    EXPECT_EQ(log.Count("WARN gate audit queue full; events dropped dropped_total=1"), 1u);
    // 599 more drops on top of the first make 600.
    for (int i = 2; i <= 600; ++i) fn("", "gate.auth.denied", {{"reason", "dropped"}});
    EXPECT_EQ(audit.Dropped(), 600u);
    // Warnings come at the 1st, 256th and 512th drop; the next multiple of 256 is 768, beyond the
    // 600 made here.
    EXPECT_EQ(log.Lines().size(), 3u);
    EXPECT_EQ(log.Count("dropped_total=256"), 1u);
    EXPECT_EQ(log.Count("dropped_total=512"), 1u);
    stalled.Release();
    // One held event and 256 queued ones, 257 new rows; none of the 600 dropped events may appear.
    WaitAudit("system", "gate.", rows_before + 1 + kGateAuditQueue);
  }
  auto rows = Audit("system", "gate.");
  ASSERT_EQ(rows.size(), rows_before + 1 + kGateAuditQueue);
  // Newest first: the last queued event was appended last, in order.
  EXPECT_EQ(rows.front().Detail, R"({"reason":"255","remote":"192.0.2.7"})");
}

TEST_F(GateSetupTest, AuditWritesValidTextAndLogsAFailedAppend) {
  LogCapture log;
  {
    GateAudit audit(*faulty_, log.logger());
    auto fn = audit.Func();
    // A host cut in the middle of a character.
    std::string cut = std::string(63, 'h') + "\xc3\xa9";
    // The text is 63 + 2 = 65 bytes, so cutting at 64 keeps only the first byte of a two-byte
    // character, which is not valid UTF-8.
    cut.resize(64);
    fn(acme_, "gate.tunnel.denied", {{"remote", "::1"}, {"target", cut}, {"reason", "unknown VM"}});
    auto rows = WaitAudit(acme_, "gate.tunnel.denied", 1);
    ASSERT_EQ(rows.size(), 1u);
    auto parsed = nlohmann::json::parse(rows[0].Detail);
    // The stray byte is stored as the three-byte replacement character U+FFFD, giving 66 bytes;
    // the 63 letters before it are untouched.
    EXPECT_EQ(parsed["target"], std::string(63, 'h') + "\xef\xbf\xbd");

    // Switched on only after the first row was seen; earlier, the writer's thread might have
    // failed that append too.
    faulty_->fail = true;
    fn(acme_, "gate.auth", {{"remote", "::1"}});
    // The append fails on the writer's thread, after `fn` may have returned, so the log is the
    // place to see it.
    EXPECT_TRUE(log.WaitFor("gate audit append failed", std::chrono::seconds(30)));
  }
  // Counted once the writer has stopped, so the number is final: one failed append gives one
  // warning.
  EXPECT_EQ(log.Count("WARN gate audit append failed action=gate.auth err=\"database is locked\""),
            1u);
}

}  // namespace
}  // namespace tarno::server::boot
