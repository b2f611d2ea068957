/*
 * Runs Apply against a local HTTP server and a scratch directory holding a fake executable, with
 * the exec replaced by a recorder, and then checks the files, the requests and the recorded exec.
 * The fixture's exec refuses by default, so a test that wants a completed update sets
 * `exec_result_` first. Separate tests call the file helpers directly, and the last one forks a
 * child to put the real ExecProgram to work.
 */
#include "internal/agent/selfupdate/selfupdate.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "internal/agent/selfupdate/selfupdate_testutil.h"
#include "internal/base/crypto.h"
#include "internal/base/file.h"
#include "internal/httpget/testserver_testutil.h"

namespace tarno::agent::selfupdate {
namespace {

namespace fs = std::filesystem;
using httpget::testutil::Reply;
using httpget::testutil::TestServer;
using testutil::Member;
using testutil::TarGz;

// The two programs differ in text and in length (5012 and 7012 bytes), so reading a path back
// shows which one is there.
const std::string kOld = "#!old agent\n" + std::string(5000, 'o');
const std::string kNew = "#!new agent\n" + std::string(7000, 'n');

std::string Upper(std::string s) {
  // toupper is undefined for negative values, hence the detour through unsigned char.
  for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return s;
}

// Each test gets its own directory with the old program in it and a server offering the new one
// both plain and archived.
class SelfUpdateTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Process id and test name keep test processes running side by side out of each other's
    // directory.
    dir_ = fs::temp_directory_path() /
           ("tarno-selfupdate-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    exe_ = (dir_ / "tarno-agent").string();
    ASSERT_TRUE(base::WriteFileAtomic(exe_, kOld, 0755));
    srv_.Route("/plain", Reply::Body(200, kNew));
    srv_.Route("/release.tar.gz", Reply::Body(200, TarGz({{"bin/tarno-agent", kNew}})));
  }
  void TearDown() override { fs::remove_all(dir_); }

  // An Applier whose exec is recorded and answered with `exec_result_`.
  Applier Make() {
    Applier a;
    // Evaluated when Apply runs, so a test may set `exe_path_` after Make. The lambdas hold
    // `this`, so the Applier must not outlive the fixture.
    a.ExePath = [this]() -> base::Result<std::string> { return exe_path_.empty() ? exe_ : exe_path_; };
    a.Args = {"tarno-agent", "--state-dir", "/s"};
    a.Environ = {"A=1"};
    // File content and temporaries are captured inside the call, because that is the state a real
    // exec would hand to the new program; anything Apply tidies up afterwards would come too late.
    a.Exec = [this](const std::string& path, const std::vector<std::string>& argv,
                    const std::vector<std::string>& envp) -> base::Status {
      execs_.push_back(path);
      last_argv_ = argv;
      last_env_ = envp;
      exec_content_ = base::ReadFile(path).value_or("");
      temps_at_exec_ = Temps();
      return exec_result_;
    };
    return a;
  }
  std::vector<std::string> Temps() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir_)) {
      if (e.path().filename().string().starts_with(kTempPrefix)) out.push_back(e.path().string());
    }
    return out;
  }
  // The marker keeps an unreadable or absent file apart from an empty one.
  std::string Read(const std::string& p) const { return base::ReadFile(p).value_or("<missing>"); }

  fs::path dir_;
  std::string exe_;
  std::string exe_path_;  // what ExePath reports when set
  TestServer srv_;
  std::vector<std::string> execs_;
  std::vector<std::string> last_argv_, last_env_;
  std::string exec_content_;
  std::vector<std::string> temps_at_exec_;  // a successful exec leaves no one to clean up
  // Refusal is the default because a real exec returns only when it fails.
  base::Status exec_result_ = base::Fail("exec refused by the test");
  base::Context ctx_ = base::Context::Background();
};

