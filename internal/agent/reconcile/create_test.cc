// The create pass: progress, host certificate wait, attempts, permanent errors, time-outs.
#include <gtest/gtest.h>

#include <filesystem>

#include "internal/agent/permanent/permanent.h"
#include "internal/agent/reconcile/reconcile_testutil.h"
#include "internal/agent/reconcile/status.h"

namespace tarno::agent::reconcile {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testutil::EngineTest;

// Runs whole create passes against a scripted provisioner and scripted hooks, then compares three
// views of each outcome: the reported status, the stored VM record, and the calls or seed data the
// fakes kept. Faults, addresses and gates have to be set before the pass they should affect. Most
// tests wait for the pass to end before they look; the progress test calls Step directly, because
// it has to see a pass halfway. A further NewEngine works on the same stored records, so attempt
// counts carry over to it. The last three tests need no engine and check the text and copy helpers
// alone.
class CreateTest : public EngineTest {};

TEST_F(CreateTest, ADesiredRunningVMIsBuiltAndBooted) {
  NewEngine();
  const std::string vm = VMID(1);
  pb::VMSpec v = VM(vm);
  v.set_network("lab");
  // One line ends in "\r\n" and the other in nothing, so the joined value checked below shows that
  // each key ends up with exactly one "\n".
  v.add_ssh_user_ca_authorized_keys("ssh-ed25519 CA1\r\n");
  v.add_ssh_user_ca_authorized_keys("ssh-ed25519 CA2");
  prov_.SetAddress(vm, "10.77.1.5", "192.168.7.9");
  auto r = Pass(Snap(1, {v}));
  auto s = VMOf(r, vm);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->power_state(), "running");
  EXPECT_EQ(s->phase(), "ready");
  EXPECT_EQ(s->last_error(), "");
  EXPECT_EQ(s->ip(), "10.77.1.5");
  EXPECT_EQ(s->network_ip(), "192.168.7.9");
  // The whole list is compared, so a second boot, or a disk prepared before the preflight, fails
  // the test.
  EXPECT_EQ(prov_.Calls(),
            (std::vector<std::string>{"Preflight", "PrepareRootDisk " + vm, "Boot " + vm}));
  auto rec = RecordOf(vm);
  ASSERT_TRUE(rec);
  EXPECT_EQ(rec->BootID, "boot-1");
  EXPECT_FALSE(rec->StopRequested);
  // The attempt that succeeds is counted too, so a clean first create stores 1 and not 0.
  EXPECT_EQ(rec->CreateAttempts, 1);
  EXPECT_EQ(rec->CreatedAt, clock_.Now());
  EXPECT_EQ(rec->IP, "10.77.1.5");
  EXPECT_EQ(rec->Spec.Network, "lab");
  auto seed = hooks_->SeedOf(vm);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->Hostname, v.name());
  EXPECT_EQ(seed->InstanceID, vm);
  EXPECT_EQ(seed->UserData, "#cloud-config\n");
  EXPECT_EQ(seed->SSHAuthorizedKey, "ssh-ed25519 AAAA user");
  EXPECT_EQ(seed->SSHUserCAAuthorizedKey, "ssh-ed25519 CA1\nssh-ed25519 CA2\n");
  // No host certificate is asked for here, so the seed carries no host key; HostCertificateWait
  // covers the other case.
  EXPECT_EQ(seed->SSHHostKeyPEM, "");
  EXPECT_EQ(seed->MAC, state::MAC(vm));
  EXPECT_EQ(seed->NetworkMAC, state::NetMAC(vm));
  EXPECT_TRUE(fs::exists(st_->SeedPath(vm)));
}

