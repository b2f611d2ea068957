// The store's bound on a host's desired-state size against the snapshot this Service really
// encodes and sends, for hosts of every shape: admission relies on the bound never falling
// below the real size.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "internal/pb/pb.h"
#include "internal/server/syncsvc/testenv_testutil.h"

namespace tarno::server::syncsvc::testutil {
namespace {

const std::string kCA1 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X";
const std::string kCA2 = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKaP9pAzFtdCHVdyFj+xgTsTFQAtLvuRBYx/tbnWuchS";

// Each case gets a new host under its own tenant, so rows that earlier cases left in the shared
// store stay out of its bound. The state is filled in before the agent connects, because the
// Service pushes a snapshot at once on admission and that first one is what gets measured.
TEST_F(SyncTest, DesiredStateBoundCoversTheEncodedSnapshot) {
  StartService();
  struct Case {
    std::string name;
    // Returns void because gtest's ASSERT macros need it; a failing one leaves the lambda, not the
    // test.
    std::function<void(const HostFixture&)> fill;
  } cases[] = {
      {"empty", [](const HostFixture&) {}},
      {"multi-byte user data, tenant CAs",
       [&](const HostFixture& h) {
         ASSERT_TRUE(st_->AddTenantUserCA(h.host.Tenant, kCA1, "", "a", "t"));
         ASSERT_TRUE(st_->AddTenantUserCA(h.host.Tenant, kCA2, "", "b", "t"));
         // Two bytes per character: a bound counting characters would fall short.
         std::string text = "#cloud-config\n# ";
         // Each VM's text is 16 + 2 * 100000 = 200016 bytes but 100016 characters.
         for (int i = 0; i < 100000; ++i) text += "\u00e9";
         for (int i = 0; i < 3; ++i) NewVM(h.host, "u" + std::to_string(i), text);
       }},
      {"many small VMs, frozen CAs, keys, networks, tombstones",
       [&](const HostFixture& h) {
         for (int i = 0; i < 400; ++i) {
           store::VM vm;
           vm.HostID = h.host.ID;
           vm.Name = "vm-" + std::to_string(i);
           vm.ImageURL = "https://images.test/" + std::string(i % 50, 'p');
           vm.ImageSHA256 = std::string(64, 'a');
           // As a varint, 1 << 40 takes six bytes and 1 << 50 eight, where a small number takes
           // one.
           vm.VCPUs = 1LL << 40;
           vm.MemMB = 1LL << 50;
           vm.DiskGB = 1;
           vm.PowerState = "stopped";
           vm.Network = "lan";
           vm.SSHAuthorizedKey = kCA2 + " user@host";
           vm.TrustedCAs = std::vector<store::TrustedCA>{{"a", "SHA256:x", kCA1}, {"", "", kCA2}};
           ASSERT_TRUE(st_->CreateVM(vm));
           // Tombstones 134 of the 400 VMs (0, 3, ... 399).
           if (i % 3 == 0) {
             ASSERT_TRUE(st_->TombstoneVM(st_->VMByTenantName(h.host.Tenant, vm.Name)->ID));
           }
         }
       }},
      {"exposures, volumes, attachments and an upgrade offer",
       [&](const HostFixture& h) {
         // VM i attaches claims 2i and 2i + 1, so ten VMs use 0 to 19 and the last, 20, is free to
         // be tombstoned.
         std::vector<std::string> claims;
         for (int i = 0; i < 21; ++i) {
           auto c = st_->CreateVolumeClaimOnHost(h.host.Tenant, "c" + std::to_string(i), 1, h.host.ID);
           ASSERT_TRUE(c);
           claims.push_back(c->ID);
         }
         for (int i = 0; i < 10; ++i) {
           store::VM vm;
           vm.HostID = h.host.ID;
           vm.Name = "v" + std::to_string(i);
           vm.ImageURL = "u";
           vm.ImageSHA256 = std::string(64, 'a');
           vm.VCPUs = vm.MemMB = vm.DiskGB = 1;
           vm.PowerState = "running";
           vm.VolumeClaimIDs = {claims[2 * i], claims[2 * i + 1]};
           ASSERT_TRUE(st_->CreateVM(vm));
           const std::string id = st_->VMByTenantName(h.host.Tenant, vm.Name)->ID;
           for (int p = 0; p < 20; ++p) {
             ASSERT_TRUE(st_->CreateExposure(id, 1000 + p, 0, p % 2 ? "udp" : "tcp"));
           }
         }
         ASSERT_TRUE(st_->TombstoneVolumeClaim(claims.back()));  // a deleted volume is sent too
         // The offer is held in the Service's memory, not in the store, yet it adds a 2016-byte
         // URL to the snapshot that the store's bound has to cover.
         svc_->OfferAgentUpgrade(h.host.ID, "v9.9.9-pre.1", "https://dl.test/" + std::string(2000, 'x'),
                                 std::string(64, 'f'));
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    HostFixture h = NewHost("h");
    c.fill(h);
    auto agent = Connect(h.credential);
    auto snap = agent->NextSnapshot();
    ASSERT_TRUE(snap);
    // Wrapped as it is sent, so the size includes the tag and length around the snapshot.
    pb::ServerMessage env;
    *env.mutable_snapshot() = *snap;
    const int64_t real = static_cast<int64_t>(env.ByteSizeLong());
    auto bound = st_->DesiredStateBytesBound(h.host.ID);
    ASSERT_TRUE(bound) << bound.error().Text();
    EXPECT_GE(*bound, real);
    RecordProperty(c.name, fmt::format("real {} bound {}", real, *bound));
    // Not so loose that admission refuses hosts with plenty of room left.
    const int64_t rows = snap->vms_size() + snap->exposures_size() + snap->volumes_size();
    // Example: 10 VMs, 200 exposures and 21 volumes are 231 rows, which allow 69300 bytes beyond
    // the base and an eighth of the real size. With no rows just those two remain.
    EXPECT_LE(*bound, real + store::kDesiredStateBaseBytes + 300 * rows + real / 8)
        << "bound " << *bound << " real " << real;
  }
}

}  // namespace
}  // namespace tarno::server::syncsvc::testutil
