/*
 * Pins the API records' JSON text byte for byte, checks which inputs decoding takes or refuses,
 * and runs tables over two rules, the VM lifecycle and the agent update offer. On the way out a
 * record goes through Marshal to a string; on the way in the text is parsed to a tree first and
 * FromJSON then fills a record from it, so a syntax error and a decoding error stay apart. The
 * tests share no changing state, just the fixed instant kT and the Decode helper, and can run in
 * any order.
 */
#include "internal/server/api/types/types.h"

#include <chrono>
#include <set>

#include <gtest/gtest.h>

#include "internal/server/api/types/codec.h"

namespace tarno::server::api::types {
namespace {

using namespace std::chrono_literals;
using std::chrono::sys_days;
using std::chrono::year;

// 2026-12-17T08:01:02 UTC, a whole second, so it prints without a fraction. Tests add 500ms or
// 123456789ns to it to see how fractions are written.
const base::TimePoint kT = sys_days(year(2026) / 12 / 17) + 8h + 1min + 2s;

// For text that must parse and decode. A failed check is recorded and the function carries on to
// use the tree, so pass well-formed JSON; the tests of refused input call the parser and FromJSON
// themselves.
template <class T>
T Decode(std::string_view text) {
  auto tree = base::JsonParseFirstTree(text);
  EXPECT_TRUE(tree) << text;
  // Value-initialized, so a key that is absent or null shows up in the result as the field's
  // default.
  T out{};
  auto st = FromJSON(*tree, out);
  EXPECT_TRUE(st) << text << ": " << (st ? "" : st.error().Text());
  return out;
}

// Every record's keys, in order, with nulls and empty lists written out; and each reads
// back to the same value.
TEST(Records, WriteEveryKeyInOrderAndReadBack) {
  // A host that has never reported: last_seen, seconds_since_last_seen, pending_upgrade and
  // metrics stay unset and must be written as null, not left out.
  Host host;
  host.id = "h1";
  host.status = "enrolled";
  host.enrolled_at = kT;
  host.host_networks = {};
  // A copy, so the two expected host texts differ just by what is set below.
  Host live = host;
  live.online = true;
  // Half a second prints as "02.5Z": trailing zeros of the fraction are dropped.
  live.last_seen = kT + 500ms;
  live.seconds_since_last_seen = 3;
  live.capacity = {4, 8192, 100};
  live.pending_upgrade = PendingUpgrade{"v0.0.9", 12};
  live.host_networks = {"lab"};
  // Positional, in the order of the written keys. The third load value is a whole number and must
  // still be written as 2.0, while the integer fields carry no decimal point.
  live.metrics = Metrics{60, 1, 2, 0.5, 0.25, 2, 3, 4};

  VM vm;
  vm.id = "v1";
  // Nine fraction digits must survive, so a coarser clock type would fail here.
  vm.created_at = kT + 123456789ns;
  vm.lifecycle = "creating";
  VM vm_keyed = vm;
  vm_keyed.injected_key = InjectedKey{"ssh-ed25519", "SHA256:x", "me"};
  // trusted_cas is optional: unset gives null, as in the row without CAs, and a set list gives an
  // array.
  vm_keyed.trusted_cas = std::vector<TrustedCA>{{"ops", "SHA256:y"}};

  // One record and its exact text. Marshal runs while the table is being built; the loop below
  // does nothing but compare.
  struct Case {
    std::string name;
    std::string got;
    std::string want;
  } cases[] = {
      {"host never seen", Marshal(host),
       R"({"id":"h1","name":"","os":"","arch":"","provisioner":"","bridge_cidr":"","status":"enrolled",)"
       R"("enrolled_at":"2026-12-17T08:01:02Z","online":false,"last_seen":null,)"
       R"("seconds_since_last_seen":null,"stale":false,"sessions":0,)"
       R"("capacity":{"vcpus":0,"mem_mb":0,"disk_gb":0},"allocated":{"vcpus":0,"mem_mb":0,"disk_gb":0},)"
       R"("agent_version":"","agent_update_available":false,"pending_upgrade":null,"os_id":"",)"
       R"("os_pretty":"","os_version":"","kernel":"","cpu_model":"","virt":"","uplink_addr":"",)"
       R"("host_networks":[],"metrics":null})"},
      {"host online", Marshal(live),
       R"({"id":"h1","name":"","os":"","arch":"","provisioner":"","bridge_cidr":"","status":"enrolled",)"
       R"("enrolled_at":"2026-12-17T08:01:02Z","online":true,"last_seen":"2026-12-17T08:01:02.5Z",)"
       R"("seconds_since_last_seen":3,"stale":false,"sessions":0,)"
       R"("capacity":{"vcpus":4,"mem_mb":8192,"disk_gb":100},"allocated":{"vcpus":0,"mem_mb":0,"disk_gb":0},)"
       R"("agent_version":"","agent_update_available":false,"pending_upgrade":{"version":"v0.0.9","age_s":12},)"
       R"("os_id":"","os_pretty":"","os_version":"","kernel":"","cpu_model":"","virt":"","uplink_addr":"",)"
       R"("host_networks":["lab"],"metrics":{"uptime_s":60,"mem_used_mb":1,"mem_available_mb":2,)"
       R"("load1":0.5,"load5":0.25,"load15":2.0,"disk_used_gb":3,"disk_free_gb":4}})"},
      {"vm without key or CAs", Marshal(vm),
       R"({"id":"v1","host_id":"","name":"","image_url":"","vcpus":0,"mem_mb":0,"disk_gb":0,)"
       R"("power_state":"","status":"","last_error":"","assigned_ip":"","network":"","network_ip":"",)"
       R"("created_at":"2026-12-17T08:01:02.123456789Z","deleted":false,"actual_power":"","phase":"",)"
       R"("status_detail":"","destroy_at":0,"lifecycle":"creating","injected_key":null,"trusted_cas":null})"},
      {"vm with key and CAs", Marshal(vm_keyed),
       R"({"id":"v1","host_id":"","name":"","image_url":"","vcpus":0,"mem_mb":0,"disk_gb":0,)"
       R"("power_state":"","status":"","last_error":"","assigned_ip":"","network":"","network_ip":"",)"
       R"("created_at":"2026-12-17T08:01:02.123456789Z","deleted":false,"actual_power":"","phase":"",)"
       R"("status_detail":"","destroy_at":0,"lifecycle":"creating",)"
       R"("injected_key":{"type":"ssh-ed25519","fingerprint":"SHA256:x","comment":"me"},)"
       R"("trusted_cas":[{"label":"ops","fingerprint":"SHA256:y"}]})"},
      {"exposure", Marshal(Exposure{"e", "v", "h", 22, 30000, "10.0.0.1", "tcp", "lan", "pending", "",
                                    kT, std::nullopt}),
       R"({"id":"e","vm_id":"v","host_id":"h","guest_port":22,"host_port":30000,"host_addr":"10.0.0.1",)"
       R"("protocol":"tcp","scope":"lan","state":"pending","reason":"","created_at":"2026-12-17T08:01:02Z",)"
       R"("sessions":null})"},
      {"volume claim", Marshal(VolumeClaim{"c", "data", 5, "unbound", "", "", std::nullopt, kT}),
       R"({"id":"c","name":"data","size_gb":5,"status":"unbound","host_id":"","vm_id":"","present":null,)"
       R"("created_at":"2026-12-17T08:01:02Z"})"},
      {"audit event, JSON detail", Marshal(AuditEvent{kT, "vm.create", {R"({"name":"a","vm_id":"v"})"}}),
       R"({"at":"2026-12-17T08:01:02Z","action":"vm.create","detail":{"name":"a","vm_id":"v"}})"},
      {"audit event, text detail", Marshal(AuditEvent{kT, "x", {"not json"}}),
       R"({"at":"2026-12-17T08:01:02Z","action":"x","detail":"not json"})"},
      {"empty snapshot", Marshal(StateSnapshot{{}, {}, "v0.0.9", ""}),
       R"({"hosts":[],"vms":[],"server_version":"v0.0.9","latest_version":""})"},
      {"me", Marshal(Me{"a@example.test", "", "a"}), R"({"email":"a@example.test","ssh_gate":"","tenant":"a"})"},
      {"token created", Marshal(CreateAPITokenResponse{"", "id1", "ci", "tarno_pat_x"}),
       R"({"expires_at":"","id":"id1","name":"ci","token":"tarno_pat_x"})"},
      {"token listed", Marshal(APIToken{"2026-12-17T08:01:02Z", "", "id1", "", "ci", ""}),
       R"({"created_at":"2026-12-17T08:01:02Z","expires_at":"","id":"id1","last_used_at":"","name":"ci","revoked_at":""})"},
      {"token list empty", Marshal(std::vector<APIToken>{}), "[]"},
      {"enroll request", Marshal(EnrollRequest{"t", "n", "linux", "amd64", "cloudhv", std::nullopt}),
       R"({"token":"t","name":"n","os":"linux","arch":"amd64","provisioner":"cloudhv","bridge_cidr":null})"},
      {"create vm request", Marshal(CreateVMRequest{}),
       R"({"host_id":"","name":"","image_url":"","image_sha256":"","cloud_init":"","ssh_authorized_key":"",)"
       R"("power_state":"","vcpus":0,"mem_mb":0,"disk_gb":0,"network":"","volume_claims":[]})"},
      {"revoke request", Marshal(RevokeSSHCertRequest{UINT64_MAX, "", "lost"}),
       R"({"serial":18446744073709551615,"certificate":"","reason":"lost"})"},
      {"revoked cert", Marshal(RevokedCert{"7", kT, "r"}),
       R"({"serial":"7","revoked_at":"2026-12-17T08:01:02Z","reason":"r"})"},
      {"delegation", Marshal(Delegation{"k", "SHA256:c", "id", "9", {"ubuntu"}, "2026-12-17T08:01:02Z"}),
       R"({"public_key":"k","ca_fingerprint":"SHA256:c","key_id":"id","serial":"9","principals":["ubuntu"],)"
       R"("expires_at":"2026-12-17T08:01:02Z"})"},
      {"html escaped", Marshal(Me{"<a>&b", "", ""}),
       R"({"email":"\u003ca\u003e\u0026b","ssh_gate":"","tenant":""})"},
  };
  // Comparing strings, not parsed trees, is what makes key order, spacing and number format part
  // of the check.
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.name;

  // The two hosts and two VMs cover the optional fields both set and null, so a reader that turns
  // null into an empty value, or the reverse, breaks equality here.
  EXPECT_EQ(Decode<Host>(Marshal(live)), live);
  EXPECT_EQ(Decode<Host>(Marshal(host)), host);
  EXPECT_EQ(Decode<VM>(Marshal(vm_keyed)), vm_keyed);
  EXPECT_EQ(Decode<VM>(Marshal(vm)), vm);
  // 2^64 - 1, the largest serial. Passing through a double or a signed 64-bit integer on the way
  // would change it.
  EXPECT_EQ(Decode<RevokeSSHCertRequest>(R"({"serial":18446744073709551615})").serial, UINT64_MAX);
}

// Covers accepted input first, then refusals. An error text names the field, then the kind of
// value wanted; when the top level itself is wrong, the word "value" stands in for the field.
TEST(Records, DecodingFollowsTheRequestRules) {
  // Keys match without case; the exact key is preferred; later members win; unknown keys
  // and nulls are ignored.
  auto t = Decode<CreateAPITokenRequest>(R"({"NAME":"a","Ttl_Seconds":5,"extra":[1,{}],"name":"b"})");
  // "NAME" matches and gives "a", then the exact key "name" replaces it with "b".
  EXPECT_EQ(t.name, "b");
  // Ttl_Seconds is found by the match that ignores case, since no exact key is present.
  EXPECT_EQ(t.ttl_seconds, 5);
  auto n = Decode<CreateAPITokenRequest>(R"({"name":null,"ttl_seconds":null})");
  EXPECT_EQ(n.name, "");
  EXPECT_EQ(n.ttl_seconds, 0);
  // An empty string is a value and null is none. The optional field must keep them apart, so that
  // a caller can send an explicit empty bridge_cidr.
  auto e = Decode<EnrollRequest>(R"({"bridge_cidr":""})");
  ASSERT_TRUE(e.bridge_cidr);
  EXPECT_EQ(*e.bridge_cidr, "");
  EXPECT_FALSE(Decode<EnrollRequest>(R"({"bridge_cidr":null})").bridge_cidr);
  // A missing serial stays unset and is not read as 0.
  EXPECT_FALSE(Decode<RevokeSSHCertRequest>(R"({})").serial);

  // Input that is valid JSON but does not fit the record. 1e3 is refused although it equals 1000,
  // because it is not written as an integer; 9223372036854775808 is 2^63, one past the largest
  // signed 64-bit value.
  struct Bad {
    std::string text;
    std::string error;
  } bad[] = {
      {R"({"ttl_seconds":"5"})", "ttl_seconds: want integer"},
      {R"({"ttl_seconds":1.5})", "ttl_seconds: want integer"},
      {R"({"ttl_seconds":1e3})", "ttl_seconds: want integer"},
      {R"({"ttl_seconds":9223372036854775808})", "ttl_seconds: want integer"},
      {R"({"name":7})", "name: want string"},
      {R"([])", "value: want object"},
      {R"("x")", "value: want object"},
  };
  for (const auto& b : bad) {
    auto tree = base::JsonParseFirstTree(b.text);
    // Parsing has to succeed, or the refusal would come from the parser and prove nothing about
    // FromJSON.
    ASSERT_TRUE(tree);
    CreateAPITokenRequest out;
    auto st = FromJSON(*tree, out);
    // Fatal, because the next line reads the error, which exists on failure alone.
    ASSERT_FALSE(st) << b.text;
    EXPECT_EQ(st.error().Text(), b.error) << b.text;
  }
  // The serial is unsigned 64-bit: -1 lies below its range and 18446744073709551616, which is
  // 2^64, one above it. A quoted number and 1.0 are refused as well.
  for (std::string text : {R"({"serial":-1})", R"({"serial":18446744073709551616})",
                           R"({"serial":"1"})", R"({"serial":1.0})"}) {
    auto tree = base::JsonParseFirstTree(text);
    ASSERT_TRUE(tree);
    RevokeSSHCertRequest out;
    EXPECT_FALSE(FromJSON(*tree, out)) << text;
  }
  // One element of the wrong type fails the whole list, even after a good one.
  auto lists = base::JsonParseFirstTree(R"({"volume_claims":["a",3]})");
  CreateVMRequest vm;
  EXPECT_FALSE(FromJSON(*lists, vm));
}

TEST(RecordNames, AreUniqueAndIncludeTheAnswers) {
  auto names = RecordNames();
  // The set drops duplicates, so its size falls below the list's as soon as a name occurs twice.
  std::set<std::string_view> seen(names.begin(), names.end());
  EXPECT_EQ(seen.size(), names.size());
  for (auto n : {"Me", "APIToken", "CreateAPITokenRequest", "StateSnapshot", "Delegation"}) {
    EXPECT_TRUE(seen.contains(n)) << n;
  }
}

// The rows follow the precedence: deletion first, then an offline host, then creating and failed,
// and power last. Changing the order of the rules moves at least one row to another answer.
TEST(DeriveLifecycle, FirstRuleThatAppliesWins) {
  struct Case {
    std::string name;
    // Filled by position: deleted, host_online, phase, status, actual_power, power_state. Phase
    // and actual_power are what the host reports; status and power_state are stored. A reported
    // phase outranks the stored status, so "ready" over "pending" gives ready, and the desired
    // power counts just when no actual power is reported.
    LifecycleInputs in;
    std::string_view want;
  } cases[] = {
      {"tombstoned on an online host", {true, true, "ready", "ready", "running", "running"}, "deleting"},
      {"tombstoned on an offline host", {true, false, "", "ready", "", "running"}, "deleting"},
      {"offline even when stopped", {false, false, "ready", "ready", "stopped", "stopped"}, "unreachable"},
      {"fresh on an online host", {false, true, "", "pending", "", "running"}, "creating"},
      {"reported creating", {false, true, "creating", "pending", "", "running"}, "creating"},
      {"nothing stored or reported", {false, true, "", "", "", "running"}, "creating"},
      {"reported failed beats stored ready", {false, true, "failed", "ready", "running", "running"}, "failed"},
      {"stored failed, no report", {false, true, "", "failed", "", "running"}, "failed"},
      {"ready but reported stopped", {false, true, "ready", "ready", "stopped", "running"}, "stopped"},
      {"ready, no power reported, desired running", {false, true, "ready", "pending", "", "running"}, "ready"},
      {"ready, no power reported, desired stopped", {false, true, "ready", "ready", "", "stopped"}, "stopped"},
      {"stored ready, reported running", {false, true, "", "ready", "running", "stopped"}, "ready"},
  };
  for (const auto& c : cases) EXPECT_EQ(deriveLifecycle(c.in), c.want) << c.name;
}

// Each of the three conditions is broken in turn while the others hold. An empty or unreadable
// version gives no offer, and v0.0.9-pre.1 counts as older than v0.0.9 because a pre-release sorts
// before its release.
TEST(AgentUpdateAvailable, NeedsALatestVersionAnOnlineHostAndAnOlderAgent) {
  struct Case {
    std::string_view latest;
    bool online;
    std::string_view agent;
    bool want;
  } cases[] = {
      {"v0.0.9", true, "v0.0.8", true},
      {"v0.0.9", false, "v0.0.8", false},
      {"", true, "v0.0.8", false},
      {"v0.0.9", true, "", false},
      {"v0.0.9", true, "v0.0.9", false},
      {"v0.0.9", true, "v0.1.0", false},
      {"v0.0.9", true, "not-a-version", false},
      {"v0.0.9", true, "v0.0.9-pre.1", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(agentUpdateAvailable(c.latest, c.online, c.agent), c.want)
        << c.latest << " " << c.online << " " << c.agent;
  }
}

}  // namespace
}  // namespace tarno::server::api::types