// Desired stopped: built but not booted, and its volumes are never waited for.
TEST_F(CreateTest, ADesiredStoppedVMIsBuiltWithoutABoot) {
  NewEngine();
  const std::string vm = VMID(1);
  pb::VMSpec v = VM(vm, "stopped");
  v.add_volume_ids(VolumeID(9));  // not on this host
  auto r = Pass(Snap(1, {v}));
  EXPECT_EQ(VMOf(r, vm)->power_state(), "stopped");
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  EXPECT_EQ(prov_.Count("Boot", vm), 0);
  // The record keeps that the VM is down on request, which is what tells this state apart from a
  // crash.
  EXPECT_TRUE(RecordOf(vm)->StopRequested);
  // This test sets no network, so the second card gets no address, unlike the "lab" VM above.
  EXPECT_EQ(hooks_->SeedOf(vm)->NetworkMAC, "");
}

// Retrying cannot help here, so a single pass takes the count to 3, the value at which the retry
// test below gives up, and the VM is never booted.
TEST_F(CreateTest, AMissingVolumeFailsAtOnce) {
  NewEngine();
  const std::string vm = VMID(1);
  pb::VMSpec v = VM(vm);
  v.add_volume_ids(VolumeID(9));
  auto r = Pass(Snap(1, {v}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "volume " + VolumeID(9) + " not materialized on this host");
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 3);
  EXPECT_EQ(prov_.Count("Boot", vm), 0);
}

// The guest's host key is made and reported first; the create waits for its certificate
// and holds no capacity meanwhile.
TEST_F(CreateTest, HostCertificateWait) {
  Config cfg = BaseConfig();
  // Room for one of the two VMs only: whichever is admitted first shuts the other out.
  cfg.MaxVCPUs = 1;
  NewEngine(cfg);
  const std::string vm = VMID(1), other = VMID(2);
  pb::VMSpec v = VM(vm);
  v.set_host_cert_required(true);
  auto r = Pass(Snap(1, {v}));
  auto s = VMOf(r, vm);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->phase(), "creating");
  EXPECT_EQ(s->power_state(), "stopped");
  EXPECT_EQ(s->last_error(), "awaiting host certificate");
  const std::string pub = s->ssh_host_pubkey();
  EXPECT_TRUE(pub.starts_with("ssh-ed25519 ")) << pub;
  EXPECT_EQ(RecordOf(vm)->HostPubKey, pub);
  // Waiting for a certificate is not an attempt, so a slow issuer cannot use up the VM's tries.
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 0);
  EXPECT_TRUE(eng_->Committed().empty());
  EXPECT_TRUE(prov_.Calls().empty());

  // The only vCPU goes to another VM meanwhile.
  r = Pass(Snap(2, {v, VM(other)}));
  EXPECT_EQ(VMOf(r, other)->phase(), "ready");

  v.set_ssh_host_cert("ssh-ed25519-cert-v01@openssh.com AAAAcert\n");
  r = Pass(Snap(3, {v, VM(other)}));
  // The other VM holds 1 vCPU and this one wants 1, hence "needs 2" against a cap of 1. The
  // refusal reads as failed but counts no attempt, so the VM can still be admitted once there is
  // room.
  EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "host capacity limit reached: needs 2 vcpus, host cap 1");
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 0);

  // Once the other VM is gone (its capacity is free from its first reap pass), it goes on.
  pb::VMSpec gone = VM(other);
  gone.set_tombstoned(true);
  // (The first step's passes may run in either order: the release may come after.)
  Pass(Snap(4, {v, gone}));
  // Sending epoch 4 again is accepted, because Step fences only an epoch below the stored one.
  r = Pass(Snap(4, {v, gone}));
  s = VMOf(r, vm);
  EXPECT_EQ(s->phase(), "ready");
  EXPECT_EQ(s->ssh_host_pubkey(), pub);  // the same key
  auto seed = hooks_->SeedOf(vm);
  ASSERT_TRUE(seed);
  EXPECT_EQ(seed->SSHHostCert, v.ssh_host_cert());
  // Reads back the key file made in the first pass; an equal PEM shows that the seed got the key
  // whose public half was reported for signing.
  auto key = state::LoadOrCreateHostKey(st_->HostKeyPath(vm));
  ASSERT_TRUE(key);
  EXPECT_EQ(seed->SSHHostKeyPEM, key->PrivatePEM);
  EXPECT_EQ(eng_->Committed().count(vm), 1u);
}

