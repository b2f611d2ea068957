/*
 * Runs a Service and fake agents in one process over loopback QUIC, so tests can observe both ends
 * of the link. SetUp opens a store in a temporary directory and a listener with that store's
 * certificate; StartService then serves on its own thread, and each Agent runs its session on
 * another. Agent callbacks and the log sink record events under a mutex and signal a condition
 * variable, on which the waiting methods block up to a time limit. Options must be changed before
 * StartService, which passes the Service a copy.
 */
#include "internal/server/syncsvc/testenv_testutil.h"

#include "internal/base/wait_testutil.h"
#include <stdlib.h>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/transport/tls.h"

namespace tarno::server::syncsvc::testutil {

// The sink captures this, so the object must outlive whatever logs through it.
LogLines::LogLines()
    : logger_(
          [this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
            cv_.notify_all();
          },
          base::Level::Debug, base::SystemClock()) {}

// Finds the oldest line holding all needles, in whatever order they stand. Lines are kept, so one
// logged before the call matches at once.
std::optional<std::string> LogLines::WaitFor(const std::vector<std::string>& needles,
                                             std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  std::optional<std::string> found;
  cv_.wait_for(lk, within, [&] {
    for (const auto& l : lines_) {
      bool all = true;
      for (const auto& n : needles) all = all && l.find(n) != std::string::npos;
      if (all) {
        found = l;
        return true;
      }
    }
    return false;
  });
  return found;
}

std::vector<std::string> LogLines::Matching(const std::string& needle) const {
  std::lock_guard lk(mu_);
  std::vector<std::string> out;
  for (const auto& l : lines_) {
    if (l.find(needle) != std::string::npos) out.push_back(l);
  }
  return out;
}

Agent::Agent(fakeagent::Config cfg) : ctx_(base::Context::Background().WithCancel()) {
  // Started in the body, when mu_, cv_ and the containers already exist for the callbacks to use.
  thread_ = std::thread([this, cfg = std::move(cfg)] {
    fakeagent::Events ev;
    ev.snapshot = [this](const pb::Snapshot& s) {
      std::lock_guard lk(mu_);
      snaps_.push_back(s);
      cv_.notify_all();
    };
    ev.opened = [this] {
      std::lock_guard lk(mu_);
      opened_ = true;
      cv_.notify_all();
    };
    ev.report_sent = [this](const pb::Report&) {
      std::lock_guard lk(mu_);
      ++reports_;
      cv_.notify_all();
    };
    // Runs without mu_ held, since the callbacks lock it; end_ is set once the session is over.
    auto end = fakeagent::RunSession(ctx_, cfg, ev);
    std::lock_guard lk(mu_);
    end_ = std::move(end);
    cv_.notify_all();
  });
}

Agent::~Agent() { Stop(); }

// Cancelling first lets the session end, so the join can return. The joinable check lets the
// destructor follow an explicit Stop.
void Agent::Stop() {
  ctx_.Cancel();
  if (thread_.joinable()) thread_.join();
}

// Takes the oldest snapshot off the queue, including one that came before the call.
std::optional<pb::Snapshot> Agent::NextSnapshot(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, within, [&] { return !snaps_.empty(); })) return std::nullopt;
  pb::Snapshot s = std::move(snaps_.front());
  snaps_.pop_front();
  return s;
}

// Discards snapshots that do not match. One deadline covers them all: with 5 s allowed and 3 s
// spent, the next wait gets 2 s.
std::optional<pb::Snapshot> Agent::SnapshotWhere(
    const std::function<bool(const pb::Snapshot&)>& want, std::chrono::milliseconds within) {
  auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto s = NextSnapshot(left);
    if (!s) return std::nullopt;
    if (want(*s)) return s;
  }
}

// Empty on a timeout, and also when the agent never connected, which fails the test as well.
std::optional<transport::CloseInfo> Agent::Closed(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  if (!cv_.wait_for(lk, within, [&] { return end_.has_value(); })) return std::nullopt;
  if (!*end_) {
    ADD_FAILURE() << "agent could not connect: " << end_->error().Text();
    return std::nullopt;
  }
  return **end_;
}

bool Agent::Opened(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, within, [&] { return opened_; });
}

int Agent::ReportsSent() const {
  std::lock_guard lk(mu_);
  return reports_;
}

void SyncTest::SetUp() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarno-sync-XXXXXX").string();
  // mkdtemp replaces the X's in place, so tmpl then holds the real path.
  ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
  dir_ = tmpl;
  auto opened = store::Store::Open((dir_ / "tarno.db").string(), "10.77.0.0/16");
  ASSERT_TRUE(opened) << opened.error().Text();
  st_ = std::move(*opened);
  auto cert = st_->ServerCert();
  ASSERT_TRUE(cert);
  auto key = st_->ServerKeyPEM();
  ASSERT_TRUE(key);
  pin_ = cert->Fingerprint;
  auto tls = transport::ServerTLS(cert->PEM, *key);
  ASSERT_TRUE(tls);
  // Port 0 makes the system pick a free port; AgentConfig reads it back from the listener.
  auto ln = transport::Listen("127.0.0.1:0", *tls, transport::SyncQUICConfig());
  ASSERT_TRUE(ln) << ln.error().Text();
  ln_ = std::move(*ln);
  options.logger = &logs_.logger();
  // Far below the defaults of 30 s and 10 s, so tests that run into these limits end quickly.
  options.hello_grace = std::chrono::milliseconds(500);
  options.handshake_timeout = std::chrono::milliseconds(500);
}

