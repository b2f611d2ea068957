// Dial against real guests: the sync service on loopback QUIC, fake agents whose guests are
// real sshds, a store file, and delegations signed by ssh-keygen. Every refusal's exact
// text, and after every failure the agent's tunnel has ended.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "internal/names/names.h"
#include "internal/server/sshca/sshca.h"
#include "internal/server/vmssh/guestworld_testutil.h"

namespace tarno::server::vmssh {
namespace {

using namespace std::chrono_literals;
using testutil::GuestWorld;

// A guest port that accepts and never speaks; it notices when the far end leaves.
class SilentGuest {
 public:
  // The zeroed address leaves sin_port at 0, so bind takes a free port and getsockname reads back
  // which one. The thread starts in the body rather than in an initialiser because it uses mu_,
  // cv_ and left_, which are declared after thread_ and must exist first.
  SilentGuest() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &n) != 0) {
      ADD_FAILURE() << "silent guest: cannot listen";
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (;;) {
        // Connections are served one at a time. accept4 fails once the destructor shuts the
        // listening socket down, and that failure is the thread's only way out.
        const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        char buf[256];
        // Whatever the client sends, such as its SSH banner, is read and dropped. recv gives 0
        // when the far end closes and -1 when it resets, so both count as leaving.
        while (::recv(c, buf, sizeof buf, 0) > 0) {
        }
        ::close(c);
        std::lock_guard lk(mu_);
        ++left_;
        cv_.notify_all();
      }
    });
  }
  // Shutting the listener down wakes the blocked accept4. The close waits for the join, so the
  // thread can't call accept4 on a descriptor number that has been reused. A client still
  // connected would keep the thread in recv and hold up the join, so tunnels to this guest have to
  // end first.
  ~SilentGuest() {
    ::shutdown(fd_, SHUT_RDWR);
    thread_.join();
    ::close(fd_);
  }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }
  int Left() {
    std::lock_guard lk(mu_);
    return left_;
  }
  // Waits for a total, not for a change: take Left() before dialling and pass that plus one.
  // Returns false if 20 seconds pass without reaching it.
  bool WaitLeft(int n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 20s, [&] { return left_ >= n; });
  }

 private:
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  int left_ = 0;
};

// State shared by the whole suite. A non-empty skip means the world can't run here, and w then
// stays null.
struct World {
  std::unique_ptr<GuestWorld> w;
  std::string skip;
  GuestWorld::Tenant alice, bob, carol;
  sshkey::PublicKey other_ca;
  std::unique_ptr<SilentGuest> silent;
};

World* world = nullptr;

// Signs `key` as a host key for a single principal, valid from `at` for `ttl`, in the one-line
// text form that VM.HostCert holds. A signing failure marks the test as failed and yields an empty
// line rather than stopping.
std::string CertLine(const sshkey::Signer& ca, const sshkey::PublicKey& key,
                     const std::string& principal, base::Clock::TimePoint at,
                     base::Duration ttl = sshca::HostCertTTL) {
  auto cert = sshca::SignHostCert(ca, key, {principal}, principal, at, ttl);
  EXPECT_TRUE(cert) << cert.error().Text();
  return cert ? sshkey::AuthorizedKeyLine(*cert) + "\n" : "";
}

