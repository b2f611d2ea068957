// Test helpers for the VM driver: a recording Network and PumpHooks, and a fixture with a
// real state directory, a firmware file and tarno-fakehv as the hypervisor.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv.h"
#include "tools/fakehv/fakehv_testutil.h"

namespace tarno::agent::cloudhv {
namespace fakehv = ::tarno::tools::fakehv;
}

namespace tarno::agent::cloudhv::testutil {

// Host networking as the driver sees it, without touching the host: every call is recorded
// as one line of text ("ReserveIP <vm>", "CreateTap <vm> <ip> <network>", "DeleteTap <vm>");
// the errors, when set, are returned by those calls. Safe for concurrent use.
class RecordingNetwork : public Network {
 public:
  std::optional<base::Error> reserve_error, create_error, delete_error;

  std::vector<std::string> Calls() const;

  std::string Address(const std::string& vmID) override;
  base::Status CreateTap(const base::Context& ctx, const std::string& vmID,
                         const std::string& ip, const std::string& network) override;
  base::Status DeleteTap(const base::Context& ctx, const std::string& vmID) override;
  std::string NetTapName(const std::string& vmID) override { return "vml-" + vmID.substr(0, 8); }
  std::string NetworkAddress(const std::string& vmID) override;
  base::Result<std::string> ReserveIP(const std::string& vmID) override;
  std::string TapName(const std::string& vmID) override { return "vmt-" + vmID.substr(0, 8); }

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// Pump hooks that record "Ensure <vm>" and "Stop <vm>".
class RecordingPumps : public PumpHooks {
 public:
  std::vector<std::string> Calls() const;
  void Ensure(const std::string& vmID) override;
  void Stop(const std::string& vmID) override;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

// A state directory, a firmware file and a FAKEHV_DIR (shared by the test program, set once)
// per test; every VM a test boots is destroyed at its end.
class DriverTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite();
  static void TearDownTestSuite();
  void SetUp() override;
  void TearDown() override;

  // A new VM id, distinct in its first 8 characters.
  static std::string NewVMID();
  // A VMSpec with 1 vCPU, 512 MiB and a 1 GiB disk.
  static state::VMSpec Spec(const std::string& vm);
  // A driver on this test's state directory with `net`, tarno-fakehv and boot id `boot`.
  std::unique_ptr<Provisioner> NewDriver(const std::string& boot = "boot-1");
  // PrepareRootDisk from a small base image, an empty seed image and the volumes' files.
  void Prepare(const state::VMSpec& spec);
  // Prepare and Boot; the hypervisor's pid once it is serving.
  pid_t BootReady(Provisioner& d, const state::VMSpec& spec);
  fakehv::testutil::Events EventsOf(const std::string& vm) const { return {fake_dir_, vm}; }
  std::string PidPath(const std::string& vm) const { return st_->VMDir(vm) + "/ch.pid"; }

  static std::string fake_dir_;
  std::string dir_;
  std::optional<state::Store> st_;
  std::string firmware_, base_image_;
  RecordingNetwork net_;
  RecordingPumps pumps_;
  std::vector<std::string> booted_;
  // The boot id each VM of BootReady was started under: a driver of another boot does not
  // own its hypervisor, so TearDown destroys it with a driver of the same boot.
  std::map<std::string, std::string> boot_of_;
};

}  // namespace tarno::agent::cloudhv::testutil
