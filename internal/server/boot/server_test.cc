// The Server in process: start-up, serving on loopback and a shutdown that leaves no
// thread of its own behind.
#include "internal/server/boot/server.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <mutex>
#include <regex>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "internal/httpget/httpget.h"
#include "internal/server/boot/boot.h"
#include "internal/transport/quic.h"
#include "internal/transport/tls.h"

namespace tarno::server::boot {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using ::testing::HasSubstr;

std::set<int> Threads() {
  std::set<int> tids;
  DIR* d = ::opendir("/proc/self/task");
  if (d == nullptr) return tids;
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] != '.') tids.insert(std::atoi(e->d_name));
  }
  ::closedir(d);
  return tids;
}

// Whether, within a few seconds, every thread of the process is one of `before`.
bool OnlyThreadsOf(const std::set<int>& before) {
  return base::testutil::WaitUntil(
      [&] {
        for (int tid : Threads()) {
          if (!before.contains(tid)) return false;
        }
        return true;
      },
      std::chrono::seconds(10));
}

// Log records, kept for the assertions. The process's logger keeps writing to it after a
// Server has gone, so there is one for the whole run (TestLog), never destroyed.
class Lines {
 public:
  base::Sink Sink() {
    return [this](std::string_view line) {
      std::lock_guard lk(mu_);
      text_ += line;
    };
  }
  std::string Text() const {
    std::lock_guard lk(mu_);
    return text_;
  }

 private:
  mutable std::mutex mu_;
  std::string text_;
};

