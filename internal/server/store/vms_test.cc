// VMs: creation, desired-state changes, agent reports and the reads.
#include <gtest/gtest.h>

#include <algorithm>

#include "internal/server/store/store_testutil.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::FailsBare;
using testutil::StoreFixture;

// Each test starts with one tenant and one host of that tenant. The base SetUp has to run first,
// because MakeTenant and MakeHost work on the store it prepares.
struct VMTest : StoreFixture {
  std::string tenant, host;
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@example.com");
    host = MakeHost(tenant);
  }
  // Reads one column straight from the table, past the store's own decoding, so a test can check
  // the stored form. The id is pasted into the SQL text, so it must not contain a quote.
  std::string Col(const std::string& col, const std::string& id) {
    return QueryText("SELECT " + col + " FROM vms WHERE id = '" + id + "'");
  }
};

TEST_F(VMTest, CreateStoresUnderTheHostsTenantAndReadsBack) {
  VM vm = NewVM(host, "web");
  vm.ID = "0123456789abcdef0123456789abcdef";
  // Wrong on purpose: the stored tenant has to come from the host's row, so the expected value
  // below carries the fixture's tenant instead.
  vm.Tenant = "someone-else";
  vm.CloudInit = "#cloud-config\n";
  vm.SSHAuthorizedKey = "ssh-ed25519 AAAAuser";
  vm.InjectedKeyType = "ssh-ed25519";
  vm.InjectedKeyFP = "SHA256:abc";
  vm.InjectedKeyComment = "me@laptop";
  vm.Network = "lan0";
  vm.TrustedCAs = std::vector<TrustedCA>{{"ops", "SHA256:x", "ssh-ed25519 AAAAca"}};
  // Written by agents only: creation ignores them.
  vm.Status = "running";
  vm.AssignedIP = "10.0.0.9";
  ASSERT_TRUE(store->CreateVM(vm));

  // The expected VM is the input with the fields the store decides for itself replaced; every
  // other field must survive the round trip unchanged.
  VM want = vm;
  want.Tenant = tenant;
  want.Status = "pending";
  want.AssignedIP = "";
  // Claim ids are input to creation and are not expected back from a read; attached disks come
  // back as VolumeIDs.
  want.VolumeClaimIDs.clear();
  // Times are kept to the whole second, so the test clock is rounded down before comparing.
  want.CreatedAt = std::chrono::floor<std::chrono::seconds>(clock.Now());
  auto got = store->GetVM(vm.ID);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, want);
  EXPECT_EQ(*store->VMByTenantName(tenant, "web"), want);
  // Compares the raw JSON, which pins the key names and their order as well as the values.
  EXPECT_EQ(Col("trusted_cas", vm.ID),
            R"([{"label":"ops","fingerprint":"SHA256:x","authorized_key":"ssh-ed25519 AAAAca"}])");
  EXPECT_EQ(Col("persistent", vm.ID), "1");
}

TEST_F(VMTest, EmptyIDGetsAFreshOne) {
  VM vm = NewVM(host, "anon");
  ASSERT_TRUE(store->CreateVM(vm));
  auto got = store->VMByTenantName(tenant, "anon");
  ASSERT_TRUE(got);
  // The generated id has the same form as the explicit one in the test above: 32 lowercase hex
  // digits.
  EXPECT_EQ(got->ID.size(), 32u);
  EXPECT_EQ(got->ID.find_first_not_of("0123456789abcdef"), std::string::npos);
}

