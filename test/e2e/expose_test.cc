// Exposures and volume claims end to end, black-box: the real tarno-server, the real
// tarno-agent joined with a blob the API minted and serving host networking in this
// program's namespace, VMs of tarno-fakehv created through the API (one with its card
// relayed into a guest namespace running tarno-echo), and a client namespace behind a veth
// pair playing the LAN. Exposures are created and deleted through the API; the client's TCP
// and UDP traffic goes to the address the API names and comes back from the guest. A volume
// claim is made, attached and deleted through the API while the agent keeps its files.
#include <signal.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/agent/exposeproxy/exposeproxy_testutil.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/httpget/testserver_testutil.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::e2e {
namespace {

namespace fs = std::filesystem;
namespace nt = tarno::testutil;
namespace hv = tarno::tools::fakehv::testutil;
namespace xp = tarno::agent::exposeproxy::testutil;
using namespace std::chrono_literals;
using nlohmann::json;
using server::store::Store;

// The host's address on the LAN (this namespace's end of the veth pair) and the client's.
const std::string kHostAddr = "192.0.2.1";
const std::string kClientAddr = "192.0.2.2";
constexpr uint16_t kGuestPort = 7;

// Polls `probe` until it holds or `within` passes.
bool PollUntil(const std::function<bool()>& probe, std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    if (probe()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(100ms);
  }
}

class ExposeE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    // Short: the hypervisor's sockets live below it, and socket paths have a small limit.
    dir_ = fs::path("/tmp") / ("tx" + std::to_string(::getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_ / "fakehv");
    std::ofstream(dir_ / "fw") << "firmware";
    ::setenv("FAKEHV_DIR", (dir_ / "fakehv").c_str(), 1);  // the agent passes it on
    images_.Route("/base.img", httpget::testutil::Reply::Body(200, image_));

    auto client = nt::Netns::Make("c");
    ASSERT_TRUE(client) << client.error().Text();
    client_ = std::make_unique<nt::Netns>(std::move(*client));
    ASSERT_TRUE(nt::Veth("lan0", "eth0", *client_));
    ASSERT_TRUE(nt::CmdAll({{"ip", "addr", "add", kHostAddr + "/24", "dev", "lan0"},
                            client_->Exec({"ip", "addr", "add", kClientAddr + "/24", "dev", "eth0"})}));

    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto tenant = (*st)->CreateTenantForIdentity("https://issuer.test", "alice", "alice@example.test");
    ASSERT_TRUE(tenant) << tenant.error().Text();
    auto token = (*st)->CreateAPIToken(tenant->ID, "e2e", {});
    ASSERT_TRUE(token) << token.error().Text();
    token_ = token->Secret;
    ASSERT_TRUE((*st)->AddTenantUserCA(tenant->ID, kUserCA, "", "laptop", "e2e"));
    st->reset();

    ASSERT_NO_FATAL_FAILURE(StartServer());
    ASSERT_NO_FATAL_FAILURE(JoinAgent());
  }

  void TearDown() override {
    echo_.reset();
    if (agent_) {
      agent_->Signal(SIGTERM);
      EXPECT_EQ(agent_->Wait(20s), 0) << agent_->Stderr();
      agent_.reset();
    }
    KillHypervisors();
    server_.reset();
    guest_.reset();
    client_.reset();
    // The run's namespace is this program's own: every link and rule in it is the test's.
    auto links = nt::Cmd({"ip", "-o", "link", "show"});
    std::istringstream in(links.value_or(""));
    for (std::string line; std::getline(in, line);) {
      const size_t a = line.find(": "), b = line.find_first_of(":@", a + 2);
      if (a == std::string::npos || b == std::string::npos) continue;
      const std::string name = line.substr(a + 2, b - a - 2);
      if (name != "lo") [[maybe_unused]] auto gone = nt::Cmd({"ip", "link", "del", name});
    }
    [[maybe_unused]] auto flushed = nt::Cmd({"nft", "flush", "ruleset"});
    fs::remove_all(dir_);
  }

