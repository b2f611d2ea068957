// Hosts: subnet allocation, address checks, enrollment, facts and the ways a host leaves.
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

#include "internal/server/store/internal.h"
#include "internal/server/store/store_testutil.h"
#include "internal/server/store/timetext.h"

namespace tarno::server::store {
namespace {

using namespace std::chrono_literals;
using testutil::StoreFixture;

// Checks the subnet and address helpers with tables of cases, then drives the host calls through a
// real store. HostTest supplies a tenant, and Token and Facts feed redemptions, with Facts
// choosing between a pool subnet, a brought one and none. Many tests read or change the tables
// directly, to set up states that are slow to reach and to confirm what was written or rolled
// back. The fixture's clock moves only when a test advances it, so timestamps can be compared
// exactly.
IPPrefix Pool(std::string_view text) {
  auto p = parsePrefix(text);
  EXPECT_TRUE(p) << p.error().Text();
  return p ? *p : IPPrefix{};
}

TEST(SubnetForIndexTest, Cases) {
  struct Case {
    std::string pool;
    int64_t index;
    std::string want;  // or the error text
    bool ok;
  } cases[] = {
      {"10.77.0.0/16", 1, "10.77.1.0/24", true},
      {"10.77.0.0/16", 255, "10.77.255.0/24", true},
      {"10.77.0.0/16", 256, "cidr pool 10.77.0.0/16 exhausted at host index 256", false},
      // The address need not be the network address: the base is masked.
      {"10.77.5.9/16", 2, "10.77.2.0/24", true},
      {"10.0.0.0/8", 65535, "10.255.255.0/24", true},
      {"10.0.0.0/8", 65536, "cidr pool 10.0.0.0/8 exhausted at host index 65536", false},
      // /24 and longer pools give no subnet at all.
      {"10.77.1.0/24", 1, "cidr pool 10.77.1.0/24 exhausted at host index 1", false},
      {"10.77.1.0/23", 1, "10.77.1.0/24", true},
      {"10.77.1.0/23", 2, "cidr pool 10.77.1.0/23 exhausted at host index 2", false},
      // Refused before any arithmetic, even where the pool would have room.
      {"0.0.0.0/0", 8388608, "128.0.0.0/24", true},
      {"0.0.0.0/0", 8388609, "cidr pool 0.0.0.0/0 exhausted at host index 8388609", false},
      // 32-bit wrap-around past the top of the address space.
      {"255.255.0.0/16", 255, "255.255.255.0/24", true},
      {"255.255.0.0/16", 256, "cidr pool 255.255.0.0/16 exhausted at host index 256", false},
      {"fd00::/8", 1, "cidr pool fd00::/8 is not IPv4", false},
  };
  for (const auto& c : cases) {
    auto got = subnetForIndex(Pool(c.pool), c.index);
    if (c.ok) {
      ASSERT_TRUE(got) << c.pool << " " << c.index << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.pool << " " << c.index;
    } else {
      // The unexpected subnet is printed on failure, since there is no error text to show in that
      // case.
      ASSERT_FALSE(got) << c.pool << " " << c.index << " gave " << *got;
      EXPECT_EQ(got.error().Text(), c.want);
    }
  }
}

TEST(ValidGuestCIDRTest, Cases) {
  EXPECT_TRUE(validGuestCIDR("10.9.0.0/24"));
  EXPECT_TRUE(validGuestCIDR("10.9.0.7/24"));  // host bits allowed
  EXPECT_TRUE(validGuestCIDR("0.0.0.0/0"));
  auto v6 = validGuestCIDR("fd00::/64");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "guest cidr \"fd00::/64\" must be IPv4");
  // The mapped form is refused even though it embeds an IPv4 address, because the prefix is judged
  // as parsed.
  auto mapped = validGuestCIDR("::ffff:10.0.0.0/120");
  ASSERT_FALSE(mapped);
  EXPECT_EQ(mapped.error().Text(), "guest cidr \"::ffff:10.0.0.0/120\" must be IPv4");
  // Covers a missing, empty, negative, oversized or zero-padded length, a padded or missing octet,
  // a zone and a host name.
  for (std::string bad : {"", "10.9.0.0", "10.9.0.0/33", "10.9.0.0/024", "10.9.0.0/-1",
                          "10.09.0.0/24", "10.9.0/24", "10.9.0.0/", "fe80::1%eth0/64", "host/24"}) {
    auto st = validGuestCIDR(bad);
    ASSERT_FALSE(st) << bad;
    // Compares just the part that validGuestCIDR adds. The text after the colon comes from the
    // parser and is left open.
    EXPECT_TRUE(st.error().Text().starts_with("guest cidr \"" + bad + "\": ")) << st.error().Text();
  }
}

TEST(UsableAddressTest, Cases) {
  // Private ranges count as usable, and so does an IPv6 address with a zone. The mapped address
  // passes because its IPv4 form does.
  for (std::string ok : {"192.168.1.10", "10.0.0.1", "8.8.8.8", "2001:db8::1", "fd00::5",
                         "::ffff:192.168.1.10", "2001:db8::1%eth0"}) {
    EXPECT_TRUE(usableAddress(ok)) << ok;
  }
  for (std::string bad : {"",
                          "127.0.0.1",
                          "127.9.9.9",
                          "0.0.0.0",
                          "::",
                          "::1",
                          "169.254.1.1",
                          "fe80::1",
                          "febf::1",
                          "224.0.0.1",
                          "239.1.1.1",
                          "ff02::1",
                          "ff05::2",
                          "::ffff:127.0.0.1",
                          "::ffff:169.254.0.1",
                          "192.168.1.300",
                          "192.168.01.1",
                          "host.example",
                          "10.0.0.1%eth0",
                          "fe80::1%",
                          " 10.0.0.1"}) {
    EXPECT_FALSE(usableAddress(bad)) << bad;
  }
}

// Gives each test a fresh store with one tenant, which owns the tokens from Token and usually the
// hosts as well.
struct HostTest : StoreFixture {
  std::string tenant;
  void SetUp() override {
    StoreFixture::SetUp();
    tenant = MakeTenant("alice@example.com");
  }
  // The default nullopt asks for a subnet from the pool, whereas an empty string asks for none.
  // Passing "" is thus not the same as passing nothing.
  EnrollFacts Facts(std::optional<std::string> bridge = std::nullopt) {
    return EnrollFacts{.Name = "h1",
                       .OS = "linux",
                       .Arch = "arm64",
                       .Provisioner = "chv",
                       .Remote = "198.51.100.7:4433",
                       .BridgeCIDR = std::move(bridge)};
  }
  // On failure the test is marked failed and goes on with an empty token, which avoids
  // dereferencing an error result.
  std::string Token() {
    auto t = store->CreateEnrollmentToken(tenant);
    EXPECT_TRUE(t) << t.error().Text();
    return t ? *t : "";
  }
};

TEST_F(HostTest, RedeemCreatesHostFromPoolAndAudits) {
  const std::string token = Token();
  ASSERT_EQ(token.size(), 64u);
  // Looks the row up by hash, which shows both what is stored and that the expiry is 15 minutes
  // after the clock's start.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE token_hash = '" +
                     hashToken(token) + "' AND expires_at = '2026-01-01T00:15:00Z'"),
            1);
  // One second before expiry, the last whole second at which the token still works.
  // ExpiredAndUnknownTokensFail covers the next one.
  clock.Advance(14min + 59s);
  auto h = store->RedeemEnrollmentToken(token, Facts());
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->ID.size(), 32u);
  EXPECT_EQ(h->BridgeCIDR, "10.77.1.0/24");
  EXPECT_EQ(h->Status, "enrolled");
  EXPECT_EQ(h->CredGeneration, 1);
  EXPECT_EQ(h->Tenant, tenant);
  // Times are stored to the second, so the clock value is rounded down before comparing.
  EXPECT_EQ(h->EnrolledAt, std::chrono::floor<std::chrono::seconds>(clock.Now()));
  // Compares the returned record with the stored one. This also catches column defaults that
  // disagree with the status and generation filled in by the redemption, which its INSERT leaves
  // out.
  EXPECT_EQ(*store->GetHost(h->ID), *h);
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'next_cidr_index'"), "2");

  auto audit = store->ListAudit(tenant, 10);
  // One entry, from the redemption: minting the token adds none.
  ASSERT_EQ(audit->size(), 1u);
  EXPECT_EQ((*audit)[0].Action, "host.enroll");
  // The detail is compared as exact text, so the sorted key order and the eight-character hash
  // prefix are part of what is checked.
  EXPECT_EQ((*audit)[0].Detail,
            R"({"arch":"arm64","host_id":")" + h->ID +
                R"(","name":"h1","os":"linux","remote":"198.51.100.7:4433","token_hash_prefix":")" +
                hashToken(token).substr(0, 8) + R"("})");

  // Used once: a second redemption fails the same way as an unknown token.
  auto again = store->RedeemEnrollmentToken(token, Facts());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Text(), "token invalid, expired, or already used");
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM hosts"), 1);
}