// setup runs before Serve starts, as SetHostCertSigner requires.
void SyncTest::StartService(const std::function<void(Service&)>& setup) {
  svc_ = std::make_unique<Service>(*st_, reg_, hub_, kSecret, max_cred_age, options);
  if (setup) setup(*svc_);
  serve_ctx_ = base::Context::Background().WithCancel();
  serve_ = std::thread([this] { (void)svc_->Serve(serve_ctx_, *ln_); });
}

// Serve must have returned before the Service it runs on is destroyed. Without a running service
// this does nothing, so TearDown may call it after a test already has.
void SyncTest::StopService() {
  if (!svc_) return;
  serve_ctx_.Cancel();
  serve_.join();
  svc_.reset();
}

// The Service borrows the listener and the store, so it goes first; the store is closed before its
// directory is removed.
void SyncTest::TearDown() {
  StopService();
  ln_.reset();
  st_.reset();
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

// The counter gives each call its own tenant identity, so tests may reuse a host name. The
// credential carries the host's current generation and is issued now.
HostFixture SyncTest::NewHost(const std::string& name) {
  const std::string n = std::to_string(++tenants_);
  auto tenant = st_->CreateTenantForIdentity("https://issuer.test", "subject-" + n,
                                             "user" + n + "@example.test");
  EXPECT_TRUE(tenant) << tenant.error().Text();
  auto token = st_->CreateEnrollmentToken(tenant->ID);
  EXPECT_TRUE(token) << token.error().Text();
  store::EnrollFacts facts;
  facts.Name = name;
  facts.OS = "linux";
  facts.Arch = "amd64";
  facts.Provisioner = "cloudhv";
  auto host = st_->RedeemEnrollmentToken(*token, facts);
  EXPECT_TRUE(host) << host.error().Text();
  return {*host, Credential(*host, host->CredGeneration, std::chrono::system_clock::now())};
}

// Signed with the Service's own secret. An older generation makes it stale, an early issue time
// expired if an age limit is set.
std::string SyncTest::Credential(const store::Host& h, int64_t generation,
                                 std::chrono::system_clock::time_point issued) {
  return hosttoken::Mint(kSecret, h.ID, generation, issued);
}

// Returns the ID read back by tenant and name, or an empty string if that lookup fails.
std::string SyncTest::NewVM(const store::Host& h, const std::string& name,
                            const std::string& cloud_init) {
  store::VM vm;
  vm.HostID = h.ID;
  vm.Name = name;
  vm.ImageURL = "https://images.test/debian.qcow2";
  vm.ImageSHA256 = std::string(64, 'a');
  vm.CloudInit = cloud_init;
  vm.VCPUs = 2;
  vm.MemMB = 2048;
  vm.DiskGB = 10;
  vm.PowerState = "running";
  auto st = st_->CreateVM(vm);
  EXPECT_TRUE(st) << st.error().Text();
  auto got = st_->VMByTenantName(h.Tenant, name);
  EXPECT_TRUE(got) << got.error().Text();
  return got ? got->ID : "";
}

fakeagent::Config SyncTest::AgentConfig(const std::string& credential) {
  fakeagent::Config cfg;
  cfg.addr = ln_->Addr();
  cfg.pin = pin_;
  cfg.credential = credential;
  cfg.agent_version = "v0.0.9";
  cfg.report_interval = std::chrono::hours(1);  // reports follow snapshots only
  return cfg;
}

std::unique_ptr<Agent> SyncTest::Connect(const std::string& credential) {
  return std::make_unique<Agent>(AgentConfig(credential));
}

bool SyncTest::WaitReported(const std::string& host_id, uint64_t epoch) {
  // The registry has no notification; a short poll keeps the wait bounded.
  return base::testutil::WaitUntil(
      [&] {
        auto s = reg_.Get(host_id);
        // LastSeen rules out an entry that has not reported yet. The epoch must match exactly:
        // waiting for 4 fails if reports go from 3 to 5.
        return s && s->LastSeen != base::TimePoint{} && s->LastSeenEpoch == epoch;
      },
      std::chrono::duration_cast<std::chrono::milliseconds>(kWait),
      std::chrono::milliseconds(5));
}

// Needs no host, as just the Epoch of the spec is read; a failed lookup also gives 0.
uint64_t SyncTest::Epoch() {
  auto spec = st_->SpecForHost("none");
  return spec ? spec->Epoch : 0;
}

}  // namespace tarno::server::syncsvc::testutil
