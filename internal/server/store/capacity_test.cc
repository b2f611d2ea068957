// Capacity: allocations per host and the commitment admission checks against.
#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using testutil::StoreFixture;

struct CapacityTest : StoreFixture {
  std::string tenant, host;
  // The base fixture is set up first because the helpers below work on what it prepares.
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@example.com");
    host = MakeHost(tenant);
  }
  // Takes the per-host sums through Snapshot. A failure is recorded and gives an empty map, so the
  // test carries on.
  std::map<std::string, Alloc> Allocated() {
    auto s = store->Snapshot();
    EXPECT_TRUE(s) << s.error().Text();
    return s ? s->Allocated : std::map<std::string, Alloc>{};
  }
  Commitment Committed() {
    auto c = store->CommittedOnHost(host);
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : Commitment{};
  }
};

TEST_F(CapacityTest, VMsAndVolumesMoveFromLiveToPendingUntilRemoved) {
  EXPECT_TRUE(Allocated().empty());
  EXPECT_EQ(Committed(), Commitment{});
  // An unknown host is no error: the sums over no rows are NULL, and COALESCE turns them into
  // zeros.
  EXPECT_EQ(*store->CommittedOnHost("unknown"), Commitment{});

  const std::string vm = MakeVM(host, "vm");  // 2 vCPUs, 2048 MB, 20 GB
  auto claim = MakeClaim(tenant, "data", host, 10);
  // Disk is the VM's 20 GB plus the volume's 10 GB.
  EXPECT_EQ(Allocated(), (std::map<std::string, Alloc>{{host, {2, 2048, 30}}}));
  EXPECT_EQ(Committed(), (Commitment{{2, 2048, 30}, {}, 0}));

  // A stopped VM holds exactly what a running one holds.
  ASSERT_TRUE(store->SetVMPower(vm, "stopped"));
  EXPECT_EQ(Committed(), (Commitment{{2, 2048, 30}, {}, 0}));

  ASSERT_TRUE(store->TombstoneVM(vm));
  // Only the live volume still counts here, while the tombstoned VM moves to the pending side
  // below.
  EXPECT_EQ(Allocated(), (std::map<std::string, Alloc>{{host, {0, 0, 10}}}));
  EXPECT_EQ(Committed(), (Commitment{{0, 0, 10}, {2, 2048, 20}, 1}));

  ASSERT_TRUE(store->TombstoneVolumeClaim(claim.ID));
  // A host with nothing live has no entry at all, rather than one of zeros.
  EXPECT_TRUE(Allocated().empty());
  Commitment c = Committed();
  // The volume raises pending disk from 20 to 30, but the last figure stays 1 because it counts
  // VMs only.
  EXPECT_EQ(c, (Commitment{{0, 0, 0}, {2, 2048, 30}, 1}));
  EXPECT_EQ(c.Held(), (Alloc{2, 2048, 30}));

  ASSERT_TRUE(store->HardDeleteVM(vm, host));
  ASSERT_TRUE(store->HardDeleteVolume(claim.BoundVolumeID));
  EXPECT_EQ(Committed(), Commitment{});
}

TEST_F(CapacityTest, SumsStayPerHost) {
  const std::string other = MakeHost(tenant);
  MakeVM(host, "a");
  MakeVM(host, "b");
  MakeVM(other, "c");
  // This third host has no VM, so its entry comes from the volume sums alone.
  MakeClaim(tenant, "only-volume", MakeHost(tenant), 7);
  auto alloc = Allocated();
  EXPECT_EQ(alloc.size(), 3u);
  EXPECT_EQ(alloc[host], (Alloc{4, 4096, 40}));
  EXPECT_EQ(alloc[other], (Alloc{2, 2048, 20}));
  EXPECT_EQ(Committed().Live, (Alloc{4, 4096, 40}));
}

}  // namespace
}  // namespace tarno::server::store