Lines& TestLog() {
  static Lines* lines = new Lines;
  return *lines;
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::path(::testing::TempDir()) /
           ("boot-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Process-wide helpers that start a thread on first use and keep it (the deadline
  // watcher, the QUIC layer's callback runner and endpoint reaper) are started before the
  // threads are counted, by a server started, used and stopped once.
  static Env TestEnv() {
    Env env;
    env.log = TestLog().Sink();
    return env;
  }

  // The process's threads once the warm-up has run.
  std::set<int> ThreadsAfterWarmUp() {
    StartProcessWideThreads();
    return Threads();
  }

  void StartProcessWideThreads() {
    Env env = TestEnv();
    Server warm(env);
    ASSERT_TRUE(warm.Start(WriteConfig())) << TestLog().Text();
    std::shared_ptr<transport::Connection> conn;
    int ssh = -1;
    ASSERT_NO_FATAL_FAILURE(Use(warm, &conn, &ssh));
    conn->Close(0, "");
    warm.Stop(1s);
    ::close(ssh);
  }

  // HTTP answers, the gate greets (its connection left open in `ssh`, mid-handshake), and an
  // agent's connection is taken by a session (left open in `conn`).
  static void Use(Server& server, std::shared_ptr<transport::Connection>* conn, int* ssh) {
    ASSERT_NO_FATAL_FAILURE(GateGreets(server, ssh));
    httpget::Request probe;
    probe.url = "http://" + server.HTTPAddr() + "/livez";
    auto live = httpget::Do(base::Context::Background(), probe);
    ASSERT_TRUE(live) << live.error().Text();
    EXPECT_EQ(live->head.status, 200);
    // The certificate of the latest start (each test has a store of its own).
    const std::string text = TestLog().Text();
    const std::regex fingerprint("fingerprint=([0-9a-f]{64})");
    std::string pin;
    for (auto it = std::sregex_iterator(text.begin(), text.end(), fingerprint);
         it != std::sregex_iterator(); ++it) {
      pin = (*it)[1];
    }
    ASSERT_FALSE(pin.empty());
    auto dialled = transport::Dial(base::Context::Background().WithTimeout(10s),
                                   server.QUICAddr(), transport::ClientTLS(pin),
                                   transport::SyncQUICConfig());
    ASSERT_TRUE(dialled) << dialled.error().Text();
    *conn = std::move(*dialled);
  }

  // A TCP connection to the gate that reads its version line and says nothing back, so one
  // connection thread waits in the handshake.
  static void GateGreets(Server& server, int* fd) {
    const std::string addr = server.SSHAddr();
    ASSERT_TRUE(addr.starts_with("127.0.0.1:")) << addr;
    *fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(*fd, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(static_cast<uint16_t>(std::stoi(addr.substr(addr.rfind(':') + 1))));
    ASSERT_EQ(::connect(*fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    std::string got;
    char buf[256];
    while (got.find('\n') == std::string::npos) {
      ssize_t n = ::read(*fd, buf, sizeof buf);
      ASSERT_GT(n, 0) << got;
      got.append(buf, static_cast<size_t>(n));
    }
    EXPECT_TRUE(got.starts_with("SSH-2.0-")) << got;
  }

  std::string WriteConfig() {
    // Ports picked by the system; the advertised addresses are only checked for their form.
    // With ssh_listen, so the SSH CA, the gate and the delegation keyring's sweep task start
    // too.
    const std::string text =
        "{\"http_listen\":\"127.0.0.1:0\",\"quic_listen\":\"127.0.0.1:0\",\"db_path\":\"" +
        (dir_ / "tarno.db").string() +
        "\",\"ssh_listen\":\"127.0.0.1:0\",\"ssh_ca_key\":\"" + (dir_ / "ssh_ca").string() +
        "\",\"ssh_host_key\":\"" + (dir_ / "ssh_host").string() +
        "\",\"host_secret\":\"" + std::string(64, 'a') + "\",\"key_encryption_key\":\"" +
        std::string(64, 'b') +
        "\",\"cidr_pool\":\"10.100.0.0/16\",\"advertise_http\":\"http://127.0.0.1:8080\""
        ",\"advertise_quic\":\"127.0.0.1:4433\",\"release_manifest_url\":\"http://127.0.0.1:1/m\""
        ",\"oidc\":{\"issuer\":\"http://127.0.0.1:1\",\"client_id\":\"tarno\","
        "\"public_url\":\"http://127.0.0.1:8080\"}}";
    const std::string path = (dir_ / "server.json").string();
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }

  fs::path dir_;
};

TEST_F(ServerTest, StartServeAndStopEndsEveryThreadItStarted) {
  const std::set<int> before = ThreadsAfterWarmUp();
  Lines& log = TestLog();
  Env env = TestEnv();
  {
    Server server(env);
    ASSERT_TRUE(server.Start(WriteConfig())) << log.Text();
    EXPECT_THAT(log.Text(), HasSubstr("ssh jump gate configured"));

    std::shared_ptr<transport::Connection> conn;
    int ssh = -1;
    ASSERT_NO_FATAL_FAILURE(Use(server, &conn, &ssh));
    EXPECT_GT(Threads().size(), before.size());

    server.RequestStop();
    ASSERT_TRUE(server.Wait());
    // The gate's connection, still in its handshake, is cut by the shutdown.
    server.Stop(5s);
    char b;
    EXPECT_EQ(::read(ssh, &b, 1), 0);
    ::close(ssh);
    conn->Close(0, "");
  }
  // Every thread the server started has been joined; the QUIC endpoints of the closed
  // connections are retired by the transport's reaper a moment later.
  EXPECT_TRUE(OnlyThreadsOf(before))
      << "threads before: " << before.size() << ", after: " << Threads().size();
}

TEST_F(ServerTest, AStartThatFailsStopsWhatItStarted) {
  const std::set<int> before = ThreadsAfterWarmUp();
  Env env = TestEnv();
  const std::string path = WriteConfig();
  // The QUIC port taken by another socket: start-up ends at "quic listen", after the store
  // and the daily task.
  int taken = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(taken, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(taken, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
  socklen_t len = sizeof sa;
  ASSERT_EQ(::getsockname(taken, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  auto text = base::ReadFile(path);
  ASSERT_TRUE(text);
  const std::string edited = std::regex_replace(
      *text, std::regex("\"quic_listen\":\"127.0.0.1:0\""),
      "\"quic_listen\":\"127.0.0.1:" + std::to_string(ntohs(sa.sin_port)) + "\"");
  ASSERT_TRUE(base::WriteFileAtomic(path, edited, 0600));
  {
    Server server(env);
    auto s = server.Start(path);
    ASSERT_FALSE(s);
    EXPECT_THAT(s.error().Text(), HasSubstr("quic listen: "));
  }
  ::close(taken);
  EXPECT_TRUE(OnlyThreadsOf(before));
}

TEST(RunCLITest, HelpAndBadFlagsAnswerInProcess) {
  struct Case {
    std::vector<std::string> args;
    std::string want_err;
  };
  for (const Case& c : {Case{{"-h"}, "flag: help requested"},
                        Case{{"-nope"}, "flag provided but not defined: -nope"}}) {
    std::string err;
    Env env;
    env.err = [&err](std::string_view s) { err += s; };
    auto s = RunCLI(c.args, env);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().Text(), c.want_err);
    EXPECT_THAT(err, HasSubstr("Usage of tarno-server:"));
  }
}

}  // namespace
}  // namespace tarno::server::boot
