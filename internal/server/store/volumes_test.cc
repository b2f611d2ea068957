// Volume claims, volumes and attachments.
#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::FailsBare;
using testutil::FailsWith;
using testutil::StoreFixture;

// Each test starts with one tenant and one host of that tenant, made after the base SetUp has
// prepared the store.
struct VolumeTest : StoreFixture {
  std::string tenant, host;
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@example.com");
    host = MakeHost(tenant);
  }
};

TEST_F(VolumeTest, CreateReturnsTheClaimAsWritten) {
  auto c = store->CreateVolumeClaimOnHost(tenant, "data", 10, host);
  ASSERT_TRUE(c) << c.error().Text();
  // 16 random bytes written as hex give 32 digits, for the claim and for its volume alike.
  EXPECT_EQ(c->ID.size(), 32u);
  EXPECT_EQ(c->BoundVolumeID.size(), 32u);
  EXPECT_NE(c->ID, c->BoundVolumeID);
  // Filled by position. The empty string is the VM id of an unattached claim, and the last field
  // says that it is not deleted.
  VolumeClaim want{c->ID,
                   tenant,
                   "data",
                   10,
                   c->BoundVolumeID,
                   host,
                   "",
                   std::chrono::floor<std::chrono::seconds>(clock.Now()),
                   std::nullopt};
  EXPECT_EQ(*c, want);
  // The returned claim is built in memory, so comparing both reads with the same value shows that
  // it matches what was stored.
  EXPECT_EQ(*store->GetVolumeClaim(c->ID), want);
  EXPECT_EQ(*store->GetVolumeClaimAny(c->ID), want);
  auto vols = store->ListVolumesForHost(host);
  ASSERT_EQ(vols->size(), 1u);
  EXPECT_EQ((*vols)[0], (Volume{c->BoundVolumeID, host, c->ID, 10, want.CreatedAt, std::nullopt}));
}

// Once the transaction has committed, the claim exists: a failing read afterwards must not
// turn that into a reported failure (the caller would retry and find the name taken).
TEST_F(VolumeTest, CreateDoesNotReadBackAfterCommit) {
  // Claim reads join this table, so they all fail from here on, while creating a claim does not
  // touch it.
  Exec("ALTER TABLE volume_attachments RENAME TO volume_attachments_away");
  auto read = store->GetVolumeClaim("x");
  ASSERT_FALSE(read);
  ASSERT_FALSE(base::Is(read.error(), ErrNotFound));  // reads now fail for storage reasons
  auto c = store->CreateVolumeClaimOnHost(tenant, "data", 10, host);
  ASSERT_TRUE(c) << c.error().Text();
  EXPECT_EQ(c->HostID, host);
  // Counted directly in the table, since the store's own claim reads are broken in this test.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM volume_claims"), 1);
}

TEST_F(VolumeTest, CreateRefusalsWriteNothing) {
  const std::string bob = MakeTenant("bob@example.com");
  const std::string bob_host = MakeHost(bob);
  const std::string leaving = MakeHost(tenant);
  ASSERT_TRUE(store->DecommissionHost(leaving));
  MakeClaim(tenant, "taken", host);
  auto db = Raw();
  // Taken after the setup, so any row or epoch change left by a refused call shows up as a
  // difference.
  const std::string before = testutil::DataDump(*db);
  // Another tenant's host gets the same answer as the decommissioned one further down, whereas an
  // unknown host is plainly not found.
  EXPECT_TRUE(
      FailsBare(store->CreateVolumeClaimOnHost(tenant, "a", 1, bob_host), ErrHostNotEnrolled));
  EXPECT_TRUE(FailsBare(store->CreateVolumeClaimOnHost(tenant, "a", 1, "nope"), ErrNotFound));
  EXPECT_TRUE(
      FailsBare(store->CreateVolumeClaimOnHost(tenant, "a", 1, leaving), ErrHostNotEnrolled));
  // The claim's insert is what fails here, after the host check has passed, so this case also
  // covers leaving a transaction in the middle.
  EXPECT_TRUE(
      FailsBare(store->CreateVolumeClaimOnHost(tenant, "taken", 1, host), ErrClaimNameTaken));
  EXPECT_EQ(testutil::DataDump(*db), before);
  // Another tenant may use the name at any time.
  EXPECT_TRUE(store->CreateVolumeClaimOnHost(bob, "taken", 1, bob_host));
}