TEST_F(VMTest, CreateRefusals) {
  const std::string bob = MakeTenant("bob@example.com");
  const std::string bob_host = MakeHost(bob);
  const std::string first = MakeVM(host, "web");
  // Taken after the setup and the first creation, so the sum at the end counts just the calls made
  // from here on.
  const int64_t e = Epoch();
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM("nope", "x")), ErrHostNotFound));
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "web")), ErrNameTaken));
  // The same name under another tenant is free.
  EXPECT_TRUE(store->CreateVM(NewVM(bob_host, "web")));
  // The name of a tombstoned VM is free at once.
  ASSERT_TRUE(store->TombstoneVM(first));
  // The tombstoned row is still in the table here, so name uniqueness has to look at live VMs
  // alone.
  EXPECT_TRUE(store->CreateVM(NewVM(host, "web")));
  ASSERT_TRUE(store->DecommissionHost(bob_host));
  const int64_t e2 = Epoch();
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(bob_host, "y")), ErrHostNotEnrolled));
  // A refused creation must not move the epoch.
  EXPECT_EQ(Epoch(), e2);
  // The two refusals at the top fall inside this span as well, so a total of exactly 4 also shows
  // that they added nothing.
  EXPECT_EQ(e2, e + 4);  // two creations, one tombstone, one decommission
  // Both names were used in refused creations alone, so any row found here would be a leftover of
  // one of them.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM vms WHERE name IN ('x', 'y')"), 0);
}

TEST_F(VMTest, CreateWritesItsAuditNoteInTheSameTransaction) {
  const AuditNote note{"vm.create", R"({"name":"web"})"};
  VM vm = NewVM(host, "web");
  // The audit row is looked up under the host's tenant below, so a note filed under the caller's
  // value would be missed.
  vm.Tenant = "someone-else";
  ASSERT_TRUE(store->CreateVM(vm, &note));
  auto rows = store->ListAudit(tenant, 10);  // newest first: ours, then the host's own
  ASSERT_TRUE(rows) << rows.error().Text();
  ASSERT_FALSE(rows->empty());  // under the host's tenant
  EXPECT_EQ((*rows)[0].Action, "vm.create");
  EXPECT_EQ((*rows)[0].Detail, R"({"name":"web"})");
  // The note carries no time of its own; it is stamped from the store's clock, to the whole
  // second.
  EXPECT_EQ((*rows)[0].At, std::chrono::floor<std::chrono::seconds>(clock.Now()));

  // A refused create writes neither row.
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "web"), &note), ErrNameTaken));
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM("nope", "x"), &note), ErrHostNotFound));
  // Filtering on the action leaves out the rows written for the host. The one match belongs to the
  // creation that succeeded.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM audit_log WHERE action = 'vm.create'"), 1);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM vms"), 1);
}

TEST_F(VMTest, ChangesOnTheWrongStateAnswerNotFoundAndKeepTheEpoch) {
  const std::string live = MakeVM(host, "live");
  const std::string dead = MakeVM(host, "dead");
  ASSERT_TRUE(store->TombstoneVM(dead));
  const std::string first_tomb = Col("deleted_at", dead);
  // Moves the clock so that a second tombstone, if it wrote anything, would store a different time
  // and show up in the deleted_at check.
  clock.Advance(1h);
  const std::string other_host = MakeHost(tenant);
  // Read after all the setup, since the creations and the tombstone move the epoch themselves.
  const int64_t e = Epoch();
  // The calls run in the order written while the array is being filled, before the loop looks at
  // any result. They can share two VMs because each one is expected to change nothing.
  struct Case {
    std::string name;
    base::Status st;
  } cases[] = {
      {"power of tombstoned", store->SetVMPower(dead, "stopped")},
      {"tombstone twice", store->TombstoneVM(dead)},
      {"restore live", store->RestoreVM(live)},
      {"hard delete live", store->HardDeleteVM(live, host)},
      {"hard delete on another host", store->HardDeleteVM(dead, other_host)},
      {"force delete live", store->ForceDeleteVM(live)},
      {"unknown", store->SetVMPower("nope", "running")},
  };
  for (const auto& c : cases) EXPECT_TRUE(FailsBare(c.st, ErrNotFound)) << c.name;
  EXPECT_EQ(Epoch(), e);
  // The first tombstone time stands: repeating the call neither succeeds nor refreshes it.
  EXPECT_EQ(Col("deleted_at", dead), first_tomb);
  EXPECT_EQ(Col("power_state", dead), "running");
}

