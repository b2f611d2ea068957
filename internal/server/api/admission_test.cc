// The admission texts: capacity, named networks and the injected key's description.
#include "internal/server/api/admission.h"

#include <gtest/gtest.h>

namespace tarno::server::api {
namespace {

// An agent offering 8192 MB of a 16384 MB machine and its whole 500 GB disk.
registry::HostState Clamped() {
  registry::HostState s;
  // The order is vCPUs, MB, GB, as in the Alloc values below.
  s.Capacity = {16, 8192, 500};
  // 4000 + 12384 = 16384, so the 8192 offered is below the total and becomes the memory limit.
  s.Metrics.MemUsedMB = 4000;
  s.Metrics.MemAvailableMB = 12384;
  // 100 + 400 = 500 equals the disk offered, so the disk has no limit.
  s.Metrics.DiskUsedGB = 100;
  s.Metrics.DiskFreeGB = 400;
  return s;
}

TEST(Admission, CapacityRefusals) {
  // 4096 MB held by live VMs, 2048 MB by one VM being torn down.
  const store::Commitment held{{4, 4096, 40}, {2, 2048, 20}, 1};
  // 4096 + 2048 + 2048 = 8192 meets the limit exactly, which still fits.
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {2, 2048, 10}, held, Clamped()), "");
  // 3072 more makes 9216 with the teardown counted but 7168 without it, so the text asks the user
  // to wait.
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {2, 3072, 10}, held, Clamped()),
            "host h1 (hid) has no room for this VM yet: memory — needs 3072MB, already holds 6144 "
            "of 8192MB, 2048MB of it by the teardown. 1 VM deleted from that host is still being "
            "torn down. Wait for the teardown to finish and create it again, ask for less, or "
            "create it on a host with room.");
  // 4096 + 5120 = 9216 is over even without the teardown. Waiting would not help, so "yet" and the
  // teardown share must be missing, while the held figure stays 6144.
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {2, 5120, 10}, held, Clamped()),
            "host h1 (hid) has no room for this VM: memory — needs 5120MB, already holds 6144 of "
            "8192MB. Ask for less, delete a VM on that host or remove an unused volume to free "
            "capacity, or create it on a host with room.");
  // vCPUs are never limited; the disk is offered whole, so it is not limited either.
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {1000, 1, 100000}, held, Clamped()), "");

  // Both dimensions bind, two VMs pending; then only deleted volumes are pending.
  registry::HostState both = Clamped();
  both.Capacity.DiskGB = 100;  // below the machine's 500
  // Memory reaches 10240 of 8192 and disk 110 of 100 with the teardown counted, but 8192 and 80
  // without it. Both therefore appear in one "yet" text, and the count of 2 selects the plural
  // sentence.
  const store::Commitment two{{0, 4096, 60}, {0, 2048, 30}, 2};
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {1, 4096, 20}, two, both),
            "host h1 (hid) has no room for this VM yet: memory — needs 4096MB, already holds 6144 "
            "of 8192MB, 2048MB of it by the teardown; disk — needs 20GB, already holds 90 of "
            "100GB, 30GB of it by the teardown. 2 VMs deleted from that host are still being torn "
            "down. Wait for the teardown to finish and create it again, ask for less, or create "
            "it on a host with room.");
  // The same disk figures with a VM count of 0: the pending 30 GB can then only be explained by
  // volumes. Memory is all zero and must not be mentioned.
  const store::Commitment volumes{{0, 0, 60}, {0, 0, 30}, 0};
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "volume", {0, 0, 20}, volumes, both),
            "host h1 (hid) has no room for this volume yet: disk — needs 20GB, already holds 90 of "
            "100GB, 30GB of it by the teardown. Deleted volumes still occupy disk space until the "
            "host reclaims their files. Wait for the teardown to finish and create it again, ask "
            "for less, or create it on a host with room.");

  // An agent offering its whole machine, or reporting no metrics, is never refused here.
  registry::HostState whole = Clamped();
  // Equal to the machine's total, so the memory limit disappears and even 100000 MB is admitted.
  whole.Capacity.MemMB = 16384;
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {1, 100000, 1}, held, whole), "");
  registry::HostState blind;
  // Tiny caps that would refuse nearly anything if they applied; without metrics there is no total
  // to compare them with.
  blind.Capacity = {1, 1, 1};
  EXPECT_EQ(overCapacityRefusal("h1", "hid", "VM", {1, 100000, 1}, held, blind), "");
}

TEST(Admission, NetworkRefusals) {
  // The common start of the refusals below, so each expectation spells out only its reason.
  const std::string head = "host \"h1\" (hid) is not advertising network \"lan\"";
  // The requested network is in the advertised list, yet the OS reason wins: the function does not
  // look for the name in that list.
  EXPECT_EQ(noNetworkRefusal("h1", "hid", "lan", "darwin", true, {"lan"}),
            head + ": its OS (darwin) cannot serve named networks. Place bridged guests on a "
                   "Linux host, or create without a network for the NAT underlay.");
  // Linux passes the OS test, so the missing report decides; the empty list must not be read as
  // "none configured".
  EXPECT_EQ(noNetworkRefusal("h1", "hid", "lan", "linux", false, {}),
            head + ": it is not currently reporting, so its networks cannot be confirmed. Wait "
                   "for the host to come online, or create without a network for the NAT "
                   "underlay.");
  // An empty OS name must not produce the OS reason. The requested name, not an advertised one,
  // goes into the flag.
  EXPECT_EQ(noNetworkRefusal("h1", "hid", "lan", "", true, {"dmz", "lab"}),
            head + ": it advertises dmz, lab. Pick one of those, restart the agent with "
                   "--host-network lan=<bridge>, or create without a network for the NAT "
                   "underlay.");
  EXPECT_EQ(noNetworkRefusal("h1", "hid", "lan", "linux", true, {}),
            head + ": its agent is configured with no named networks. Restart the agent with "
                   "--host-network lan=<bridge>, or create without a network for the NAT "
                   "underlay.");
  // Quotes inside a host name come out escaped, so the quoted name still has a clear end.
  EXPECT_TRUE(noNetworkRefusal("a \"b\"", "hid", "lan", "linux", false, {})
                  .starts_with("host \"a \\\"b\\\"\" (hid) is not"));
}

TEST(Admission, DescribeKey) {
  const std::string key = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKaP9pAzFtdCHVdyFj+xgTsTFQAtLvuRBYx/tbnWuchS";
  // The blanks and the newline around the line must not reach the comment field.
  EXPECT_EQ(describeKey("  " + key + " alice@laptop \n"),
            (types::InjectedKey{"ssh-ed25519", "SHA256:SwxKC+VzTEv6I9n5FXk57TBTQrvNJKOUDRLF/2V/UC8",
                                "alice@laptop"}));
  // A comment of 200 bytes is cut to 128.
  EXPECT_EQ(describeKey(key + " " + std::string(200, 'c')).comment, std::string(128, 'c'));
  EXPECT_EQ(describeKey(key).comment, "");
  // Two fields that do not parse as a key: only the first is kept, and the fingerprint stays
  // empty.
  EXPECT_EQ(describeKey("not-a-key AAAA"), (types::InjectedKey{"not-a-key", "", ""}));
  // The tab ends the first field at 40 bytes, which is then cut to 32.
  EXPECT_EQ(describeKey(std::string(40, 'x') + "\tzz").type, std::string(32, 'x'));
  // Blanks alone give the same result as an empty line.
  EXPECT_EQ(describeKey(" \t "), types::InjectedKey{});
}

}  // namespace
}  // namespace tarno::server::api
