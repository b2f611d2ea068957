// Runner against real guests: the guest SSH dialer over the sync service's tunnels on
// loopback QUIC to a fake agent whose guest is a real sshd (umask 077 for its sftp
// server), logged in with a delegation signed by ssh-keygen.
#include <gtest/gtest.h>

#include <random>
#include <thread>

#include "internal/base/crypto.h"
#include "internal/mcpserver/runner.h"
#include "internal/mcpserver/vmdialer.h"
#include "internal/server/vmssh/guestworld_testutil.h"

namespace tarno::mcpserver {
namespace {

using namespace std::chrono_literals;
using server::vmssh::testutil::GuestWorld;

// What the tests share. A non-empty skip holds the reason the guest could not be started, and w is
// then null.
struct World {
  std::unique_ptr<GuestWorld> w;
  std::string skip;
  GuestWorld::Tenant alice;
};

// One guest serves the whole suite, from SetUpTestSuite to TearDownTestSuite. Files and
// delegations therefore outlive the test that made them.
World* world = nullptr;

// The fixed seed gives the same bytes on each run, and they cover zero bytes and invalid UTF-8, so
// a transfer that treats data as text would show up.
std::string RandomBytes(size_t n, uint32_t seed) {
  std::mt19937 gen(seed);
  std::string s(n, '\0');
  for (char& c : s) c = static_cast<char>(gen() & 0xff);
  return s;
}

class RunnerTest : public ::testing::Test {
 protected:
  // A guest that cannot start leads to skipped tests, not failed ones. After that the order
  // matters: the host needs its tenant, the VM needs its host, and the delegation must exist
  // before a test dials, or the dial is refused.
  static void SetUpTestSuite() {
    world = new World();
    auto w = GuestWorld::Start({.openssh_root = TARNO_GUEST_SSHD_DIR, .sftp_umask = "077"});
    if (!w) {
      world->skip = w.error().Text();
      return;
    }
    world->w = std::move(*w);
    GuestWorld& g = *world->w;
    world->alice = g.NewTenant(true);
    const std::string host = g.NewHost(world->alice);
    g.ConnectAgent(host, true);
    ASSERT_TRUE(g.WaitGuestReady(host, g.NewVM(world->alice, host, "box")));
    ASSERT_TRUE(g.Delegate(world->alice));
  }
  static void TearDownTestSuite() {
    delete world;
    world = nullptr;
  }
  // The skip reason is checked first because w is null in that case too, and the assertion below
  // would turn a skip into a failure.
  void SetUp() override {
    if (!world->skip.empty()) GTEST_SKIP() << world->skip;
    ASSERT_TRUE(world->w) << "set-up failed";
    runner_ = NewRunner(SSHDialer(world->w->DialerFor(world->alice.id)));
  }
  // GoogleTest runs this even when SetUp skipped the test or failed, hence the check for a world
  // without a guest.
  void TearDown() override {
    // Every call closed its tunnel.
    if (world->w) {
      EXPECT_TRUE(world->w->WaitTunnelsEnded());
    }
  }

  // Uses EXPECT because ASSERT cannot be used in a function that returns a value. On failure the
  // caller goes on with an empty result, so its own comparisons may fail as well.
  ExecResult MustExec(const std::string& cmd) {
    auto r = runner_->Exec(ctx_, "box", cmd, 30s);
    EXPECT_TRUE(r) << cmd << ": " << r.error().Text();
    return r ? *r : ExecResult{};
  }

  const base::Context ctx_ = base::Context::Background();
  std::shared_ptr<Runner> runner_;
};

TEST_F(RunnerTest, ExecOutputsAndStatuses) {
  // Builds the expected output two bytes at a time up to the cap: 1048576 bytes are 524288 lines.
  std::string yes;
  while (yes.size() < kOutputCap) yes += "y\n";
  struct Case {
    std::string name;
    std::string cmd;
    ExecResult want;
  };
  // In the first case the status 4 arrives after 3145728 bytes, three times the cap, so Exec must
  // go on draining what it no longer keeps. In the signal case the shell kills itself, so the
  // channel reports a signal and no status, and the result is 128 + 9 = 137.
  const std::vector<Case> cases = {
      {"3 MiB of output is cut at 1 MiB, the status still counts",
       "yes | head -c 3145728; echo err >&2; exit 4", {yes, "err\n", 4, true}},
      {"exactly 1 MiB is whole", "yes | head -c 1048576", {yes, "", 0, false}},
      {"both streams", "echo out; echo err >&2", {"out\n", "err\n", 0, false}},
      {"exit status", "exit 3", {"", "", 3, false}},
      {"killed by signal 9", "kill -9 $$", {"", "", 137, false}},
      {"no terminal, empty input", "test -t 0 || echo no-tty; cat; echo done",
       {"no-tty\ndone\n", "", 0, false}},
  };
  for (const Case& c : cases) {
    ExecResult got = MustExec(c.cmd);
    EXPECT_EQ(got.Stdout.size(), c.want.Stdout.size()) << c.name;
    // Compared inside EXPECT_TRUE so that a mismatch does not print a megabyte of output; the size
    // check above gives the first hint.
    EXPECT_TRUE(got.Stdout == c.want.Stdout) << c.name;
    EXPECT_EQ(got.Stderr, c.want.Stderr) << c.name;
    EXPECT_EQ(got.ExitCode, c.want.ExitCode) << c.name;
    EXPECT_EQ(got.Truncated, c.want.Truncated) << c.name;
  }
}

TEST_F(RunnerTest, ExecTimesOutWithoutOutput) {
  // The guest has already printed "early" when the two seconds end, yet the error is the bare
  // time-out text.
  auto r = runner_->Exec(ctx_, "box", "echo early; sleep 30", 2s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec timed out after 2s");

  // The caller's cancellation ends it the same way, naming the time-out it was given.
  const base::Context caller = ctx_.WithTimeout(500ms);
  r = runner_->Exec(caller, "box", "sleep 30", 120s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "exec timed out after 2m0s");
}

TEST_F(RunnerTest, ReadFileCapsAndRefuses) {
  // One byte over the cap and exactly the cap: the two sides of the boundary at which Truncated
  // changes.
  const std::string over = RandomBytes(kOutputCap + 1, 1);
  const std::string exact = RandomBytes(kOutputCap, 2);
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "over.bin", over, 0644));
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "exact.bin", exact, 0644));
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "empty.bin", "", 0644));

  auto r = runner_->ReadFile(ctx_, "box", "over.bin");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Data == over.substr(0, kOutputCap));
  EXPECT_TRUE(r->Truncated);

  r = runner_->ReadFile(ctx_, "box", "exact.bin");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->Data == exact);
  EXPECT_FALSE(r->Truncated);

  r = runner_->ReadFile(ctx_, "box", "empty.bin");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Data, "");
  EXPECT_FALSE(r->Truncated);

  r = runner_->ReadFile(ctx_, "box", "/home/nobody-here/missing.txt");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(),
            "open /home/nobody-here/missing.txt: no such file (SSH_FX_NO_SUCH_FILE)");
}