TEST_F(HostTest, ExpiredAndUnknownTokensFail) {
  const std::string token = Token();
  // Exactly the lifetime, so expires_at equals now. The comparison is strict, which makes the
  // token expired at this point.
  clock.Advance(15min);
  for (const std::string& t : {token, std::string(64, 'f')}) {
    auto h = store->RedeemEnrollmentToken(t, Facts());
    ASSERT_FALSE(h);
    EXPECT_EQ(h.error().Text(), "token invalid, expired, or already used");
  }
  // A refused attempt must not mark the expired token as used.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens WHERE used_at IS NOT NULL"), 0);
}

TEST_F(HostTest, MintingForUnknownTenantFails) {
  auto t = store->CreateEnrollmentToken("nobody");
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Text(), "unknown tenant \"nobody\"");
  // The tenant check comes before the insert, so no token row is left behind.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM enrollment_tokens"), 0);
}

TEST_F(HostTest, BroughtAndEmptySubnetsLeaveThePoolAlone) {
  auto brought = store->RedeemEnrollmentToken(Token(), Facts("10.9.0.0/24"));
  ASSERT_TRUE(brought) << brought.error().Text();
  EXPECT_EQ(brought->BridgeCIDR, "10.9.0.0/24");
  // An empty string is a valid answer, meaning a host without a subnet, and it skips the CIDR
  // check.
  auto none = store->RedeemEnrollmentToken(Token(), Facts(""));
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_EQ(none->BridgeCIDR, "");
  // Two enrollments have succeeded and the index is still 1, so the next pool request gets the
  // first subnet.
  EXPECT_EQ(QueryText("SELECT value FROM meta WHERE key = 'next_cidr_index'"), "1");
  auto pooled = store->RedeemEnrollmentToken(Token(), Facts());
  ASSERT_TRUE(pooled);
  EXPECT_EQ(pooled->BridgeCIDR, "10.77.1.0/24");
}