TEST_F(SelfUpdateTest, PlainFileAndArchiveAreVerifiedSwappedAndStarted) {
  for (const std::string path : {"/plain", "/release.tar.gz"}) {
    SCOPED_TRACE(path);
    // The first round leaves the new program in place. Without this reset the archive round would
    // find the extracted program already installed and start it without a swap, leaving ".prev"
    // untouched.
    ASSERT_TRUE(base::WriteFileAtomic(exe_, kOld, 0755));
    // Mode 0700 differs from the 0755 a fresh copy asks for, so the mode check below can tell an
    // overwritten file from a recreated one.
    ASSERT_TRUE(base::WriteFileAtomic(exe_ + ".prev", "an older one", 0700));  // overwritten
    execs_.clear();
    exec_result_ = {};  // the exec "succeeds": Apply comes back only in a test
    // For the archive the digest covers the compressed bytes, and the archive is built a second
    // time here, so TarGz has to give identical bytes for identical members.
    const std::string sum =
        base::Sha256Hex(path == "/plain" ? kNew : TarGz({{"bin/tarno-agent", kNew}}));
    auto st = Make().Apply(ctx_, {.Version = "v0.0.10", .URL = srv_.URL(path), .SHA256 = sum});
    ASSERT_TRUE(st) << st.error().Text();
    ASSERT_EQ(execs_, std::vector<std::string>{exe_});
    EXPECT_EQ(exec_content_, kNew);
    EXPECT_EQ(last_argv_, (std::vector<std::string>{"tarno-agent", "--state-dir", "/s"}));
    EXPECT_EQ(last_env_, std::vector<std::string>{"A=1"});
    EXPECT_EQ(Read(exe_), kNew);
    EXPECT_EQ(Read(exe_ + ".prev"), kOld);
    struct stat sb {};
    ASSERT_EQ(::stat(exe_.c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0755u);
    ASSERT_EQ(::stat((exe_ + ".prev").c_str(), &sb), 0);
    EXPECT_EQ(sb.st_mode & 07777, 0700u);  // an existing file keeps its mode
    // In the archive round this covers two files, the download and the extracted program: the
    // first is removed before the exec, the second renamed.
    EXPECT_TRUE(temps_at_exec_.empty()) << temps_at_exec_.front();
    EXPECT_TRUE(Temps().empty());
  }
}

TEST_F(SelfUpdateTest, RefusalsLeaveTheOldProgramAndNoTemporary) {
  const std::string plain_sum = base::Sha256Hex(kNew);
  Reply cut = Reply::Body(200, kNew);
  // The body ends after 100 of 7012 bytes; the case expects a download error, not a digest
  // mismatch over the part received.
  cut.cut_after = 100;
  srv_.Route("/cut", cut);
  // The magic is right and the rest is junk, so IsGzip says yes and the failure has to come from
  // ExtractAgent.
  srv_.Route("/notgz.tar.gz", Reply::Body(200, std::string("\x1f\x8b garbage", 10)));
  const std::string nomember = TarGz({{"README", "hi"}, {"tarno-agent-x", kNew}});
  // Both names end in the right base name, so only the rules on ".." and on absolute paths refuse
  // them.
  const std::string escape = TarGz({{"../tarno-agent", kNew}, {"/tarno-agent", kNew}});
  srv_.Route("/nomember.tar.gz", Reply::Body(200, nomember));
  srv_.Route("/escape.tar.gz", Reply::Body(200, escape));
  struct Case {
    std::string name, url, sha, want;
  };
  // `want` is compared as a prefix, so entries ending in ": " leave the cause open. The upper-case
  // digest is correct as a number but fails as text. In the file URL case the "x" matters: with
  // the plain digest of the old program, Apply would take the file at the executable path for the
  // offered one and exec it before looking at the URL.
  const std::vector<Case> cases = {
      {"wrong digest", srv_.URL("/plain"), std::string(64, 'a'),
       "sha256 mismatch for " + srv_.URL("/plain") + ": got " + plain_sum + " want " + std::string(64, 'a')},
      {"upper case", srv_.URL("/plain"), Upper(plain_sum),
       "sha256 mismatch for " + srv_.URL("/plain") + ": got " + plain_sum + " want " + Upper(plain_sum)},
      {"empty digest", srv_.URL("/plain"), "",
       "sha256 mismatch for " + srv_.URL("/plain") + ": got " + plain_sum + " want "},
      {"404", srv_.URL("/missing"), plain_sum, "download " + srv_.URL("/missing") + ": HTTP 404"},
      {"cut", srv_.URL("/cut"), plain_sum, "download " + srv_.URL("/cut") + ": "},
      {"no member", srv_.URL("/nomember.tar.gz"), base::Sha256Hex(nomember),
       "extract tarno-agent from " + srv_.URL("/nomember.tar.gz") + ": no tarno-agent member in archive"},
      {"escaping names", srv_.URL("/escape.tar.gz"), base::Sha256Hex(escape),
       "extract tarno-agent from " + srv_.URL("/escape.tar.gz") + ": no tarno-agent member in archive"},
      {"bad gzip", srv_.URL("/notgz.tar.gz"), base::Sha256Hex(std::string("\x1f\x8b garbage", 10)),
       "extract tarno-agent from " + srv_.URL("/notgz.tar.gz") + ": "},
      {"file url", "file://" + exe_, base::Sha256Hex(kOld) + "x", "download file://" + exe_ + ": "},
      {"malformed url", "http://[::1", plain_sum, "invalid request URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A leftover of an earlier, crashed attempt goes too.
    ASSERT_TRUE(base::WriteFileAtomic((dir_ / (std::string(kTempPrefix) + "123")).string(), "x", 0600));
    auto st = Make().Apply(ctx_, {.Version = "v9", .URL = c.url, .SHA256 = c.sha});
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().Text().starts_with(c.want)) << st.error().Text();
    // The list is not cleared between cases, so an exec in any earlier case would show here as
    // well.
    EXPECT_TRUE(execs_.empty());
    EXPECT_EQ(Read(exe_), kOld);
    // ".prev" is written only after download, digest and extraction have succeeded, so its absence
    // shows that Apply stopped before touching the installed files.
    EXPECT_FALSE(fs::exists(exe_ + ".prev"));
    EXPECT_TRUE(Temps().empty()) << Temps().front();
  }
}

TEST_F(SelfUpdateTest, AFailedExecLeavesTheNewProgramWhichTheNextOfferStartsWithoutDownloading) {
  const std::string sum = base::Sha256Hex(kNew);
  const Update u{.Version = "v0.0.10", .URL = srv_.URL("/plain"), .SHA256 = sum};
  // The fixture's exec refuses, but only after the swap, so the new program stays installed.
  auto st = Make().Apply(ctx_, u);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "exec refused by the test");
  EXPECT_EQ(Read(exe_), kNew);
  EXPECT_EQ(Read(exe_ + ".prev"), kOld);
  EXPECT_EQ(srv_.Requests("/plain"), 1);

  // After the rename the kernel names the running file "<exe> (deleted)"; either way the
  // shortcut finds the new program and starts it.
  for (const std::string& reported : {exe_ + kDeletedSuffix, exe_}) {
    // With the suffix, StripDeleted finds no file of that name and cuts it off; without it the
    // path passes unchanged. Both must lead to an exec of the plain path.
    exe_path_ = reported;
    execs_.clear();
    auto again = Make().Apply(ctx_, u);
    ASSERT_FALSE(again);
    EXPECT_EQ(execs_, std::vector<std::string>{exe_});
    EXPECT_EQ(srv_.Requests("/plain"), 1);  // nothing downloaded
    // A second swap would have copied the new program over ".prev" and lost the old one.
    EXPECT_EQ(Read(exe_ + ".prev"), kOld);
  }
}

