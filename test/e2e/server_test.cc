// Black-box tests of tarno-server: the real program, its configuration file, its listeners.
#include <signal.h>
#include <sys/socket.h>
#include <netinet/in.h>
#include <unistd.h>

#include <filesystem>
#include <regex>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/file.h"
#include "internal/base/wait_testutil.h"
#include "test/e2e/fleet.h"
#include "test/e2e/http.h"
#include "test/e2e/process.h"

namespace tarno::e2e {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;


// Each test owns a fresh directory and its own pair of ports, so no state is carried from one test
// to the next. The usual path is WriteConfig, then Start on the path it returns, then a wait for
// exit or for a log line, and last a look at the whole stderr. Tests that need a broken, absent or
// endless configuration pass Start another path.
class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = FreshTestDir("tarno-e2e-");
    http_port_ = FreePort();
    quic_port_ = FreePort(true);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // A valid configuration with `extra` spliced into the object (",\"k\":v" pairs).
  std::string WriteConfig(const std::string& extra = "") {
    std::string http = "127.0.0.1:" + std::to_string(http_port_);
    std::string quic = "127.0.0.1:" + std::to_string(quic_port_);
    // The database sits in dir_, and server.crt and server.key are written beside it. That is why
    // tests look for those files in dir_, and why two starts on one configuration share a
    // certificate.
    std::string text = ServerConfig(http, quic, (dir_ / "tarno.db").string(), extra);
    std::string path = (dir_ / "server.json").string();
    // EXPECT and not ASSERT: gtest's ASSERT macros return without a value, which a function
    // returning a string cannot do.
    EXPECT_TRUE(base::WriteFileAtomic(path, text, 0600));
    return path;
  }

  // Returns without waiting for the server to be up. A test must wait for a log line before it
  // sends a request, or for the exit code before it judges the output.
  std::unique_ptr<Process> Start(const std::vector<std::string>& args) {
    std::vector<std::string> argv{BuiltProgram("cmd/tarno-server/tarno-server")};
    argv.insert(argv.end(), args.begin(), args.end());
    return std::make_unique<Process>(argv);
  }

  fs::path dir_;
  int http_port_ = 0;
  int quic_port_ = 0;
};

// No configuration is written, so exit code 0 shows that the flag is answered before one is looked
// for. Stdout is compared whole: the expected text has to change together with the program's
// version.
TEST_F(ServerTest, VersionNeedsNoConfig) {
  auto p = Start({"--version"});
  EXPECT_EQ(p->Wait(10s), 0);
  EXPECT_EQ(p->Stdout(), "v0.0.9-pre.1\n");
}

TEST_F(ServerTest, BadFlagPrintsUsageAndExits1) {
  // The version flag counts only with two dashes; with one it is refused like an unknown flag.
  // Asking for help with -h also ends with 1, not 0.
  for (std::string flag : {"-version", "-bogus", "-h"}) {
    auto p = Start({flag});
    EXPECT_EQ(p->Wait(10s), 1) << flag;
    EXPECT_NE(p->Stderr().find("Usage of tarno-server:"), std::string::npos) << flag;
    EXPECT_NE(p->Stderr().find("-config string"), std::string::npos) << flag;
  }
}

TEST_F(ServerTest, ConfigRefusals) {
  struct Case {
    std::string extra;  // spliced into a valid file; a later key wins
    std::string want;   // the whole error line after "tarno-server: config <path>: "
  };
  const Case cases[] = {
      {",\"host_secret\":\"\"", "host_secret is required"},
      {",\"log_level\":\"loud\"", ""},  // checked after loading: "config: log_level ..."
      {",\"audit_retention\":\"-1h\"", ""},
  };
  // Cases with an empty want check only the exit code and the secrets here. Their messages do not
  // name the file, so the two blocks after the loop match them in full.
  for (const auto& c : cases) {
    std::string path = WriteConfig(c.extra);
    auto p = Start({"-config", path});
    ASSERT_EQ(p->Wait(20s), 1) << c.extra;
    std::string err = p->Stderr();
    if (!c.want.empty()) {
      EXPECT_NE(err.find("tarno-server: config " + path + ": " + c.want + "\n"), std::string::npos)
          << err;
    }
    // A refusal may quote the bad value but not the secrets that stand in the same file.
    EXPECT_EQ(err.find(kHostSecret), std::string::npos);
    EXPECT_EQ(err.find(kKEK), std::string::npos);
  }
  {
    auto p = Start({"-config", WriteConfig(",\"log_level\":\"loud\"")});
    ASSERT_EQ(p->Wait(20s), 1);
    EXPECT_NE(p->Stderr().find(
                  "tarno-server: config: log_level \"loud\" is not one of debug, info, warn, error"),
              std::string::npos)
        << p->Stderr();
  }
  {
    auto p = Start({"-config", WriteConfig(",\"audit_retention\":\"-1h\"")});
    ASSERT_EQ(p->Wait(20s), 1);
    EXPECT_NE(p->Stderr().find("tarno-server: config: audit_retention must be >= 0, got \"-1h\""),
              std::string::npos)
        << p->Stderr();
  }
}