  std::string db() const { return (dir_ / "tarno.db").string(); }

  // The server: HTTP on loopback, the agents' QUIC listener on the LAN address, so that
  // the agent's uplink (the address it reaches the server from) is the LAN one.
  void StartServer() {
    http_port_ = FreePort();
    const std::string http = "127.0.0.1:" + std::to_string(http_port_);
    const std::string quic = kHostAddr + ":" + std::to_string(FreePort(true));
    const std::string path = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, ServerConfig(http, quic, db()), 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO http listening", 20s)) << server_->Stderr();
    ASSERT_TRUE(PollUntil([&] { return HttpRequest(http_port_, "GET", "/livez").has_value(); }, 20s));
  }

  // The agent joins with a blob minted through the API and serves until the test ends.
  void JoinAgent() {
    auto minted = Call("POST", "/api/v1/enroll-tokens");
    ASSERT_EQ(minted.status, 201) << minted.body;
    const std::string state = (dir_ / "agent").string();
    Process join({BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", state, "join",
                  json::parse(minted.body)["join"].get<std::string>()});
    ASSERT_EQ(join.Wait(30s), 0) << join.Stdout() << join.Stderr();
    const std::string out = join.Stdout(), mark = "Enrolled: host_id=";
    ASSERT_NE(out.find(mark), std::string::npos) << out;
    host_id_ = out.substr(out.find(mark) + mark.size(), 32);
    agent_ = std::make_unique<Process>(std::vector<std::string>{
        BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir", state, "--bootstrap-url", "",
        "--ch-bin", BuiltProgram("tools/fakehv/tarno-fakehv"), "--firmware", (dir_ / "fw").string(),
        "--tombstone-grace", "1s"});
    ASSERT_TRUE(PollUntil([&] { return Host().value("online", false); }, 30s))
        << server_->Stderr() << agent_->Stderr();
  }

  HttpResponse Call(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = HttpRequest(http_port_, method, path, body, "Authorization: Bearer " + token_ + "\r\n");
    EXPECT_TRUE(r) << method << " " << path;
    return r.value_or(HttpResponse{});
  }
  json CallJSON(const std::string& method, const std::string& path, const std::string& body = "") {
    auto r = Call(method, path, body);
    return json::parse(r.body, nullptr, false);
  }
  json Host() {
    for (const auto& h : CallJSON("GET", "/api/v1/hosts")) {
      if (h.value("id", "") == host_id_) return h;
    }
    return json::object();
  }
  json VM(const std::string& id) {
    for (const auto& v : CallJSON("GET", "/api/v1/vms")) {
      if (v.value("id", "") == id) return v;
    }
    return json::object();
  }
  // The VM's exposure with that id as listed; an empty object when it is not.
  json Exposure(const std::string& vm, const std::string& id) {
    for (const auto& e : CallJSON("GET", "/api/v1/vms/" + vm + "/exposures")) {
      if (e.value("id", "") == id) return e;
    }
    return json::object();
  }