TEST_F(SelfUpdateTest, AfterAFailedExecOfAnArchiveTheNextOfferStartsItWithoutSwapping) {
  const std::string archive = TarGz({{"bin/tarno-agent", kNew}});
  // The digest is the archive's and cannot match the installed program, so the shortcut before the
  // download misses. The second attempt has to fetch and unpack again before SameFile recognises
  // the program.
  const Update u{.Version = "v0.0.10", .URL = srv_.URL("/release.tar.gz"), .SHA256 = base::Sha256Hex(archive)};
  ASSERT_FALSE(Make().Apply(ctx_, u));
  EXPECT_EQ(Read(exe_), kNew);
  EXPECT_EQ(Read(exe_ + ".prev"), kOld);
  exe_path_ = exe_ + kDeletedSuffix;
  execs_.clear();
  ASSERT_FALSE(Make().Apply(ctx_, u));
  EXPECT_EQ(execs_, std::vector<std::string>{exe_});
  EXPECT_EQ(srv_.Requests("/release.tar.gz"), 2);  // an archive is fetched again
  EXPECT_EQ(Read(exe_ + ".prev"), kOld);  // still the program before the first attempt
  EXPECT_TRUE(Temps().empty());
}

TEST_F(SelfUpdateTest, ExePathFailureAndMissingDirectoryAreNamed) {
  Applier a = Make();
  a.ExePath = []() -> base::Result<std::string> { return base::Fail("no link"); };
  // An empty digest skips the shortcut, but Apply fails before the digest could matter.
  auto st = a.Apply(ctx_, {.Version = "v1", .URL = srv_.URL("/plain"), .SHA256 = ""});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "resolve executable: no link");
  // The directory "gone" is never created, so making the temporary fails; that happens before the
  // download, which is why the server sees no request.
  exe_path_ = (dir_ / "gone" / "tarno-agent").string();
  st = Make().Apply(ctx_, {.Version = "v1", .URL = srv_.URL("/plain"), .SHA256 = ""});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("create temp beside binary: open ")) << st.error().Text();
  EXPECT_EQ(srv_.Requests(), 0);
}