// Every failing step, how it counts and what it reports.
TEST_F(CreateTest, FailuresCountAttemptsUntilTheVMFails) {
  struct Case {
    // `arm` works both ways: true plants the fault, false lifts it, so that a later pass can show
    // whether the engine tries again. The preflight, image and seed faults name no VM; the disk
    // and boot faults hit only the one given.
    std::string name;
    std::function<void(const std::string& vm, bool fail)> arm;
  };
  const base::Error err("it broke");
  const std::vector<Case> cases = {
      {"preflight",
       [&](auto&, bool f) { prov_.Fail("Preflight", "", f ? std::optional(err) : std::nullopt); }},
      {"image", [&](auto&, bool f) { hooks_->FailImages(f ? std::optional(err) : std::nullopt); }},
      {"disk",
       [&](auto& vm, bool f) {
         prov_.Fail("PrepareRootDisk", vm, f ? std::optional(err) : std::nullopt);
       }},
      {"seed", [&](auto&, bool f) { hooks_->FailSeed(f ? std::optional(err) : std::nullopt); }},
      {"boot",
       [&](auto& vm, bool f) { prov_.Fail("Boot", vm, f ? std::optional(err) : std::nullopt); }},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NewEngine();
    // n serves as both VM number and epoch, 1 to 5. Rising epochs keep a case from being fenced by
    // the one before, and a new id starts with no attempts. VMs of earlier cases still have
    // records, so they are dispatched as vanished.
    const std::string vm = VMID(++n);
    c.arm(vm, true);
    for (int attempt = 1; attempt <= 3; ++attempt) {
      auto r = Pass(Snap(n, {VM(vm)}));
      auto s = VMOf(r, vm);
      ASSERT_TRUE(s);
      // Attempts 1 and 2 leave the VM creating; attempt 3 uses up the allowance and turns it to
      // failed.
      EXPECT_EQ(s->phase(), attempt < 3 ? "creating" : "failed") << attempt;
      EXPECT_EQ(s->power_state(), "stopped");
      EXPECT_EQ(s->last_error(), "it broke");
      EXPECT_EQ(RecordOf(vm)->CreateAttempts, attempt);
    }
    // Used up: no further attempt until the VM definition changes.
    c.arm(vm, false);
    auto r = Pass(Snap(n, {VM(vm)}));
    EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
    EXPECT_EQ(RecordOf(vm)->CreateAttempts, 3);
    EXPECT_EQ(eng_->Committed().count(vm), 1u);  // still holds its capacity
    pb::VMSpec changed = VM(vm);
    // Another memory size makes this a new specification, so the old count of 3 is dropped. The
    // epoch stays at n, so it is the changed definition and not a newer snapshot that restarts the
    // create.
    changed.set_mem_mb(1024);
    r = Pass(Snap(n, {changed}));
    EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
    EXPECT_EQ(RecordOf(vm)->CreateAttempts, 1);  // three fresh attempts, the first one won
  }
}

// If the power state were compared as well, asking for "stopped" would grant new attempts. The
// boot fault is still set, but a stopped VM needs no boot, so such a restart would show as ready
// instead of failed.
TEST_F(CreateTest, APowerStateChangeIsNoNewSpecification) {
  NewEngine();
  const std::string vm = VMID(1);
  prov_.Fail("Boot", vm, base::Error("no"));
  for (int i = 0; i < 3; ++i) StepAndWait(Snap(1, {VM(vm)}));
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 3);
  auto r = Pass(Snap(1, {VM(vm, "stopped")}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 3);
}

TEST_F(CreateTest, APermanentErrorUsesUpEveryAttempt) {
  NewEngine();
  const std::string vm = VMID(1);
  // The permanent error sits inside an outer "ensure image" error, so it has to be recognised
  // through the wrapping while the full text is still reported.
  hooks_->FailImages(base::Error::Wrap(
      "ensure image", permanent::Errorf("image format {} is not supported", "vmdk")));
  auto r = Pass(Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "failed");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "ensure image: image format vmdk is not supported");
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 3);
  // One fetch took the count from 0 to 3; the other two attempts were written off, not run.
  EXPECT_EQ(hooks_->ImageCalls(), 1);
}

