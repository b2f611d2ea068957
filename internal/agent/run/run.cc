/*
 * Enrolls a host with its server, or serves it until a signal ends the run; RunCLI picks the path
 * from the first argument after the flags. The two paths meet in the stored identity: Join writes
 * the host id, credential, server address and fingerprint there, and Serve refuses to start
 * without it. ResolveGuestCIDR settles the guest subnet in that same identity, so a choice made
 * once holds on later starts. Serve builds its parts so that each is declared after what it
 * borrows, since they refer to one another by raw pointer and reference.
 */
#include "internal/agent/run/run.h"

#include <netdb.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>

#include <fmt/format.h>

#include "internal/agent/enrollclient/enrollclient.h"
#include "internal/agent/exposeproxy/exposeproxy.h"
#include "internal/agent/hostinfo/hostinfo.h"
#include "internal/agent/imagecache/cache.h"
#include "internal/agent/reconcile/engine.h"
#include "internal/agent/run/platform.h"
#include "internal/agent/statelock/statelock.h"
#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/agent/syncclient/syncclient.h"
#include "internal/base/clock.h"
#include "internal/base/context.h"
#include "internal/base/log.h"
#include "internal/base/url.h"
#include "internal/covsnap/covsnap.h"
#include "internal/joinblob/joinblob.h"
#include "internal/version/version.h"