// A redemption that fails after the token was marked leaves token, index and hosts alone.
TEST_F(HostTest, FailedRedemptionRollsBack) {
  // `arrange` breaks the database in the way the case needs. An empty `want` means that the
  // message contains the parser's own wording, so just the failure is checked.
  struct Case {
    std::string name;
    std::function<void()> arrange;
    std::optional<std::string> bridge;
    std::string want;
  } cases[] = {
      {"ipv6 subnet", [] {}, "fd00::/64", "guest cidr \"fd00::/64\" must be IPv4"},
      {"bad subnet", [] {}, "10.9.0.0/40", ""},
      {"exhausted", [&] { Exec("UPDATE meta SET value = '256' WHERE key = 'next_cidr_index'"); },
       std::nullopt, "cidr pool 10.77.0.0/16 exhausted at host index 256"},
      {"broken pool even with own subnet",
       [&] { Exec("UPDATE meta SET value = 'nonsense' WHERE key = 'cidr_pool'"); }, "10.9.0.0/24",
       ""},
      {"ipv6 pool", [&] { Exec("UPDATE meta SET value = 'fd00::/48' WHERE key = 'cidr_pool'"); },
       std::nullopt, "cidr pool fd00::/48 is not IPv4"},
      {"insert fails",
       [&] {
         Exec(
             "CREATE TRIGGER no_hosts BEFORE INSERT ON hosts BEGIN SELECT RAISE(ABORT, 'no'); END");
       },
       std::nullopt, "insert host: no"},
      {"audit fails",
       [&] {
         Exec(
             "CREATE TRIGGER no_audit BEFORE INSERT ON audit_log BEGIN SELECT RAISE(ABORT, "
             "'no'); END");
       },
       std::nullopt, "audit enroll: no"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Minted before `arrange` runs, so the damage affects the redemption and not the minting.
    const std::string token = Token();
    c.arrange();
    auto db = Raw();
    // Dumped after `arrange`, so that the deliberate damage is in both dumps and any difference
    // comes from the redemption.
    const std::string before = testutil::DataDump(*db);
    auto h = store->RedeemEnrollmentToken(token, Facts(c.bridge));
    ASSERT_FALSE(h);
    if (!c.want.empty()) {
      EXPECT_EQ(h.error().Text(), c.want);
    }
    // The cases fail at different depths. By the time the host insert aborts, the token is marked
    // and the index has moved on; in the audit case the host row exists as well. Equal dumps show
    // that all of it was undone.
    EXPECT_EQ(testutil::DataDump(*db), before);
    // Undoes every kind of damage, whichever case ran. The redemption that follows passes an empty
    // subnet, so the index stays at 1 for the next case.
    Exec(
        "DROP TRIGGER IF EXISTS no_hosts; DROP TRIGGER IF EXISTS no_audit; "
        "UPDATE meta SET value = '10.77.0.0/16' WHERE key = 'cidr_pool'; "
        "UPDATE meta SET value = '1' WHERE key = 'next_cidr_index'");
    // The token is still good.
    ASSERT_TRUE(store->RedeemEnrollmentToken(token, Facts("")));
  }
  // Checks the opening of the message for a bad subnet, which the table left open.
  auto bad = store->RedeemEnrollmentToken(Token(), Facts("10.9.0.0/40"));
  EXPECT_TRUE(bad.error().Text().starts_with("guest cidr \"10.9.0.0/40\": ")) << bad.error().Text();
}

TEST_F(HostTest, TwoHundredFiftyFiveHostsExhaustTheSlash16) {
  // Stepping the index directly: enrollment 255 gets the last /24, the next fails.
  Exec("UPDATE meta SET value = '254' WHERE key = 'next_cidr_index'");
  auto a = store->RedeemEnrollmentToken(Token(), Facts());
  auto b = store->RedeemEnrollmentToken(Token(), Facts());
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->BridgeCIDR, "10.77.254.0/24");
  EXPECT_EQ(b->BridgeCIDR, "10.77.255.0/24");
  // The failure rolls back, so the index stays at 256 and every later pool request fails the same
  // way.
  auto c = store->RedeemEnrollmentToken(Token(), Facts());
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "cidr pool 10.77.0.0/16 exhausted at host index 256");
  // A host bringing its own subnet still enrolls.
  EXPECT_TRUE(store->RedeemEnrollmentToken(Token(), Facts("10.9.0.0/24")));
}