TEST_F(VolumeTest, BindingRefusals) {
  const std::string bob = MakeTenant("bob@example.com");
  const std::string bob_host = MakeHost(bob);
  const std::string other_host = MakeHost(tenant);
  auto mine = MakeClaim(tenant, "mine", host);
  auto pinned = MakeClaim(tenant, "pinned", other_host);
  auto theirs = MakeClaim(bob, "theirs", bob_host);
  auto gone = MakeClaim(tenant, "gone", host);
  ASSERT_TRUE(store->TombstoneVolumeClaim(gone.ID));
  auto unbound = MakeClaim(tenant, "unbound", host);
  // Creation binds each claim to a volume, so the unbound state has to be written by hand.
  Exec("UPDATE volume_claims SET bound_volume_id = NULL WHERE id = '" + unbound.ID + "'");

  const int64_t e = Epoch();
  auto db = Raw();
  const std::string before = testutil::DataDump(*db);

  // The first mention attaches within the transaction, and the second then finds the claim held by
  // the very VM being created. The fixed id lets the test name that holder.
  VM twice = NewVM(host, "twice", {mine.ID, mine.ID});
  twice.ID = "twice-id";
  auto st = store->CreateVM(twice);
  ASSERT_TRUE(FailsWith(st, ErrClaimAttached));
  ASSERT_NE(st.error().As<ClaimAttachedError>(), nullptr);
  EXPECT_EQ(st.error().As<ClaimAttachedError>()->ClaimID, mine.ID);
  EXPECT_EQ(st.error().As<ClaimAttachedError>()->VMID, "twice-id");
  EXPECT_EQ(st.error().Text(), "volume claim " + mine.ID + " is attached to vm twice-id");

  // The first claim is good and gets attached before the second is refused. The dump comparison at
  // the end shows that this attachment did not survive.
  st = store->CreateVM(NewVM(host, "p", {mine.ID, pinned.ID}));
  ASSERT_TRUE(FailsWith(st, ErrClaimPinned));
  const auto* pin = st.error().As<ClaimPinnedError>();
  ASSERT_NE(pin, nullptr);
  EXPECT_EQ(pin->ClaimID, pinned.ID);
  // The payload names the host that has the volume, not the one the VM asked for.
  EXPECT_EQ(pin->HostID, other_host);
  EXPECT_EQ(st.error().Text(), "volume claim " + pinned.ID + " is bound to host " + other_host);
  // Wrapped by a caller, both still match.
  base::Error wrapped = base::Error::Wrap("create vm", st.error());
  // Adding context must not hide the kind of the error or its payload from callers further up.
  EXPECT_TRUE(base::Is(wrapped, ErrClaimPinned));
  EXPECT_NE(wrapped.As<ClaimPinnedError>(), nullptr);

  // Another tenant's claim, a tombstoned one and an unknown one are indistinguishable to the
  // caller.
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "t", {theirs.ID})), ErrClaimNotFound));
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "g", {gone.ID})), ErrClaimNotFound));
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "m", {"missing"})), ErrClaimNotFound));
  EXPECT_TRUE(FailsBare(store->CreateVM(NewVM(host, "u", {unbound.ID})), ErrClaimUnbound));

  // Covers all the refusals above at once: none of them left a row behind or moved the epoch.
  EXPECT_EQ(testutil::DataDump(*db), before);
  EXPECT_EQ(Epoch(), e);
}

TEST_F(VolumeTest, AClaimHeldByATombstonedVMIsFreedWithItsRow) {
  auto claim = MakeClaim(tenant, "data", host);
  const std::string holder = MakeVM(host, "holder", {claim.ID});
  EXPECT_EQ(store->GetVolumeClaim(claim.ID)->VMID, holder);
  ASSERT_TRUE(store->TombstoneVM(holder));

  // Tombstoning a VM does not release its disks: the attachment row stays, so the claim can be
  // neither reused nor tombstoned yet.
  auto st = store->CreateVM(NewVM(host, "next", {claim.ID}));
  ASSERT_TRUE(FailsWith(st, ErrClaimAttached));
  EXPECT_EQ(st.error().As<ClaimAttachedError>()->VMID, holder);
  auto del = store->TombstoneVolumeClaim(claim.ID);
  ASSERT_TRUE(FailsWith(del, ErrClaimAttached));
  EXPECT_EQ(del.error().As<ClaimAttachedError>()->VMID, holder);
  // The refused deletion leaves the claim live.
  EXPECT_FALSE(store->GetVolumeClaim(claim.ID)->DeletedAt.has_value());

  // Removing the VM's row takes the attachment with it, which is what lets the next VM have the
  // claim.
  ASSERT_TRUE(store->HardDeleteVM(holder, host));
  EXPECT_EQ(store->GetVolumeClaim(claim.ID)->VMID, "");
  ASSERT_TRUE(store->CreateVM(NewVM(host, "next", {claim.ID})));
}

