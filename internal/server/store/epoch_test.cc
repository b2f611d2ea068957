// The epoch: exactly one step per change of desired state, none for what agents report,
// and a failing step takes its change with it. Also cascades and tenant scoping across
// the fleet's tables.
#include <gtest/gtest.h>

#include <functional>

#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using testutil::FailsBare;
using testutil::StoreFixture;

// A small fleet with something for every operation to act on.
struct World : StoreFixture {
  // All the ids belong to one tenant. The VMs sit on host, while empty_host never gets one and
  // ends the setup without a volume row, so RemoveHost has a host it can take away and
  // ForceRemoveHost one that is still in use.
  std::string tenant, host, empty_host;
  std::string live, dead, netted, exposure;
  // Three states of a claim: bound and unattached, tombstoned, and unbound. The structs are copies
  // made at creation, so gone_claim and loose_claim still show the BoundVolumeID they had then;
  // HardDeleteVolume relies on that for gone_claim.
  VolumeClaim free_claim, gone_claim, loose_claim;

  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@example.com");
    host = MakeHost(tenant);
    empty_host = MakeHost(tenant);
    live = MakeVM(host, "live");
    dead = MakeVM(host, "dead");
    ASSERT_TRUE(store->TombstoneVM(dead));
    VM n = NewVM(host, "netted");
    // The id is fixed by hand and kept in netted at once, because this VM is built with NewVM and
    // stored directly instead of through MakeVM.
    n.ID = netted = "netted-id";
    n.Network = "lan0";
    ASSERT_TRUE(store->CreateVM(n));
    // Host port 0 lets the store choose. This is the first exposure on host, so it gets the lowest
    // port of the reserved range.
    auto e = store->CreateExposure(live, 22, 0, "tcp");
    ASSERT_TRUE(e);
    exposure = e->ID;
    free_claim = MakeClaim(tenant, "free", host);
    gone_claim = MakeClaim(tenant, "gone", host);
    ASSERT_TRUE(store->TombstoneVolumeClaim(gone_claim.ID));
    loose_claim = MakeClaim(tenant, "loose", empty_host);
    // Unbound, as a forced removal of its host would have left it.
    Exec("UPDATE volume_claims SET bound_volume_id = NULL WHERE id = '" + loose_claim.ID + "'");
    // With this row gone no volume is left on empty_host; a host that holds volumes has an error
    // of its own, ErrHostHoldsVolumes.
    Exec("DELETE FROM volumes WHERE claim_id = '" + loose_claim.ID + "'");
  }
};

// One store call as a table row. The tables are built before any fixture exists, so run takes the
// World as an argument and reads the ids only when the test calls it, after SetUp has filled them.
struct Op {
  std::string name;
  std::function<base::Status(World&)> run;
};

// Puts the operation's name in the test name in place of an index. Names must therefore be unique
// within a table and hold only letters, digits and underscores.
std::string Name(const ::testing::TestParamInfo<Op>& info) { return info.param.name; }