TEST_F(HostTest, ReportedFactsNetworkAndUplink) {
  const std::string id = MakeHost(tenant);
  // HostFacts is filled by position here: the three OS fields, kernel, CPU model, virt and
  // provisioner.
  ASSERT_TRUE(store->UpdateHostFacts(
      id, HostFacts{"debian", "Debian 12", "12", "6.1.0", "EPYC", "kvm", "chv"}));
  // Reports nothing but a new CPU model; the other fields must keep the values from the first
  // call.
  ASSERT_TRUE(store->UpdateHostFacts(id, HostFacts{"", "", "", "", "Xeon", "", ""}));
  auto h = store->GetHost(id);
  EXPECT_EQ(h->OSID, "debian");
  EXPECT_EQ(h->Kernel, "6.1.0");  // empty keeps the stored value
  EXPECT_EQ(h->CPUModel, "Xeon");
  EXPECT_EQ(h->Provisioner, "chv");

  ASSERT_TRUE(store->RecordHostNetwork(id, "10.20.0.0/24"));
  EXPECT_EQ(store->GetHost(id)->BridgeCIDR, "10.20.0.0/24");
  // A refused subnet is turned away before any update runs.
  auto v6 = store->RecordHostNetwork(id, "fd00::/64");
  ASSERT_FALSE(v6);
  EXPECT_EQ(v6.error().Text(), "guest cidr \"fd00::/64\" must be IPv4");

  for (std::string bad : {"127.0.0.1", "0.0.0.0", "::", "169.254.1.1", "fe80::1", "224.0.0.1"}) {
    auto st = store->RecordHostUplink(id, bad);
    ASSERT_FALSE(st) << bad;
    // The message quotes the address as it was sent, so an agent's bad report can be recognised.
    EXPECT_EQ(st.error().Text(), "host uplink \"" + bad + "\": not an address anyone can reach");
  }
  ASSERT_TRUE(store->RecordHostUplink(id, "192.168.1.10"));
  EXPECT_EQ(store->GetHost(id)->UplinkAddr, "192.168.1.10");
  // Unknown hosts are no error.
  EXPECT_TRUE(store->RecordHostUplink("nope", "192.168.1.10"));
  // The updates match no row and still succeed, since the row count is not treated as an error.
  EXPECT_TRUE(store->RecordHostNetwork("nope", "10.1.0.0/24"));
  EXPECT_TRUE(store->UpdateHostFacts("nope", HostFacts{}));
}

