/*
 * Builds a working control plane in one process: a store file, the sync service on loopback QUIC,
 * a host CA and a delegation keyring, with fake agents connecting to it as hosts. Callers make a
 * tenant, then a host, connect its agent, add VMs and wait for their guests; a delegation and
 * DialerFor then give a dialer wired to the same parts. Agent threads count tunnels opened and
 * ended under mu_, which lets tests see that a tunnel is gone. Steps that can't sensibly fail
 * abort the process, while a missing prerequisite comes back from Start as an error.
 */
#include "internal/server/vmssh/guestworld_testutil.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "internal/server/boot/sshgate.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/transport/tls.h"

namespace tarno::server::vmssh::testutil {

namespace {

using namespace std::chrono_literals;

// The service and the credentials minted in ConnectAgent must use the same value, or the agents'
// sessions won't be accepted.
const std::string kSecret = "guest-world-host-secret-0123456789";
constexpr auto kWait = std::chrono::seconds(30);

// Unwraps a result or aborts with the failed step's name, so helpers can return plain values
// outside a test body.
template <typename T>
T Must(base::Result<T> r, const char* what) {
  if (!r) {
    std::fprintf(stderr, "guestworld: %s: %s\n", what, r.error().Text().c_str());
    std::abort();
  }
  return std::move(*r);
}

void MustOK(const base::Status& st, const char* what) {
  if (!st) {
    std::fprintf(stderr, "guestworld: %s: %s\n", what, st.error().Text().c_str());
    std::abort();
  }
}

}  // namespace

// One agent session. The destructor cancels before it joins, since the thread stays in RunSession
// until its context ends.
struct GuestWorld::AgentRun {
  base::Context ctx = base::Context::Background().WithCancel();
  std::shared_ptr<fakeagent::Guests> guests;
  std::thread thread;
  ~AgentRun() {
    ctx.Cancel();
    if (thread.joinable()) thread.join();
  }
};

GuestWorld::GuestWorld(GuestWorldOptions opts) : opts_(std::move(opts)) {}

base::Result<std::unique_ptr<GuestWorld>> GuestWorld::Start(GuestWorldOptions opts) {
  // These two checks return errors rather than abort, so that a suite can skip on a machine that
  // lacks the means.
  if (::geteuid() != 0) {
    return base::Fail("needs root: the guests' sshds run in mount namespaces as another uid");
  }
  if (::access((opts.openssh_root + "/usr/sbin/sshd").c_str(), X_OK) != 0) {
    return base::Failf("no sshd under {} (run scripts/setup.sh)", opts.openssh_root);
  }
  std::unique_ptr<GuestWorld> w(new GuestWorld(std::move(opts)));
  w->st_ = Must(store::Store::Open(w->dir_.File("tarno.db"), "10.77.0.0/16"), "open store");
  auto cert = Must(w->st_->ServerCert(), "server cert");
  auto key = Must(w->st_->ServerKeyPEM(), "server key");
  w->pin_ = cert.Fingerprint;
  auto tls = Must(transport::ServerTLS(cert.PEM, key), "server tls");
  w->ln_ = Must(transport::Listen("127.0.0.1:0", tls, transport::SyncQUICConfig()), "listen");
  w->host_ca_ = Must(sshkey::GenerateEd25519(), "host ca");
  w->keyring_ = std::make_shared<delegation::Keyring>(base::SystemClock(), "ubuntu");
  w->svc_ = std::make_unique<syncsvc::Service>(*w->st_, w->reg_, w->hub_, kSecret,
                                               base::Duration::zero());
  // The signer is set before the serving thread starts, so no agent can connect while it is
  // missing.
  w->svc_->SetHostCertSigner(boot::GuestHostCertSigner(w->host_ca_, base::SystemClock()));
  // The thread takes the raw pointer because w is moved to the caller. The object itself stays
  // put, and its destructor joins the thread.
  GuestWorld* p = w.get();
  w->serve_ = std::thread([p] { (void)p->svc_->Serve(p->serve_ctx_, *p->ln_); });
  w->gate_store_ = boot::StoreForGate(*w->st_);
  w->creds_ = std::make_unique<boot::DelegatedCreds>(w->keyring_, *w->st_);
  w->tcp_ = boot::GuestTCPDialer(*w->svc_);
  return w;
}

// Agents go first because their callbacks use this object's counters and their sessions need the
// server. Serving is then stopped and joined before the service and the listener it uses are
// destroyed.
GuestWorld::~GuestWorld() {
  agents_.clear();  // each ends its session; its guests' sshds go with it
  serve_ctx_.Cancel();
  if (serve_.joinable()) serve_.join();
  tcp_.reset();
  svc_.reset();
  ln_.reset();
}

// Returns the private key's path, which ssh-keygen -s needs later, with the public key read from
// the ".pub" file beside it. Names must be unique within a world, since ssh-keygen asks before it
// overwrites a file.
std::pair<std::string, sshkey::PublicKey> GuestWorld::NewCAKey(const std::string& name) {
  const std::string path = dir_.File(name);
  auto r = sshkey::testutil::RunTool(
      {"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-C", "", "-f", path});
  if (r.code != 0) {
    std::fprintf(stderr, "guestworld: ssh-keygen: %s\n", r.err.c_str());
    std::abort();
  }
  auto text = Must(base::ReadFile(path + ".pub"), "read ca");
  return {path, Must(sshkey::ParseAuthorizedKey(text), "parse ca").key};
}

GuestWorld::Tenant GuestWorld::NewTenant(bool with_user_ca) {
  // made_ is shared by tenants, hosts and delegations, so a number is never used twice and file
  // names built from it can't collide.
  const std::string n = std::to_string(++made_);
  Tenant t;
  t.id = Must(st_->CreateTenantForIdentity("https://issuer.test", "subject-" + n,
                                           "user" + n + "@example.test"),
              "tenant")
             .ID;
  if (with_user_ca) {
    auto [path, ca] = NewCAKey("tenant-ca-" + n);
    t.ca_path = path;
    t.ca = ca;
    MustOK(st_->AddTenantUserCA(t.id, sshkey::AuthorizedKeyLine(ca), "", "laptop", "test"),
           "add user ca");
  }
  return t;
}

std::string GuestWorld::NewHost(const Tenant& t) {
  const std::string tok = Must(st_->CreateEnrollmentToken(t.id), "enrollment token");
  store::EnrollFacts f;
  f.Name = "host-" + std::to_string(++made_);
  f.OS = "linux";
  f.Arch = "amd64";
  f.Provisioner = "fake";
  return Must(st_->RedeemEnrollmentToken(tok, f), "enroll").ID;
}

void GuestWorld::ConnectAgent(const std::string& host_id, bool guests,
                              const std::string& tcp_target) {
  auto run = std::make_unique<AgentRun>();
  // The credential carries the generation stored for the host, so the row is read back after
  // enrolment.
  auto host = Must(st_->GetHost(host_id), "get host");
  fakeagent::Config cfg;
  cfg.addr = ln_->Addr();
  cfg.pin = pin_;
  cfg.credential = hosttoken::Mint(kSecret, host.ID, host.CredGeneration,
                                   std::chrono::system_clock::now());
  cfg.agent_version = "v0.0.9";
  cfg.report_interval = std::chrono::hours(1);  // reports follow snapshots only
  cfg.tcp_target = tcp_target;
  if (guests) {
    fakeagent::GuestOptions g;
    g.openssh_root = opts_.openssh_root;
    g.sftp_umask = opts_.sftp_umask;
    run->guests = Must(fakeagent::Guests::New(g), "guests");
    cfg.guests = run->guests;
  }
  fakeagent::Events ev;
  // A refused tunnel is not counted, as it will not be one that has to end. Only the ended count
  // notifies, because that is the one WaitTunnelsEnded waits to see grow.
  ev.tunnel = [this](std::string_view, const std::string&, uint32_t, const std::string& refusal) {
    if (!refusal.empty()) return;
    std::lock_guard lk(mu_);
    ++opened_;
  };
  ev.tunnel_ended = [this](std::string_view, const std::string&) {
    std::lock_guard lk(mu_);
    ++ended_;
    cv_.notify_all();
  };
  // The thread gets its own copies of the context, the configuration and the callbacks, as the
  // locals die when this function returns. The callbacks still point at this world, which outlives
  // the thread.
  run->thread = std::thread([ctx = run->ctx, cfg, ev] { (void)fakeagent::RunSession(ctx, cfg, ev); });
  agents_[host_id] = std::move(run);
  // The session counts once the registry holds its Hello.
  if (!base::testutil::WaitUntil([&] { return reg_.Get(host_id).has_value(); }, kWait)) {
    std::fprintf(stderr, "guestworld: agent of %s never said hello\n", host_id.c_str());
    std::abort();
  }
}

std::string GuestWorld::NewVM(const Tenant& t, const std::string& host_id, const std::string& name,
                              std::optional<std::vector<store::TrustedCA>> trusted) {
  store::VM vm;
  vm.HostID = host_id;
  vm.Name = name;
  vm.ImageURL = "https://images.test/noble.img";
  vm.ImageSHA256 = std::string(64, 'a');
  vm.VCPUs = 1;
  vm.MemMB = 512;
  vm.DiskGB = 1;
  vm.PowerState = "running";
  // Without an explicit list the VM freezes the CAs its tenant has at this moment, so CAs have to
  // be added before the VM is made. An explicit list may be empty, which differs from leaving it
  // out.
  vm.TrustedCAs = trusted ? *trusted
                          : store::FreezeCAs(Must(st_->ListTenantUserCAs(t.id), "list cas"));
  MustOK(st_->CreateVM(vm), "create vm");
  // The row must exist before the poke, which prompts the service to tell the agent about it.
  hub_.Poke(host_id);
  return Must(st_->VMByTenantName(t.id, name), "vm by name").ID;
}

// Ready means two things at once: the host certificate has reached the store and the guest has an
// SSH address. Returns false at once for a host with no agent or an agent without guests, as
// waiting could not help.
bool GuestWorld::WaitGuestReady(const std::string& host_id, const std::string& vm_id) {
  auto it = agents_.find(host_id);
  if (it == agents_.end() || !it->second->guests) return false;
  fakeagent::Guests& g = *it->second->guests;
  return base::testutil::WaitUntil(
      [&] {
        auto row = st_->GetVM(vm_id);
        return row && !row->SSHHostCert.empty() && !g.SSHTarget(vm_id).empty();
      },
      kWait, 20ms);
}

std::string GuestWorld::GuestAddr(const std::string& host_id, const std::string& vm_id) const {
  auto it = agents_.find(host_id);
  if (it == agents_.end() || !it->second->guests) return "";
  return it->second->guests->SSHTarget(vm_id);
}

// Plays the tenant's part in a delegation: the keyring offers a public key, ssh-keygen signs it
// with the tenant's CA, and the keyring takes the certificate back. The tenant must have been made
// with a user CA, since ca_path is the signing key.
base::Status GuestWorld::Delegate(const Tenant& t) {
  auto pub = keyring_->Begin(t.id);
  if (!pub) return base::Fail(pub.error());
  const std::string path = dir_.File("delegation-" + std::to_string(++made_));
  if (auto st = base::WriteFileAtomic(path + ".pub", *pub + "\n", 0644); !st) return st;
  auto r = sshkey::testutil::RunTool({"ssh-keygen", "-q", "-s", t.ca_path, "-I",
                                      "tarno-delegation", "-n", "ubuntu", "-V", "+8h",
                                      path + ".pub"});
  if (r.code != 0) return base::Failf("ssh-keygen -s: {}", r.err);
  // ssh-keygen puts the certificate beside its input: signing "delegation-7.pub" writes
  // "delegation-7-cert.pub".
  auto cert = base::ReadFile(path + "-cert.pub");
  if (!cert) return base::Fail(cert.error());
  // The certificate counts only if its signing CA is registered to this same tenant; an unknown CA
  // or another tenant's gives false.
  auto done = keyring_->Complete(t.id, *cert, [&](const sshkey::PublicKey& ca) -> base::Result<bool> {
    auto owner = st_->TenantForUserCA(sshkey::AuthorizedKeyLine(ca));
    if (!owner) return base::Fail(owner.error());
    return owner->has_value() && **owner == t.id;
  });
  if (!done) return base::Fail(done.error());
  return {};
}

// The dialer borrows the world's TCP dialer and credentials by raw pointer, so it must not outlive
// the world. Each call returns a separate value that a test may change freely.
vmssh::Dialer GuestWorld::DialerFor(const std::string& tenant) {
  vmssh::Dialer d;
  d.Tenant = tenant;
  d.VMUser = "ubuntu";
  d.TCP = tcp_.get();
  d.Lookup = boot::VMLookup(*gate_store_);
  d.Creds = creds_.get();
  d.HostCA = host_ca_.PlainPublic();
  return d;
}

int GuestWorld::TunnelsOpened() const {
  std::lock_guard lk(mu_);
  return opened_;
}

int GuestWorld::TunnelsEnded() const {
  std::lock_guard lk(mu_);
  return ended_;
}

// Compares totals, so it covers every tunnel of the world so far and returns at once if none is
// open. Call it after the dial has returned, or a tunnel not yet counted as opened is missed.
bool GuestWorld::WaitTunnelsEnded(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, within, [&] { return ended_ >= opened_; });
}

}  // namespace tarno::server::vmssh::testutil
