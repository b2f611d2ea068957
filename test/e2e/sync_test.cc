// Black-box tests of the agent link: the real tarno-server and the fake agent program.
// Hosts, VMs and credentials are made in the server's database file before it starts.
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/file.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using server::store::Store;


// Each test seeds the database through st_, hands the file over to a real server process, and then
// judges the outcome from the agents' exit and output or from the reopened database. SetUp enrolls
// one host and leaves st_ open, so rows are created before StartServer, which drops st_ and sets
// the quic_ address that Agent needs. StopServer ends the server and makes st_ usable again.
// Credential needs only host_, so it works in either phase.
class SyncE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-sync-");
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
    auto enrolled = EnrollHost(*st_);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    pin_ = enrolled->pin;
    tenant_ = enrolled->tenant;
    host_ = enrolled->host;
  }
  // Also runs when SetUp stopped at a failed assertion; clearing an empty vector or resetting a
  // null pointer does nothing. The process objects go before the directory because the server's
  // config and database live in it.
  void TearDown() override {
    agents_.clear();
    server_.reset();
    st_.reset();
    fs::remove_all(dir_);
  }

  std::string db() const { return (dir_ / "tarno.db").string(); }

  // The host and secret are fixed, so tests vary only generation and issue time. The default time
  // is evaluated at each call, not once.
  std::string Credential(int64_t generation,
                         std::chrono::system_clock::time_point issued = std::chrono::system_clock::now()) {
    return server::hosttoken::Mint(kHostSecret, host_.ID, generation, issued);
  }

  // Needs st_ open, so call it before StartServer or after StopServer. The ID is read back by
  // name. Failures are recorded with EXPECT because ASSERT cannot be used in a function that
  // returns a value; a failed lookup yields an empty string.
  std::string NewVM(const std::string& name) {
    server::store::VM vm;
    vm.HostID = host_.ID;
    vm.Name = name;
    vm.ImageURL = "https://images.test/debian.qcow2";
    vm.ImageSHA256 = std::string(64, 'a');
    vm.VCPUs = 1;
    vm.MemMB = 512;
    vm.DiskGB = 4;
    vm.PowerState = "running";
    EXPECT_TRUE(st_->CreateVM(vm));
    auto got = st_->VMByTenantName(tenant_, name);
    EXPECT_TRUE(got);
    return got ? got->ID : "";
  }

  // Closes the test's own handle on the database and starts the server on it.
  void StartServer(const std::string& extra = "") {
    st_.reset();
    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    std::string http = "127.0.0.1:" + std::to_string(FreePort());
    std::string text = ServerConfig(http, quic_, db(), extra);
    std::string path = (dir_ / "server.json").string();
    ASSERT_TRUE(base::WriteFileAtomic(path, text, 0600));
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    // Agents started after this line find the listener up. A failed ASSERT here leaves only this
    // helper, not the calling test.
    ASSERT_TRUE(server_->WaitForLine("INFO quic listening", 20s)) << server_->Stderr();
  }

  // Stops the server and opens the database again for checks.
  void StopServer() {
    server_->Signal(SIGTERM);
    // Waiting for the exit before opening the store means the server process no longer holds the
    // file. A nonzero exit status fails the test too.
    ASSERT_EQ(server_->Wait(20s), 0) << server_->Stderr();
    auto st = Store::Open(db(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    st_ = std::move(*st);
  }

  // Call after StartServer, which sets quic_. The returned reference stays valid when more agents
  // are added, since the vector moves only the owning pointers.
  Process& Agent(std::vector<std::string> args) {
    std::vector<std::string> argv{BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr", quic_,
                                  "--pin", pin_};
    argv.insert(argv.end(), args.begin(), args.end());
    agents_.push_back(std::make_unique<Process>(argv));
    return *agents_.back();
  }

  // The "closed" event the agent printed once its connection ended.
  static nlohmann::json Closed(Process& agent) {
    // Blocks until the agent exits, so the output read below is complete. Use it only for agents
    // whose connection is expected to end.
    EXPECT_EQ(agent.Wait(20s), 0) << agent.Stderr();
    std::istringstream out(agent.Stdout());
    for (std::string line; std::getline(out, line);) {
      // With exceptions turned off, a line that is not JSON becomes a discarded value, fails
      // is_object and is skipped.
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "closed") return j;
    }
    ADD_FAILURE() << "no closed event in: " << agent.Stdout() << agent.Stderr();
    return {};
  }

  // Matches a line of the agent's standard output that prints a snapshot of `vms` VMs.
  static std::function<bool(const std::string&)> SnapshotWithVMs(size_t vms) {
    return [vms](const std::string& line) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_object() || j.value("event", "") != "snapshot") return false;
      const auto& snap = j["snapshot"];
      // A snapshot without a "vms" key counts as zero VMs.
      return (snap.contains("vms") ? snap["vms"].size() : 0) == vms;
    };
  }

  // Returns the snapshots in printed order. It does not wait, so callers first wait for the
  // agent's exit or for a particular line.
  static std::vector<nlohmann::json> Snapshots(Process& agent) {
    std::vector<nlohmann::json> out;
    std::istringstream in(agent.Stdout());
    for (std::string line; std::getline(in, line);) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (j.is_object() && j.value("event", "") == "snapshot") out.push_back(j["snapshot"]);
    }
    return out;
  }

  fs::path dir_;
  // Null while the server runs.
  std::unique_ptr<Store> st_;
  std::string pin_;
  std::string tenant_;
  server::store::Host host_;
  std::string quic_;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(SyncE2E, RefusalsCarryCodeOneAndTheirReason) {
  const auto now = std::chrono::system_clock::now();
  // Minted with the same secret as the valid credentials but for a host ID that was not enrolled,
  // so the refusal concerns the host rather than the credential.
  const std::string ghost = server::hosttoken::Mint(kHostSecret, "feedfeedfeedfeedfeedfeedfeedfeed", 1, now);
  StartServer(",\"credential_max_age\":\"24h\"");
  struct Case {
    std::vector<std::string> args;
    std::string reason;
  };
  // Each row breaks one thing. With a 24h limit, a credential issued 25h ago is one hour too old.
  // A generation one above the host's is refused as well, so being higher does not help. The last
  // two rows carry a current credential, which leaves the opening frame as the cause.
  const Case cases[] = {
      {{"--credential", "h1.1.1700000000." + std::string(64, '0')}, "invalid host credential"},
      {{"--credential", ghost}, "host not found"},
      {{"--credential", Credential(host_.CredGeneration, now - 25h)},
       "credential expired — re-enroll this host"},
      {{"--credential", Credential(host_.CredGeneration + 1)},
       "credential revoked — re-enroll this host"},
      {{"--credential", Credential(host_.CredGeneration), "--opening", "report"},
       "first frame must be Hello"},
      {{"--credential", Credential(host_.CredGeneration), "--opening", "oversize"},
       "no hello before grace"},
  };
  for (const auto& c : cases) {
    Process& agent = Agent(c.args);
    auto closed = Closed(agent);
    // The fallback values here and below differ from the expected ones, so a missing field fails
    // the check.
    EXPECT_EQ(closed.value("code", -1), 1) << c.reason;
    EXPECT_EQ(closed.value("reason", ""), c.reason);
    EXPECT_EQ(closed.value("remote", false), true) << c.reason;
    EXPECT_TRUE(Snapshots(agent).empty()) << c.reason;
  }
}

