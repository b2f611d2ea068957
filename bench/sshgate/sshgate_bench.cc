// The jump gate's tunnel against the agent-link tunnel it rides on. In one process: a real
// store, registry, hub and sync Service on a QUIC listener, one enrolled host with one VM,
// and a TCP sink; the fake agent (a child process) joins the link and connects every tunnel
// to the sink. Then MiB of data go to the sink
//   1. over a bare tunnel of the sync Service (`OpenTCP`, what the gate dials);
//   2. through the gate itself (boot's StartListener: a certificate login by a test client,
//      one direct-tcpip channel per cipher), which dials that same kind of tunnel.
// The sink reads an 8-byte length, that many bytes, and answers one byte, so each figure
// covers delivery, not just buffering. Prints MiB/s and the gate's share of the first bare
// rate; the bare tunnel is measured once more at the end.
//
//   tarno_sshgate_bench --fakeagent PATH [--mib 256] [--dir DIR]
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/file.h"
#include "internal/base/log.h"
#include "internal/base/taskgroup.h"
#include "internal/flags/flags.h"
#include "internal/server/boot/fatal.h"
#include "internal/server/boot/gate_listener.h"
#include "internal/server/boot/gate_store.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/sshca/sshca.h"
#include "internal/server/sshserver/client_testutil.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/sshserver.h"
#include "internal/server/store/store.h"
#include "internal/server/syncsvc/syncsvc.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"
#include "test/e2e/process.h"

namespace {

using namespace tarno;
using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;
namespace ssh = server::sshserver;

const std::string kSecret = "bench-host-secret-0123456789abcdef0123456789";

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "sshgate_bench: %s\n", what.c_str());
  std::exit(1);
}

// The sink: per connection, an 8-byte big-endian length, that many bytes, one byte back.
void ServeSink(ssh::Listener& ln) {
  for (;;) {
    auto sock = ln.Accept(base::Context::Background());
    if (!sock) return;
    std::thread([s = std::make_shared<ssh::Socket>(std::move(*sock))] {
      std::vector<char> buf(256 * 1024);
      std::string head;
      uint64_t want = 0, got = 0;
      for (;;) {
        auto n = s->Read(buf);
        if (!n || *n == 0) return;
        size_t off = 0;
        if (head.size() < 8) {
          off = std::min<size_t>(8 - head.size(), *n);
          head.append(buf.data(), off);
          if (head.size() < 8) continue;
          for (char c : head) want = (want << 8) | static_cast<unsigned char>(c);
        }
        got += *n - off;
        if (got >= want) {
          (void)s->WriteAll("k");
          return;
        }
      }
    }).detach();
  }
}

// Sends `bytes` after their length and waits for the sink's answer; MiB/s.
template <typename Write, typename Read>
double Push(uint64_t bytes, Write write, Read read) {
  std::string head(8, '\0');
  for (int i = 0; i < 8; ++i) head[i] = static_cast<char>(bytes >> (56 - 8 * i));
  const std::string block(256 * 1024, 'z');
  const auto start = SteadyClock::now();
  if (!write(head)) Die("write");
  for (uint64_t sent = 0; sent < bytes; sent += block.size()) {
    if (!write(std::string_view(block).substr(0, std::min<uint64_t>(block.size(), bytes - sent)))) {
      Die("write");
    }
  }
  if (!read()) Die("no answer from the sink");
  const double seconds = std::chrono::duration<double>(SteadyClock::now() - start).count();
  return static_cast<double>(bytes >> 20) / seconds;
}

