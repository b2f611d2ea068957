/*
 * Backs the driver tests with recorded host calls and real fake-hypervisor processes. A suite
 * shares one directory for the events of the fake hypervisor, while each test gets its own state
 * directory, firmware file and base image. BootReady prepares the files, notes the VM and its boot
 * id, boots it and waits for its ready event. TearDown works from those notes: it destroys each VM
 * with a driver of the same boot and waits for the exit before it removes the directory.
 */
#include "internal/agent/cloudhv/cloudhv_testutil.h"

#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>

#include <fmt/format.h>

#include "internal/agent/pidfile/pidfile.h"

namespace tarno::agent::cloudhv::testutil {

using namespace std::chrono_literals;

std::vector<std::string> RecordingNetwork::Calls() const {
  std::lock_guard lock(mu_);
  // The copy is made under the lock, so a test can inspect it while other threads go on recording.
  return calls_;
}

std::string RecordingNetwork::Address(const std::string& vmID) {
  // The last part is the length of the id, so a 32-character id from NewVMID gives 10.77.1.32.
  return "10.77.1." + std::to_string(vmID.size());
}

base::Status RecordingNetwork::CreateTap(const base::Context&, const std::string& vmID,
                                         const std::string& ip, const std::string& network) {
  std::lock_guard lock(mu_);
  // Recorded before the error check, so a call that is made to fail shows up in Calls as well.
  calls_.push_back(fmt::format("CreateTap {} {} {}", vmID, ip, network));
  if (create_error) return base::Fail(*create_error);
  return {};
}

base::Status RecordingNetwork::DeleteTap(const base::Context&, const std::string& vmID) {
  std::lock_guard lock(mu_);
  calls_.push_back("DeleteTap " + vmID);
  if (delete_error) return base::Fail(*delete_error);
  return {};
}

std::string RecordingNetwork::NetworkAddress(const std::string& vmID) {
  return "192.168.7." + std::to_string(vmID.size());
}

base::Result<std::string> RecordingNetwork::ReserveIP(const std::string& vmID) {
  std::lock_guard lock(mu_);
  calls_.push_back("ReserveIP " + vmID);
  if (reserve_error) return base::Fail(*reserve_error);
  return std::string("10.77.1.2");
}

std::vector<std::string> RecordingPumps::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingPumps::Ensure(const std::string& vmID) {
  std::lock_guard lock(mu_);
  calls_.push_back("Ensure " + vmID);
}

void RecordingPumps::Stop(const std::string& vmID) {
  std::lock_guard lock(mu_);
  calls_.push_back("Stop " + vmID);
}

std::string DriverTest::fake_dir_;

void DriverTest::SetUpTestSuite() {
  if (!fake_dir_.empty()) return;
  // A writable array, because mkdtemp replaces the X characters in place.
  char tmpl[] = "/tmp/tarno-fakehv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  fake_dir_ = tmpl;
  // The driver hands the agent's environment to the hypervisor.
  ::setenv("FAKEHV_DIR", fake_dir_.c_str(), 1);
}

void DriverTest::TearDownTestSuite() {
  std::filesystem::remove_all(fake_dir_);
  // An empty path lets the next SetUpTestSuite make a new directory instead of keeping the name of
  // the removed one.
  fake_dir_.clear();
}

void DriverTest::SetUp() {
  char tmpl[] = "/tmp/tarno-cloudhv-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  dir_ = tmpl;
  auto st = state::Store::Open(dir_ + "/state");
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  st_ = *st;
  firmware_ = dir_ + "/CLOUDHV.fd";
  std::ofstream(firmware_) << "firmware";
  base_image_ = dir_ + "/base.raw";
  // 64 KiB is well below the 1 GiB disk of Spec, so PrepareRootDisk has room to grow the image.
  std::ofstream(base_image_) << std::string(64 * 1024, 'b');
}

void DriverTest::TearDown() {
  for (const std::string& vm : booted_) {
    auto at = boot_of_.find(vm);
    // A VM without an entry in boot_of_ falls back to the default boot id of NewDriver.
    const std::string boot = at == boot_of_.end() ? "boot-1" : at->second;
    auto d = NewDriver(boot);
    // The pid must be read before Destroy, which removes ch.pid after a successful kill.
    pid_t pid = pidfile::Owned(PidPath(vm), boot);
    (void)d->Destroy(base::Context::Background(), vm);
    if (pid > 0) {
      // Destroy sends SIGKILL without waiting, so the exit is awaited here, before the state
      // directory goes.
      EXPECT_TRUE(fakehv::testutil::WaitExit(pid, 10s)) << vm;
    }
  }
  std::filesystem::remove_all(dir_);
}

std::string DriverTest::NewVMID() {
  static std::atomic<uint32_t> next{0};
  // The counter comes first because tap names use only the first 8 characters. For pid 4660 the
  // first id is 00000000, 00001234 and feedfacecafebeef joined together, 32 characters in all.
  return fmt::format("{:08x}{:08x}{:016x}", next++, static_cast<uint32_t>(::getpid()),
                     0xfeedfacecafebeefull);
}

state::VMSpec DriverTest::Spec(const std::string& vm) {
  state::VMSpec s;
  s.VMID = vm;
  s.Name = "vm";
  s.VCPUs = 1;
  s.MemMB = 512;
  s.DiskGB = 1;
  return s;
}

std::unique_ptr<Provisioner> DriverTest::NewDriver(const std::string& boot) {
  auto d = std::make_unique<Provisioner>(*st_, fakehv::testutil::Program(), firmware_,
                                         exec::HostRunner(), net_);
  d->bootID = [boot] { return boot; };
  d->Pumps = &pumps_;
  return d;
}

void DriverTest::Prepare(const state::VMSpec& spec) {
  auto d = NewDriver();
  auto st = d->PrepareRootDisk(base::Context::Background(), spec, base_image_);
  ASSERT_TRUE(st.has_value()) << st.error().Text();
  std::ofstream(st_->SeedPath(spec.VMID)) << "";
  if (spec.VolumeIDs) {
    for (const std::string& vol : *spec.VolumeIDs) {
      std::filesystem::create_directories(st_->VolumeDir(vol));
      std::ofstream(st_->VolumePath(vol)) << "";
    }
  }
}

pid_t DriverTest::BootReady(Provisioner& d, const state::VMSpec& spec) {
  Prepare(spec);
  // Noted before Boot, so TearDown also cleans up after a boot that fails or never gets ready.
  booted_.push_back(spec.VMID);
  boot_of_[spec.VMID] = d.bootID();
  auto events = EventsOf(spec.VMID);
  // Counted before Boot, so that a ready event from an earlier boot of the same VM is not taken
  // for this one.
  int before = events.Count("ready");
  auto st = d.Boot(base::Context::Background(), spec.VMID, spec);
  EXPECT_TRUE(st.has_value()) << st.error().Text();
  if (!st) return -1;
  auto ready = events.WaitFor("ready", 10s, before);
  EXPECT_TRUE(ready.has_value()) << "the hypervisor of " << spec.VMID << " never got ready";
  return ready ? ready->at("pid").get<pid_t>() : -1;
}

}  // namespace tarno::agent::cloudhv::testutil