  // A VM created through the API whose card tarno-fakehv relays into a guest namespace, the
  // guest addressed as its lease says, and tarno-echo serving TCP and UDP port 7 there. It
  // is created stopped, so that the relay is asked for before its hypervisor starts.
  std::string BootGuest() {
    auto made = Call("POST", "/api/v1/vms",
                     json{{"host_id", host_id_}, {"name", "guest"}, {"image_url", images_.URL("/base.img")},
                          {"image_sha256", base::Sha256Hex(image_)}, {"vcpus", 1}, {"mem_mb", 256},
                          {"disk_gb", 1}, {"power_state", "stopped"}}
                         .dump());
    EXPECT_EQ(made.status, 201) << made.body;
    const std::string vm = json::parse(made.body, nullptr, false).value("id", "");
    auto g = nt::Netns::Make("g");
    EXPECT_TRUE(g) << g.error().Text();
    if (!g) return "";
    guest_ = std::make_unique<nt::Netns>(std::move(*g));
    hv::WriteFaults((dir_ / "fakehv").string(), vm, {{"guest_netns", guest_->name()}});
    EXPECT_EQ(Call("PATCH", "/api/v1/vms/" + vm, R"({"power_state":"running"})").status, 204);
    EXPECT_TRUE(PollUntil(
        [&] {
          json v = VM(vm);
          return v.value("actual_power", "") == "running" && !v.value("assigned_ip", "").empty();
        },
        60s))
        << VM(vm) << agent_->Stderr();
    EXPECT_TRUE(hv::Events((dir_ / "fakehv").string(), vm).WaitFor("nic", 30s)) << agent_->Stderr();
    guest_ip_ = VM(vm).value("assigned_ip", "");
    EXPECT_TRUE(nt::CmdAll({guest_->Exec({"ip", "addr", "add", guest_ip_ + "/24", "dev", "eth0"})}));
    echo_ = std::make_unique<Process>(guest_->Exec({BuiltProgram("tools/echo/tarno-echo"), "--tcp",
                                                    "0.0.0.0:7", "--udp", "0.0.0.0:7"}));
    EXPECT_TRUE(echo_->WaitForStdoutLine("\"ready\"", 20s)) << echo_->Stderr();
    return vm;
  }

  // The guest's peers of the echo's events of that kind so far.
  std::vector<std::string> EchoPeers(const std::string& event) {
    std::vector<std::string> out;
    std::istringstream in(echo_->Stdout());
    for (std::string line; std::getline(in, line);) {
      json j = json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == event) out.push_back(j.value("peer", ""));
    }
    return out;
  }

  // A TCP connection made from the client namespace.
  base::Result<xp::Fd> DialFromClient(const std::string& host, uint16_t port) {
    return nt::InNetns(client_->name(), [&] { return xp::DialTCP(host, port); });
  }

  // The hypervisors outlive the agent by design; the test ends them.
  void KillHypervisors() {
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(dir_ / "fakehv", ec)) {
      const std::string name = e.path().filename();
      if (!name.ends_with(".events.jsonl")) continue;
      for (const auto& ev : hv::Events((dir_ / "fakehv").string(), name.substr(0, name.find('.'))).All()) {
        if (ev.value("event", "") != "start") continue;
        const long pid = ev.value("pid", 0L);
        if (pid <= 0) continue;
        const std::string cmdline = base::ReadFile("/proc/" + std::to_string(pid) + "/cmdline").value_or("");
        if (cmdline.find("tarno-fakehv") == std::string::npos) continue;
        ::kill(static_cast<pid_t>(pid), SIGKILL);
        hv::WaitExit(static_cast<pid_t>(pid), 5s);
      }
    }
  }

  fs::path dir_;
  httpget::testutil::TestServer images_;
  const std::string image_ = std::string(1 << 20, 'i');
  std::string token_, host_id_, guest_ip_;
  int http_port_ = 0;
  std::unique_ptr<nt::Netns> client_, guest_;
  std::unique_ptr<Process> server_, agent_, echo_;
};