// A download cut short by the VM time-out counts no attempt; the next pass tries again.
TEST_F(CreateTest, ATimeOutInTheDownloadCountsNoAttempt) {
  Config cfg = BaseConfig();
  cfg.VMTimeout = 50ms;
  NewEngine(cfg);
  const std::string vm = VMID(1);
  hooks_->images_gate.Close();  // the download outlasts the pass
  auto r = Pass(Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "creating");
  EXPECT_EQ(VMOf(r, vm)->last_error(), "context deadline exceeded");
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 0);
  // Opened before the next pass, which would otherwise block in the download again.
  hooks_->images_gate.Open();
  NewEngine();  // a bound that a busy machine cannot overrun
  r = Pass(Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->phase(), "ready");
  // Exactly 1: the pass that timed out left nothing in the count.
  EXPECT_EQ(RecordOf(vm)->CreateAttempts, 1);
}

// A time-out while the host key is made happens before this pass counts an attempt: it
// must neither undo an earlier attempt nor take the count below zero.
TEST_F(CreateTest, ATimeOutInTheHostKeyStepLeavesEarlierAttempts) {
  for (int earlier : {0, 1}) {
    SCOPED_TRACE(earlier);
    // Ids 10 and 11, so that the second round does not start from the record of the first.
    const std::string vm = VMID(10 + earlier);
    pb::VMSpec v = VM(vm);
    v.set_host_cert_required(true);
    // With the certificate already present the create does not stop to wait for one, so it can
    // reach the preflight, where the earlier attempt is counted and fails.
    v.set_ssh_host_cert("cert");
    if (earlier > 0) {
      NewEngine();
      prov_.Fail("Preflight", "", base::Error("not yet"));
      StepAndWait(Snap(1, {v}));
      prov_.Fail("Preflight", "", std::nullopt);
      ASSERT_EQ(RecordOf(vm)->CreateAttempts, 1);
    }
    Config cfg = BaseConfig();
    cfg.VMTimeout = 50ms;
    // The record written above outlives the old engine, so this pass starts from the earlier
    // count.
    NewEngine(cfg);
    hooks_->FailHostKey(base::Error("disk full"));
    // The hook returns its error after 200 ms, when the 50 ms bound has already expired, so the
    // pass sees a failure and a time-out together.
    hooks_->DelayHostKey(200ms);  // well past the pass's time-out
    StepAndWait(Snap(1, {v}));
    auto rec = RecordOf(vm);
    ASSERT_TRUE(rec);
    EXPECT_EQ(rec->CreateAttempts, earlier);
    // The step's own error is kept, not the deadline's, since it says what went wrong.
    EXPECT_EQ(rec->LastError, "disk full");
    hooks_->FailHostKey(std::nullopt);
    hooks_->DelayHostKey(0s);
  }
}

// Interim statuses show each step; the download's progress comes from its own thread.
TEST_F(CreateTest, ProgressIsPublishedWhileThePassRuns) {
  NewEngine();
  const std::string vm = VMID(1);
  hooks_->images_gate.Close();
  eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  // Step returns without waiting for the worker, so the test has to wait until the pass is inside
  // the download before it reads the detail.
  ASSERT_TRUE(hooks_->images_gate.WaitArrived(1));
  auto r = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  auto s = VMOf(r, vm);
  ASSERT_TRUE(s);
  EXPECT_EQ(s->status_detail(), "downloading image");
  EXPECT_EQ(s->phase(), "creating");
  EXPECT_EQ(s->power_state(), "stopped");
  // 3 << 30 is 3 GiB, more than an int holds, hence the int64_t. The total of -1 means unknown, so
  // the text shows no "/total".
  hooks_->LastProgress()(int64_t{3} << 30, -1);
  r = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->status_detail(), "downloading image 3.0 GiB");
  // Closed before the download is let go; the other way round, the worker could be past the disk
  // step before the test looks.
  prov_.prepare_gate.Close();
  hooks_->images_gate.Open();
  ASSERT_TRUE(prov_.prepare_gate.WaitArrived(1));
  r = eng_->Step(base::Context::Background(), Snap(1, {VM(vm)}));
  EXPECT_EQ(VMOf(r, vm)->status_detail(), "preparing root disk");
  prov_.prepare_gate.Open();
  // The Steps taken during the blocked pass cause a further one; waiting for both keeps the test
  // from ending in the middle of a pass.
  ASSERT_TRUE(WaitPasses(vm, 2));
}