// One world serves every test, so tunnel and guest counts carry over from test to test. Compare
// them with a count taken just before dialling, and wait for the test's own tunnels to end before
// it finishes.
class DialTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    world = new World();
    // Start returns an error when the process isn't root or no sshd is installed. The text is kept
    // so that SetUp can turn it into a skip rather than a failure.
    auto w = GuestWorld::Start({.openssh_root = TARNO_GUEST_SSHD_DIR, .sftp_umask = ""});
    if (!w) {
      world->skip = w.error().Text();
      return;
    }
    world->w = std::move(*w);
    GuestWorld& g = *world->w;
    // Three states of delegation: alice has a CA and delegates below, bob has a CA but never
    // delegates, and carol has no CA at all.
    world->alice = g.NewTenant(true);
    world->bob = g.NewTenant(true);
    world->carol = g.NewTenant(false);
    world->other_ca = g.NewCAKey("other-ca").second;

    const std::string host = g.NewHost(world->alice);
    g.ConnectAgent(host, true);
    const std::string app1 = g.NewVM(world->alice, host, "app1");
    // A guest created to trust only another CA than the one alice delegates with.
    const std::string strict1 = g.NewVM(
        world->alice, host, "strict1",
        std::vector<store::TrustedCA>{{"other", sshkey::Fingerprint(world->other_ca),
                                       sshkey::AuthorizedKeyLine(world->other_ca)}});
    // Both guests need a recorded host certificate and an sshd address before any dial, or a case
    // could be refused for a reason it doesn't expect.
    ASSERT_TRUE(g.WaitGuestReady(host, app1));
    ASSERT_TRUE(g.WaitGuestReady(host, strict1));
    ASSERT_TRUE(g.Delegate(world->alice));

    // A host whose agent never connects, with a certified VM and an uncertified one.
    const std::string offline = g.NewHost(world->alice);
    // No agent will report a host key for this VM, so one is recorded by hand. That carries Dial
    // past its HostCertified check to OpenTCP, where the absent agent becomes the failure.
    const std::string web1 = g.NewVM(world->alice, offline, "web1");
    auto key = sshkey::GenerateEd25519();
    ASSERT_TRUE(key);
    const std::string line = sshkey::AuthorizedKeyLine(key->PlainPublic());
    ASSERT_TRUE(g.st().RecordVMHostKey(
        web1, offline, line,
        CertLine(g.HostCA(), key->PlainPublic(), names::ConnectName(world->alice.id, "web1"),
                 std::chrono::system_clock::now())));
    // Nothing is recorded for old1, so it stays uncertified and Dial refuses it before it tries to
    // reach the agent.
    g.NewVM(world->alice, offline, "old1");

    // A guest whose SSH port accepts and never speaks.
    world->silent = std::make_unique<SilentGuest>();
    const std::string quiet_host = g.NewHost(world->alice);
    g.ConnectAgent(quiet_host, false, world->silent->Addr());
    const std::string quiet1 = g.NewVM(world->alice, quiet_host, "quiet1");
    // web1's key serves again: this guest never gets as far as proving a key, so the record only
    // has to get Dial through to the handshake.
    ASSERT_TRUE(g.st().RecordVMHostKey(
        quiet1, quiet_host, line,
        CertLine(g.HostCA(), key->PlainPublic(), names::ConnectName(world->alice.id, "quiet1"),
                 std::chrono::system_clock::now())));
  }
  static void TearDownTestSuite() {
    if (world) world->silent.reset();
    delete world;
    world = nullptr;
  }
  void SetUp() override {
    // Skipping here keeps the test body from running, where g() would dereference a null w.
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_TRUE(world->w) << "set-up failed";
  }
  GuestWorld& g() { return *world->w; }
};

// The lookup of `d` with `change` applied to what it finds.
void Alter(Dialer& d, std::function<void(VM&)> change) {
  // The original lookup is copied out first; a lambda that called d.Lookup would call itself. Only
  // the record the dialer sees is altered, so the running guest keeps its real host key and its
  // real trusted CAs. An unknown VM passes through untouched.
  VMLookup real = d.Lookup;
  d.Lookup = [real, change](std::string_view t, std::string_view n) -> std::optional<VM> {
    auto vm = real(t, n);
    if (vm) change(*vm);
    return vm;
  };
}

