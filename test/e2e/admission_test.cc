// Black-box test of agent admission under a crowd: the real tarno-server, hundreds of
// silent peers from one address (one fake agent process in load mode), and a real agent
// that must still get in at once.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr int kPeers = 300;
// The server's resident memory with the crowd connected stays below this. It idles at a
// few tens of MiB; what a pending connection costs (its QUIC state and session thread)
// is small, so only a leak per connection or unbounded buffering can reach the bound.
constexpr long kMaxRssKiB = 256 * 1024;

long ResidentKiB(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
  }
  return -1;
}

class AdmissionE2E : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-admission-");
    auto st = server::store::Store::Open((dir_ / "tarno.db").string(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto enrolled = EnrollHost(**st);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    pin_ = enrolled->pin;
    credential_ = server::hosttoken::Mint(kHostSecret, enrolled->host.ID,
                                          enrolled->host.CredGeneration,
                                          std::chrono::system_clock::now());
    // The crowd's "credentials" only name them; none of them ever says Hello.
    peers_ = (dir_ / "peers.txt").string();
    std::ofstream out(peers_);
    for (int i = 0; i < kPeers; ++i) out << "peer" << i << ".none\n";
  }
  void TearDown() override {
    server_.reset();
    fs::remove_all(dir_);
  }

  void StartServer() {
    quic_ = "127.0.0.1:" + std::to_string(FreePort(true));
    const std::string http = "127.0.0.1:" + std::to_string(FreePort());
    const std::string path = (dir_ / "server.json").string();
    std::ofstream(path) << ServerConfig(http, quic_, (dir_ / "tarno.db").string());
    server_ = std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
    ASSERT_TRUE(server_->WaitForLine("INFO quic listening", 20s)) << server_->Stderr();
  }

  std::unique_ptr<Process> Crowd(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr",
                                  quic_, "--pin", pin_, "--load-credentials", peers_,
                                  "--ramp", "1ms"};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
  }

  std::string pin_, credential_, peers_, quic_;
  fs::path dir_;
  std::unique_ptr<Process> server_;
};

TEST_F(AdmissionE2E, SilentCrowdFromOneAddressNeverKeepsAnAgentOut) {
  StartServer();
  struct Case {
    std::string name;
    std::vector<std::string> crowd;  // fake agent flags of the crowd
    int rounds;                      // sessions opened, in multiples of the crowd, first
  };
  const Case cases[] = {
      // Every peer opens its up stream, sends half a frame header and waits.
      {"held", {"--opening", "silent", "--reconnect", "100ms"}, 1},
      // Every peer connects, opens nothing, leaves after 5 s and is back 100 ms later.
      {"churned", {"--opening", "none", "--hold", "5s", "--reconnect", "100ms"}, 2},
  };
  for (const auto& c : cases) {
    auto crowd = Crowd(c.crowd);
    const std::string opened = "INFO sessions opened count=" + std::to_string(c.rounds * kPeers);
    ASSERT_TRUE(crowd->WaitForLine(opened, 60s)) << c.name << ": " << crowd->Stderr();

    Process agent({BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr", quic_, "--pin",
                   pin_, "--credential", credential_, "--agent-version", "v0.0.9"});
    EXPECT_TRUE(agent.WaitForLine("INFO snapshot epoch=", 2s))
        << c.name << ": no snapshot within 2 s\n" << agent.Stderr();

    const long rss = ResidentKiB(server_->pid());
    EXPECT_GT(rss, 0) << c.name;
    EXPECT_LT(rss, kMaxRssKiB) << c.name << ": server resident memory " << rss << " KiB";
    // The crowd is still at it: this was admission under load, not after it.
    EXPECT_EQ(crowd->Wait(0ms), std::nullopt) << c.name;
    crowd->Signal(SIGTERM);
    EXPECT_TRUE(crowd->Wait(20s)) << c.name;
  }
  EXPECT_EQ(server_->Wait(0ms), std::nullopt) << server_->Stderr();
}

}  // namespace
}  // namespace tarno::e2e