TEST_F(HostTest, BumpCredGeneration) {
  const std::string id = MakeHost(tenant);
  auto g = store->BumpCredGeneration(id, "203.0.113.9");
  ASSERT_TRUE(g);
  // A new host starts at generation 1, so the first bump returns 2 and the second 3.
  EXPECT_EQ(*g, 2);
  EXPECT_EQ(*store->BumpCredGeneration(id, "203.0.113.9"), 3);
  EXPECT_EQ(store->GetHost(id)->CredGeneration, 3);
  // A limit of 1 is expected to return the latest entry, the one for generation 3.
  auto audit = store->ListAudit(tenant, 1);
  EXPECT_EQ((*audit)[0].Action, "host.credential.revoke");
  EXPECT_EQ((*audit)[0].Detail,
            R"({"host_id":")" + id + R"(","new_generation":"3","remote":"203.0.113.9"})");

  auto none = store->BumpCredGeneration("nope", "");
  ASSERT_FALSE(none);
  EXPECT_TRUE(base::Is(none.error(), ErrNotFound));
  // The context is added in front of ErrNotFound, whose own text is the last part. That is why
  // base::Is is used above instead of FailsBare.
  EXPECT_EQ(none.error().Text(), "bump cred_generation for nope: no rows in result set");
}

TEST_F(HostTest, DecommissionTombstonesLiveVMsOnly) {
  const std::string id = MakeHost(tenant);
  const std::string dead = MakeVM(id, "dead");
  ASSERT_TRUE(store->TombstoneVM(dead));
  // Saved so that the check after decommissioning can prove this earlier deletion time was not
  // overwritten.
  const std::string dead_at = QueryText("SELECT deleted_at FROM vms WHERE id = '" + dead + "'");
  // Without this hour both VMs would carry the same deletion time, and overwriting the first would
  // go unnoticed.
  clock.Advance(1h);
  const std::string live = MakeVM(id, "live");
  ASSERT_TRUE(store->DecommissionHost(id));
  EXPECT_EQ(store->GetHost(id)->Status, "decommissioning");
  EXPECT_EQ(timeText(*store->GetVM(live)->DeletedAt), "2026-01-01T01:00:00Z");
  EXPECT_EQ(QueryText("SELECT deleted_at FROM vms WHERE id = '" + dead + "'"), dead_at);
  // By now no live VM is left to tombstone, so the bump that follows comes from the repeated call
  // itself.
  const int64_t e = Epoch();
  ASSERT_TRUE(store->DecommissionHost(id));  // again: succeeds and bumps again
  EXPECT_EQ(Epoch(), e + 1);
  EXPECT_TRUE(testutil::FailsBare(store->DecommissionHost("nope"), ErrNotFound));
  // The new status closes the host to VMs, although its row still exists.
  EXPECT_TRUE(testutil::FailsBare(store->CreateVM(NewVM(id, "late")), ErrHostNotEnrolled));
}

