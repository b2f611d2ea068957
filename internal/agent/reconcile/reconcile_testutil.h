// Test helpers for the reconcile engine: a fake Provisioner and fake hooks that record what
// they are asked and can fail or hold, and a fixture with a real state directory, a fake
// clock and a settable boot id.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "internal/agent/reconcile/engine.h"
#include "internal/base/clock.h"
#include "internal/pb/pb.h"

namespace tarno::agent::reconcile::testutil {

// How long a test waits for an event before it fails.
inline constexpr std::chrono::seconds kWait{20};

// A hold that calls meet: while closed they wait until it opens or their context ends.
// Safe for concurrent use.
class Gate {
 public:
  void Close();
  void Open();
  // Waits while closed; the context's error when `ctx` ends first.
  base::Status Wait(const base::Context& ctx);
  // Waits until `n` calls have arrived in all; false after kWait.
  bool WaitArrived(int n);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool closed_ = false;
  int arrived_ = 0;
};

// The VM driver without a hypervisor: a VM runs from Boot until Shutdown, Destroy or
// Crash. Every call is recorded as "<op> <vm>" ("Preflight" alone). Errors set with Fail
// are returned by every later call of that operation for that VM ("" for every VM) until
// cleared. Safe for concurrent use.
class FakeProvisioner final : public Provisioner {
 public:
  // op: "Boot", "Destroy", "Preflight", "PrepareRootDisk", "Shutdown".
  void Fail(const std::string& op, const std::string& vm, std::optional<base::Error> err);
  // The guest ends on its own (a crash, a kill).
  void Crash(const std::string& vm);
  void SetAddress(const std::string& vm, std::string ip, std::string networkIP);
  void SetFailureReason(const std::string& vm, std::string reason);
  // Boot, PrepareRootDisk and Preflight wait at these.
  Gate boot_gate, prepare_gate, preflight_gate;

  std::vector<std::string> Calls() const;
  int Count(const std::string& op, const std::string& vm) const;
  // The VM definition of the VM's last Boot.
  std::optional<state::VMSpec> Booted(const std::string& vm) const;
  bool IsRunning(const std::string& vm) const;
  // PrepareRootDisk calls running at once, at most, over the fake's life.
  int MaxConcurrentDisks() const { return max_active_.load(); }

  std::string Address(const std::string& vmID) override;
  base::Status Boot(const base::Context& ctx, const std::string& vmID,
                    const state::VMSpec& spec) override;
  base::Status Destroy(const base::Context& ctx, const std::string& vmID) override;
  std::string FailureReason(const std::string& vmID) override;
  std::string NetworkAddress(const std::string& vmID) override;
  base::Status Preflight(const base::Context& ctx) override;
  base::Status PrepareRootDisk(const base::Context& ctx, const state::VMSpec& spec,
                               const std::string& basePath) override;
  bool Running(const std::string& vmID) override;
  base::Status Shutdown(const base::Context& ctx, const std::string& vmID) override;

 private:
  std::optional<base::Error> ErrorOf(const std::string& op, const std::string& vm) const;
  void Record(std::string call);
  struct Active;

  mutable std::mutex mu_;
  std::vector<std::string> calls_;
  std::map<std::pair<std::string, std::string>, base::Error> errors_;
  std::set<std::string> running_;
  std::map<std::string, std::pair<std::string, std::string>> addrs_;
  std::map<std::string, std::string> reasons_;
  std::map<std::string, state::VMSpec> booted_;
  std::atomic<int> active_{0}, max_active_{0};
};

// The engine's hooks for images, seed and host keys. Images answers the fixture's base
// image, Seed writes a small file, HostKey is the real state::LoadOrCreateHostKey. Safe
// for concurrent use.
class FakeHooks {
 public:
  explicit FakeHooks(std::string baseImage) : base_image_(std::move(baseImage)) {}

  ImagesFunc Images();
  SeedFunc Seed();
  HostKeyFunc HostKey();

  // Errors the hooks return from now on, until cleared.
  void FailImages(std::optional<base::Error> err);
  void FailSeed(std::optional<base::Error> err);
  void FailHostKey(std::optional<base::Error> err);
  // HostKey, once arrived, waits this long before it answers (it has no context to end it).
  void DelayHostKey(base::Duration d);
  // Images waits here (its context ends the wait).
  Gate images_gate;