TEST_F(RunnerTest, WriteFile) {
  // A large write arrives whole.
  const std::string big = RandomBytes(3 * 1024 * 1024, 3);
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "/tmp/tarno-runner-big.bin", big, 0644));
  // The count shows that nothing was lost and the hash that nothing was altered; cut drops the
  // file-name column sha256sum adds.
  EXPECT_EQ(MustExec("wc -c < /tmp/tarno-runner-big.bin; sha256sum < /tmp/tarno-runner-big.bin "
                     "| cut -d' ' -f1; rm /tmp/tarno-runner-big.bin")
                .Stdout,
            "3145728\n" + base::Sha256Hex(big) + "\n");

  // Two new directories under the sftp server's umask 077; the file's mode is exact.
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "d1/d2/secret.txt", "s3cret", 0600));
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "d1/d2/shared.txt", "open", 0644));
  // Under umask 077 new directories come out as 700. The same umask would reduce shared.txt to
  // 600, so seeing 644 proves that the mode is set explicitly. The first two lines are d2 and then
  // d1.
  EXPECT_EQ(MustExec("cd d1/d2 && stat -c '%a %n' . .. secret.txt shared.txt && cat secret.txt")
                .Stdout,
            "700 .\n700 ..\n600 secret.txt\n644 shared.txt\ns3cret");
  // Existing directories are fine, and a second write truncates.
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "d1/d2/secret.txt", "new", 0600));
  // Without truncation the old "s3cret" would show through as "newret".
  EXPECT_EQ(MustExec("cat d1/d2/secret.txt").Stdout, "new");

  // A bare name lands in the login user's home.
  ASSERT_TRUE(runner_->WriteFile(ctx_, "box", "bare.txt", "hello", 0640));
  EXPECT_EQ(MustExec("cd && stat -c '%a' bare.txt && cat bare.txt").Stdout, "640\nhello");

  // A parent the login user may not create.
  auto st = runner_->WriteFile(ctx_, "box", "/tarno-not-yours/a/b/f.txt", "x", 0600);
  ASSERT_FALSE(st);
  // The message names the whole parent, although the refusal already concerns its first directory.
  EXPECT_EQ(st.error().Text(),
            "mkdir /tarno-not-yours/a/b: permission denied (SSH_FX_PERMISSION_DENIED)");
}

// Each thread writes its own slot of a vector sized beforehand, so no lock is needed, and the
// slots are read only after the joins. A failed call leaves its error text in the slot, where the
// comparison prints it.
TEST_F(RunnerTest, ConcurrentExecsOnOneRunner) {
  constexpr int kCallers = 16;
  std::vector<std::thread> threads;
  std::vector<std::string> got(kCallers);
  for (int i = 0; i < kCallers; ++i) {
    threads.emplace_back([&, i] {
      auto r = runner_->Exec(ctx_, "box", "echo " + std::to_string(i), 60s);
      got[i] = r ? r->Stdout : r.error().Text();
    });
  }
  for (auto& t : threads) t.join();
  for (int i = 0; i < kCallers; ++i) EXPECT_EQ(got[i], std::to_string(i) + "\n");
}

// Works because each call dials anew: no connection opened before the revocation is left to reuse.
TEST_F(RunnerTest, RevokedDelegationStopsTheNextDial) {
  EXPECT_EQ(MustExec("echo before").Stdout, "before\n");
  world->w->Keyring().Revoke(world->alice.id);
  auto r = runner_->Exec(ctx_, "box", "echo after", 30s);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("no live SSH delegation for tenant \"" +
                                           world->alice.id + "\""))
      << r.error().Text();
  auto f = runner_->ReadFile(ctx_, "box", "bare.txt");
  ASSERT_FALSE(f);
  EXPECT_TRUE(f.error().Text().starts_with("no live SSH delegation")) << f.error().Text();
  // Restores the shared tenant's delegation, both for the check below and for tests that run
  // later.
  ASSERT_TRUE(world->w->Delegate(world->alice));
  EXPECT_EQ(MustExec("echo again").Stdout, "again\n");
}

// The name joins the tenant's id and the VM's name with a dot.
TEST_F(RunnerTest, ConnectName) {
  auto n = runner_->ConnectName(ctx_, "box");
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, world->alice.id + ".box");
}

}  // namespace
}  // namespace tarno::mcpserver
