// Black-box tests of the real tarno-agent against the real tarno-server over the link. The
// host is enrolled in the server's database and the agent's identity is written into its
// state directory before either program starts. The agent sets up host networking (bridge,
// NAT, DHCP) when it serves, so these run as root inside a network namespace of their own.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "internal/agent/state/state.h"
#include "internal/base/crypto.h"
#include "internal/base/wait_testutil.h"
#include "internal/base/file.h"
#include "internal/httpget/testserver_testutil.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/process.h"
#include "test/netns/netns_testutil.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::store::Store;

// The agent's own guest subnet, unlike the one the pool gave the host: a report carrying it
// changes the host's row.
const std::string kAgentCIDR = "10.77.9.0/24";

// Lines of `p`'s standard error that contain `needle`.
int Count(Process& p, const std::string& needle) {
  std::istringstream in(p.Stderr());
  int n = 0;
  for (std::string line; std::getline(in, line);) n += line.find(needle) != std::string::npos;
  return n;
}

// Waits until `p` has written at least `n` lines containing `needle`.
bool WaitForCount(Process& p, const std::string& needle, int n, std::chrono::milliseconds within) {
  int seen = 0;
  return p
      .WaitForLineWhere(
          Output::kStderr,
          [&](const std::string& line) {
            return line.find(needle) != std::string::npos && ++seen >= n;
          },
          within)
      .has_value();
}

class AgentE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-agent-");
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
    auto enrolled = EnrollHost(*st_);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    host_ = enrolled->host;
    const std::string pin = enrolled->pin;
    ASSERT_NE(host_.BridgeCIDR, kAgentCIDR);

    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    http_ = "127.0.0.1:" + std::to_string(FreePort());
    auto agent_st = agent::state::Store::Open((dir_ / "agent").string());
    ASSERT_TRUE(agent_st) << agent_st.error().Text();
    auto saved = agent_st->SaveIdentity(
        {.HostID = host_.ID,
         .Credential = server::hosttoken::Mint(kHostSecret, host_.ID, host_.CredGeneration,
                                               std::chrono::system_clock::now()),
         .BridgeCIDR = kAgentCIDR,
         .ServerQUICAddr = quic_,
         .ServerCertSHA256 = pin});
    ASSERT_TRUE(saved) << saved.error().Text();
  }
  void TearDown() override {
    agent_.reset();
    server_.reset();
    st_.reset();
    fs::remove_all(dir_);
    [[maybe_unused]] auto gone = testutil::Cmd({"ip", "link", "del", "tarno0"});
  }

  std::string db() const { return (dir_ / "tarno.db").string(); }

  // Starts the server on the test's ports; the test keeps its own handle on the database.
  void StartServer() {
    std::string text = ServerConfig(http_, quic_, db());
    std::string path = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO quic listening", 20s)) << server_->Stderr();
  }

  void StopServer() {
    server_->Signal(SIGTERM);
    ASSERT_EQ(server_->Wait(20s), 0) << server_->Stderr();
  }

  void StartAgent(const std::vector<std::string>& flags = {}) {
    std::vector<std::string> argv = {BuiltProgram("cmd/tarno-agent/tarno-agent"), "--state-dir",
                                     (dir_ / "agent").string(), "--bootstrap-url", ""};
    argv.insert(argv.end(), flags.begin(), flags.end());
    agent_ = std::make_unique<Process>(argv);
  }

  // Polls the server's database until `pred` holds for the VM's row (nullopt: no row).
  bool WaitForVM(const std::string& id,
                 const std::function<bool(const std::optional<server::store::VM>&)>& pred,
                 std::chrono::milliseconds within) {
    return base::testutil::WaitUntil(
        [&] {
          auto row = st_->GetVM(id);
          std::optional<server::store::VM> vm;
          if (row) vm = *row;
          return (row || base::Is(row.error(), server::store::ErrNotFound)) && pred(vm);
        },
        within, 50ms);
  }

  // Waits until the server has stored a report's guest subnet in the host's row.
  bool WaitForReportedCIDR(std::chrono::milliseconds within) {
    return base::testutil::WaitUntil(
        [&] {
          auto row = st_->GetHost(host_.ID);
          return row && row->BridgeCIDR == kAgentCIDR;
        },
        within, 50ms);
  }

  // Brings the agent to its first snapshot and first report on a running server.
  void Connect() {
    StartAgent();
    ASSERT_TRUE(server_->WaitForLine("INFO agent connected host=" + host_.ID, 20s))
        << server_->Stderr() << agent_->Stderr();
    // A report goes out only after a snapshot has been reconciled.
    ASSERT_TRUE(WaitForReportedCIDR(20s)) << server_->Stderr() << agent_->Stderr();
  }

  void StopAgent() {
    agent_->Signal(SIGTERM);
    ASSERT_EQ(agent_->Wait(10s), 0) << agent_->Stderr();
  }

  fs::path dir_;
  std::unique_ptr<Store> st_;
  server::store::Host host_;
  std::string quic_, http_;
  std::unique_ptr<Process> server_;
  std::unique_ptr<Process> agent_;
};