TEST_F(VMTest, DesiredStateChanges) {
  const std::string id = MakeVM(host, "vm");
  ASSERT_TRUE(store->SetVMPower(id, "stopped"));
  EXPECT_EQ(store->GetVM(id)->PowerState, "stopped");
  // The test clock starts at midnight, so 90 seconds later the tombstone reads 00:01:30.
  clock.Advance(90s);
  ASSERT_TRUE(store->TombstoneVM(id));
  EXPECT_EQ(timeText(*store->GetVM(id)->DeletedAt), "2026-01-01T00:01:30Z");
  // Lookup by name skips tombstoned VMs, while GetVM by id still returned this one a line earlier.
  EXPECT_TRUE(FailsBare(store->VMByTenantName(tenant, "vm"), ErrNotFound));
  ASSERT_TRUE(store->RestoreVM(id));
  EXPECT_EQ(store->GetVM(id)->DeletedAt, std::nullopt);
  // The VM was just restored, and ForceDeleteVM answers not found for a live one, so it has to be
  // tombstoned again first.
  ASSERT_TRUE(store->TombstoneVM(id));
  ASSERT_TRUE(store->ForceDeleteVM(id));
  EXPECT_TRUE(FailsBare(store->GetVM(id), ErrNotFound));
}

// Restoring a VM whose name a newer live VM took is a name conflict, not a storage failure.
TEST_F(VMTest, RestoreIntoATakenNameIsNameTaken) {
  const std::string old_vm = MakeVM(host, "web");
  ASSERT_TRUE(store->TombstoneVM(old_vm));
  // Allowed because a tombstone frees the name; this newer VM is what blocks the restore.
  MakeVM(host, "web");
  const int64_t e = Epoch();
  auto st = store->RestoreVM(old_vm);
  EXPECT_TRUE(FailsBare(st, ErrNameTaken));
  // The refused restore leaves the old VM tombstoned, and the epoch unmoved.
  EXPECT_TRUE(store->GetVM(old_vm)->DeletedAt.has_value());
  EXPECT_EQ(Epoch(), e);
}

TEST_F(VMTest, RecordVMStatus) {
  const std::string id = MakeVM(host, "vm");
  auto ip = store->RecordVMStatus(id, host, "running", "", "10.77.1.5");
  ASSERT_TRUE(ip);
  EXPECT_EQ(*ip, "10.77.1.5");
  // An unreachable address counts as none and keeps the stored one.
  ip = store->RecordVMStatus(id, host, "failed", "boom", "127.0.0.1");
  ASSERT_TRUE(ip);
  // The result is the address accepted from this report, not the stored one: it is empty here
  // although the row still holds 10.77.1.5.
  EXPECT_EQ(*ip, "");
  auto vm = store->GetVM(id);
  // Dropping the address does not drop the report: status and error text are still written.
  EXPECT_EQ(vm->Status, "failed");
  EXPECT_EQ(vm->LastError, "boom");
  EXPECT_EQ(vm->AssignedIP, "10.77.1.5");
  // Tombstoned VMs still record; another host's report does not.
  ASSERT_TRUE(store->TombstoneVM(id));
  EXPECT_TRUE(store->RecordVMStatus(id, host, "stopped", "", ""));
  EXPECT_EQ(store->GetVM(id)->Status, "stopped");
  EXPECT_TRUE(FailsBare(store->RecordVMStatus(id, "other", "x", "", ""), ErrNotFound));
}

