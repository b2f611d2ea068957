// Exposures: host-port allocation, collisions, listings and deletion.
#include <gtest/gtest.h>

#include "internal/server/store/store_testutil.h"

namespace tarno::server::store {
namespace {

using testutil::FailsBare;
using testutil::StoreFixture;

// Runs the store's exposure calls against a fixture with one tenant, one host and one VM. Tests
// use Expose where success is expected and the host port is what matters, and call CreateExposure
// directly to check an error or the whole record. Fill writes rows straight into the table, so a
// nearly full range needs no long run of allocations. Within a test, later expectations depend on
// the ports that earlier lines took, so the order of calls matters.
struct ExposureTest : StoreFixture {
  std::string tenant, host, vm;
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@example.com");
    host = MakeHost(tenant);
    vm = MakeVM(host, "web");
  }
  // A host_port of 0 asks the store to choose, and an empty `on` means the fixture's own VM. A
  // failure is recorded without ending the test and comes back as -1, which matches no expected
  // port.
  int64_t Expose(int64_t host_port, const std::string& proto = "tcp", std::string on = "") {
    auto e = store->CreateExposure(on.empty() ? vm : on, 80, host_port, proto);
    EXPECT_TRUE(e) << e.error().Text();
    return e ? e->HostPort : -1;
  }
  // Holds every port of [from, to] for `proto` on the VM's host, written directly.
  void Fill(int64_t from, int64_t to, const std::string& proto) {
    // The seed row is `from` and the recursion stops once n reaches `to`, so both ends are
    // included.
    Exec(fmt::format(
        "WITH RECURSIVE p(n) AS (SELECT {0} UNION ALL SELECT n + 1 FROM p WHERE n < {1}) "
        "INSERT INTO exposures (id, tenant, vm_id, host_id, guest_port, host_port, protocol, "
        "created_at) SELECT '{4}-' || n, '{2}', '{3}', '{5}', 80, n, '{4}', "
        "'2026-01-01T00:00:00Z' FROM p",
        from, to, tenant, vm, proto, host));
  }
};

TEST_F(ExposureTest, CreateReturnsTheStoredRecord) {
  auto e = store->CreateExposure(vm, 8080, 0, "tcp");
  ASSERT_TRUE(e) << e.error().Text();
  EXPECT_EQ(e->ID.size(), 32u);
  EXPECT_EQ(e->Tenant, tenant);
  EXPECT_EQ(e->VMID, vm);
  EXPECT_EQ(e->HostID, host);
  EXPECT_EQ(e->GuestPort, 8080);
  EXPECT_EQ(e->HostPort, 30000);
  EXPECT_EQ(e->Protocol, "tcp");
  EXPECT_EQ(e->Scope, "lan");
  EXPECT_EQ(*store->GetExposure(e->ID), *e);
  EXPECT_TRUE(FailsBare(store->GetExposure("nope"), ErrNotFound));
}

TEST_F(ExposureTest, LowestFreePortWinsAndFreedPortsComeBack) {
  EXPECT_EQ(Expose(0), 30000);
  EXPECT_EQ(Expose(0), 30001);
  EXPECT_EQ(Expose(0), 30002);
  auto list = store->ListExposuresForVM(vm);
  // Entry 0 is taken to be the holder of 30000, which relies on the listing being in port order.
  ASSERT_TRUE(store->DeleteExposure((*list)[0].ID));
  EXPECT_EQ(Expose(0), 30000);
  // The list is a snapshot: its first id stays gone even though a new record now holds port 30000.
  EXPECT_TRUE(FailsBare(store->DeleteExposure((*list)[0].ID), ErrNotFound));
}

TEST_F(ExposureTest, PortsAcrossProtocolsAndOutsideTheRange) {
  EXPECT_EQ(Expose(30000, "udp"), 30000);
  EXPECT_EQ(Expose(8080, "tcp"), 8080);  // outside the range: never blocks allocation
  EXPECT_EQ(Expose(32768, "tcp"), 32768);
  EXPECT_EQ(Expose(0, "tcp"), 30001);      // held for udp: not allocated for tcp
  EXPECT_EQ(Expose(30000, "tcp"), 30000);  // an explicit request may take it
  EXPECT_TRUE(FailsBare(store->CreateExposure(vm, 81, 30000, "tcp"), ErrHostPortTaken));
  // Another host has its own ports.
  const std::string other_vm = MakeVM(MakeHost(tenant), "other");
  EXPECT_EQ(Expose(30000, "tcp", other_vm), 30000);
}

TEST_F(ExposureTest, TombstonedHoldersKeepTheirPorts) {
  EXPECT_EQ(Expose(30000), 30000);
  const std::string dead = MakeVM(host, "dead");
  EXPECT_EQ(Expose(0, "tcp", dead), 30001);
  // Tombstoning does not release 30001. An explicit request for it still collides, and the next
  // allocation skips on to 30002.
  ASSERT_TRUE(store->TombstoneVM(dead));
  EXPECT_TRUE(FailsBare(store->CreateExposure(vm, 81, 30001, "tcp"), ErrHostPortTaken));
  EXPECT_EQ(Expose(0), 30002);
  EXPECT_TRUE(FailsBare(store->CreateExposure(dead, 22, 0, "tcp"), ErrExposureVMNotFound));
  EXPECT_TRUE(FailsBare(store->CreateExposure("nope", 22, 0, "tcp"), ErrExposureVMNotFound));
}

TEST_F(ExposureTest, FullRange) {
  // Leaves 32767 as the one free port. The rows are udp while the next request is tcp, so this
  // also shows that allocation looks at both protocols.
  Fill(MinAllocatedHostPort, MaxAllocatedHostPort - 1, "udp");
  EXPECT_EQ(Expose(0), MaxAllocatedHostPort);  // the last port of the range
  // Epoch and row count are read before the two refused requests, to prove that a refusal changes
  // neither.
  const int64_t e = Epoch();
  const std::string before = QueryText("SELECT COUNT(*) FROM exposures");
  EXPECT_TRUE(FailsBare(store->CreateExposure(vm, 80, 0, "tcp"), ErrNoFreeHostPort));
  EXPECT_TRUE(FailsBare(store->CreateExposure(vm, 80, 0, "udp"), ErrNoFreeHostPort));
  EXPECT_EQ(Epoch(), e);
  EXPECT_EQ(QueryText("SELECT COUNT(*) FROM exposures"), before);
  // 32767 - 30000 + 1 = 2768: 2767 udp rows from Fill and the one tcp row allocated above.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM exposures WHERE host_port BETWEEN 30000 AND 32767"),
            2768);
  // Explicit ports outside the range still work; another host still allocates.
  EXPECT_EQ(Expose(1024), 1024);
  const std::string other_vm = MakeVM(MakeHost(tenant), "other");
  EXPECT_EQ(Expose(0, "tcp", other_vm), MinAllocatedHostPort);
}

