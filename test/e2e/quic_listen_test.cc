// Black-box tests of the agents' QUIC listener of tarno-server: an empty or ":port"
// quic_listen takes agents of both address families; a taken port ends start-up with one
// plain error line.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <regex>

#include <gtest/gtest.h>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"
#include "test/e2e/fleet.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// Making the socket is not enough, as it can succeed where no IPv6 address is configured. Binding
// to ::1, with port 0 so that the system picks one, shows that the loopback address exists.
bool HaveIPv6() {
  int fd = socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  close(fd);
  return ok;
}

class QUICListenE2E : public ::testing::Test {
 protected:
  // Enrolls one host directly in the store file and keeps its pin and credential, which the agents
  // of a test then share. The store handle ends with this method, before a test starts a server on
  // that file.
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-quic-");
    auto st = server::store::Store::Open((dir_ / "tarno.db").string(), kPool);
    ASSERT_TRUE(st) << st.error().Text();
    auto enrolled = EnrollHost(**st);
    ASSERT_TRUE(enrolled) << enrolled.error().Text();
    pin_ = enrolled->pin;
    credential_ = server::hosttoken::Mint(kHostSecret, enrolled->host.ID,
                                          enrolled->host.CredGeneration,
                                          std::chrono::system_clock::now());
  }
  void TearDown() override {
    // Agents end before the server, and both before the directory that holds the server's
    // database. Dropping a Process kills it if it still runs, so this also tidies up after a
    // failed assertion.
    agents_.clear();
    server_.reset();
    fs::remove_all(dir_);
  }

  // Starts the server with `quic_listen`; the join blob advertises a loopback address.
  std::unique_ptr<Process> StartServer(const std::string& quic_listen) {
    const std::string http = "127.0.0.1:" + std::to_string(FreePort());
    // The advertised address is given separately because quic_listen may be empty or just a port,
    // which names no host to dial. The agents in these tests get their address directly instead.
    const std::string text = ServerConfig(http, quic_listen, (dir_ / "tarno.db").string(),
                                          ",\"advertise_quic\":\"127.0.0.1:4433\"");
    const std::string path = (dir_ / "server.json").string();
    // The temporary stream is closed at the end of this statement, so the text is on file before
    // the server is started to read it.
    std::ofstream(path) << text;
    return std::make_unique<Process>(
        std::vector<std::string>{BuiltProgram("cmd/tarno-server/tarno-server"), "-config", path});
  }

  // The port of the "quic listening" line, which names the address really bound.
  static int ListeningPort(Process& server, const std::string& want_host) {
    auto line = server.WaitForLine("INFO quic listening addr=", 20s);
    // ASSERT cannot be used in a function that returns a value, so a failure is recorded here and
    // 0 goes back for the caller to check.
    EXPECT_TRUE(line) << server.Stderr();
    if (!line) return 0;
    std::smatch m;
    // The first group is greedy and runs to the last colon before the digits: "addr=[::]:20000"
    // gives "[::]" and "20000", despite the colons inside the brackets.
    if (!std::regex_search(*line, m, std::regex("addr=(\\S+):([0-9]+)$"))) {
      ADD_FAILURE() << *line;
      return 0;
    }
    EXPECT_EQ(m[1].str(), want_host) << *line;
    return std::stoi(m[2].str());
  }

  // A fake agent of the enrolled host dialing `addr` receives its first snapshot.
  void ExpectAgentServed(const std::string& addr) {
    // Stored in agents_ so that the agent keeps running after this returns; a second one can then
    // connect while the first is still up.
    agents_.push_back(std::make_unique<Process>(std::vector<std::string>{
        BuiltProgram("tools/fakeagent/tarno-fakeagent"), "--addr", addr, "--pin", pin_,
        "--credential", credential_, "--agent-version", "v0.0.9"}));
    EXPECT_TRUE(agents_.back()->WaitForLine("INFO snapshot epoch=", 20s))
        << addr << ": " << agents_.back()->Stderr();
  }

  fs::path dir_;
  std::string pin_, credential_;
  std::unique_ptr<Process> server_;
  std::vector<std::unique_ptr<Process>> agents_;
};

TEST_F(QUICListenE2E, PortOnlyAndEmptyListenersTakeIPv4AndIPv6Agents) {
  if (!HaveIPv6()) GTEST_SKIP() << "no IPv6 loopback on this machine";
  struct Case {
    std::string quic_listen;
    bool port_chosen;  // the system picks the port
  };
  // The first case fixes the port, for example ":20000", and the log must name that same port. The
  // second leaves the choice to the system, so only a port above 0 can be expected.
  const Case cases[] = {{":" + std::to_string(FreePort(true)), false}, {"", true}};
  for (const auto& c : cases) {
    server_ = StartServer(c.quic_listen);
    const int port = ListeningPort(*server_, "[::]");
    ASSERT_GT(port, 0) << c.quic_listen;
    if (!c.port_chosen) {
      EXPECT_EQ(":" + std::to_string(port), c.quic_listen);
    }
    ExpectAgentServed("[::1]:" + std::to_string(port));
    // The same port must answer over IPv4, which a socket bound to [::] does only when it is not
    // restricted to IPv6.
    ExpectAgentServed("127.0.0.1:" + std::to_string(port));
    // The agents are gone before the server is asked to stop, and the next case starts with none.
    agents_.clear();
    server_->Signal(SIGTERM);
    EXPECT_EQ(server_->Wait(20s), 0) << server_->Stderr();
  }
}

TEST_F(QUICListenE2E, TakenPortEndsStartUpWithOneQUICPrefix) {
  const int port = FreePort(true);
  int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // The test itself holds the port, and keeps the socket open until the server has exited, so the
  // server's own bind has to fail.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string addr = "127.0.0.1:" + std::to_string(port);
  server_ = StartServer(addr);
  // Status 1 is the expected failure; nullopt would mean that the server was still running after
  // 20 seconds.
  ASSERT_EQ(server_->Wait(20s), 1) << server_->Stderr();
  close(fd);
  const std::string err = server_->Stderr();
  EXPECT_NE(err.find("tarno-server: quic listen: bind " + addr + ": Address already in use\n"),
            std::string::npos)
      << err;
  // This searches the whole output, so a doubled prefix on another line fails the test even when
  // the expected line is there.
  EXPECT_EQ(err.find("quic listen: quic listen"), std::string::npos) << err;
}

}  // namespace
}  // namespace tarno::e2e