  int ImageCalls() const;
  // The progress callback of the last Images call.
  Progress LastProgress() const;
  std::optional<SeedParams> SeedOf(const std::string& vm) const;

 private:
  std::string base_image_;
  mutable std::mutex mu_;
  std::optional<base::Error> images_err_, seed_err_, hostkey_err_;
  base::Duration hostkey_delay_{0};
  int image_calls_ = 0;
  Progress last_progress_;
  std::map<std::string, SeedParams> seeds_;
};

// Counts each VM's passes through the engine's PassEnded hook, and steps an engine until
// the passes a step started have ended. Safe for concurrent use.
class PassCounter {
 public:
  // The hook for Config::PassEnded; it must not outlive this object.
  std::function<void(const std::string& vmID)> Hook();
  int Of(const std::string& vm);
  // Waits until `vm` has had `n` passes in all; false after kWait.
  bool Wait(const std::string& vm, int n);
  // Steps `eng` with `snap` and waits until each VM id of the snapshot and of the records
  // in `st` has had one more pass. Only for snapshots that are dispatched (not fenced and
  // not refused).
  pb::Report StepAndWait(Engine& eng, const state::Store& st, const pb::Snapshot& snap);
  // StepAndWait, with the results of the passes it started in place of the step's own
  // (which are normally those of earlier passes).
  pb::Report Pass(Engine& eng, const state::Store& st, const pb::Snapshot& snap);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::map<std::string, int> counts_;  // guarded by mu_
};

// A state directory, the fakes, a fake clock and boot id, and an engine on them.
class EngineTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The engine's configuration on this fixture; tests change it before NewEngine.
  Config BaseConfig();
  // Makes the engine (replacing one made before).
  void NewEngine(Config cfg);
  void NewEngine() { NewEngine(BaseConfig()); }

  static std::string VMID(int n);
  static std::string VolumeID(int n);
  // A wire VM: 1 vCPU, 512 MB, 1 GB disk, desired `power`.
  static pb::VMSpec VM(const std::string& id, const std::string& power = "running");
  static pb::Snapshot Snap(uint64_t epoch, std::vector<pb::VMSpec> vms);

  // Step, then wait until every pass it started has ended (each VM id of the snapshot and
  // of the records has one more pass). The report holds the results the workers had when
  // it was made: normally of earlier passes, of this step's when they were quick.
  pb::Report StepAndWait(const pb::Snapshot& snap);
  // StepAndWait, and the report of that step with the results of the passes it started
  // in place of those of earlier passes. The usual way to see what a pass did.
  pb::Report Pass(const pb::Snapshot& snap);
  // Steps until a report satisfies `pred` (passes of a held VM fold meanwhile); that
  // report, or the last one after kWait.
  pb::Report WaitReport(const pb::Snapshot& snap,
                        const std::function<bool(const pb::Report&)>& pred);
  // Waits until `vm` has had `n` passes in all.
  bool WaitPasses(const std::string& vm, int n);
  int Passes(const std::string& vm);

  static std::optional<pb::VMStatus> VMOf(const pb::Report& r, const std::string& vm);
  static std::optional<pb::QuarantinedVM> QuarantinedOf(const pb::Report& r, const std::string& vm);
  static std::optional<pb::VolumeStatus> VolumeOf(const pb::Report& r, const std::string& id);
  std::optional<state::Record> RecordOf(const std::string& vm);
  void SetBootID(std::string id);
  // The log records written so far that contain `text`.
  int Logged(const std::string& text);

  std::filesystem::path dir_;
  std::optional<state::Store> st_;
  base::FakeClock clock_;
  FakeProvisioner prov_;
  std::unique_ptr<FakeHooks> hooks_;
  std::unique_ptr<base::Logger> logger_;
  std::unique_ptr<Engine> eng_;

 private:
  // Whether Step will hand out assignments for `snap` (not fenced, not refused).
  bool Dispatches(const pb::Snapshot& snap);

  PassCounter passes_;
  std::mutex mu_;
  std::string boot_id_ = "boot-1";     // guarded by mu_
  std::string agent_version_;
  std::vector<std::string> logs_;  // guarded by mu_
};

}  // namespace tarno::agent::reconcile::testutil
