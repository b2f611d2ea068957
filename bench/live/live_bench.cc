// The live state stream under load: the real tarno-server, many event-stream readers on
// one libcurl multi handle, one API change at a time.
//
//   tarno_live_bench <tarno-server> <scenario> [readers] [stalled] [changes] [idle s]
//                    [tarno-fakeagent]
//
// Scenarios: "one" (one tenant with 5 hosts and 50 VMs, every reader in it) and "many"
// (100 tenants of one host and 5 VMs, readers spread evenly). For each change (a PATCH of
// a VM's power state) it measures the time from sending it to its event at every reader
// of that tenant, then prints p50/p99/max, and the server's CPU and memory while every
// reader sits idle for `idle` seconds. `stalled` extra readers of the first tenant never
// read. Without a fake agent binary hosts are offline (no agent), so only the changes make
// events. With one, its load mode holds every host online and reports each second with
// host metrics that change every time (--changing-metrics), so every tenant's state changes
// each second besides the changes: a change's time is that of the first event showing it,
// and the idle phase also reports the bytes per second the readers receive.
#include <curl/curl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"

using namespace tarno::server;
using Clock = std::chrono::steady_clock;

namespace {

// The change under way: the VM of `tenant` whose power state an event must show.
struct Expect {
  int tenant = -1;
  std::string vm;
  std::string power;
};

// Whether the event shows VM `vm` in power state `power` (the first power_state after the
// VM's id belongs to that VM's object).
bool Shows(std::string_view event, const Expect& e) {
  const auto at = event.find("\"id\":\"" + e.vm + "\"");
  if (at == std::string_view::npos) return false;
  const std::string key = "\"power_state\":\"";
  const auto p = event.find(key, at);
  return p != std::string_view::npos && event.substr(p + key.size()).starts_with(e.power + "\"");
}

struct Reader {
  int tenant = 0;
  const Expect* expect = nullptr;
  std::string pending;
  int events = 0;
  Clock::time_point last{};
  bool stalled = false;
  bool shown = false;  // an event showed the change under way
  Clock::time_point shown_at{};
  uint64_t bytes = 0;
};

size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* r = static_cast<Reader*>(ud);
  if (r->stalled) return CURL_WRITEFUNC_PAUSE;
  r->pending.append(p, size * n);
  r->bytes += size * n;
  for (size_t at; (at = r->pending.find("\n\n")) != std::string::npos;) {
    if (r->pending.starts_with("event: state")) {
      ++r->events;
      r->last = Clock::now();
      if (!r->shown && r->expect->tenant == r->tenant &&
          Shows(std::string_view(r->pending).substr(0, at), *r->expect)) {
        r->shown = true;
        r->shown_at = r->last;
      }
    }
    r->pending.erase(0, at + 2);
  }
  return size * n;
}

int SmallBuffer(void*, curl_socket_t fd, curlsocktype) {
  int size = 4096;
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return CURL_SOCKOPT_OK;
}

size_t Collect(char* p, size_t size, size_t n, void* ud) {
  static_cast<std::string*>(ud)->append(p, size * n);
  return size * n;
}

// One blocking request; the body.
std::string Request(const std::string& method, const std::string& url, const std::string& token,
                    const std::string& body = "") {
  CURL* c = curl_easy_init();
  std::string out;
  curl_slist* h = curl_slist_append(nullptr, ("Authorization: Bearer " + token).c_str());
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, method.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, h);
  if (!body.empty()) curl_easy_setopt(c, CURLOPT_POSTFIELDS, body.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &out);
  curl_easy_perform(c);
  curl_slist_free_all(h);
  curl_easy_cleanup(c);
  return out;
}

std::string Field(const std::string& json, const std::string& key) {
  auto at = json.find("\"" + key + "\":\"");
  if (at == std::string::npos) return "";
  at += key.size() + 4;
  return json.substr(at, json.find('"', at) - at);
}

// utime+stime of `pid` in clock ticks, and its resident memory in KiB.
std::pair<long, long> Usage(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(stat)), {});
  std::istringstream rest(s.substr(s.rfind(')') + 2));
  std::string f;
  long ticks = 0;
  for (int i = 3; i <= 15 && rest >> f; ++i) {
    if (i == 14 || i == 15) ticks += std::stol(f);
  }
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  long rss = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) rss = std::stol(line.substr(6));
  }
  return {ticks, rss};
}