// The last guard: the unique index refuses a second attachment that the check missed.
TEST_F(VolumeTest, DatabaseRefusesASecondAttachment) {
  auto claim = MakeClaim(tenant, "data", host);
  const std::string holder = MakeVM(host, "holder");
  // Written by hand so that the claim is held before the tables are swapped.
  Exec("INSERT INTO volume_attachments (claim_id, vm_id) VALUES ('" + claim.ID + "', '" + holder +
       "')");
  // Stand-in for a race the check loses: it reads an empty table, while inserts go on to
  // the real one, whose unique index refuses.
  Exec("ALTER TABLE volume_attachments RENAME TO va_real");
  // The check in bindClaims reads this empty table and passes. Its insert then fires the trigger,
  // and the unique index on the renamed table fails the whole statement.
  Exec("CREATE TABLE volume_attachments (claim_id TEXT, vm_id TEXT)");
  Exec(
      "CREATE TRIGGER forward AFTER INSERT ON volume_attachments BEGIN "
      "INSERT INTO va_real (claim_id, vm_id) VALUES (NEW.claim_id, NEW.vm_id); END");
  auto st = store->CreateVM(NewVM(host, "second", {claim.ID}));
  ASSERT_TRUE(FailsWith(st, ErrClaimAttached));
  // The index does not tell who holds the claim, so the payload carries the general phrase and not
  // the holder's id.
  EXPECT_EQ(st.error().As<ClaimAttachedError>()->VMID, "another vm");
  EXPECT_EQ(st.error().Text(), "volume claim " + claim.ID + " is attached to vm another vm");
}

TEST_F(VolumeTest, TombstoneAndHardDelete) {
  auto claim = MakeClaim(tenant, "data", host);
  // The claim and volume are still live, and a hard delete accepts only tombstoned ones.
  EXPECT_TRUE(FailsBare(store->HardDeleteVolume(claim.BoundVolumeID), ErrNotFound));
  // An hour after the clock's midnight start, hence the 01:00:00 stamps below.
  clock.Advance(1h);
  ASSERT_TRUE(store->TombstoneVolumeClaim(claim.ID));
  EXPECT_TRUE(FailsBare(store->TombstoneVolumeClaim(claim.ID), ErrNotFound));
  EXPECT_TRUE(FailsBare(store->GetVolumeClaim(claim.ID), ErrNotFound));
  auto any = store->GetVolumeClaimAny(claim.ID);
  ASSERT_TRUE(any);
  EXPECT_EQ(timeText(*any->DeletedAt), "2026-01-01T01:00:00Z");
  auto vols = store->ListVolumesForHost(host);
  ASSERT_EQ(vols->size(), 1u);
  // The volume is tombstoned along with its claim, at the same time, but stays listed for the
  // host.
  EXPECT_EQ(timeText(*(*vols)[0].DeletedAt), "2026-01-01T01:00:00Z");
  // The name is free again at once.
  auto again = MakeClaim(tenant, "data", host);
  auto live = store->ListVolumeClaims(tenant);
  ASSERT_EQ(live->size(), 1u);
  EXPECT_EQ((*live)[0].ID, again.ID);

  // Called with the volume's id, yet it removes the claim row too, so even the read that includes
  // tombstoned claims finds nothing.
  ASSERT_TRUE(store->HardDeleteVolume(claim.BoundVolumeID));
  EXPECT_TRUE(FailsBare(store->GetVolumeClaimAny(claim.ID), ErrNotFound));
  EXPECT_TRUE(FailsBare(store->HardDeleteVolume(claim.BoundVolumeID), ErrNotFound));
  // What remains is the volume of the second claim named "data".
  EXPECT_EQ(store->ListVolumesForHost(host)->size(), 1u);
}

TEST_F(VolumeTest, ListingsAreOrderedAndTenantScoped) {
  const std::string bob = MakeTenant("bob@example.com");
  // Created before "a", so a listing sorted by name would fail the order checks below.
  auto b = MakeClaim(tenant, "b", host);
  // Creation times are kept to the second, so a shorter step could leave the two claims tied.
  clock.Advance(1s);
  auto a = MakeClaim(tenant, "a", host);
  MakeClaim(bob, "x", MakeHost(bob));
  auto gone = MakeClaim(tenant, "gone", host);
  ASSERT_TRUE(store->TombstoneVolumeClaim(gone.ID));
  auto list = store->ListVolumeClaims(tenant);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].ID, b.ID);  // older first
  EXPECT_EQ((*list)[1].ID, a.ID);
  EXPECT_EQ(store->ListVolumeClaims(bob)->size(), 1u);
  // An unknown tenant gives an empty list, not an error.
  EXPECT_TRUE(store->ListVolumeClaims("nobody")->empty());

  auto vols = store->ListVolumesForHost(host);
  ASSERT_EQ(vols->size(), 3u);  // deleted ones included
  EXPECT_EQ((*vols)[0].ID, b.BoundVolumeID);
  // "a" and "gone" were created in the same second, so the smaller volume id comes first. The ids
  // are random, which is why the test works out the expected one.
  EXPECT_EQ((*vols)[1].ID, std::min(a.BoundVolumeID, gone.BoundVolumeID));
}

}  // namespace
}  // namespace tarno::server::store