// Throws away the value and keeps the error, so that calls returning a Result fit the Status
// signature of Op::run.
template <typename T>
base::Status Drop(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

// Every change of what an agent must run.
const Op kBumping[] = {
    {"DecommissionHost", [](World& w) { return w.store->DecommissionHost(w.host); }},
    {"RemoveHost", [](World& w) { return w.store->RemoveHost(w.empty_host); }},
    {"ForceRemoveHost", [](World& w) { return Drop(w.store->ForceRemoveHost(w.host)); }},
    {"CreateVM", [](World& w) { return w.store->CreateVM(World::NewVM(w.host, "new")); }},
    {"CreateVMWithClaim",
     [](World& w) { return w.store->CreateVM(World::NewVM(w.host, "new", {w.free_claim.ID})); }},
    {"SetVMPower", [](World& w) { return w.store->SetVMPower(w.live, "stopped"); }},
    {"TombstoneVM", [](World& w) { return w.store->TombstoneVM(w.live); }},
    {"RestoreVM", [](World& w) { return w.store->RestoreVM(w.dead); }},
    {"HardDeleteVM", [](World& w) { return w.store->HardDeleteVM(w.dead, w.host); }},
    {"ForceDeleteVM", [](World& w) { return w.store->ForceDeleteVM(w.dead); }},
    {"CreateExposure",
     [](World& w) { return Drop(w.store->CreateExposure(w.live, 80, 0, "tcp")); }},
    {"DeleteExposure", [](World& w) { return w.store->DeleteExposure(w.exposure); }},
    {"CreateVolumeClaimOnHost",
     [](World& w) { return Drop(w.store->CreateVolumeClaimOnHost(w.tenant, "new", 5, w.host)); }},
    {"TombstoneBoundClaim",
     [](World& w) { return w.store->TombstoneVolumeClaim(w.free_claim.ID); }},
    {"HardDeleteVolume",
     [](World& w) { return w.store->HardDeleteVolume(w.gone_claim.BoundVolumeID); }},
};

// Recording what agents report, and the changes no agent acts on.
const Op kLeaveAlone[] = {
    {"CreateEnrollmentToken",
     [](World& w) { return Drop(w.store->CreateEnrollmentToken(w.tenant)); }},
    {"RedeemEnrollmentToken",
     [](World& w) -> base::Status {
       // The token is made inside the operation, so this entry covers two calls, and neither may
       // move the epoch.
       auto tok = w.store->CreateEnrollmentToken(w.tenant);
       if (!tok) return base::Fail(tok.error());
       EnrollFacts f;
       f.Name = "h";
       return Drop(w.store->RedeemEnrollmentToken(*tok, f));
     }},
    {"BumpCredGeneration", [](World& w) { return Drop(w.store->BumpCredGeneration(w.host, "")); }},
    {"RecordHostNetwork",
     [](World& w) { return w.store->RecordHostNetwork(w.host, "10.5.0.0/24"); }},
    {"RecordHostUplink", [](World& w) { return w.store->RecordHostUplink(w.host, "192.168.1.2"); }},
    {"UpdateHostFacts",
     [](World& w) {
       HostFacts f;
       f.Kernel = "6.1";
       return w.store->UpdateHostFacts(w.host, f);
     }},
    {"RecordVMStatus",
     [](World& w) {
       return Drop(w.store->RecordVMStatus(w.live, w.host, "running", "", "10.77.1.2"));
     }},
    {"RecordVMNetworkIP",
     [](World& w) { return w.store->RecordVMNetworkIP(w.netted, w.host, "192.168.1.3"); }},
    {"RecordVMHostKey",
     [](World& w) { return w.store->RecordVMHostKey(w.live, w.host, "ssh-ed25519 AAAA", "cert"); }},
    {"TombstoneUnboundClaim",
     [](World& w) { return w.store->TombstoneVolumeClaim(w.loose_claim.ID); }},
};

// Three separate types over the same World, because a parameterized body runs for each
// instantiation of its own suite. The bumping table feeds two of them, and each case starts from a
// fresh SetUp.
struct EpochStepTest : World, ::testing::WithParamInterface<Op> {};
struct EpochStillTest : World, ::testing::WithParamInterface<Op> {};
struct EpochFailureTest : World, ::testing::WithParamInterface<Op> {};

TEST_P(EpochStepTest, RisesByExactlyOne) {
  // Read here and not assumed to be zero: SetUp has already moved the epoch by creating VMs, an
  // exposure and tombstones.
  const int64_t before = Epoch();
  auto st = GetParam().run(*this);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Epoch(), before + 1);
  // The spec handed to an agent must carry the new number as well. It is read for host even when
  // the operation changed empty_host, since the epoch is one counter for the whole store.
  EXPECT_EQ(store->SpecForHost(host)->Epoch, static_cast<uint64_t>(before + 1));
}

TEST_P(EpochStillTest, StaysPut) {
  const int64_t before = Epoch();
  auto st = GetParam().run(*this);
  // Success is required first; a refused operation would also leave the epoch in place and pass
  // the next check for the wrong reason.
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(Epoch(), before);
}

// A bump that fails takes the change with it: the database is exactly as before.
TEST_P(EpochFailureTest, LeavesNeitherChangeNorBump) {
  // The trigger aborts only updates of the epoch row, so an operation's other writes go through
  // until it reaches the bump. It is created after SetUp, whose own calls need a working epoch.
  Exec(
      "CREATE TRIGGER epoch_frozen BEFORE UPDATE ON meta WHEN NEW.key = 'epoch' "
      "BEGIN SELECT RAISE(ABORT, 'epoch frozen'); END");
  auto db = Raw();
  const std::string before = testutil::DataDump(*db);
  auto st = GetParam().run(*this);
  ASSERT_FALSE(st);
  // The text shows that the trigger caused the failure. An operation refused earlier, before it
  // wrote anything, would otherwise pass as a rollback.
  EXPECT_NE(st.error().Text().find("epoch frozen"), std::string::npos) << st.error().Text();
  EXPECT_EQ(testutil::DataDump(*db), before);
  // The store goes on working once the epoch can move again.
  Exec("DROP TRIGGER epoch_frozen");
  // The same call with the same arguments must now succeed. A leftover from the first attempt
  // would show here, for example as a name collision on the VM "new".
  auto again = GetParam().run(*this);
  EXPECT_TRUE(again) << again.error().Text();
}