int Run(const std::string& fakeagent, int mib, const std::string& dir) {
  base::SetDefaultLogger(std::make_unique<base::Logger>(base::StderrSink(), base::Level::Warn,
                                                        base::SystemClock()));
  auto opened = server::store::Store::Open(dir + "/tarno.db", "10.0.0.0/8");
  if (!opened) Die("open store: " + opened.error().Text());
  auto& st = **opened;
  auto cert = st.ServerCert();
  auto key = st.ServerKeyPEM();
  if (!cert || !key) Die("server cert");

  ssh::testutil::TestCA user_ca;
  auto tenant = st.CreateTenantForIdentity("https://issuer.bench", "bench", "bench@example.test");
  if (!tenant) Die("tenant: " + tenant.error().Text());
  if (auto s = st.AddTenantUserCA(tenant->ID, sshkey::AuthorizedKeyLine(user_ca.Public()), "",
                                  "bench", "bench");
      !s) {
    Die("user CA: " + s.error().Text());
  }
  auto token = st.CreateEnrollmentToken(tenant->ID);
  if (!token) Die("token: " + token.error().Text());
  auto host = st.RedeemEnrollmentToken(
      *token, {.Name = "h1", .OS = "linux", .Arch = "amd64", .Provisioner = "cloudhv",
               .Remote = "127.0.0.1", .BridgeCIDR = std::nullopt});
  if (!host) Die("enroll: " + host.error().Text());
  server::store::VM vm;
  vm.HostID = host->ID;
  vm.Name = "bench";
  vm.ImageURL = "https://images.bench/debian.qcow2";
  vm.ImageSHA256 = std::string(64, 'a');
  vm.VCPUs = 1;
  vm.MemMB = 512;
  vm.DiskGB = 4;
  vm.PowerState = "running";
  if (auto s = st.CreateVM(vm); !s) Die("vm: " + s.error().Text());
  auto made = st.VMByTenantName(tenant->ID, "bench");
  if (!made) Die("vm: " + made.error().Text());

  auto sink = ssh::Listener::Listen("127.0.0.1:0");
  if (!sink) Die(sink.error().Text());
  std::thread([&] { ServeSink(*sink); }).detach();

  auto tls = transport::ServerTLS(cert->PEM, *key);
  if (!tls) Die("tls");
  auto ln = transport::Listen("127.0.0.1:0", *tls, transport::SyncQUICConfig());
  if (!ln) Die("listen: " + ln.error().Text());
  server::registry::Registry reg;
  server::hub::Hub hub;
  server::syncsvc::Service svc(st, reg, hub, kSecret, base::Duration::zero());
  std::thread([&] { (void)svc.Serve(base::Context::Background(), **ln); }).detach();

  e2e::Process agent({fakeagent, "--addr", (*ln)->Addr(), "--pin", cert->Fingerprint,
                      "--credential",
                      server::hosttoken::Mint(kSecret, host->ID, host->CredGeneration,
                                              std::chrono::system_clock::now()),
                      "--tcp-target", sink->Addr()});
  const auto deadline = SteadyClock::now() + 30s;
  for (;;) {
    auto s = reg.Get(host->ID);
    if (s && s->Online) break;
    if (SteadyClock::now() > deadline) Die("the fake agent never came online: " + agent.Stderr());
    std::this_thread::sleep_for(50ms);
  }

  const uint64_t bytes = uint64_t(mib) << 20;
  auto ctx = base::Context::Background().WithTimeout(10min);
  // The bare tunnel is measured before and after the gate, so neither side has the link's
  // warm-up (congestion window) to itself.
  auto bare_rate = [&] {
    auto t = svc.OpenTCP(ctx, host->ID, made->ID, 22);
    if (!t) Die("open tunnel: " + t.error().Text());
    const double rate = Push(
        bytes, [&](std::string_view d) { return (*t)->Write(d).has_value(); },
        [&] {
          char c;
          auto n = (*t)->Read(std::span<char>(&c, 1));
          return n && *n == 1;
        });
    (*t)->Close();
    std::printf("bare agent-link tunnel (OpenTCP): %.0f MiB/s\n", rate);
    return rate;
  };
  const double bare = bare_rate();

  auto ca = server::sshca::CA::New(dir + "/ssh_ca", dir + "/ssh_host", std::string(32, 'k'),
                                   base::Log());
  if (!ca) Die("ssh ca: " + ca.error().Text());
  auto gate_store = server::boot::StoreForGate(st);
  server::boot::FatalQueue fatal(3);
  base::TaskGroup tasks;
  server::boot::GateListenerConfig gcfg;
  gcfg.ca = &*ca;
  gcfg.listen = "127.0.0.1:0";
  gcfg.domain = "127.0.0.1";
  auto gate = server::boot::StartListener(gcfg, *gate_store, server::boot::SyncDialer(svc), fatal,
                                          tasks);
  if (!gate) Die("gate: " + gate.error().Text());

  const sshkey::Signer login = user_ca.UserCert(ssh::testutil::NewKey());
  for (std::string_view cipher : {ssh::kChaChaPoly, ssh::kAesGcm}) {
    ssh::testutil::ClientOptions o;
    o.ciphers = {std::string(cipher)};
    o.host_ca = ca->HostCA().PlainPublic();
    o.host_principal = "127.0.0.1";
    auto c = ssh::testutil::Client::Login(ctx, (*gate)->Addr(), login, o);
    if (!c) Die("login: " + c.error().Text());
    auto ch = (*c)->OpenDirectTCPIP("bench", 22);
    if (!ch) Die("channel: " + ch.error().Text());
    const double rate = Push(
        bytes, [&](std::string_view d) { return (*ch)->Write(d).has_value(); },
        [&] {
          char b;
          auto n = (*ch)->Read(std::span<char>(&b, 1));
          return n && *n == 1;
        });
    std::printf("through the gate, %-30s %.0f MiB/s  (%.0f%% of the bare tunnel; target >= 50%%)\n",
                std::string(cipher).append(":").c_str(), rate, 100.0 * rate / bare);
    (*ch)->Close();
  }
  (void)bare_rate();
  std::fflush(stdout);
  // Leaves without tearing down: the threads above serve until the process ends.
  std::_Exit(0);
}

}  // namespace

int main(int argc, char** argv) {
  std::string fakeagent, dir;
  int64_t mib = 256;
  flags::FlagSet fs("tarno_sshgate_bench",
                    [](std::string_view s) { std::fwrite(s.data(), 1, s.size(), stderr); });
  fs.String(&fakeagent, "fakeagent", "path of tarno-fakeagent (required)");
  fs.Int64(&mib, "mib", "MiB pushed through each tunnel");
  fs.String(&dir, "dir", "directory for the database and keys (default: a new temporary one)");
  if (auto rest = fs.Parse(std::vector<std::string>(argv + 1, argv + argc)); !rest) return 2;
  if (fakeagent.empty()) Die("--fakeagent is required");
  if (dir.empty()) {
    std::string tmpl = (std::filesystem::temp_directory_path() / "sshgate-bench-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) Die("mkdtemp");
    dir = tmpl;
  }
  return Run(fakeagent, static_cast<int>(mib), dir);
}