TEST_F(ExposureTest, HostListingFollowsTheVMsLife) {
  EXPECT_EQ(Expose(30005), 30005);
  EXPECT_EQ(Expose(30001, "udp"), 30001);
  const std::string other = MakeVM(host, "other");
  EXPECT_EQ(Expose(30003, "tcp", other), 30003);
  auto ports = [&](const base::Result<std::vector<Exposure>>& r) {
    std::vector<int64_t> out;
    for (const auto& e : *r) out.push_back(e.HostPort);
    return out;
  };
  EXPECT_EQ(ports(store->ListExposuresForHost(host)), (std::vector<int64_t>{30001, 30003, 30005}));
  EXPECT_EQ(ports(store->ListExposuresForVM(vm)), (std::vector<int64_t>{30001, 30005}));

  // A tombstoned VM drops out of the host's listing, while its own listing and GetExposure still
  // find the records. RestoreVM can therefore bring back the same ports.
  ASSERT_TRUE(store->TombstoneVM(vm));
  EXPECT_EQ(ports(store->ListExposuresForHost(host)), (std::vector<int64_t>{30003}));
  EXPECT_EQ(ports(store->ListExposuresForVM(vm)), (std::vector<int64_t>{30001, 30005}));
  // Kept so that an id is still at hand after the hard delete, when the VM's listing is empty.
  auto kept = store->ListExposuresForVM(vm);
  EXPECT_TRUE(store->GetExposure((*kept)[0].ID));
  ASSERT_TRUE(store->RestoreVM(vm));
  EXPECT_EQ(ports(store->ListExposuresForHost(host)), (std::vector<int64_t>{30001, 30003, 30005}));

  ASSERT_TRUE(store->TombstoneVM(vm));
  ASSERT_TRUE(store->HardDeleteVM(vm, host));
  EXPECT_TRUE(store->ListExposuresForVM(vm)->empty());
  EXPECT_TRUE(FailsBare(store->GetExposure((*kept)[0].ID), ErrNotFound));
  EXPECT_EQ(ports(store->ListExposuresForHost(host)), (std::vector<int64_t>{30003}));
}

}  // namespace
}  // namespace tarno::server::store