// Values that cannot be what they say end start-up at the configuration, naming the key.
TEST_F(ServerTest, ImpossibleValuesAreRefused) {
  struct Case {
    std::string extra;
    std::string want;  // the error line after "tarno-server: config <path>: "
  };
  const Case cases[] = {
      {",\"quic_listen\":\"127.0.0.1:70000\"",
       "quic_listen \"127.0.0.1:70000\" has port 70000, above 65535, the largest port there is; "
       "choose a port from 1 to 65535"},
      {",\"db_path\":\"" + (dir_ / "tarno.db").string() + "\\u0000.old\"",
       "db_path \"" + (dir_ / "tarno.db").string() +
           "\\x00.old\" holds a NUL character at byte " +
           std::to_string((dir_ / "tarno.db").string().size()) +
           ", which no file path can contain"},
      {",\"http_listen\":\"" + std::string(100000, '9') + "\"",
       "http_listen \"" + std::string(200, '9') +
           "\"\u2026 is not an address to listen on: want host:port, [v6]:port or :port (missing "
           "port in address)"},
  };
  for (const auto& c : cases) {
    std::string path = WriteConfig(c.extra);
    auto p = Start({"-config", path});
    ASSERT_EQ(p->Wait(20s), 1) << c.extra.substr(0, 80);
    // Equality, not a search: the refusal has to be the only thing on stderr.
    EXPECT_EQ(p->Stderr(), "tarno-server: config " + path + ": " + c.want + "\n");
  }
  EXPECT_FALSE(fs::exists(dir_ / "tarno.db")) << "nothing was opened";
}

// The message begins with "open store" and names no configuration file: an empty path passes
// loading and is refused when the database is opened.
TEST_F(ServerTest, EmptyDBPathIsNamed) {
  auto p = Start({"-config", WriteConfig(",\"db_path\":\"\"")});
  ASSERT_EQ(p->Wait(20s), 1);
  EXPECT_EQ(p->Stderr(),
            "tarno-server: open store: db_path is empty; set it in the configuration file to the "
            "path of the SQLite database file (its directory also holds server.crt and "
            "server.key)\n");
}

// A configuration file without end is refused after its first mebibyte.
TEST_F(ServerTest, ConfigFileWithoutEndIsRefused) {
  // /dev/zero never comes to an end, so a reader without a limit would still be busy when the 20
  // seconds run out. The limit in the message is 1024 * 1024 bytes.
  auto p = Start({"-config", "/dev/zero"});
  ASSERT_EQ(p->Wait(20s), 1);
  EXPECT_EQ(p->Stderr(),
            "tarno-server: config /dev/zero: read config: read /dev/zero: larger than 1048576 "
            "bytes\n");
}

// An empty http_listen serves on every interface, port 80: only root may bind it, and only
// when nothing else listens there.
TEST_F(ServerTest, EmptyHTTPListenServesOnPort80) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding port 80 needs root";
  {
    int fd = socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int one = 1, zero = 0;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    // With V6ONLY off the probe covers IPv4 as well, so a listener on either family makes the bind
    // fail. SO_REUSEADDR keeps old connections in TIME_WAIT from making the port look taken.
    setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_any;
    a.sin6_port = htons(80);
    const bool free = bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    // The probe has to let go of the port before the server starts, and before the skip below,
    // which returns from the test.
    close(fd);
    if (!free) GTEST_SKIP() << "port 80 is taken on this machine";
  }
  auto p = Start({"-config", WriteConfig(",\"http_listen\":\"\"")});
  ASSERT_TRUE(p->WaitForLine("INFO http listening addr=:80", 20s)) << p->Stderr();
  // The listener may need a moment after the log line; the first answer decides.
  std::optional<HttpResponse> live;
  // The result of the wait is dropped on purpose: `live` holds the first answer, or nothing after
  // 5 seconds, and the assertion below reads that.
  base::testutil::WaitUntil([&] { return (live = HttpRequest(80, "GET", "/livez")).has_value(); },
                            5s, 50ms);
  ASSERT_TRUE(live) << p->Stderr();
  EXPECT_EQ(live->status, 200);
  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0) << p->Stderr();
}

TEST_F(ServerTest, MissingConfigFile) {
  std::string path = (dir_ / "absent.json").string();
  auto p = Start({"-config", path});
  ASSERT_EQ(p->Wait(10s), 1);
  // The match stops after "read config: ", leaving the system's own reason open.
  EXPECT_NE(p->Stderr().find("tarno-server: config " + path + ": read config: "),
            std::string::npos)
      << p->Stderr();
}