TEST_F(SelfUpdateTest, AOneByteReleaseIsAPlainProgram) {
  // This byte is the first half of the gzip magic. IsGzip meets the end of the file after it and
  // answers false, so the byte is installed as it is.
  srv_.Route("/one", Reply::Body(200, "\x1f"));
  exec_result_ = {};
  auto st = Make().Apply(ctx_, {.Version = "v1", .URL = srv_.URL("/one"), .SHA256 = base::Sha256Hex("\x1f")});
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Read(exe_), "\x1f");
}

TEST(SelfUpdateFiles, AgentMemberNames) {
  struct Case {
    std::string name;
    bool want;
  };
  // Trailing slashes are ignored, while a ".." element refuses the name even where it would
  // resolve to the top level, as in "a/../tarno-agent". "bin/" becomes "bin" and fails on the base
  // name.
  for (const Case& c : std::vector<Case>{{"tarno-agent", true},
                                         {"bin/tarno-agent", true},
                                         {"a/b/tarno-agent/", true},
                                         {"./tarno-agent", true},
                                         {"tarno-agent-x", false},
                                         {"tarno-agent.sig", false},
                                         {"/tarno-agent", false},
                                         {"../tarno-agent", false},
                                         {"a/../tarno-agent", false},
                                         {"", false},
                                         {"/", false},
                                         {"bin/", false}}) {
    EXPECT_EQ(IsAgentMember(c.name), c.want) << c.name;
  }
}