namespace tarno::agent::run {
namespace {

// The name the host enrolls under; the server needs one even when the kernel has none.
std::string EnrollName() {
  std::string name = hostinfo::HostName();
  return name.empty() ? "unknown" : name;
}

// The server's QUIC address as "ip:port" when it resolves; otherwise the text as given,
// so that every report resolves it again.
std::string UplinkTarget(const std::string& addr) {
  auto hp = base::SplitHostPort(addr);
  if (!hp) {
    base::LogWarn("uplink target unresolved; per-report DNS lookups",
                  {{"addr", addr}, {"err", hp.error()}});
    return addr;
  }
  // Zeroed hints leave the family open, so IPv4 and IPv6 both qualify; the datagram type matches
  // QUIC, which runs over UDP.
  addrinfo hints{};
  hints.ai_socktype = SOCK_DGRAM;
  addrinfo* res = nullptr;
  int rc = ::getaddrinfo(hp->host.c_str(), hp->port.c_str(), &hints, &res);
  if (rc != 0 || res == nullptr) {
    base::LogWarn("uplink target unresolved; per-report DNS lookups",
                  {{"addr", addr}, {"err", std::string(::gai_strerror(rc))}});
    return addr;
  }
  char host[NI_MAXHOST] = {0}, port[NI_MAXSERV] = {0};
  // The first address in the list is the one used. The numeric flags make this a plain conversion
  // to text, with no reverse lookup.
  rc = ::getnameinfo(res->ai_addr, res->ai_addrlen, host, sizeof host, port, sizeof port,
                     NI_NUMERICHOST | NI_NUMERICSERV);
  // Read before the list is freed, because `res` dangles afterwards; `rc` is tested after the free
  // so that the failure path releases the list too.
  bool v6 = res->ai_family == AF_INET6;
  ::freeaddrinfo(res);
  if (rc != 0) return addr;
  // An IPv6 address needs brackets to keep its colons apart from the port's: "::1" and "7443" give
  // "[::1]:7443".
  return v6 ? fmt::format("[{}]:{}", host, port) : fmt::format("{}:{}", host, port);
}

// The result borrows `st`, `prov` and `cache` by address, so all three must outlive the engine
// made from it.
reconcile::Config EngineConfig(const state::Store& st, const Config& cfg,
                               reconcile::Provisioner& prov, imagecache::Cache& cache) {
  reconcile::Config c;
  c.St = &st;
  c.Prov = &prov;
  c.Images = [&cache](const base::Context& ctx, const std::string& url, const std::string& sha256,
                      reconcile::Progress progress) {
    return cache.Ensure(ctx, url, sha256, std::move(progress));
  };
  c.Seed = SeedHook();
  c.HostKey = state::LoadOrCreateHostKey;
  c.AgentVersion = std::string(version::Version());
  c.BootID = [] { return hostinfo::BootID(); };
  c.Now = [] { return base::SystemClock().Now(); };
  c.TombstoneGrace = cfg.TombstoneGrace;
  c.VanishGrace = cfg.VanishGrace;
  c.VMTimeout = cfg.VMTimeout;
  c.MaxCreateAttempts = 3;
  c.MaxConcurrentCreates = cfg.MaxConcurrentCreates;
  c.MaxVCPUs = cfg.MaxVCPUs;
  c.MaxMemMB = cfg.MaxMemMB;
  c.MaxDiskGB = cfg.MaxDiskGB;
  return c;
}

}  // namespace

std::string ResolveGuestCIDR(const state::Store& st, std::string_view suggestion,
                             const Config& cfg) {
  if (auto id = st.Identity(); id && !id->BridgeCIDR.empty()) return id->BridgeCIDR;
  std::string cidr = !cfg.BridgeCIDR.empty() ? cfg.BridgeCIDR : std::string(suggestion);
  if (cidr.empty()) return "";
  // The choice is returned whether or not it could be stored, so a failed save costs persistence
  // and not the current run.
  PersistGuestCIDR(st, cidr);
  return cidr;
}

void PersistGuestCIDR(const state::Store& st, const std::string& cidr) {
  auto id = st.Identity();
  if (!id || id->BridgeCIDR == cidr) return;
  // The whole identity is saved again with this one field changed, so the credential and server
  // address read above are carried over.
  id->BridgeCIDR = cidr;
  if (auto s = st.SaveIdentity(*id); !s) {
    base::LogWarn("persist guest cidr", {{"cidr", cidr}, {"err", s.error()}});
  }
}

std::string GuestAddr(const state::Store& st, std::string_view vm_id) {
  auto rec = st.Get(vm_id);
  // Two layers are tested in order: the read may have failed, or it may have worked and found no
  // record.
  if (!rec || !*rec) return "";
  return (*rec)->IP;
}

base::Status Join(const state::Store& st, std::string_view blob, const Config& cfg, Env& env) {
  if (blob.empty()) return base::Fail("usage: tarno-agent join <join-blob>");
  auto fields = joinblob::Decode(blob);
  if (!fields) return base::Fail(base::Error::Wrap("invalid join blob", fields.error()));

  // The last field, the requested subnet, stays unset unless the flag was given, which leaves the
  // choice to the server.
  enrollclient::Request req{fields->token, EnrollName(), "linux", "amd64", "cloudhv", std::nullopt};
  if (!cfg.BridgeCIDR.empty()) req.BridgeCIDR = cfg.BridgeCIDR;
  auto client = enrollclient::Client::New(fields->http_url);
  auto resp = client.Enroll(base::Context::Background(), req);
  if (!resp) {
    if (base::Is(resp.error(), enrollclient::ErrTokenRejected)) {
      return base::Fail(base::Error::WithCause(
          "enroll rejected: token already used or expired — mint a new join token",
          resp.error()));
    }
    return base::Fail(base::Error::Wrap("enroll failed", resp.error()));
  }

  // The subnet is left empty on purpose: ResolveGuestCIDR prefers a stored one, so an old value
  // kept here would beat both the flag and the server's suggestion. The save must also come first,
  // because PersistGuestCIDR does nothing without an identity.
  state::Identity id{resp->HostID, resp->Credential, "", fields->quic_addr, fields->cert_fp};
  if (auto s = st.SaveIdentity(id); !s) {
    return base::Fail(base::Error::Wrap(
        "enroll succeeded but this host is NOT joined: nothing was written, and the blob's "
        "one-shot token is now spent, so a retry needs a freshly minted one",
        s.error()));
  }
  std::string cidr = ResolveGuestCIDR(st, resp->BridgeCIDR, cfg);
  env.out(fmt::format("Enrolled: host_id={} guest_cidr={}\n", resp->HostID, cidr));
  return {};
}

base::Status Serve(const state::Store& st, const Config& cfg, Env& env) {
  // Taken before anything else is read or set up, so a second agent on the same state directory
  // stops here.
  auto lock = statelock::Acquire(cfg.StateDir);
  if (!lock) return base::Fail(lock.error());
  auto id = st.Identity();
  if (!id) return base::Fail("not enrolled — run with 'join <blob>' subcommand first");
  if (env.signals == nullptr) return base::Fail("serve: no signal dispatcher");
  // A full exposure holds about 1,536 descriptors, beyond the usual soft limit of 1,024.
  if (auto lim = exposeproxy::RaiseOpenFileLimit(); !lim) {
    base::LogWarn("open file limit not raised; busy exposures may run out of descriptors",
                  {{"err", lim.error()}});
  }

  // Ends at the first SIGINT or SIGTERM; later ones find it ended and change nothing.
  base::Context ctx = base::Context::Background().WithCancel();
  // Subscribed before the platform is built, so a signal during start-up already cancels the
  // context that set-up and the sync client receive.
  auto on_int = env.signals->Subscribe(SIGINT, [ctx](int) { ctx.Cancel(); });
  auto on_term = env.signals->Subscribe(SIGTERM, [ctx](int) { ctx.Cancel(); });
  covsnap::Install(ctx, *env.signals);

  auto built = NewPlatform(ctx, st, cfg, env.runner);
  if (!built) {
    on_int.Reset();
    on_term.Reset();
    return base::Fail(built.error());
  }
  Platform& platform = *built;
  AdoptHypervisors(st, *platform.Prov);
  ReattachConsoles(st, *platform.Prov, *platform.Pumps);

  imagecache::Options images;
  images.max_bytes = imagecache::BudgetFromGB(cfg.ImageCacheMaxGB, base::Log());
  images.progress_step = imagecache::kDefaultProgressStep;
  imagecache::Cache cache(st.ImagesDir(), std::move(images));
  // Runs before the engine exists; its passes call cache.Ensure, and a sweep alongside them could
  // meet a download in progress.
  cache.SweepTemps();

  // Declared after the driver and the cache: destroyed first, it ends its passes before
  // what they call goes away.
  reconcile::Engine engine(EngineConfig(st, cfg, *platform.Prov, cache));
  // Seeded before client.Run can drive a pass, so that capacity held by recorded VMs is counted
  // from the first one.
  if (auto records = st.LoadVMs()) engine.SeedLedger(*records);

  // Declared before the sync client that converges it, so it outlives the client's calls.
  exposeproxy::Manager exposures(
      [&st](const std::string& vm_id) { return GuestAddr(st, vm_id); });

  // Resolved once here; each later report reuses the text through the UplinkAddr closure.
  std::string uplink_target = UplinkTarget(id->ServerQUICAddr);
  EngineStep stepper(engine);
  syncclient::Client client;
  client.Engine = &stepper;
  client.St = &st;
  client.Identity = *id;
  client.StateDir = cfg.StateDir;
  client.Provisioner = "cloudhv";
  // Taken from the platform and not from `id`, which was read before the platform was built and
  // may still hold an empty subnet.
  client.GuestCIDR = [cidr = platform.GuestCIDR] { return cidr; };
  client.HostNetworks = platform.HostNetworks;
  client.Runner = env.runner;
  client.Console = platform.Pumps.get();
  client.Exposures = &exposures;
  client.UplinkAddr = [uplink_target] { return hostinfo::UplinkAddr(uplink_target); };
  client.MaxVCPUs = cfg.MaxVCPUs;
  client.MaxMemMB = cfg.MaxMemMB;
  client.MaxDiskGB = cfg.MaxDiskGB;
  // The new program starts with the arguments and environment this one was given.
  selfupdate::Applier upgrader;
  upgrader.Args = env.argv;
  upgrader.Environ = env.envp;
  // The closure holds a copy of `upgrader`, so Args and Environ must be set before this line;
  // later changes would not reach it.
  client.applyUpgrade = [upgrader](const base::Context& c, const selfupdate::Update& u) {
    return upgrader.Apply(c, u);
  };

  base::LogInfo("agent started", {{"host_id", id->HostID}, {"guest_cidr", platform.GuestCIDR}});
  client.Run(ctx);

  // Viewers end and the serial sockets are let go; the VMs themselves run on.
  platform.Pumps->StopAll();
  // Frees the host ports; connections already accepted end with the process.
  exposures.StopAll();
  // Dropped after the teardown above, so a second signal during it still meets a handler that
  // merely cancels an ended context.
  on_int.Reset();
  on_term.Reset();
  // Released last, once the pumps and host ports are let go, so the next agent does not start
  // while this one still holds them.
  lock->Release();
  return {};
}

base::Status RunCLI(const std::vector<std::string>& args, Env& env) {
  auto parsed = ParseConfigOn("linux", args, env.err);
  if (!parsed) return base::Fail(parsed.error());
  const Config& cfg = parsed->config;
  // Opened before the subcommand is looked at, so even a join with no blob creates the state
  // directory.
  auto st = state::Store::Open(cfg.StateDir);
  if (!st) return base::Fail(base::Error::Wrap("open state dir", st.error()));
  const auto& rest = parsed->rest;
  if (!rest.empty() && rest[0] == "join") {
    // A missing blob becomes an empty one, which Join answers with its usage message. The
    // temporary string behind the view lives until the call returns.
    return Join(*st, rest.size() > 1 ? rest[1] : "", cfg, env);
  }
  // Whatever is not "join" serves, and leftover words are ignored.
  return Serve(*st, cfg, env);
}

}  // namespace tarno::agent::run
