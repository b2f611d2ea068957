// Stopping and destroying VMs: the power button, its fallbacks and the teardown.
#include <signal.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/cloudhv/powerbutton.h"
#include "internal/base/file.h"

namespace tarno::agent::cloudhv {
namespace {

using namespace std::chrono_literals;
using testutil::DriverTest;
using ::testing::Contains;
using ::testing::Not;

const auto kBackground = base::Context::Background();

TEST_F(DriverTest, ShutdownPressesThePowerButton) {
  const std::string vm = NewVMID();
  auto d = NewDriver();
  pid_t pid = BootReady(*d, Spec(vm));
  ASSERT_GT(pid, 0);
  ASSERT_TRUE(d->Shutdown(kBackground, vm).has_value());
  auto events = EventsOf(vm);
  // Waiting for the exit first means the power button request has been logged by then, so the
  // lookup of "api" below needs no wait.
  auto exit = events.WaitFor("exit", 10s);
  ASSERT_TRUE(exit.has_value());
  EXPECT_EQ(exit->at("why"), "power button");
  auto api = events.WaitFor("api", 0s);
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->at("method"), "PUT");
  EXPECT_EQ(api->at("path"), "/api/v1/vm.power-button");
  EXPECT_EQ(api->at("host"), "localhost");
  EXPECT_EQ(api->at("content_length"), "0");
  // Shows that the button alone ended the process and the SIGTERM fallback wasn't used as well.
  EXPECT_EQ(events.Count("signal"), 0);
  EXPECT_THAT(pumps_.Calls(), Contains("Stop " + vm));
  // The exit event is written by the process itself, so its real end is awaited before Running is
  // asked.
  ASSERT_TRUE(fakehv::testutil::WaitExit(pid, 10s));
  EXPECT_FALSE(d->Running(vm));
}

// Covers the ways a press can fail: an error status, no answer within the bound, and no socket to
// connect to. Each must lead to SIGTERM, a clean exit with code 0 and a stopped pump.
TEST_F(DriverTest, ShutdownFallsBackToSIGTERM) {
  struct Case {
    std::string name;
    nlohmann::json faults;
    bool remove_socket = false;
  } cases[] = {
      {"answered 500", {{"power_button", 500}}},
      {"answered 404", {{"power_button", 404}}},
      {"never answered", {{"power_button", "hang"}}},
      {"no API socket", nlohmann::json::object(), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vm = NewVMID();
    // Written before BootReady, so the faults are in place when the fake hypervisor starts.
    fakehv::testutil::WriteFaults(fake_dir_, vm, c.faults);
    auto d = NewDriver();
    // The "never answered" case has to sit out this bound before the fallback, so it is kept
    // short.
    d->power_timeout = 300ms;
    pid_t pid = BootReady(*d, Spec(vm));
    ASSERT_GT(pid, 0);
    // Only the path goes away; the process runs on and can still be signalled.
    if (c.remove_socket) std::filesystem::remove(st_->SocketPath(vm));

    ASSERT_TRUE(d->Shutdown(kBackground, vm).has_value());
    auto events = EventsOf(vm);
    auto sig = events.WaitFor("signal", 10s);
    ASSERT_TRUE(sig.has_value());
    EXPECT_EQ(sig->at("signal"), "SIGTERM");
    auto exit = events.WaitFor("exit", 10s);
    ASSERT_TRUE(exit.has_value());
    EXPECT_EQ(exit->at("why"), "SIGTERM");
    EXPECT_EQ(exit->at("code"), 0);
    EXPECT_THAT(pumps_.Calls(), Contains("Stop " + vm));
    ASSERT_TRUE(fakehv::testutil::WaitExit(pid, 10s));
  }
}

// Shutdown asks once and returns without waiting for the guest to end. In both cases the VM must
// still be running afterwards: one ignores the button, the other refuses it with 500 and then
// ignores the SIGTERM.
TEST_F(DriverTest, ShutdownNeverEscalates) {
  struct Case {
    std::string name;
    nlohmann::json faults;
    int sigterms;
  } cases[] = {
      // An ignored power button is still a requested power-off: no signal follows.
      {"power button ignored", {{"power_button", "ignore"}}, 0},
      {"SIGTERM ignored", {{"power_button", 500}, {"ignore_sigterm", true}}, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vm = NewVMID();
    fakehv::testutil::WriteFaults(fake_dir_, vm, c.faults);
    auto d = NewDriver();
    ASSERT_GT(BootReady(*d, Spec(vm)), 0);
    ASSERT_TRUE(d->Shutdown(kBackground, vm).has_value());
    auto events = EventsOf(vm);
    // Expected in both cases, because the button is tried before any signal.
    ASSERT_TRUE(events.WaitFor("api", 5s).has_value());
    if (c.sigterms > 0) {
      // Waits until the fake has logged the signal; otherwise the count below could be taken too
      // early.
      auto sig = events.WaitFor("signal", 5s);
      ASSERT_TRUE(sig.has_value());
      EXPECT_EQ(sig->at("ignored"), true);
    }
    // Shutdown has returned, and whatever it sent has been handled: nothing else came.
    ASSERT_EQ(fakehv::testutil::Request(st_->SocketPath(vm), "GET", "/api/v1/vmm.ping"), 200);
    // Exactly 0 or 1, so a repeated SIGTERM would fail here too.
    EXPECT_EQ(events.Count("signal"), c.sigterms);
    EXPECT_TRUE(d->Running(vm));
  }
}

TEST_F(DriverTest, ShutdownWithoutSocketOrPidSendsNothing) {
  const std::string vm = NewVMID();
  ASSERT_NO_FATAL_FAILURE(Prepare(Spec(vm)));
  auto d = NewDriver();
  std::vector<pid_t> signalled;
  // Replaces real signalling with a record of the pids, so an empty list proves that nothing was
  // signalled.
  d->signal = [&](pid_t pid, int, const std::string&) {
    signalled.push_back(pid);
    return base::Status{};
  };
  ASSERT_TRUE(d->Shutdown(kBackground, vm).has_value());
  EXPECT_TRUE(signalled.empty());
  // The pump is stopped even though there was no hypervisor to shut down.
  EXPECT_THAT(pumps_.Calls(), Contains("Stop " + vm));

  // Without pumps nothing is stopped, and nothing fails.
  d->Pumps = nullptr;
  EXPECT_TRUE(d->Shutdown(kBackground, vm).has_value());
  EXPECT_TRUE(d->Destroy(kBackground, vm).has_value());
}

TEST_F(DriverTest, RefusedSignalsAreErrors) {
  const std::string vm = NewVMID();
  ASSERT_NO_FATAL_FAILURE(Prepare(Spec(vm)));
  // The second line is the same boot id that NewDriver gets below, so the recorded pid counts as
  // one from this boot.
  ASSERT_TRUE(base::WriteFileAtomic(PidPath(vm), "4242\nboot-1\n", 0600).has_value());
  auto d = NewDriver("boot-1");
  std::vector<int> sent;
  // Stands in for the kernel's refusal and also keeps the made-up pid 4242 from being signalled
  // for real.
  d->signal = [&](pid_t, int sig, const std::string&) {
    sent.push_back(sig);
    return base::Fail(base::Error(std::strerror(EPERM)));
  };
  auto st = d->Shutdown(kBackground, vm);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "SIGTERM " + vm + " (pid 4242): Operation not permitted");
  // A failed Shutdown leaves the VM running, so its serial output is still wanted.
  EXPECT_THAT(pumps_.Calls(), Not(Contains("Stop " + vm))) << "the pump stays";

  struct Case {
    std::string name;
    std::optional<base::Error> delete_error;
    std::string want;
  } cases[] = {
      {"kill refused", std::nullopt, "SIGKILL " + vm + " (pid 4242): Operation not permitted"},
      {"kill and taps refused", base::Error("tap busy"), "tap busy"},
  };
  // Destroy goes on to the taps after a refused kill. When both fail, the tap error is the one
  // returned, and ch.pid is kept either way so that a later Destroy can find the process again.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    net_.delete_error = c.delete_error;
    st = d->Destroy(kBackground, vm);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().Text(), c.want);
    EXPECT_TRUE(std::filesystem::exists(PidPath(vm))) << "ch.pid stays for the next try";
    EXPECT_THAT(net_.Calls(), Contains("DeleteTap " + vm));
  }
  net_.delete_error.reset();
  // One SIGTERM from Shutdown and one SIGKILL from each of the two Destroy calls: no retries, and
  // no SIGKILL from Shutdown.
  EXPECT_EQ(sent, (std::vector<int>{SIGTERM, SIGKILL, SIGKILL}));
}