TEST_F(ExposeE2E, TrafficFromTheLANReachesTheGuestUntilTheExposureGoes) {
  const std::string vm = BootGuest();
  ASSERT_FALSE(vm.empty());
  ASSERT_FALSE(HasFailure());
  // The guest meets the proxy from the host's address on its bridge.
  const std::string cidr = Host().value("bridge_cidr", "");
  const std::string bridge_ip = cidr.substr(0, cidr.rfind('.')) + ".1";

  auto made = Call("POST", "/api/v1/vms/" + vm + "/exposures", R"({"guest_port":7})");
  ASSERT_EQ(made.status, 201) << made.body;
  json tcp = json::parse(made.body);
  EXPECT_EQ(tcp["host_port"], 30000);
  EXPECT_EQ(tcp["protocol"], "tcp");
  EXPECT_EQ(tcp["state"], "pending");
  EXPECT_EQ(tcp["sessions"], nullptr);
  ASSERT_TRUE(PollUntil([&] { return Exposure(vm, tcp["id"]).value("state", "") == "active"; }, 30s))
      << Exposure(vm, tcp["id"]) << agent_->Stderr();
  // The address the API names is the one the LAN reaches the host at.
  EXPECT_EQ(Exposure(vm, tcp["id"])["host_addr"], kHostAddr);

  // From the LAN: the bytes come back, and the guest saw the bridge's address.
  auto conn = DialFromClient(kHostAddr, 30000);
  ASSERT_TRUE(conn) << conn.error().Text();
  EXPECT_EQ(xp::RoundTrip(conn->get(), "hello over tcp"), "hello over tcp");
  conn->Reset();
  ASSERT_TRUE(echo_->WaitForStdoutLine("\"accepted\"", 10s));
  EXPECT_TRUE(EchoPeers("accepted").at(0).starts_with(bridge_ip + ":")) << echo_->Stdout();
  // On the host itself over IPv6 loopback: the listener is dual-stack.
  auto local = xp::DialTCP("::1", 30000);
  ASSERT_TRUE(local) << local.error().Text();
  EXPECT_EQ(xp::RoundTrip(local->get(), "hello over ::1"), "hello over ::1");
  local->Reset();

  // 300 connections at once: 256 are carried, the rest closed and counted as refused.
  std::vector<xp::Fd> crowd;
  auto dialed = nt::InNetns(client_->name(), [&]() -> base::Status {
    for (int i = 0; i < 300; ++i) {
      auto c = xp::DialTCP(kHostAddr, 30000);
      if (!c) return base::Fail(c.error());
      crowd.push_back(std::move(*c));
    }
    return {};
  });
  ASSERT_TRUE(dialed) << dialed.error().Text();
  int carried = 0;
  for (const xp::Fd& c : crowd) carried += xp::RoundTrip(c.get(), "x", 10s).has_value() ? 1 : 0;
  EXPECT_EQ(carried, 256);
  ASSERT_TRUE(PollUntil(
      [&] {
        json s = Exposure(vm, tcp["id"])["sessions"];
        return s.is_object() && s.value("active", -1) == 256 && s.value("refused", -1) == 44;
      },
      30s))
      << Exposure(vm, tcp["id"]);
  crowd.clear();

  // UDP on the same host port: two clients are answered each on their own.
  made = Call("POST", "/api/v1/vms/" + vm + "/exposures", R"({"guest_port":7,"host_port":30000,"protocol":"udp"})");
  ASSERT_EQ(made.status, 201) << made.body;
  json udp = json::parse(made.body);
  ASSERT_TRUE(PollUntil([&] { return Exposure(vm, udp["id"]).value("state", "") == "active"; }, 30s))
      << Exposure(vm, udp["id"]) << agent_->Stderr();
  auto one = nt::InNetns(client_->name(), [] { return nt::Udp::Bind(kClientAddr, 0); });
  auto two = nt::InNetns(client_->name(), [] { return nt::Udp::Bind(kClientAddr, 0); });
  ASSERT_TRUE(one && two);
  ASSERT_TRUE((*one)->SendTo(kHostAddr, 30000, "first client"));
  ASSERT_TRUE((*two)->SendTo(kHostAddr, 30000, "second client"));
  EXPECT_EQ((*one)->Recv(10s), std::make_pair(kHostAddr, std::string("first client")));
  EXPECT_EQ((*two)->Recv(10s), std::make_pair(kHostAddr, std::string("second client")));
  ASSERT_TRUE(PollUntil([&] { return EchoPeers("datagram").size() == 2; }, 10s)) << echo_->Stdout();
  const auto peers = EchoPeers("datagram");
  EXPECT_NE(peers[0], peers[1]);
  for (const auto& p : peers) EXPECT_TRUE(p.starts_with(bridge_ip + ":")) << p;

  // A connection accepted before the exposure goes runs on after it.
  auto held = DialFromClient(kHostAddr, 30000);
  ASSERT_TRUE(held) << held.error().Text();
  ASSERT_EQ(xp::RoundTrip(held->get(), "before"), "before");

  // UDP first, then TCP: once TCP is refused, the agent has converged on both deletions.
  EXPECT_EQ(Call("DELETE", "/api/v1/exposures/" + udp["id"].get<std::string>()).status, 204);
  EXPECT_EQ(Call("DELETE", "/api/v1/exposures/" + tcp["id"].get<std::string>()).status, 204);
  EXPECT_EQ(CallJSON("GET", "/api/v1/vms/" + vm + "/exposures"), json::array());
  ASSERT_TRUE(PollUntil([&] { return !DialFromClient(kHostAddr, 30000).has_value(); }, 30s))
      << agent_->Stderr();
  auto refused = DialFromClient(kHostAddr, 30000);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("Connection refused"), std::string::npos) << refused.error().Text();
  EXPECT_EQ(xp::RoundTrip(held->get(), "after"), "after");
  ASSERT_TRUE((*one)->SendTo(kHostAddr, 30000, "too late"));
  EXPECT_FALSE((*one)->Recv(2s));
  EXPECT_EQ(EchoPeers("datagram").size(), 2u) << echo_->Stdout();
}