// Full names read like Bumping/EpochStepTest.RisesByExactlyOne/CreateVM. The prefix may be used
// again below because the suite differs.
INSTANTIATE_TEST_SUITE_P(Bumping, EpochStepTest, ::testing::ValuesIn(kBumping), Name);
INSTANTIATE_TEST_SUITE_P(Recording, EpochStillTest, ::testing::ValuesIn(kLeaveAlone), Name);
INSTANTIATE_TEST_SUITE_P(Bumping, EpochFailureTest, ::testing::ValuesIn(kBumping), Name);

// ---- Cascades ----

TEST_F(World, DeletingAVMRowTakesItsExposuresAndAttachmentsNotItsClaims) {
  // Attaching free_claim gives the VM a row in volume_attachments, and the two exposures below
  // give it rows in exposures, so the zero counts later mean that rows were really removed.
  const std::string holder = MakeVM(host, "holder", {free_claim.ID});
  ASSERT_TRUE(store->CreateExposure(holder, 80, 0, "tcp"));
  ASSERT_TRUE(store->CreateExposure(holder, 53, 0, "udp"));
  ASSERT_TRUE(store->TombstoneVM(holder));
  ASSERT_TRUE(store->HardDeleteVM(holder, host));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM exposures WHERE vm_id = '" + holder + "'"), 0);
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM volume_attachments WHERE vm_id = '" + holder + "'"), 0);
  auto claim = store->GetVolumeClaim(free_claim.ID);
  ASSERT_TRUE(claim);
  // An empty VMID means unattached: the attachment went with the VM, while the claim keeps its
  // volume.
  EXPECT_EQ(claim->VMID, "");
  EXPECT_EQ(claim->BoundVolumeID, free_claim.BoundVolumeID);
  // The volumes of free_claim and gone_claim. Tombstoning a claim does not remove its volume row;
  // HardDeleteVolume does that.
  EXPECT_EQ(store->ListVolumesForHost(host)->size(), 2u);
  // The other VM's exposure is untouched.
  EXPECT_TRUE(store->GetExposure(exposure));
}

// ---- Tenant scoping ----

TEST_F(World, EveryLookupStaysInsideItsTenant) {
  const std::string bob = MakeTenant("bob@example.com");
  const std::string bob_host = MakeHost(bob);
  EXPECT_EQ(store->GetHost(bob_host)->Tenant, bob);  // the host belongs to the token's tenant

  // Names: per tenant.
  EXPECT_TRUE(FailsBare(store->VMByTenantName(bob, "live"), ErrNotFound));
  EXPECT_EQ(store->VMByTenantName(tenant, "live")->ID, live);
  // Deliberately the same name as the first tenant's VM: names need to be unique only within a
  // tenant, so both must exist side by side and each lookup must find its own.
  VM bobs = NewVM(bob_host, "live");
  bobs.ID = "bobs-live";
  bobs.Tenant = tenant;  // ignored: the host's tenant wins
  ASSERT_TRUE(store->CreateVM(bobs));
  EXPECT_EQ(store->VMByTenantName(bob, "live")->ID, "bobs-live");
  EXPECT_EQ(store->VMByTenantName(tenant, "live")->ID, live);

  // Exposures carry the VM's tenant.
  auto e = store->CreateExposure("bobs-live", 80, 0, "tcp");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->Tenant, bob);

  // Claims: listings, creation on another tenant's host, binding another tenant's claim.
  EXPECT_TRUE(FailsBare(store->CreateVolumeClaimOnHost(bob, "x", 1, host), ErrHostNotEnrolled));
  // Also named "free", like the first tenant's claim, so claim names are checked per tenant too.
  auto bob_claim = MakeClaim(bob, "free", bob_host);
  auto bobs_claims = store->ListVolumeClaims(bob);
  auto alices_claims = store->ListVolumeClaims(tenant);
  ASSERT_TRUE(bobs_claims && alices_claims);
  ASSERT_EQ(bobs_claims->size(), 1u);
  EXPECT_EQ((*bobs_claims)[0].ID, bob_claim.ID);
  // The tombstoned "gone" is left out of the listing.
  EXPECT_EQ(alices_claims->size(), 2u);  // "free" and "loose"
  for (const auto& c : *alices_claims) EXPECT_EQ(c.Tenant, tenant);
  // Tried in both directions. Each claim is also bound to a host other than the VM's, yet the
  // answer is ErrClaimNotFound and not ErrClaimPinned, so a caller does not learn that the claim
  // exists elsewhere.
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "steal", {bob_claim.ID})), ErrClaimNotFound));
  EXPECT_TRUE(
      FailsBare(store->CreateVM(NewVM(bob_host, "steal", {free_claim.ID})), ErrClaimNotFound));
  // The claim works for its own tenant, which shows that the refused attempt above left no
  // attachment behind.
  EXPECT_TRUE(store->CreateVM(NewVM(bob_host, "mine", {bob_claim.ID})));
}

}  // namespace
}  // namespace tarno::server::store