TEST_F(VMTest, RecordNetworkIPAndHostKey) {
  const std::string plain = MakeVM(host, "plain");
  VM netted = NewVM(host, "netted");
  netted.ID = "netted-id";
  netted.Network = "lan0";
  ASSERT_TRUE(store->CreateVM(netted));

  // The status report has its own address; this one is accepted just for a VM attached to a
  // network, and the plain VM is answered as not found.
  EXPECT_TRUE(FailsBare(store->RecordVMNetworkIP(plain, host, "192.168.1.20"), ErrNotFound));
  ASSERT_TRUE(store->RecordVMNetworkIP(netted.ID, host, "192.168.1.20"));
  // The call succeeds even though the link-local address is ignored, so success does not mean that
  // the address was stored.
  ASSERT_TRUE(store->RecordVMNetworkIP(netted.ID, host, "fe80::1"));  // dropped: keeps
  EXPECT_EQ(store->GetVM(netted.ID)->NetworkIP, "192.168.1.20");

  ASSERT_TRUE(store->RecordVMHostKey(plain, host, "ssh-ed25519 AAAAhost", "cert-text"));
  auto vm = store->GetVM(plain);
  EXPECT_EQ(vm->SSHHostPubKey, "ssh-ed25519 AAAAhost");
  EXPECT_EQ(vm->SSHHostCert, "cert-text");
  ASSERT_TRUE(store->TombstoneVM(plain));
  // Unlike a status report, a host key is refused once the VM is tombstoned.
  EXPECT_TRUE(FailsBare(store->RecordVMHostKey(plain, host, "k", "c"), ErrNotFound));
}

// An absent list is stored as NULL and an empty one as "[]", and the two must stay distinct when
// read back.
TEST_F(VMTest, TrustedCASetsAbsentEmptyAndUndecodable) {
  VM absent = NewVM(host, "absent");
  absent.ID = "absent";
  absent.TrustedCAs.reset();
  VM empty = NewVM(host, "empty");
  empty.ID = "empty";
  ASSERT_TRUE(store->CreateVM(absent));
  ASSERT_TRUE(store->CreateVM(empty));
  EXPECT_EQ(QueryInt("SELECT trusted_cas IS NULL FROM vms WHERE id = 'absent'"), 1);
  EXPECT_EQ(Col("trusted_cas", "empty"), "[]");
  EXPECT_EQ(store->GetVM("absent")->TrustedCAs, std::nullopt);
  EXPECT_EQ(store->GetVM("empty")->TrustedCAs, std::vector<TrustedCA>{});

  // In turn: not JSON, an object instead of an array, a label of the wrong type, and an element
  // that is not an object. Each reads as absent, and the VM itself must still load.
  for (std::string bad : {"not json", "{}", R"([{"label":7}])", "[1]"}) {
    Exec("UPDATE vms SET trusted_cas = '" + bad + "' WHERE id = 'empty'");
    auto vm = store->GetVM("empty");
    ASSERT_TRUE(vm) << bad;
    EXPECT_EQ(vm->TrustedCAs, std::nullopt) << bad;
  }
  // Unknown keys are ignored and missing ones become empty strings, so older or newer text still
  // decodes.
  Exec(R"(UPDATE vms SET trusted_cas = '[{"label":"a","extra":1},{"authorized_key":"k"}]' )"
       "WHERE id = 'empty'");
  EXPECT_EQ(store->GetVM("empty")->TrustedCAs,
            (std::vector<TrustedCA>{{"a", "", ""}, {"", "", "k"}}));
}

// The guest's disks come in attach order, whatever order the claims' ids sort in.
TEST_F(VMTest, VolumesKeepAttachOrder) {
  std::vector<VolumeClaim> claims;
  for (int i = 0; i < 6; ++i) claims.push_back(MakeClaim(tenant, fmt::format("c{}", i), host));
  std::sort(claims.begin(), claims.end(),
            [](const VolumeClaim& a, const VolumeClaim& b) { return a.ID > b.ID; });
  // Starting from descending ids, say 6 5 4 3 2 1, this gives 4 3 2 1 6 5. That is neither
  // ascending nor descending, so a read that sorts by id cannot pass by luck.
  std::rotate(claims.begin(), claims.begin() + 2, claims.end());
  std::vector<std::string> ids, want;
  for (const auto& c : claims) {
    ids.push_back(c.ID);
    // Claims go in, but volumes come out, so the expected list holds the bound volume of each
    // claim in the same order.
    want.push_back(c.BoundVolumeID);
  }
  // A first VM takes and frees claims, so that the table's rowids are not just 1..6.
  const std::string scratch = MakeVM(host, "scratch", {ids[3], ids[1]});
  // A hard delete needs the tombstone first, and it is the hard delete that frees the claims for
  // the VM below.
  ASSERT_TRUE(store->TombstoneVM(scratch));
  ASSERT_TRUE(store->HardDeleteVM(scratch, host));

  const std::string id = MakeVM(host, "vm", ids);
  // The same order is checked through each way of reading a VM here: by id, by name, in the host's
  // spec and in the full list.
  EXPECT_EQ(store->GetVM(id)->VolumeIDs, want);
  EXPECT_EQ(store->VMByTenantName(tenant, "vm")->VolumeIDs, want);
  auto spec = store->SpecForHost(host);
  ASSERT_EQ(spec->VMs.size(), 1u);
  EXPECT_EQ(spec->VMs[0].VolumeIDs, want);
  auto all = store->ListVMs();
  ASSERT_EQ(all->size(), 1u);
  EXPECT_EQ((*all)[0].VolumeIDs, want);
}