double Ms(Clock::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

}  // namespace

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: tarno_live_bench <tarno-server> one|many [readers] [stalled] [changes] [idle s] [tarno-fakeagent]\n");
    return 2;
  }
  const std::string server_bin = argv[1], scenario = argv[2];
  const int n_readers = argc > 3 ? std::atoi(argv[3]) : 1000;
  const int n_stalled = argc > 4 ? std::atoi(argv[4]) : 0;
  const int n_changes = argc > 5 ? std::atoi(argv[5]) : 100;
  const int idle_s = argc > 6 ? std::atoi(argv[6]) : 10;
  const std::string fakeagent_bin = argc > 7 ? argv[7] : "";
  const bool online = !fakeagent_bin.empty();
  const std::string host_secret(64, '1');
  const bool one = scenario == "one";
  const int tenants = one ? 1 : 100, hosts_per = one ? 5 : 1, vms_per = one ? 50 : 5;

  char tmpl[] = "/tmp/tarno-live-bench-XXXXXX";
  const std::string dir = ::mkdtemp(tmpl);
  const std::string db = dir + "/tarno.db";
  std::vector<std::string> tokens;
  std::vector<std::vector<std::string>> vm_ids(tenants);
  std::string pin;
  std::ofstream creds(dir + "/creds");
  {
    auto st = store::Store::Open(db, "10.100.0.0/16");
    if (!st) return std::fprintf(stderr, "open store: %s\n", st.error().c_str()), 1;
    for (int t = 0; t < tenants; ++t) {
      auto tenant = (*st)->CreateTenantForIdentity("https://bench.test", "u" + std::to_string(t),
                                                   "u" + std::to_string(t) + "@example.test");
      if (!tenant) return std::fprintf(stderr, "%s\n", tenant.error().c_str()), 1;
      auto tok = (*st)->CreateAPIToken(tenant->ID, "bench", {});
      if (!tok) return 1;
      tokens.push_back(tok->Secret);
      for (int h = 0; h < hosts_per; ++h) {
        auto et = (*st)->CreateEnrollmentToken(tenant->ID);
        if (!et) return 1;
        auto host = (*st)->RedeemEnrollmentToken(*et, {.Name = "h" + std::to_string(h), .OS = "linux",
                                                      .Arch = "amd64", .Provisioner = "cloudhv",
                                                      .Remote = "127.0.0.1", .BridgeCIDR = std::nullopt});
        if (!host) return std::fprintf(stderr, "%s\n", host.error().c_str()), 1;
        creds << hosttoken::Mint(host_secret, host->ID, host->CredGeneration,
                                 std::chrono::system_clock::now())
              << "\n";
        for (int v = 0; v < vms_per / hosts_per; ++v) {
          store::VM vm;
          vm.HostID = host->ID;
          vm.Name = "vm-" + std::to_string(h) + "-" + std::to_string(v);
          vm.ImageURL = "https://images.test/i";
          vm.ImageSHA256 = std::string(64, 'a');
          vm.VCPUs = 1;
          vm.MemMB = 512;
          vm.DiskGB = 1;
          vm.PowerState = "running";
          if (auto s = (*st)->CreateVM(vm); !s) return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
          vm_ids[t].push_back((*st)->VMByTenantName(tenant->ID, vm.Name)->ID);
        }
      }
    }
    auto cert = (*st)->ServerCert();  // made now, beside the database, for the server to use
    if (!cert) return std::fprintf(stderr, "server cert: %s\n", cert.error().c_str()), 1;
    pin = cert->Fingerprint;
  }
  creds.close();
  const int port = 20000 + getpid() % 30000;
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  {
    std::ofstream cfg(dir + "/server.json");
    cfg << "{\"http_listen\":\"127.0.0.1:" << port << "\",\"quic_listen\":\"127.0.0.1:" << port + 1
        << "\",\"log_level\":\"warn\",\"db_path\":\"" << db << "\",\"host_secret\":\"" << host_secret
        << "\",\"key_encryption_key\":\"" << std::string(64, '2')
        << "\",\"cidr_pool\":\"10.100.0.0/16\",\"advertise_http\":\"" << base
        << "\",\"advertise_quic\":\"127.0.0.1:" << port + 1
        << "\",\"release_manifest_url\":\"\",\"oidc\":{\"issuer\":\"http://127.0.0.1:1\",\"client_id\":\"b\","
           "\"public_url\":\"" << base << "\"}}";
  }
  const pid_t server = fork();
  if (server == 0) {
    execl(server_bin.c_str(), server_bin.c_str(), "-config", (dir + "/server.json").c_str(), nullptr);
    _exit(127);
  }
  curl_global_init(CURL_GLOBAL_ALL);
  for (int i = 0; i < 400 && Request("GET", base + "/livez", "").empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  pid_t agents = -1;
  if (online) {
    agents = fork();
    if (agents == 0) {
      const std::string addr = "127.0.0.1:" + std::to_string(port + 1);
      const std::string creds_path = dir + "/creds";
      // Its snapshot lines are of no use here.
      if (!std::freopen("/dev/null", "w", stdout)) _exit(127);
      execl(fakeagent_bin.c_str(), fakeagent_bin.c_str(), "--addr", addr.c_str(), "--pin",
            pin.c_str(), "--agent-version", "v0.0.9", "--provisioner", "cloudhv", "--load-credentials", creds_path.c_str(),
            "--report-interval", "1s", "--changing-metrics", nullptr);
      _exit(127);
    }
    // Every host online: the hosts listing says so for each tenant.
    bool all = false;
    for (int i = 0; i < 600 && !all; ++i) {
      all = true;
      for (const auto& tok : tokens) {
        const std::string hosts = Request("GET", base + "/api/v1/hosts", tok);
        size_t n = 0;
        for (size_t at = 0; (at = hosts.find("\"online\":true", at)) != std::string::npos; ++at) ++n;
        if (n < size_t(hosts_per)) {
          all = false;
          break;
        }
      }
      if (!all) std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    if (!all) std::fprintf(stderr, "not every host came online\n");
  }

  CURLM* multi = curl_multi_init();
  Expect expect;
  std::vector<std::unique_ptr<Reader>> readers;
  const int total = n_readers + n_stalled;
  for (int i = 0; i < total; ++i) {
    auto r = std::make_unique<Reader>();
    r->stalled = i >= n_readers;
    r->tenant = r->stalled ? 0 : i % tenants;
    r->expect = &expect;
    const std::string ticket = Field(Request("POST", base + "/api/v1/stream-tickets", tokens[r->tenant]), "ticket");
    CURL* c = curl_easy_init();
    curl_easy_setopt(c, CURLOPT_URL, (base + "/api/v1/events?ticket=" + ticket).c_str());
    curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &OnData);
    curl_easy_setopt(c, CURLOPT_WRITEDATA, r.get());
    if (r->stalled) curl_easy_setopt(c, CURLOPT_SOCKOPTFUNCTION, &SmallBuffer);
    curl_multi_add_handle(multi, c);
    readers.push_back(std::move(r));
  }
  int running = 0;
  auto pump = [&](Clock::duration for_at_most, const std::function<bool()>& done) {
    const auto until = Clock::now() + for_at_most;
    while (Clock::now() < until) {
      curl_multi_perform(multi, &running);
      if (done && done()) return true;
      curl_multi_poll(multi, nullptr, 0, 5, nullptr);
    }
    return false;
  };
  auto all_have = [&](int tenant, int events) {
    for (const auto& r : readers) {
      if (!r->stalled && (tenant < 0 || r->tenant == tenant) && r->events < events) return false;
    }
    return true;
  };
  if (!pump(std::chrono::seconds(120), [&] { return all_have(-1, 1); })) {
    std::fprintf(stderr, "not every reader got its first event\n");
  }

  std::vector<double> lat;
  std::vector<int> seen(total, 0);
  for (int i = 0; i < total; ++i) seen[i] = readers[i]->events;
  for (int k = 0; k < n_changes; ++k) {
    const int t = k % tenants;
    const std::string& vm = vm_ids[t][(k / tenants) % vm_ids[t].size()];
    const std::string power = (k / tenants / vm_ids[t].size()) % 2 == 0 ? "stopped" : "running";
    expect = Expect{t, vm, power};
    for (auto& r : readers) r->shown = false;
    const auto sent = Clock::now();
    // The PATCH runs on a thread of its own so that readers are served meanwhile.
    std::thread patch([&] {
      Request("PATCH", base + "/api/v1/vms/" + vm, tokens[t], "{\"power_state\":\"" + power + "\"}");
    });
    bool ok = pump(std::chrono::seconds(30), [&] {
      for (int i = 0; i < total; ++i) {
        const auto& r = readers[i];
        if (!r->stalled && r->tenant == t && !r->shown) return false;
      }
      return true;
    });
    patch.join();
    if (!ok) std::fprintf(stderr, "change %d did not reach every reader\n", k);
    for (int i = 0; i < total; ++i) {
      const auto& r = readers[i];
      if (!r->stalled && r->tenant == t && r->shown) lat.push_back(Ms(r->shown_at - sent));
      seen[i] = r->events;
    }
  }
  std::sort(lat.begin(), lat.end());
  auto pct = [&](double p) { return lat.empty() ? 0 : lat[std::min(lat.size() - 1, size_t(p * lat.size()))]; };
  expect = Expect{};
  std::printf("scenario=%s hosts=%s readers=%d stalled=%d changes=%d deliveries=%zu\n",
              scenario.c_str(), online ? "online" : "offline", n_readers, n_stalled, n_changes,
              lat.size());
  std::printf("latency ms: p50=%.1f p99=%.1f max=%.1f\n", pct(0.50), pct(0.99), lat.empty() ? 0 : lat.back());

  // Idle: every reader open, nothing changes.
  auto [t0, rss0] = Usage(server);
  uint64_t b0 = 0;
  for (const auto& r : readers) b0 += r->bytes;
  const auto w0 = Clock::now();
  pump(std::chrono::seconds(idle_s), nullptr);
  auto [t1, rss1] = Usage(server);
  uint64_t b1 = 0;
  for (const auto& r : readers) b1 += r->bytes;
  const double secs = std::chrono::duration<double>(Clock::now() - w0).count();
  std::printf("idle %ds: server cpu=%.2f%% of a core rss=%ld MiB readers receive %.0f KiB/s\n",
              idle_s, 100.0 * double(t1 - t0) / double(sysconf(_SC_CLK_TCK)) / secs, rss1 / 1024,
              double(b1 - b0) / 1024.0 / secs);

  if (agents > 0) {
    kill(agents, SIGTERM);
    waitpid(agents, nullptr, 0);
  }
  kill(server, SIGTERM);
  waitpid(server, nullptr, 0);
  std::filesystem::remove_all(dir);
  return 0;
}