TEST_F(AgentE2E, HelloSnapshotAndReportReachTheServer) {
  auto spec = st_->SpecForHost(host_.ID);
  ASSERT_TRUE(spec);
  StartServer();
  ASSERT_NO_FATAL_FAILURE(Connect());

  // Hello: the server admitted the host with the agent's provisioner and epoch 0, as
  // nothing was stored before.
  auto hello = server_->WaitForLine("INFO agent connected host=" + host_.ID, 0ms);
  EXPECT_NE(hello->find("provisioner=cloudhv"), std::string::npos) << *hello;
  EXPECT_NE(hello->find("last_seen_epoch=0"), std::string::npos) << *hello;
  // The snapshot: the store's epoch for this host, with no VM. The engine stored its epoch
  // before the report (awaited in Connect) went out, and made no VM.
  EXPECT_EQ(base::ReadFile((dir_ / "agent" / "epoch").string()).value_or(""),
            std::to_string(spec->Epoch));
  EXPECT_TRUE(fs::is_empty(dir_ / "agent" / "vms"));
  // The report after it carried the guest subnet (now in the host's row, checked above).
  // Logged before that report was sent, but read from the agent's pipe on a thread of its
  // own: waited for, not assumed.
  EXPECT_TRUE(agent_->WaitForLine("INFO guest subnet cidr=" + kAgentCIDR, 20s)) << agent_->Stderr();

  ASSERT_NO_FATAL_FAILURE(StopAgent());
  EXPECT_EQ(Count(*agent_, "sync session ended"), 0) << agent_->Stderr();
  StopServer();
}

TEST_F(AgentE2E, ReconnectsAfterServerRestartAndGetsASnapshotAgain) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(Connect());
  ASSERT_TRUE(WaitForCount(*agent_, "INFO guest subnet", 1, 20s)) << agent_->Stderr();
  ASSERT_EQ(Count(*agent_, "INFO guest subnet"), 1);

  // A stopped server closes no session. The restarted one, holding the same key, answers
  // the agent's next packet (a keep-alive within 10 s) with a stateless reset the agent
  // accepts, so the agent notices at once instead of after the 60 s idle time-out, and
  // retries after 5 s.
  ASSERT_NO_FATAL_FAILURE(StopServer());
  ASSERT_NO_FATAL_FAILURE(StartServer());  // the same ports and database
  auto ended = agent_->WaitForLine("WARN sync session ended, retrying", 30s);
  ASSERT_TRUE(ended) << agent_->Stderr();
  EXPECT_NE(ended->find("backoff=5s"), std::string::npos) << *ended;
  ASSERT_TRUE(server_->WaitForLine("INFO agent connected host=" + host_.ID, 15s))
      << server_->Stderr() << agent_->Stderr();
  // Each session logs its guest subnet once, at its first step, which follows its first
  // snapshot.
  ASSERT_TRUE(WaitForCount(*agent_, "INFO guest subnet", 2, 10s)) << agent_->Stderr();
  EXPECT_EQ(Count(*agent_, "credential rejected"), 0) << agent_->Stderr();

  ASSERT_NO_FATAL_FAILURE(StopAgent());
  StopServer();
}

TEST_F(AgentE2E, RevokedCredentialClosesWithCodeOneAndSlowsTheRetry) {
  StartServer();
  ASSERT_NO_FATAL_FAILURE(Connect());

  // The server checks the credential again at each report; with nothing else to send, the
  // next one is the 10 s tick's.
  auto gen = st_->BumpCredGeneration(host_.ID, "127.0.0.1");
  ASSERT_TRUE(gen) << gen.error().Text();
  ASSERT_TRUE(server_->WaitForLine("credential no longer valid mid-session; closing", 12s))
      << server_->Stderr() << agent_->Stderr();

  auto rejected =
      agent_->WaitForLine("ERROR host credential rejected by server — re-enroll this host", 5s);
  ASSERT_TRUE(rejected) << agent_->Stderr();
  EXPECT_NE(rejected->find("detail=\"credential revoked or expired — re-enroll this host\""),
            std::string::npos)
      << *rejected;
  ASSERT_TRUE(agent_->WaitForLine("ERROR not retrying quickly: credential rejected", 5s))
      << agent_->Stderr();

  // The ordinary 5 s retry would have been refused again by now.
  EXPECT_FALSE(WaitForCount(*agent_, "host credential rejected by server", 2, 7s))
      << agent_->Stderr();
  EXPECT_EQ(Count(*agent_, "sync session ended, retrying"), 0) << agent_->Stderr();

  // The long wait still ends at once on SIGTERM.
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  StopServer();
}