TEST_F(VMTest, SpecForHost) {
  const std::string empty_host = MakeHost(tenant);
  auto none = store->SpecForHost(empty_host);
  ASSERT_TRUE(none);
  // A host without VMs still gets the current epoch.
  EXPECT_EQ(none->Epoch, static_cast<uint64_t>(Epoch()));
  EXPECT_TRUE(none->VMs.empty());

  const std::string live = MakeVM(host, "live");
  const std::string dead = MakeVM(host, "dead");
  MakeVM(empty_host, "elsewhere");
  ASSERT_TRUE(store->TombstoneVM(dead));
  auto spec = store->SpecForHost(host);
  ASSERT_TRUE(spec);
  EXPECT_EQ(spec->Epoch, static_cast<uint64_t>(Epoch()));
  ASSERT_EQ(spec->VMs.size(), 2u);
  for (const VM& vm : spec->VMs) {
    // Tombstoned VMs stay in the spec with their deletion time set. Here this must hold for the
    // dead one alone.
    EXPECT_EQ(vm.DeletedAt.has_value(), vm.ID == dead) << vm.ID;
    EXPECT_EQ(vm.HostID, host);
  }

  // An epoch that is not a number must fail the whole spec instead of passing as some value.
  Exec("UPDATE meta SET value = 'x' WHERE key = 'epoch'");
  auto bad = store->SpecForHost(host);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Text().starts_with("read epoch: ")) << bad.error().Text();
}

TEST_F(VMTest, ListAndSnapshot) {
  const std::string bob = MakeTenant("bob@example.com");
  const std::string bob_host = MakeHost(bob);
  const std::string idle_host = MakeHost(bob);
  auto claim = MakeClaim(tenant, "data", host, 5);
  const std::string a = MakeVM(host, "a", {claim.ID});
  const std::string b = MakeVM(bob_host, "b");
  ASSERT_TRUE(store->TombstoneVM(b));

  auto list = store->ListVMs();
  ASSERT_TRUE(list);
  // The full list spans tenants and includes the tombstoned VM.
  EXPECT_EQ(list->size(), 2u);

  auto snap = store->Snapshot();
  ASSERT_TRUE(snap) << snap.error().Text();
  EXPECT_EQ(snap->Hosts.size(), 3u);
  // Just one host appears: the tombstoned VM on the second host reserves nothing, and an idle host
  // gets no entry at all.
  EXPECT_EQ(snap->Allocated, (std::map<std::string, Alloc>{{host, Alloc{2, 2048, 25}}}));
  ASSERT_EQ(snap->VMs.size(), 2u);
  // Matched by id, because the test makes no demand on the order of the VMs.
  for (const VM& vm : snap->VMs) {
    if (vm.ID == a) {
      EXPECT_EQ(vm.VolumeIDs, std::vector<std::string>{claim.BoundVolumeID});
    } else {
      EXPECT_EQ(vm.ID, b);
      EXPECT_TRUE(vm.DeletedAt.has_value());
    }
  }
}

}  // namespace
}  // namespace tarno::server::store