TEST_F(DialTest, Refusals) {
  const std::string alice = world->alice.id;
  const std::string deleg_fp = sshkey::Fingerprint(world->alice.ca);
  const std::string other_fp = sshkey::Fingerprint(world->other_ca);
  const auto now = std::chrono::system_clock::now();
  auto other_key = sshkey::GenerateEd25519();
  auto other_ca = sshkey::GenerateEd25519();
  ASSERT_TRUE(other_key && other_ca);
  const std::string app1_principal = names::ConnectName(alice, "app1");
  const std::string step2 =
      "vm strict1 refused tarno's certificate: it trusts the CA set it was created with, and "
      "that set does not include the CA you delegated with. Delegate with a CA this VM "
      "trusts, or create a new VM";
  const std::string long_head = "vm strict1 refused tarno's certificate, and ";

  // The defaults describe the common handshake failure: exact text, after one tunnel was opened.
  // Rows ending in "false, false" fail before any tunnel exists, and rows ending in a lone "true"
  // match a prefix.
  struct Case {
    std::string name;
    std::string tenant;
    std::string vm;
    std::function<void(Dialer&)> change;  // may be empty
    std::string want;                     // exact text, or a prefix when `prefix`
    bool prefix = false;
    bool tunnel = true;  // a tunnel was opened before the failure
  };
  const std::vector<Case> cases = {
      {"no SSH CA", alice, "app1", [](Dialer& d) { d.HostCA = {}; },
       "remote exec is unavailable: this control plane has no SSH CA configured", false, false},
      {"no delegation, with a user CA", world->bob.id, "app1", nullptr,
       NoDelegationMessage(world->bob.id, true, "", "ubuntu"), false, false},
      {"no delegation, URL given", world->bob.id, "app1",
       [](Dialer& d) { d.DelegationsURL = "https://tarno.test/api/v1/delegations"; },
       NoDelegationMessage(world->bob.id, true, "https://tarno.test/api/v1/delegations", "ubuntu"),
       false, false},
      {"no delegation, no user CA", world->carol.id, "app1", nullptr,
       NoDelegationMessage(world->carol.id, false, "", "ubuntu"), false, false},
      {"no delegation asks for no VM", world->bob.id, "nope", nullptr,
       NoDelegationMessage(world->bob.id, true, "", "ubuntu"), false, false},
      {"unknown VM", alice, "nope", nullptr, "no VM named \"nope\"", false, false},
      {"uncertified VM", alice, "old1", nullptr,
       "vm old1 predates certified host keys: it was created by an agent older than the "
       "host-key exchange, so nothing can verify it. Upgrade that host's agent, then recreate "
       "the VM",
       false, false},
      {"agent offline", alice, "web1", nullptr, "vm web1 unreachable: agent not connected", false,
       false},
      {"guest with another host key", alice, "app1",
       [&](Dialer& d) {
         // This certificate is valid in itself but names a key the guest doesn't hold, so the
         // certificate check passes and the comparison with the proved key fails. Only a prefix is
         // wanted because the test doesn't know the guest's real fingerprint.
         Alter(d, [&](VM& vm) {
           vm.HostCert = CertLine(g().HostCA(), other_key->PlainPublic(), app1_principal, now);
         });
       },
       "vm app1 ssh handshake: the guest proved host key SHA256:", true},
      {"recorded certificate of another CA", alice, "app1",
       [&](Dialer& d) {
         // The key is wrong here too, but the certificate is checked before the keys are compared,
         // so the signer is what gets reported.
         Alter(d, [&](VM& vm) {
           vm.HostCert = CertLine(*other_ca, other_key->PlainPublic(), app1_principal, now);
         });
       },
       "vm app1 ssh handshake: the guest's recorded host certificate is not signed by this "
       "control plane's SSH CA"},
      {"recorded certificate of another principal", alice, "app1",
       [&](Dialer& d) {
         Alter(d, [&](VM& vm) {
           vm.HostCert = CertLine(g().HostCA(), other_key->PlainPublic(),
                                  names::ConnectName(alice, "app2"), now);
         });
       },
       "vm app1 ssh handshake: the guest's recorded host certificate: ssh: principal \"" +
           app1_principal + "\" not in the certificate's principals"},
      {"expired recorded certificate", alice, "app1",
       [&](Dialer& d) {
         // Valid from 48 hours ago for 24 hours, so it ran out 24 hours ago.
         Alter(d, [&](VM& vm) {
           vm.HostCert = CertLine(g().HostCA(), other_key->PlainPublic(), app1_principal,
                                  now - 48h, 24h);
         });
       },
       "vm app1 ssh handshake: the guest's recorded host certificate: ssh: cert has expired"},
      {"guest trusts another CA, as recorded", alice, "strict1", nullptr, step2},
      {"frozen set of two others", alice, "strict1",
       [&](Dialer& d) {
         Alter(d, [&](VM& vm) { vm.TrustedCAFingerprints = {other_fp, "SHA256:elsewhere"}; });
       },
       step2},
      {"frozen set including the delegating CA", alice, "strict1",
       [&](Dialer& d) {
         // The record now claims the delegating CA is trusted while the guest's sshd still refuses
         // it, so the message has to point inside the guest instead of at the CA set.
         Alter(d, [&](VM& vm) { vm.TrustedCAFingerprints = {other_fp, deleg_fp}; });
       },
       long_head + "the CA set it was created with does include the CA you delegated with (" +
           deleg_fp + "). Something inside the guest is refusing it",
       true},
      {"empty frozen set", alice, "strict1",
       [&](Dialer& d) { Alter(d, [&](VM& vm) { vm.TrustedCAFingerprints = {}; }); },
       long_head + "this VM recorded no trusted CA set, so nothing here can say whether it was "
                   "created to trust the CA you delegated with (" +
           deleg_fp + "). ",
       true},
      {"frozen set with an empty entry", alice, "strict1",
       [&](Dialer& d) {
         // The delegating CA is listed, yet the unnamed entry decides the wording: the set as a
         // whole is treated as unreadable.
         Alter(d, [&](VM& vm) { vm.TrustedCAFingerprints = {deleg_fp, ""}; });
       },
       long_head + "this VM's frozen CA set holds an entry nothing here can name, so it cannot "
                   "say whether the CA you delegated with (" +
           deleg_fp + ") is one of them. ",
       true},
  };
  const base::Context ctx = base::Context::Background();
  for (const Case& c : cases) {
    const int opened = g().TunnelsOpened();
    // A fresh Dialer for each case keeps one case's change from leaking into the next.
    Dialer d = g().DialerFor(c.tenant);
    if (c.change) c.change(d);
    auto conn = d.Dial(ctx, c.vm);
    ASSERT_FALSE(conn) << c.name;
    if (c.prefix) {
      EXPECT_TRUE(conn.error().Text().starts_with(c.want)) << c.name << ": " << conn.error().Text();
    } else {
      EXPECT_EQ(conn.error().Text(), c.want) << c.name;
    }
    // Dial must open exactly one tunnel or none, without retrying. The end is waited for below
    // because the agent notes it on its own side, possibly after Dial has returned.
    EXPECT_EQ(g().TunnelsOpened(), opened + (c.tunnel ? 1 : 0)) << c.name;
    EXPECT_TRUE(g().WaitTunnelsEnded()) << c.name;
  }
}