// A VM made in the store (until the API has VM routes): the agent downloads its image,
// boots it on a tap of its bridge with an address of its subnet, and the report brings
// both to the server; tombstoned, it is quarantined for the tombstone grace, destroyed,
// acknowledged, and the server reaps it.
TEST_F(AgentE2E, ABootedVMReportsItsAddressAndOnceTombstonedIsDestroyedAndReaped) {
  httpget::testutil::TestServer images;
  const std::string image(1 << 20, 'i');
  images.Route("/base.img", httpget::testutil::Reply::Body(200, image));
  server::store::VM vm;
  vm.ID = "0123456789abcdef0123456789abcdef";
  vm.HostID = host_.ID;
  vm.Name = "web";
  vm.ImageURL = images.URL("/base.img");
  vm.ImageSHA256 = base::Sha256Hex(image);
  vm.VCPUs = 1;
  vm.MemMB = 512;
  vm.DiskGB = 1;
  vm.PowerState = "running";
  vm.TrustedCAs = std::vector<server::store::TrustedCA>{};
  ASSERT_TRUE(st_->CreateVM(vm));

  ASSERT_TRUE(base::WriteFileAtomic((dir_ / "fw").string(), "firmware", 0600));
  const std::vector<std::string> flags = {"--tombstone-grace", "1s", "--ch-bin",
                                          BuiltProgram("tools/fakehv/tarno-fakehv"), "--firmware",
                                          (dir_ / "fw").string()};
  StartServer();
  StartAgent(flags);
  // The first address after the gateway of the agent's subnet.
  ASSERT_TRUE(WaitForVM(
      vm.ID, [](const auto& row) { return row && row->Status == "ready" && row->AssignedIP == "10.77.9.2"; },
      60s))
      << server_->Stderr() << agent_->Stderr();
  auto row = st_->GetVM(vm.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->LastError, "");
  EXPECT_EQ(images.Requests("/base.img"), 1);
  auto agent_st = agent::state::Store::Open((dir_ / "agent").string());
  ASSERT_TRUE(agent_st);
  auto rec = agent_st->Get(vm.ID);
  ASSERT_TRUE(rec && *rec);
  EXPECT_EQ((*rec)->IP, "10.77.9.2");
  EXPECT_TRUE(fs::exists(agent_st->DiskPath(vm.ID)));
  EXPECT_TRUE(fs::exists(agent_st->SeedPath(vm.ID)));
  // Its tap is a port of the bridge.
  auto link = testutil::Cmd({"ip", "-o", "link", "show", "dev", "vmt-01234567"});
  ASSERT_TRUE(link) << link.error().Text();
  EXPECT_NE(link->find("master tarno0"), std::string::npos) << *link;
  ASSERT_NO_FATAL_FAILURE(StopAgent());

  // Tombstoned while the agent is away; its next session brings the snapshot.
  ASSERT_TRUE(st_->TombstoneVM(vm.ID));
  StartAgent(flags);
  ASSERT_TRUE(WaitForVM(vm.ID, [](const auto& row) { return !row.has_value(); }, 60s))
      << server_->Stderr() << agent_->Stderr();
  EXPECT_FALSE(fs::exists(agent_st->VMDir(vm.ID)));
  EXPECT_FALSE(testutil::Cmd({"ip", "link", "show", "dev", "vmt-01234567"}));  // its tap went with it
  // The audit row follows the row's deletion in a transaction of its own.
  auto reaps = [&] {
    int n = 0;
    auto audit = st_->ListAudit(host_.Tenant, 100);
    for (const auto& e : audit.value_or(std::vector<server::store::AuditEntry>{})) {
      n += e.Action == "vm.reap" && e.Detail.find(vm.ID) != std::string::npos;
    }
    return n;
  };
  base::testutil::WaitUntil([&] { return reaps() > 0; }, 20s, 50ms);
  EXPECT_EQ(reaps(), 1);
  ASSERT_NO_FATAL_FAILURE(StopAgent());
  StopServer();
}

}  // namespace
}  // namespace tarno::e2e