// Destroy must give the same result whether the hypervisor is alive or has already ended.
TEST_F(DriverTest, DestroyKillsAndCleansUp) {
  struct Case {
    std::string name;
    bool gone_first;
  } cases[] = {{"live", false}, {"already gone", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string vm = NewVMID();
    auto d = NewDriver();
    pid_t pid = BootReady(*d, Spec(vm));
    ASSERT_GT(pid, 0);
    if (c.gone_first) {
      // Nothing tells the driver about this kill, so Destroy meets a ch.pid that names an ended
      // process and must still succeed.
      ASSERT_EQ(::kill(pid, SIGKILL), 0);  // a child of this process, alive (it is ready)
      ASSERT_TRUE(fakehv::testutil::WaitExit(pid, 10s));
    }
    ASSERT_TRUE(d->Destroy(kBackground, vm).has_value());
    EXPECT_TRUE(fakehv::testutil::WaitExit(pid, 10s));
    EXPECT_FALSE(d->Running(vm));
    EXPECT_FALSE(std::filesystem::exists(PidPath(vm)));
    EXPECT_FALSE(std::filesystem::exists(st_->SerialSocketPath(vm)));
    EXPECT_TRUE(std::filesystem::exists(st_->DiskPath(vm))) << "the engine removes the rest";
    EXPECT_THAT(net_.Calls(), Contains("DeleteTap " + vm));
    EXPECT_THAT(pumps_.Calls(), Contains("Stop " + vm));
  }
}

TEST_F(DriverTest, AddressesComeFromTheNetworkAndPreflightPasses) {
  const std::string vm = NewVMID();
  auto d = NewDriver();
  // Compared with the fake network's own answers, which shows that the driver passes them on
  // unchanged.
  EXPECT_EQ(d->Address(vm), net_.Address(vm));
  EXPECT_EQ(d->NetworkAddress(vm), net_.NetworkAddress(vm));
  EXPECT_TRUE(d->Preflight(kBackground).has_value());
  EXPECT_EQ(d->FailureReason(vm), "");
}

TEST_F(DriverTest, PowerButtonEndsWithTheContext) {
  const std::string vm = NewVMID();
  fakehv::testutil::WriteFaults(fake_dir_, vm, {{"power_button", "hang"}});
  auto d = NewDriver();
  ASSERT_GT(BootReady(*d, Spec(vm)), 0);
  // Declared before the thread that uses it: the jthread is destroyed first and joins, so `ctx`
  // outlives it.
  auto ctx = kBackground.WithCancel();
  std::jthread canceler([&] {
    // Cancelling only after the request was logged makes sure that a transfer in progress is
    // interrupted, not one that hasn't begun.
    EventsOf(vm).WaitFor("api", 10s);  // the request has been read
    ctx.Cancel();
  });
  auto start = std::chrono::steady_clock::now();
  auto status = PressPowerButton(ctx, st_->SocketPath(vm), 60s);
  // 30s lies between the canceler's wait of at most 10s and the 60s bound, so a call ended by its
  // timeout can't pass.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 30s);
  ASSERT_FALSE(status.has_value());
  EXPECT_TRUE(base::Is(status.error(), base::ErrCanceled)) << status.error().Text();

  // The bound, and a missing socket.
  status = PressPowerButton(kBackground, st_->SocketPath(vm), 100ms);
  ASSERT_FALSE(status.has_value());
  EXPECT_THAT(status.error().Text(),
              ::testing::StartsWith("PUT http://localhost/api/v1/vm.power-button: "));
  EXPECT_FALSE(PressPowerButton(kBackground, dir_ + "/no.sock", 1s).has_value());
  // The two abandoned requests must not have blocked the fake's API for others.
  EXPECT_EQ(fakehv::testutil::Request(st_->SocketPath(vm), "GET", "/api/v1/vmm.ping"), 200);
}

}  // namespace
}  // namespace tarno::agent::cloudhv