TEST_F(ExposeE2E, AVolumeClaimLivesOnTheHostUntilItIsDeleted) {
  auto made = Call("POST", "/api/v1/volume-claims", json{{"name", "data"}, {"size_gb", 1}, {"host_id", host_id_}}.dump());
  ASSERT_EQ(made.status, 201) << made.body;
  json claim = json::parse(made.body);
  EXPECT_EQ(claim["status"], "provisioning");
  EXPECT_EQ(claim["present"], nullptr);
  const std::string path = "/api/v1/volume-claims/" + claim["id"].get<std::string>();
  ASSERT_TRUE(PollUntil([&] { return CallJSON("GET", path).value("status", "") == "available"; }, 30s))
      << CallJSON("GET", path) << agent_->Stderr();
  EXPECT_EQ(CallJSON("GET", path)["present"], true);
  auto st = Store::Open(db(), kPool);
  ASSERT_TRUE(st) << st.error().Text();
  const std::string volume = (*st)->GetVolumeClaim(claim["id"].get<std::string>())->BoundVolumeID;
  const fs::path files = dir_ / "agent" / "volumes" / volume;
  EXPECT_TRUE(fs::exists(files));

  // A VM naming it boots with the volume as a disk, and holds it.
  made = Call("POST", "/api/v1/vms",
              json{{"host_id", host_id_}, {"name", "db"}, {"image_url", images_.URL("/base.img")},
                   {"image_sha256", base::Sha256Hex(image_)}, {"vcpus", 1}, {"mem_mb", 256}, {"disk_gb", 1},
                   {"volume_claims", {"data"}}}
                  .dump());
  ASSERT_EQ(made.status, 201) << made.body;
  const std::string vm = json::parse(made.body)["id"];
  auto start = hv::Events((dir_ / "fakehv").string(), vm).WaitFor("start", 60s);
  ASSERT_TRUE(start) << agent_->Stderr();
  EXPECT_NE(start->dump().find("volumes/" + volume + "/"), std::string::npos) << start->dump();
  EXPECT_EQ(CallJSON("GET", path)["status"], "attached");
  auto refused = Call("DELETE", path);
  EXPECT_EQ(refused.status, 409);
  EXPECT_EQ(refused.body, "volume claim is attached to vm " + vm + "; delete that VM first\n");

  // Once the VM is gone the claim can go, and then the agent removes its files and the
  // server forgets the volume.
  ASSERT_EQ(Call("DELETE", "/api/v1/vms/" + vm).status, 204);
  ASSERT_TRUE(PollUntil([&] { return VM(vm).empty(); }, 60s)) << VM(vm) << agent_->Stderr();
  EXPECT_EQ(Call("DELETE", path).status, 204);
  EXPECT_EQ(Call("GET", path).status, 404);
  ASSERT_TRUE(PollUntil(
      [&] {
        auto vols = (*st)->ListVolumesForHost(host_id_);
        return vols && vols->empty() && !fs::exists(files);
      },
      60s))
      << agent_->Stderr();
}

}  // namespace
}  // namespace tarno::e2e