TEST_F(DialTest, LogsInAndClosingEndsTheTunnel) {
  Dialer d = g().DialerFor(world->alice.id);
  const base::Context ctx = base::Context::Background();
  EXPECT_EQ(*d.ConnectName(ctx, "app1"), world->alice.id + ".app1");
  const int opened = g().TunnelsOpened();
  auto conn = d.Dial(ctx, "app1");
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(g().TunnelsOpened(), opened + 1);
  EXPECT_TRUE(ssh_is_connected((*conn)->Session()));
  // Earlier tests waited for all their tunnels, so the ended count equals the opened count from
  // before this dial. One more would mean this tunnel had already closed.
  EXPECT_EQ(g().TunnelsEnded(), opened);  // still open
  conn->reset();
  EXPECT_TRUE(g().WaitTunnelsEnded());
}

TEST_F(DialTest, SilentGuestFailsOnceTheHandshakeLimitPasses) {
  Dialer d = g().DialerFor(world->alice.id);
  // libssh's own timeout is set to this limit plus 30 seconds, 31 here, so the dialer's limit is
  // the one that fires.
  d.HandshakeLimit = 1s;
  // The total may already include guests left by other tests, depending on the order they run in.
  const int left = world->silent->Left();
  const auto start = std::chrono::steady_clock::now();
  auto conn = d.Dial(base::Context::Background(), "quiet1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "vm quiet1 ssh handshake: no handshake within 1s");
  EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
  EXPECT_TRUE(world->silent->WaitLeft(left + 1));  // the guest side of the tunnel was closed
  EXPECT_TRUE(g().WaitTunnelsEnded());
}

TEST_F(DialTest, CancellationEndsAHandshake) {
  Dialer d = g().DialerFor(world->alice.id);
  // The caller's context runs out during the handshake while HandshakeLimit keeps its default.
  // Dial then reports the context's own error and not "no handshake within", which is how the two
  // causes are told apart.
  const base::Context ctx = base::Context::Background().WithTimeout(300ms);
  auto conn = d.Dial(ctx, "quiet1");
  ASSERT_FALSE(conn);
  EXPECT_EQ(conn.error().Text(), "vm quiet1 ssh handshake: context deadline exceeded");
  EXPECT_TRUE(g().WaitTunnelsEnded());
}

}  // namespace
}  // namespace tarno::server::vmssh