TEST_F(ServerTest, SecretsNeverEchoedOnParseError) {
  std::string path = (dir_ / "server.json").string();
  // The comma between the two members is left out, so parsing fails right between the secrets,
  // where an error that quotes its surroundings would show them.
  ASSERT_TRUE(base::WriteFileAtomic(
      path, "{\"host_secret\":\"" + kHostSecret + "\" \"key_encryption_key\":\"" + kKEK + "\"}",
      0600));
  auto p = Start({"-config", path});
  ASSERT_EQ(p->Wait(10s), 1);
  std::string err = p->Stderr();
  EXPECT_NE(err.find("parse config: "), std::string::npos) << err;
  // Eight characters are enough to catch a message that quotes only the start of a secret.
  EXPECT_EQ(err.find(kHostSecret.substr(0, 8)), std::string::npos) << err;
  EXPECT_EQ(err.find(kKEK.substr(0, 8)), std::string::npos) << err;
}

TEST_F(ServerTest, StartsServesAndStopsOnSIGTERM) {
  auto p = Start({"-config", WriteConfig()});
  auto cert_line = p->WaitForLine("INFO server cert ", 20s);
  ASSERT_TRUE(cert_line) << p->Stderr();
  // 64 hex digits are 32 bytes, the size of a SHA-256 digest; the $ demands that the line ends
  // there.
  EXPECT_TRUE(std::regex_search(*cert_line, std::regex("fingerprint=[0-9a-f]{64}$")));
  ASSERT_TRUE(p->WaitForLine("INFO quic listening addr=127.0.0.1:", 20s)) << p->Stderr();
  ASSERT_TRUE(p->WaitForLine("INFO http listening addr=127.0.0.1:", 20s)) << p->Stderr();
  EXPECT_TRUE(fs::exists(dir_ / "server.crt"));
  EXPECT_TRUE(fs::exists(dir_ / "server.key"));
  // The mask drops the bits that are not permissions, and equality then means read and write for
  // the owner and nothing for group or others.
  EXPECT_EQ(fs::status(dir_ / "server.key").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);

  // The listener may need a moment after the log line; the first answer decides.
  std::optional<HttpResponse> ready;
  base::testutil::WaitUntil(
      [&] { return (ready = HttpRequest(http_port_, "GET", "/readyz")).has_value(); }, 5s, 50ms);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->status, 200);
  EXPECT_EQ(ready->body, "{\"checks\":{\"db\":\"ok\"},\"status\":\"ready\"}\n");

  // Every response carries the security headers, whatever route or status.
  for (auto [method, path] : std::vector<std::pair<std::string, std::string>>{
           {"GET", "/livez"}, {"GET", "/readyz"}, {"GET", "/api/v1/me"}, {"POST", "/nothing"},
           {"GET", "/a/../livez"}}) {
    // Statuses are not checked here: the list mixes open routes, one that needs a sign-in, an
    // unknown one and a path with dot segments, and only the headers count.
    auto r = HttpRequest(http_port_, method, path);
    ASSERT_TRUE(r) << path;
    EXPECT_EQ(r->Header("x-content-type-options"), "nosniff") << path;
    EXPECT_EQ(r->Header("x-frame-options"), "DENY") << path;
    EXPECT_EQ(r->Header("referrer-policy"), "strict-origin-when-cross-origin") << path;
    EXPECT_NE(r->Header("content-security-policy").find("default-src 'self'"), std::string::npos)
        << path;
  }

  p->Signal(SIGTERM);
  EXPECT_EQ(p->Wait(10s), 0) << p->Stderr();
  EXPECT_NE(p->Stderr().find("INFO shutting down"), std::string::npos);
}

TEST_F(ServerTest, SecondStartKeepsCertificate) {
  std::string path = WriteConfig();
  std::string first;
  {
    auto p = Start({"-config", path});
    auto line = p->WaitForLine("INFO server cert ", 20s);
    ASSERT_TRUE(line);
    // Only the part from "fingerprint=" on is compared, because the text before it may differ
    // between runs.
    first = line->substr(line->find("fingerprint="));
    // SIGINT is sent once the server is serving, so this also shows that it ends a running server
    // with 0, as SIGTERM does. The first process must be gone before the second start, which uses
    // the same ports and files.
    ASSERT_TRUE(p->WaitForLine("http listening", 20s));
    p->Signal(SIGINT);
    ASSERT_EQ(p->Wait(10s), 0);
  }
  auto p = Start({"-config", path});
  auto line = p->WaitForLine("INFO server cert ", 20s);
  ASSERT_TRUE(line);
  EXPECT_EQ(line->substr(line->find("fingerprint=")), first);
}

TEST_F(ServerTest, HTTPPortTakenExits1) {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(http_port_);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  // The test itself listens on the server's port and keeps the socket open until the server has
  // exited; closing it sooner would free the port and let the start succeed.
  ASSERT_EQ(listen(fd, 1), 0);
  auto p = Start({"-config", WriteConfig()});
  ASSERT_EQ(p->Wait(20s), 1);
  close(fd);
  // The "listening" line appears even though the bind fails. It announces the attempt, not a
  // working listener, which is why other tests poll for a first answer after seeing it.
  EXPECT_NE(p->Stderr().find("INFO http listening"), std::string::npos) << p->Stderr();
  EXPECT_NE(p->Stderr().find("tarno-server: http serve: "), std::string::npos) << p->Stderr();
}

}  // namespace
}  // namespace tarno::e2e