TEST(SelfUpdateFiles, TheLastAcceptableMemberAfterRefusedOnesIsTaken) {
  const fs::path dir = fs::temp_directory_path() / ("tarno-selfupdate-extract-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  const std::string archive = (dir / "r.tar.gz").string();
  // Each refused member fails for its own reason: a wrong name, an accepted name on something
  // other than a regular file, and a ".." element. Only the fourth passes both tests.
  ASSERT_TRUE(base::WriteFileAtomic(archive,
                                    TarGz({{"notes.txt", "text"},
                                           {"tarno-agent/", "", true},
                                           {"x/../tarno-agent", "escape"},
                                           {"linux/tarno-agent", "the agent"}}),
                                    0600));
  // The fallback is the opposite of the expected answer, here and for the short file below, so an
  // error cannot pass for a result.
  EXPECT_EQ(IsGzip(archive).value_or(false), true);
  auto got = ExtractAgent(dir.string(), archive);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(base::ReadFile(*got).value_or(""), "the agent");
  EXPECT_TRUE(fs::path(*got).filename().string().starts_with(kTempPrefix));
  EXPECT_EQ(fs::path(*got).parent_path(), dir);
  ASSERT_TRUE(base::WriteFileAtomic((dir / "short").string(), "\x1f", 0600));
  EXPECT_EQ(IsGzip((dir / "short").string()).value_or(true), false);
  // A file that cannot be opened is an error, unlike a short one, which is simply not gzip.
  EXPECT_FALSE(IsGzip((dir / "none").string()));
  // Holds only while the machine has no file of that exact name, since StripDeleted asks the file
  // system.
  EXPECT_EQ(StripDeleted("/a/b (deleted)"), "/a/b");
  EXPECT_EQ(StripDeleted("/a/b"), "/a/b");
  // A file that really carries the suffix keeps it.
  ASSERT_TRUE(base::WriteFileAtomic((dir / "x (deleted)").string(), "", 0600));
  EXPECT_EQ(StripDeleted((dir / "x (deleted)").string()), (dir / "x (deleted)").string());
  fs::remove_all(dir);
}

// A descriptor opened without close-on-exec (as a library might) does not reach the new
// image; a failed exec leaves it open and usable.
TEST(SelfUpdateExec, NoInheritedDescriptorReachesTheNewProgram) {
  const int leaky = ::open("/dev/null", O_RDONLY);  // deliberately without O_CLOEXEC
  // ExecProgram leaves 0 to 2 alone, so a lower number would prove nothing.
  ASSERT_GE(leaky, 3);
  // The descriptors are marked before execve fails, so the checks below look at one that already
  // carries the close-on-exec flag.
  auto failed = ExecProgram("/nonexistent/tarno-agent", {"tarno-agent"}, {});
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Text(), "exec /nonexistent/tarno-agent: No such file or directory");
  EXPECT_NE(::fcntl(leaky, F_GETFD), -1);  // still open
  char byte;
  // /dev/null reports end of file as 0, whereas a closed descriptor would give -1.
  EXPECT_EQ(::read(leaky, &byte, 1), 0);  // and usable
  // Inheritable again, so that only the child's exec can make it close.
  ASSERT_EQ(::fcntl(leaky, F_SETFD, 0), 0);

  int out[2];
  ASSERT_EQ(::pipe(out), 0);
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  // The child sends its standard output into the pipe and replaces itself with a shell. Should
  // that exec fail, _exit ends it at once, so it never goes on into the rest of the test; the
  // parent then reads an empty string and the comparison fails.
  if (child == 0) {
    ::dup2(out[1], 1);
    // The new program looks up the number in its own descriptor table and prints the verdict.
    const std::string probe = "test -e /proc/self/fd/" + std::to_string(leaky) + " && echo leaked || echo closed";
    (void)ExecProgram("/bin/sh", {"sh", "-c", probe}, {"PATH=/usr/bin:/bin"});
    ::_exit(127);
  }
  ::close(out[1]);
  std::string got;
  char buf[64];
  // Ends when the last write end is closed, which is why the parent closes its own copy first;
  // otherwise read would block forever.
  for (ssize_t n; (n = ::read(out[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  int status = 0;
  // Reaps the child; the verdict rests on the text it printed, not on its exit status.
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_EQ(got, "closed\n");
  ::close(leaky);
}

}  // namespace
}  // namespace tarno::agent::selfupdate