TEST_F(SyncE2E, NewerSessionSupersedesOlder) {
  const std::string cred = Credential(host_.CredGeneration);
  StartServer();
  Process& first = Agent({"--credential", cred});
  // Waiting for the first agent's snapshot before starting the second fixes which session is the
  // older one.
  ASSERT_TRUE(first.WaitForLine("INFO snapshot epoch=", 20s)) << first.Stderr();
  Process& second = Agent({"--credential", cred});
  ASSERT_TRUE(second.WaitForLine("INFO snapshot epoch=", 20s)) << second.Stderr();

  auto closed = Closed(first);
  EXPECT_EQ(closed.value("code", -1), 2);
  EXPECT_EQ(closed.value("reason", ""), "superseded by a newer session for this host");
  EXPECT_TRUE(server_->WaitForLine("INFO newer session for this host; closing the older one", 5s))
      << server_->Stderr();
  // A zero timeout only polls: nullopt means the second agent is still running after the first has
  // exited.
  EXPECT_EQ(second.Wait(0ms), std::nullopt) << "the newer session ended too";
}

TEST_F(SyncE2E, DesiredStateArrivesAndDestroyedTombstonedVMIsReaped) {
  const std::string live = NewVM("live");
  const std::string gone = NewVM("gone");
  ASSERT_TRUE(st_->TombstoneVM(gone));
  const std::string reports = (dir_ / "reports.jsonl").string();
  // One report line covers both VMs: the live one is ready with an address, the tombstoned one is
  // destroyed.
  ASSERT_TRUE(base::WriteFileAtomic(
      reports, "{\"vms\":[{\"vm_id\":\"" + live +
                   "\",\"power_state\":\"running\",\"phase\":\"ready\",\"ip\":\"10.100.0.7\"}],"
                   "\"destroyed\":[\"" + gone + "\"]}\n",
      0600));
  StartServer();
  Process& agent = Agent({"--credential", Credential(host_.CredGeneration), "--agent-version",
                          "v0.0.9", "--reports", reports});
  // The reaped VM's removal wakes the session: a snapshot without it follows. Waited for
  // where it is read, on standard output.
  ASSERT_TRUE(agent.WaitForLineWhere(Output::kStdout, SnapshotWithVMs(1), 20s))
      << agent.Stdout() << agent.Stderr();

  auto snaps = Snapshots(agent);
  // At least two are needed: the opening one with both VMs, and a later one after the reap.
  ASSERT_GE(snaps.size(), 2u);
  ASSERT_EQ(snaps[0]["vms"].size(), 2u);
  EXPECT_EQ(snaps[0]["vms"][1]["vm_id"], gone);
  EXPECT_EQ(snaps[0]["vms"][1]["tombstoned"], true);
  const auto& last = snaps.back();
  ASSERT_EQ(last["vms"].size(), 1u);
  EXPECT_EQ(last["vms"][0]["vm_id"], live);
  // Epochs arrive as strings and are compared as numbers; as text, "10" would sort before "9".
  EXPECT_GT(std::stoull(last["epoch"].get<std::string>()),
            std::stoull(snaps[0]["epoch"].get<std::string>()));

  StopServer();
  auto row = st_->GetVM(gone);
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(server::store::ErrNotFound));
  auto kept = st_->GetVM(live);
  ASSERT_TRUE(kept);
  // The reported phase ends up as the row's Status, and the reported ip as AssignedIP.
  EXPECT_EQ(kept->Status, "ready");
  EXPECT_EQ(kept->AssignedIP, "10.100.0.7");
  auto audit = st_->ListAudit(tenant_, 20);
  ASSERT_TRUE(audit);
  int reaps = 0;
  for (const auto& e : *audit) {
    if (e.Action != "vm.reap") continue;
    ++reaps;
    // Compared as exact text, so a change in key order or spacing fails here.
    EXPECT_EQ(e.Detail, "{\"host_id\":\"" + host_.ID +
                            "\",\"reason\":\"destroyed after tombstone grace\",\"vm_id\":\"" +
                            gone + "\"}");
  }
  // The loop alone would pass with no reap entry; the count requires exactly one.
  EXPECT_EQ(reaps, 1);
  auto host = st_->GetHost(host_.ID);
  ASSERT_TRUE(host);
  EXPECT_EQ(host->Provisioner, "fake");
  EXPECT_EQ(host->OSID, "debian");
}

}  // namespace
}  // namespace tarno::e2e