// A known total picks the unit for both numbers, so 512 MiB of 1 GiB reads 0.5/1.0 GiB. With a
// total of 0 or less, the bytes received pick it. One byte short of 1 GiB still counts in MiB and
// rounds to 1024.0.
TEST(CreateTexts, DownloadDetail) {
  struct Case {
    int64_t done, total;
    std::string want;
  };
  const int64_t MiB = 1 << 20, GiB = int64_t{1} << 30;
  for (const Case& c : std::vector<Case>{
           {100 * MiB, 600 * MiB, "downloading image 100.0/600.0 MiB"},
           {3 * GiB, -1, "downloading image 3.0 GiB"},
           {3 * GiB, 0, "downloading image 3.0 GiB"},
           {512 * MiB, GiB, "downloading image 0.5/1.0 GiB"},
           {GiB - 1, GiB - 1, "downloading image 1024.0/1024.0 MiB"},
           {0, 0, "downloading image 0.0 MiB"},
       }) {
    EXPECT_EQ(downloadDetail(c.done, c.total), c.want);
  }
}

// Any trailing mix of "\r" and "\n" shrinks to a single "\n", and an empty list gives an empty
// string, not a blank line.
TEST(CreateTexts, JoinCALines) {
  google::protobuf::RepeatedPtrField<std::string> lines;
  EXPECT_EQ(joinCALines(lines), "");
  *lines.Add() = "ssh-ed25519 A\r\n";
  *lines.Add() = "ssh-ed25519 B";
  *lines.Add() = "ssh-rsa C\n\n\r";
  EXPECT_EQ(joinCALines(lines), "ssh-ed25519 A\nssh-ed25519 B\nssh-rsa C\n");
}

// The eleventh field is the volume list. The power state is set but not among the fields checked,
// in line with its not counting as a new specification. The numbers 2, 3 and 4 differ so that
// swapped fields show.
TEST(CreateTexts, SpecFromWireCopiesTheElevenFields) {
  pb::VMSpec v;
  v.set_vm_id("id");
  v.set_name("n");
  v.set_image_url("u");
  v.set_image_sha256("h");
  v.set_cloud_init("c");
  v.set_ssh_authorized_key("k");
  v.set_network("lab");
  v.set_vcpus(2);
  v.set_mem_mb(3);
  v.set_disk_gb(4);
  v.set_power_state("running");
  state::VMSpec s = specFromWire(v);
  EXPECT_EQ(s.VMID, "id");
  EXPECT_EQ(s.Name, "n");
  EXPECT_EQ(s.ImageURL, "u");
  EXPECT_EQ(s.ImageSHA256, "h");
  EXPECT_EQ(s.CloudInit, "c");
  EXPECT_EQ(s.SSHAuthorizedKey, "k");
  EXPECT_EQ(s.Network, "lab");
  // No ids on the wire become an absent list, not an empty one.
  EXPECT_FALSE(s.VolumeIDs.has_value());
  EXPECT_EQ(s.VCPUs, 2);
  EXPECT_EQ(s.MemMB, 3);
  EXPECT_EQ(s.DiskGB, 4);
  v.add_volume_ids("v1");
  EXPECT_EQ(specFromWire(v).VolumeIDs, std::vector<std::string>{"v1"});
}

}  // namespace
}  // namespace tarno::agent::reconcile
