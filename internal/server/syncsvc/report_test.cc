// Report intake: registry, write-through to the store, reaping.
#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/server/store/errors.h"
#include "internal/server/syncsvc/testenv_testutil.h"

namespace tarno::server::syncsvc::testutil {
namespace {

using namespace std::chrono_literals;

// Passes VM outcomes on to the store and counts them.
class CountingRecorder : public VMStatusRecorder {
 public:
  // Binds to the caller's pointer variable, not to a store. The recorder can therefore be built
  // while the pointer is still null, but it must be set before the first report arrives.
  explicit CountingRecorder(store::Store*& st) : st_(st) {}
  base::Result<std::string> RecordVMStatus(std::string_view vm_id, std::string_view host_id,
                                           std::string_view status, std::string_view last_error,
                                           std::string_view ip) override {
    {
      // The lock covers only the list, which a session thread fills while the test thread reads
      // it. The store call below runs outside it.
      std::lock_guard lk(mu_);
      calls_.push_back(std::string(status) + "|" + std::string(last_error) + "|" +
                       std::string(ip));
    }
    return st_->RecordVMStatus(vm_id, host_id, status, last_error, ip);
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  store::Store*& st_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The marker travels as the last seen epoch because the registry keeps that field and WaitReported
// can wait for it. It only numbers the reports of a script.
pb::Report Report(uint64_t marker) {
  pb::Report r;
  r.set_last_seen_epoch(marker);
  return r;
}

// Returns the new entry so that a caller can set further fields on it, as the host key test does.
// The network address is left unset, so ApplyReport skips that write.
pb::VMStatus* AddVM(pb::Report& r, const std::string& id, const std::string& phase,
                    const std::string& ip = "", const std::string& err = "") {
  pb::VMStatus* v = r.add_vms();
  v->set_vm_id(id);
  v->set_power_state("running");
  v->set_phase(phase);
  v->set_ip(ip);
  v->set_last_error(err);
  return v;
}

class ReportTest : public SyncTest {
 protected:
  // An agent that sends `reports` in order on quick ticks, the last one repeated.
  std::unique_ptr<Agent> Reporting(const std::string& credential, std::vector<pb::Report> reports,
                                   const std::string& version = "v0.0.9") {
    auto cfg = AgentConfig(credential);
    cfg.reports = std::move(reports);
    // With reports tied to ticks alone, the number of snapshots received can't shift the script.
    cfg.report_on_snapshot = false;
    cfg.report_interval = 10ms;
    cfg.agent_version = version;
    return std::make_unique<Agent>(cfg);
  }
};

TEST_F(ReportTest, VMStatusReachesStoreOnlyWhenItChanges) {
  store::Store* raw = nullptr;
  CountingRecorder recorder(raw);
  options.recorder = &recorder;
  // Set before the service starts, so that no report can reach the recorder while the pointer is
  // null.
  raw = st_.get();
  StartService();
  HostFixture h = NewHost();
  std::string vm = NewVM(h.host, "web1");

  std::vector<pb::Report> script;
  script.push_back(Report(1));
  // "creating" is not an outcome, so this report must add no call.
  AddVM(script.back(), vm, "creating");
  for (uint64_t m : {2, 3, 4}) {
    script.push_back(Report(m));
    AddVM(script.back(), vm, "ready", "10.0.0.5");
  }
  script.push_back(Report(5));
  AddVM(script.back(), vm, "ready");  // no address: nothing new
  script.push_back(Report(6));
  AddVM(script.back(), vm, "failed", "", "image download failed");
  script.push_back(Report(7));  // the end marker, repeated from now on
  auto agent = Reporting(h.credential, script);
  ASSERT_TRUE(WaitReported(h.host.ID, 7));

  // Six reports name the VM but only two bring something new: the first "ready" and the "failed".
  EXPECT_EQ(recorder.Calls(), (std::vector<std::string>{"ready||10.0.0.5",
                                                        "failed|image download failed|"}));
  auto row = st_->GetVM(vm);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->Status, "failed");
  EXPECT_EQ(row->LastError, "image download failed");
  // The "failed" report carried no address, and the store kept the earlier one.
  EXPECT_EQ(row->AssignedIP, "10.0.0.5");
  // The registry holds the latest report as sent.
  auto live = reg_.Get(h.host.ID);
  ASSERT_TRUE(live);
  EXPECT_TRUE(live->Online);
  // Report 7 names no VM, and the registry replaces the previous report instead of merging into
  // it.
  EXPECT_TRUE(live->VMs.empty());
}

TEST_F(ReportTest, HostNetworkAndUplinkReachTheStore) {
  StartService();
  HostFixture h = NewHost();
  pb::Report r = Report(1);
  r.set_guest_cidr("10.200.3.0/24");
  r.set_host_uplink_addr("192.0.2.10");
  // Reports are applied one after the other and the registry is updated first: once the
  // end marker is in the registry, the first report's store writes are done.
  auto agent = Reporting(h.credential, {r, Report(2)});
  ASSERT_TRUE(WaitReported(h.host.ID, 2));
  auto row = st_->GetHost(h.host.ID);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->BridgeCIDR, "10.200.3.0/24");
  EXPECT_EQ(row->UplinkAddr, "192.0.2.10");
}

TEST_F(ReportTest, DestroyedTombstonedVMIsReapedWithAudit) {
  StartService();
  HostFixture h = NewHost();
  std::string gone = NewVM(h.host, "gone");
  std::string live = NewVM(h.host, "live");
  // Only this VM may be deleted; the other one is listed as destroyed without a tombstone.
  ASSERT_TRUE(st_->TombstoneVM(gone));

  pb::Report r = Report(1);
  r.add_destroyed(gone);
  r.add_destroyed(live);  // not tombstoned: refused by the store, kept
  auto agent = Reporting(h.credential, {r});
  // Earlier snapshots may still list both VMs and are passed over. The one waited for depends on
  // the wake-up that follows a successful delete.
  auto snap = agent->SnapshotWhere([&](const pb::Snapshot& s) {
    return s.vms_size() == 1 && s.vms(0).vm_id() == live;
  });
  ASSERT_TRUE(snap) << "no snapshot without the reaped VM";
  EXPECT_EQ(snap->epoch(), Epoch());

  auto row = st_->GetVM(gone);
  ASSERT_FALSE(row);
  EXPECT_TRUE(row.error().Is(store::ErrNotFound));
  EXPECT_TRUE(st_->GetVM(live));
  EXPECT_TRUE(logs_.WaitFor({"WARN HardDeleteVM failed", "vm=" + live, "host=" + h.host.ID}));

  auto audit = st_->ListAudit(h.host.Tenant, 50);
  ASSERT_TRUE(audit);
  std::vector<std::string> reaps;
  for (const auto& e : *audit) {
    if (e.Action == "vm.reap") reaps.push_back(e.Detail);
  }
  // The agent repeats its report; the VM is reaped once.
  ASSERT_EQ(reaps.size(), 1u);
  // The whole text can be compared because nlohmann::json keeps object keys sorted, whatever order
  // they were given in.
  EXPECT_EQ(reaps[0], "{\"host_id\":\"" + h.host.ID +
                          "\",\"reason\":\"destroyed after tombstone grace\",\"vm_id\":\"" + gone +
                          "\"}");
}

TEST_F(ReportTest, DeletedVolumeIsReapedOnlyWhenGoneAndAgentKnowsVolumes) {
  StartService();
  struct Case {
    std::string name;
    std::string version;
    bool report_present;  // the agent still reports the volume present
    bool fence;           // the report carries a fence violation
    bool reaped;
  };
  const Case cases[] = {
      {"gone", "v0.0.9", false, false, true},
      {"still present", "v0.0.9", true, false, false},
      {"agent predates volumes", "v0.0.7", false, false, false},
      {"agent without version", "", false, false, false},
      {"fenced report", "v0.0.9", false, true, false},
  };
  for (const auto& c : cases) {
    // A new host for each case keeps the volume and audit counts below from mixing with those of
    // earlier cases.
    HostFixture h = NewHost();
    auto claim = st_->CreateVolumeClaimOnHost(h.host.Tenant, "data", 5, h.host.ID);
    ASSERT_TRUE(claim) << claim.error().Text();
    // Neither tombstoned nor ever reported, this volume shows that silence alone doesn't reap.
    auto keep = st_->CreateVolumeClaimOnHost(h.host.Tenant, "keep", 5, h.host.ID);
    ASSERT_TRUE(keep);
    ASSERT_TRUE(st_->TombstoneVolumeClaim(claim->ID));

    pb::Report r = Report(1);
    // When this is false the volume is left out of the report altogether, not sent with present
    // false.
    if (c.report_present) {
      auto* v = r.add_volumes();
      v->set_volume_id(claim->BoundVolumeID);
      v->set_present(true);
    }
    r.set_fence_violation(c.fence);
    // The marker copies the whole report because it is applied like any other and then repeated.
    // An empty one would make the "still present" volume look gone and reap it, and would lift the
    // fence in the last case.
    pb::Report marker = r;
    marker.set_last_seen_epoch(2);
    auto agent = Reporting(h.credential, {r, marker}, c.version);
    // The registry is updated first and reports are applied in turn, so seeing marker 2 means
    // report 1 has been worked through to its end.
    ASSERT_TRUE(WaitReported(h.host.ID, 2)) << c.name;

    auto vols = st_->ListVolumesForHost(h.host.ID);
    ASSERT_TRUE(vols);
    bool still = false;
    for (const auto& v : *vols) still = still || v.ID == claim->BoundVolumeID;
    EXPECT_EQ(!still, c.reaped) << c.name;
    EXPECT_EQ(vols->size(), c.reaped ? 1u : 2u) << c.name;  // the live volume stays
    auto audit = st_->ListAudit(h.host.Tenant, 50);
    ASSERT_TRUE(audit);
    int reaps = 0;
    for (const auto& e : *audit) {
      if (e.Action != "volume.reap") continue;
      ++reaps;
      EXPECT_EQ(e.Detail, "{\"claim_id\":\"" + claim->ID + "\",\"host_id\":\"" + h.host.ID +
                              "\",\"volume_id\":\"" + claim->BoundVolumeID + "\"}");
    }
    // Repeated reports add no second entry, since a reaped volume is no longer among those the
    // store lists for the host.
    EXPECT_EQ(reaps, c.reaped ? 1 : 0) << c.name;
    if (c.reaped) {
      // The one volume left is "keep"; this snapshot shows that the reap woke the session.
      auto snap = agent->SnapshotWhere([](const pb::Snapshot& s) { return s.volumes_size() == 1; });
      EXPECT_TRUE(snap) << c.name << ": no snapshot after the reap";
    }
    if (c.fence) {
      // The epoch logged is the one in the report, here the marker of the first.
      EXPECT_TRUE(logs_.WaitFor({"ERROR agent refused snapshot: epoch fence violation",
                                 "host=" + h.host.ID, "agent_epoch=1"}));
    }
  }
}

// Certifies by echoing the principal; counts its calls.
class EchoSigner : public HostCertSigner {
 public:
  base::Result<std::string> SignHostCert(const sshkey::PublicKey& key,
                                         std::string_view principal) override {
    std::lock_guard lk(mu_);
    ++calls_;
    // The result carries both the key type and the principal, so a test can read from the stored
    // certificate what was asked for.
    return std::string(key.Type()) + "-cert-v01@openssh.com " + std::string(principal) + "\n";
  }
  int Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  int calls_ = 0;
};

std::string Ed25519Line(char fill) {
  // The length is given because the text holds NUL bytes, at which a plain C string would end. It
  // is a 4-byte length, the 11 letters of the key type and another 4-byte length, 19 in all,
  // followed by the 32 key bytes. A different fill gives a different key.
  std::string blob = std::string("\0\0\0\x0bssh-ed25519\0\0\0\x20", 19) + std::string(32, fill);
  return "ssh-ed25519 " + base::Base64Encode(blob, base::Base64Variant::kStandard) + " root@guest";
}

TEST_F(ReportTest, ReportedHostKeysAreCertifiedOncePerKey) {
  auto signer = std::make_shared<EchoSigner>();
  // The signer is handed over in the setup callback, so it belongs to the service before any agent
  // connects.
  StartService([&](Service& svc) { svc.SetHostCertSigner(signer); });
  HostFixture h = NewHost();
  std::string vm = NewVM(h.host, "web1");
  HostFixture other = NewHost();
  // This VM belongs to the other host, yet the agent below reports it with a key of its own.
  std::string foreign = NewVM(other.host, "elsewhere");

  std::vector<pb::Report> script;
  // Three reports with the same keys: the first should lead to a signature for the agent's own VM,
  // the other two to none.
  for (uint64_t m : {1, 2, 3}) {
    script.push_back(Report(m));
    AddVM(script.back(), vm, "ready")->set_ssh_host_pubkey(Ed25519Line('a'));
    AddVM(script.back(), foreign, "ready")->set_ssh_host_pubkey(Ed25519Line('b'));
  }
  script.push_back(Report(4));
  AddVM(script.back(), vm, "ready")->set_ssh_host_pubkey(Ed25519Line('c'));  // a new key
  // The same again as an end marker: once it is in the registry, report 4's writes are done.
  script.push_back(script.back());
  script.back().set_last_seen_epoch(5);
  auto agent = Reporting(h.credential, script);
  ASSERT_TRUE(WaitReported(h.host.ID, 5));

  auto row = st_->GetVM(vm);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->SSHHostPubKey, Ed25519Line('c'));
  // The principal is the tenant and the VM's name, joined by a dot.
  EXPECT_EQ(row->SSHHostCert, "ssh-ed25519-cert-v01@openssh.com " + h.host.Tenant + ".web1\n");
  EXPECT_EQ(signer->Calls(), 2);  // key a once, key c once; never the other host's VM
  EXPECT_TRUE(logs_.WaitFor({"WARN sign guest host cert", "vm=" + foreign,
                             "vm " + foreign + " is not on host " + h.host.ID}));
  // The size check also shows that the other host's VM did not enter this host's snapshot by being
  // reported.
  auto snap = agent->SnapshotWhere([](const pb::Snapshot& s) {
    return s.vms_size() == 1 && s.vms(0).ssh_host_cert().find("web1") != std::string::npos;
  });
  ASSERT_TRUE(snap);
  // With a signer set the agent is told to require the certificate; a service without one leaves
  // this false.
  EXPECT_TRUE(snap->vms(0).host_cert_required());
}

}  // namespace
}  // namespace tarno::server::syncsvc::testutil