TEST_F(HostTest, RemoveHostOnlyWhenDrained) {
  const std::string id = MakeHost(tenant);
  const std::string vm = MakeVM(id, "a");
  // A tombstoned VM still has its row, so it blocks removal until HardDeleteVM.
  ASSERT_TRUE(store->TombstoneVM(vm));
  auto st = store->RemoveHost(id);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "host " + id + " still has 1 VM(s); not drained");
  ASSERT_TRUE(store->HardDeleteVM(vm, id));

  auto claim = MakeClaim(tenant, "data", id);
  // Tombstoning the claim leaves its volume on the host, and it is the volume that blocks the
  // removal.
  ASSERT_TRUE(store->TombstoneVolumeClaim(claim.ID));
  st = store->RemoveHost(id);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrHostHoldsVolumes));
  // The wrapped error's text follows the message, which is why "still holds volumes" appears at
  // the end.
  EXPECT_EQ(st.error().Text(), "host " + id +
                                   " still has 1 volume(s); delete their claims first: host "
                                   "still holds volumes");
  ASSERT_TRUE(store->HardDeleteVolume(claim.BoundVolumeID));

  ASSERT_TRUE(store->RemoveHost(id));
  EXPECT_TRUE(testutil::FailsBare(store->GetHost(id), ErrNotFound));
  // With the host gone both counts are zero, so this reaches the DELETE, which matches nothing.
  EXPECT_TRUE(testutil::FailsBare(store->RemoveHost(id), ErrNotFound));
}

TEST_F(HostTest, ForceRemoveTakesEverything) {
  const std::string id = MakeHost(tenant);
  const std::string other = MakeHost(tenant);
  // One claim per outcome: the live one must survive unbound, the tombstoned one must vanish, and
  // the one on the other host must stay untouched.
  auto live = MakeClaim(tenant, "live", id);
  auto dead = MakeClaim(tenant, "dead", id);
  auto elsewhere = MakeClaim(tenant, "elsewhere", other);
  ASSERT_TRUE(store->TombstoneVolumeClaim(dead.ID));
  const std::string vm = MakeVM(id, "a", {live.ID});
  ASSERT_TRUE(store->CreateExposure(vm, 22, 0, "tcp"));
  // Tombstoned on purpose, to show that the purge and its count include VMs that were already
  // deleted.
  const std::string gone = MakeVM(id, "b");
  ASSERT_TRUE(store->TombstoneVM(gone));
  const std::string kept = MakeVM(other, "c", {elsewhere.ID});

  auto r = store->ForceRemoveHost(id);
  ASSERT_TRUE(r) << r.error().Text();
  std::vector<std::string> vols{live.BoundVolumeID, dead.BoundVolumeID};
  // The returned ids are compared as a list, so they are expected in ascending order.
  std::sort(vols.begin(), vols.end());
  // Two VMs, one of them tombstoned; two volumes; one claim. Both claims were unbound, but the
  // tombstoned one was then deleted and is not counted.
  EXPECT_EQ(*r, (ForceRemoval{2, 2, 1, vols}));

  EXPECT_TRUE(testutil::FailsBare(store->GetHost(id), ErrNotFound));
  EXPECT_TRUE(testutil::FailsBare(store->GetVM(vm), ErrNotFound));
  auto claim = store->GetVolumeClaim(live.ID);
  ASSERT_TRUE(claim);
  // The claim itself survives, with neither volume nor VM, because both were removed with the
  // host.
  EXPECT_EQ(claim->BoundVolumeID, "");
  EXPECT_EQ(claim->VMID, "");
  EXPECT_TRUE(testutil::FailsBare(store->GetVolumeClaimAny(dead.ID), ErrNotFound));
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM exposures"), 0);
  // The attachment left over belongs to the VM on the other host.
  EXPECT_EQ(QueryInt("SELECT COUNT(*) FROM volume_attachments"), 1);
  EXPECT_EQ(store->GetVM(kept)->VolumeIDs, std::vector<std::string>{elsewhere.BoundVolumeID});
  EXPECT_TRUE(testutil::FailsBare(store->ForceRemoveHost(id), ErrNotFound));
  // The unbound claim can no longer be attached.
  EXPECT_TRUE(testutil::FailsBare(store->CreateVM(NewVM(other, "d", {live.ID})), ErrClaimUnbound));
}

TEST_F(HostTest, ListHosts) {
  // The two hosts belong to different tenants, which shows that the listing is not limited to one.
  const std::string a = MakeHost(tenant), b = MakeHost(MakeTenant("bob@x"));
  auto hosts = store->ListHosts();
  ASSERT_TRUE(hosts);
  std::vector<std::string> ids;
  for (const Host& h : *hosts) ids.push_back(h.ID);
  // Both sides are sorted because the query promises no order.
  std::sort(ids.begin(), ids.end());
  std::vector<std::string> want{a, b};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(ids, want);
}

}  // namespace
}  // namespace tarno::server::store
