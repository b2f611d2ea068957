// Wire compatibility of the link messages. Both ends share the generated code, so nothing
// else notices a renumbered or retyped field until an old agent meets a new server. Here:
//   - every envelope, with every field of every message inside it set, must encode to the
//     bytes committed in testdata/wire.hex, and those bytes must decode to the same message;
//   - the committed bytes are walked by a tag reader of this test's own against the field
//     table written out below (number, wire type, nested message), so the fixture cannot
//     simply follow a changed definition.
// After a deliberate, compatible addition: TARNO_WRITE_WIRE_FIXTURE=1 rewrites the fixture;
// the table below must then be extended by hand.
#include <cstdint>
#include <cstdlib>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/pb/pb.h"

namespace tarno {
namespace {

// The path comes from the build as a macro. The file is read by both tests and rewritten by
// EncodingIsTheFixture on request.
constexpr char kFixture[] = TARNO_WIRE_FIXTURE;

// ---- The field table, from the link's message definitions ----

enum WireType : uint32_t { kVarint = 0, kFixed64 = 1, kLength = 2 };

// One permitted field. A length-delimited field with no nested message is skipped by its length,
// and its content is not examined.
struct FieldRule {
  uint32_t number;
  WireType wire;
  const char* message = nullptr;  // the nested message of a length-delimited field
};

struct Shape {
  // Selects the closing check in Walk: one field number present for an envelope, all of the listed
  // ones for any other message.
  bool oneof = false;  // an envelope: exactly one of its fields
  std::vector<FieldRule> fields;
};

// Built once, on the first call. Nested messages are found by name, so each name used in a rule
// needs an entry of its own. The gaps in the numbering, 6 in Hello and 13 to 16 in VMSpec, are
// retired numbers; leaving them out makes Walk reject bytes that use them.
const std::map<std::string, Shape>& Table() {
  static const std::map<std::string, Shape> table = {
      {"AgentMessage",
       {true,
        {{1, kLength, "Hello"},
         {2, kLength, "Report"},
         {3, kLength, "ConsoleOpened"},
         {4, kLength, "TCPOpened"}}}},
      {"ServerMessage",
       {true, {{1, kLength, "Snapshot"}, {2, kLength, "ConsoleOpen"}, {3, kLength, "TCPOpen"}}}},
      {"Hello",
       {false,
        {{1, kLength},
         {2, kLength},
         {3, kLength},
         {4, kLength},
         {5, kLength},
         {7, kVarint},
         {8, kLength, "Capacity"},
         {9, kLength},
         {10, kLength, "HostFacts"},
         {11, kLength}}}},
      {"Capacity", {false, {{1, kVarint}, {2, kVarint}, {3, kVarint}}}},
      {"HostFacts",
       {false,
        {{1, kLength}, {2, kLength}, {3, kLength}, {4, kLength}, {5, kLength}, {6, kLength},
         {7, kLength}}}},
      {"HostMetrics",
       {false,
        {{1, kVarint}, {2, kVarint}, {3, kVarint}, {4, kFixed64}, {5, kFixed64}, {6, kFixed64},
         {7, kVarint}, {8, kVarint}}}},
      {"VMStatus",
       {false,
        {{1, kLength}, {2, kLength}, {3, kLength}, {4, kLength}, {5, kLength}, {6, kLength},
         {7, kLength}, {8, kLength}}}},
      {"QuarantinedVM", {false, {{1, kLength}, {2, kLength}, {3, kLength}, {4, kVarint}}}},
      {"Report",
       {false,
        {{1, kLength, "VMStatus"},
         {2, kLength},
         {3, kLength, "QuarantinedVM"},
         {4, kLength, "Capacity"},
         {5, kVarint},
         {6, kVarint},
         {7, kLength, "HostMetrics"},
         {8, kLength},
         {9, kLength, "ExposureStatus"},
         {10, kLength},
         {11, kLength, "VolumeStatus"}}}},
      {"VMSpec",
       {false,
        {{1, kLength}, {2, kLength}, {3, kLength}, {4, kLength}, {5, kLength}, {6, kVarint},
         {7, kVarint}, {8, kVarint}, {9, kVarint}, {10, kLength}, {11, kVarint}, {12, kLength},
         {17, kLength}, {18, kLength}, {19, kVarint}, {20, kLength}, {21, kLength}}}},
      {"Snapshot",
       {false,
        {{1, kVarint},
         {2, kLength, "VMSpec"},
         {3, kLength, "AgentUpgrade"},
         {4, kLength, "ExposureSpec"},
         {5, kLength, "VolumeSpec"},
         {6, kLength}}}},
      {"AgentUpgrade", {false, {{1, kLength}, {2, kLength}, {3, kLength}}}},
      {"ConsoleOpen", {false, {{1, kLength}}}},
      {"ConsoleOpened", {false, {{1, kVarint}, {2, kLength}}}},
      {"TCPOpen", {false, {{1, kLength}, {2, kVarint}}}},
      {"TCPOpened", {false, {{1, kVarint}, {2, kLength}}}},
      {"ExposureSpec",
       {false, {{1, kLength}, {2, kLength}, {3, kVarint}, {4, kVarint}, {5, kLength}}}},
      {"ExposureStatus",
       {false, {{1, kLength}, {2, kLength}, {3, kLength}, {4, kLength, "ExposureSessions"}}}},
      {"ExposureSessions", {false, {{1, kVarint}, {2, kVarint}, {3, kVarint}}}},
      {"VolumeSpec", {false, {{1, kLength}, {2, kVarint}, {3, kVarint}}}},
      {"VolumeStatus", {false, {{1, kLength}, {2, kVarint}, {3, kVarint}}}},
  };
  return table;
}

// ---- A tag reader of its own ----

struct Reader {
  // The part not yet read. It is a view, so the caller's bytes must outlive the reader.
  std::string_view in;
  // Goes false on the first malformed read and is never set back, so one check after several reads
  // is enough.
  bool ok = true;

  // Reads seven bits per byte, lowest group first, while the top bit is set: 0x82 0x01 gives 2 +
  // (1 << 7) = 130. Fails if the input ends early or if the tenth byte still asks for another.
  uint64_t Varint() {
    uint64_t v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      if (in.empty()) break;
      const auto b = static_cast<uint8_t>(in.front());
      in.remove_prefix(1);
      v |= static_cast<uint64_t>(b & 0x7f) << shift;
      if ((b & 0x80) == 0) return v;
    }
    ok = false;
    return 0;
  }
  std::string_view Take(uint64_t n) {
    // Compared before anything is cut off, so a length beyond the input, however large, fails and
    // leaves the rest unread.
    if (n > in.size()) {
      ok = false;
      return {};
    }
    std::string_view out = in.substr(0, n);
    in.remove_prefix(n);
    return out;
  }
};

// Walks `bytes` as message `type`: every tag must be a (number, wire type) of the table,
// nested messages are walked in turn, and every field of the table must appear (exactly one
// of an envelope's). Records each message type reached.
void Walk(const std::string& type, std::string_view bytes, const std::string& path,
          std::set<std::string>& reached) {
  // Entered before any check, so the caller's set also holds a type whose walk fails.
  reached.insert(type);
  auto shape = Table().find(type);
  // ASSERT returns only from the current call of Walk, which is why callers wrap it in
  // ASSERT_NO_FATAL_FAILURE.
  ASSERT_NE(shape, Table().end()) << path << ": no such message " << type;
  std::set<uint32_t> seen;
  Reader r{bytes};
  while (r.ok && !r.in.empty()) {
    const uint64_t tag = r.Varint();
    // The low three bits are the wire type and the rest is the field number: tag 0x0a is 10, so
    // field 1 with wire type 2.
    const auto number = static_cast<uint32_t>(tag >> 3);
    const auto wire = static_cast<uint32_t>(tag & 7);
    const std::string at = path + "." + std::to_string(number);
    const FieldRule* rule = nullptr;
    for (const FieldRule& f : shape->second.fields) {
      if (f.number == number) rule = &f;
    }
    ASSERT_NE(rule, nullptr) << at << ": field " << number << " is not in " << type;
    ASSERT_EQ(wire, rule->wire) << at << ": wire type of " << type << " field " << number;
    // A set, so the two elements of a repeated field count as one number.
    seen.insert(number);
    switch (wire) {
      case kVarint:
        r.Varint();
        break;
      case kFixed64:
        r.Take(8);
        break;
      case kLength: {
        // The inner call reads the length and the outer one takes that many bytes. If the length
        // is malformed, Varint returns 0 and `ok` stays false.
        std::string_view body = r.Take(r.Varint());
        // A truncated body is not walked, so the failure is reported once, as truncation at this
        // field.
        if (rule->message != nullptr && r.ok) {
          // Without the wrapper a fatal failure in the nested walk would end only that walk, and
          // this one would carry on.
          ASSERT_NO_FATAL_FAILURE(Walk(rule->message, body, at, reached));
        }
        break;
      }
      default:
        FAIL() << at << ": unexpected wire type " << wire;
    }
    ASSERT_TRUE(r.ok) << at << ": truncated";
  }
  if (shape->second.oneof) {
    // Counts distinct field numbers, so a second case of the envelope in the same bytes fails
    // here.
    EXPECT_EQ(seen.size(), 1u) << path << ": an envelope holds exactly one message";
  } else {
    for (const FieldRule& f : shape->second.fields) {
      // EXPECT rather than ASSERT, so that one run names each missing field.
      EXPECT_TRUE(seen.count(f.number)) << path << ": " << type << " field " << f.number
                                        << " is not set";
    }
  }
}

// ---- Messages with every field set ----
// Distinct values everywhere; 64-bit integers above 2^32 so that a narrowed type changes
// the bytes; two elements in every list, so that their order shows.

pb::Capacity FullCapacity(int64_t base) {
  // Three consecutive values above `base`, so exchanged fields change the bytes. Hello and Report
  // pass different bases, both from 2^32 upwards.
  pb::Capacity c;
  c.set_vcpus(base + 1);
  c.set_mem_mb(base + 2);
  c.set_disk_gb(base + 3);
  return c;
}

// Sets the ten fields listed for Hello in the table, the nested capacity and facts included. A
// field added to the message has to be set here as well, or the walk over a rewritten fixture
// reports it as not set.
pb::Hello FullHello() {
  pb::Hello h;
  h.set_host_id("0123456789abcdef0123456789abcdef");
  h.set_hostname("host-1.lab");
  h.set_os("linux");
  h.set_arch("amd64");
  h.set_provisioner("cloudhv");
  h.set_last_seen_epoch(0x1'0000'0007ULL);
  *h.mutable_capacity() = FullCapacity(0x1'0000'0000LL);
  h.set_credential("h1.0123456789abcdef0123456789abcdef.3.1700000000.sig");
  pb::HostFacts* f = h.mutable_facts();
  f->set_os_id("debian");
  f->set_os_pretty("Debian GNU/Linux 12 (bookworm)");
  f->set_os_version("12");
  f->set_kernel("6.1.0-18-amd64");
  f->set_cpu_model("Example CPU @ 2.00GHz");
  f->set_virt("kvm");
  f->set_agent_version("v0.0.9-pre.1");
  h.add_host_networks("dmz");
  h.add_host_networks("lab");
  return h;
}

// Fills each list with two elements whose values carry the index, so exchanged elements would
// encode differently.
pb::Report FullReport() {
  pb::Report r;
  for (int i = 0; i < 2; ++i) {
    pb::VMStatus* v = r.add_vms();
    const std::string n = std::to_string(i);
    v->set_vm_id("vm" + n);
    v->set_power_state("running");
    v->set_phase("ready");
    v->set_ip("10.77.1." + n);
    v->set_last_error("error " + n);
    v->set_ssh_host_pubkey("ssh-ed25519 AAAA" + n);
    v->set_status_detail("booted " + n);
    v->set_network_ip("192.168.50." + n);
  }
  r.add_destroyed("gone0");
  r.add_destroyed("gone1");
  for (int i = 0; i < 2; ++i) {
    pb::QuarantinedVM* q = r.add_quarantined();
    q->set_vm_id("q" + std::to_string(i));
    q->set_name("old" + std::to_string(i));
    // The length is given explicitly: twelve bytes of JSON and a final 0xff. That byte cannot
    // occur in valid UTF-8, so the value would not pass as a proto3 string.
    q->set_vmspec_json(std::string("{\"VMID\":\"q\"}\xff", 13));  // bytes, not text
    q->set_destroy_at_unix(0x1'6000'0000LL + i);
  }
  *r.mutable_capacity() = FullCapacity(0x2'0000'0000LL);
  // True, because a false value in a field without presence would be left off the wire and Walk
  // would miss it.
  r.set_fence_violation(true);
  r.set_last_seen_epoch(0x1'0000'0009ULL);
  pb::HostMetrics* m = r.mutable_metrics();
  m->set_uptime_s(0x3'0000'0001LL);
  m->set_mem_used_mb(0x3'0000'0002LL);
  m->set_mem_available_mb(0x3'0000'0003LL);
  // Powers of two are exact in binary floating point, so the encoded bytes involve no rounding.
  m->set_load1(0.5);
  m->set_load5(0.25);
  m->set_load15(0.125);
  m->set_disk_used_gb(0x3'0000'0007LL);
  m->set_disk_free_gb(0x3'0000'0008LL);
  r.set_guest_cidr("10.77.1.0/24");
  for (int i = 0; i < 2; ++i) {
    pb::ExposureStatus* e = r.add_exposures();
    e->set_id("x" + std::to_string(i));
    e->set_state(i == 0 ? "active" : "failed");
    e->set_reason("reason " + std::to_string(i));
    e->mutable_sessions()->set_active(0x4'0000'0001LL + i);
    e->mutable_sessions()->set_refused(0x4'0000'0002LL + i);
    e->mutable_sessions()->set_dropped(0x4'0000'0003LL + i);
  }
  r.set_host_uplink_addr("192.0.2.10");
  for (int i = 0; i < 2; ++i) {
    pb::VolumeStatus* v = r.add_volumes();
    v->set_volume_id("vol" + std::to_string(i));
    v->set_present(true);
    v->set_size_gb(0x5'0000'0000LL + i);
  }
  return r;
}

// `i` sets the two specs of a snapshot apart in most strings and in the sizes; the booleans stay
// true in both so that they are encoded.
pb::VMSpec FullVMSpec(int i) {
  const std::string n = std::to_string(i);
  pb::VMSpec s;
  s.set_vm_id("spec" + n);
  s.set_name("web" + n);
  s.set_image_url("https://images.test/debian-" + n + ".qcow2");
  // 64 times 'a' for 0 and 'b' for 1. The text is a hexadecimal digest only while `i` stays within
  // 0 to 5.
  s.set_image_sha256(std::string(64, static_cast<char>('a' + i)));
  s.set_cloud_init("#cloud-config\n");
  s.set_vcpus(0x6'0000'0001LL + i);
  s.set_mem_mb(0x6'0000'0002LL + i);
  s.set_disk_gb(0x6'0000'0003LL + i);
  s.set_persistent(true);
  s.set_power_state("running");
  s.set_tombstoned(true);
  s.set_ssh_authorized_key("ssh-ed25519 AAAAuser" + n);
  s.set_ssh_host_cert("ssh-ed25519-cert-v01@openssh.com AAAAcert" + n);
  s.add_ssh_user_ca_authorized_keys("ssh-ed25519 AAAAca0");
  s.add_ssh_user_ca_authorized_keys("ssh-ed25519 AAAAca1");
  s.set_host_cert_required(true);
  s.set_network("lab");
  s.add_volume_ids("vol0");
  s.add_volume_ids("vol1");
  return s;
}

pb::Snapshot FullSnapshot() {
  pb::Snapshot s;
  // Uses the top bit, so it takes ten varint bytes, the most that Reader::Varint accepts.
  s.set_epoch(0x8000'0000'0000'0001ULL);
  *s.add_vms() = FullVMSpec(0);
  *s.add_vms() = FullVMSpec(1);
  s.mutable_agent_upgrade()->set_version("v0.1.0");
  s.mutable_agent_upgrade()->set_url("https://releases.test/tarno-agent");
  s.mutable_agent_upgrade()->set_sha256(std::string(64, 'f'));
  for (int i = 0; i < 2; ++i) {
    pb::ExposureSpec* e = s.add_exposures();
    e->set_id("x" + std::to_string(i));
    e->set_vm_id("spec" + std::to_string(i));
    // 65535 and 65534, the upper end of the port range, each needing three varint bytes.
    e->set_guest_port(65535 - i);
    e->set_host_port(30000 + i);
    e->set_protocol(i == 0 ? "tcp" : "udp");
  }
  for (int i = 0; i < 2; ++i) {
    pb::VolumeSpec* v = s.add_volumes();
    v->set_volume_id("vol" + std::to_string(i));
    v->set_size_gb(0x7'0000'0000LL + i);
    v->set_tombstoned(true);
  }
  s.set_min_agent_version("v0.0.8-pre.1");
  return s;
}

// One envelope to compare with the fixture. The constructor leaves `bytes` empty; Entries fills it
// once the list is complete.
struct Entry {
  Entry(std::string n, std::shared_ptr<google::protobuf::Message> m)
      : name(std::move(n)), message(std::move(m)) {}
  std::string name;  // "<envelope>/<case>"
  // Shared rather than unique, because Entries builds its vector from a braced list, which copies
  // the elements. The base type lets agent and server envelopes sit in one list.
  std::shared_ptr<google::protobuf::Message> message;
  std::string bytes;  // as encoded now
};

// Builds one envelope for each case, four from the agent and three from the server. The two
// helpers differ only in the message type they create; the lambda passed in chooses the case by
// touching its field.
std::vector<Entry> Entries() {
  auto agent = [](auto fill) {
    auto m = std::make_shared<pb::AgentMessage>();
    fill(*m);
    return m;
  };
  auto server = [](auto fill) {
    auto m = std::make_shared<pb::ServerMessage>();
    fill(*m);
    return m;
  };
  std::vector<Entry> out = {
      {"AgentMessage/hello", agent([](auto& m) { *m.mutable_hello() = FullHello(); })},
      {"AgentMessage/report", agent([](auto& m) { *m.mutable_report() = FullReport(); })},
      {"AgentMessage/console_opened", agent([](auto& m) {
         // Success and an error text are set together only so that both fields reach the wire.
         m.mutable_console_opened()->set_ok(true);
         m.mutable_console_opened()->set_error("console busy");
       })},
      {"AgentMessage/tcp_opened", agent([](auto& m) {
         m.mutable_tcp_opened()->set_ok(true);
         m.mutable_tcp_opened()->set_error("connection refused");
       })},
      {"ServerMessage/snapshot", server([](auto& m) { *m.mutable_snapshot() = FullSnapshot(); })},
      {"ServerMessage/console_open",
       server([](auto& m) { m.mutable_console_open()->set_vm_id("vm-console"); })},
      {"ServerMessage/tcp_open", server([](auto& m) {
         m.mutable_tcp_open()->set_vm_id("vm-tcp");
         m.mutable_tcp_open()->set_port(65535);
       })},
  };
  for (Entry& e : out) {
    EXPECT_TRUE(e.message->SerializeToString(&e.bytes)) << e.name;
  }
  return out;
}

// The committed fixture: name → bytes.
std::map<std::string, std::string> ReadFixture() {
  // Parses lines of the form "name hex". Lines that are empty or start with '#' are skipped, and a
  // malformed line fails the test without stopping the reading.
  std::map<std::string, std::string> out;
  auto text = base::ReadFile(kFixture);
  EXPECT_TRUE(text) << text.error().Text();
  // The callers then see an empty map and stop at their size check.
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nl = rest.find('\n');
    // With no line feed left, `nl` is npos and substr takes the whole rest, so the last line needs
    // no terminator.
    std::string_view line = rest.substr(0, nl);
    rest.remove_prefix(nl == std::string_view::npos ? rest.size() : nl + 1);
    if (line.empty() || line.front() == '#') continue;
    const size_t sp = line.find(' ');
    // Prints at most 60 characters, since a line holds a whole encoded envelope.
    EXPECT_NE(sp, std::string_view::npos) << line.substr(0, 60);
    if (sp == std::string_view::npos) continue;
    auto bytes = base::HexDecode(line.substr(sp + 1));
    EXPECT_TRUE(bytes) << line.substr(0, sp);
    // A repeated name replaces the earlier bytes, so it adds nothing to the size the tests check.
    if (bytes) out[std::string(line.substr(0, sp))] = std::move(*bytes);
  }
  return out;
}

TEST(WireTest, FixtureFollowsTheFieldTable) {
  const auto fixture = ReadFixture();
  // Four agent and three server cases, one for each field of the two envelopes in the table.
  ASSERT_EQ(fixture.size(), 7u);
  std::set<std::string> reached;
  for (const auto& [name, bytes] : fixture) {
    // The part before the slash is the table's key: "AgentMessage/hello" starts the walk at
    // "AgentMessage".
    const std::string type = name.substr(0, name.find('/'));
    ASSERT_NO_FATAL_FAILURE(Walk(type, bytes, name, reached));
  }
  // Every message of the link is in some envelope of the fixture.
  std::set<std::string> all;
  for (const auto& [type, shape] : Table()) all.insert(type);
  // Fails if a message in the table was never met inside an envelope, which would leave its
  // encoding unchecked.
  EXPECT_EQ(reached, all);
  EXPECT_EQ(all.size(), 21u);
}

TEST(WireTest, EncodingIsTheFixture) {
  const auto entries = Entries();
  // Only the first character of the variable is looked at. The rewrite comes before the read
  // below, so in such a run the comparison is made with the new file.
  if (const char* w = std::getenv("TARNO_WRITE_WIRE_FIXTURE"); w != nullptr && *w == '1') {
    std::string text =
        "# Link envelopes with every field of every message set, as encoded (hex); checked by\n"
        "# wire_test.cc against its own field table. Never edit by hand.\n";
    for (const Entry& e : entries) text += e.name + " " + base::HexEncode(e.bytes) + "\n";
    ASSERT_TRUE(base::WriteFileAtomic(kFixture, text, 0644));
  }
  const auto fixture = ReadFixture();
  // Equal sizes, together with finding each entry by name, mean that the two hold the same names.
  ASSERT_EQ(fixture.size(), entries.size());
  for (const Entry& e : entries) {
    auto it = fixture.find(e.name);
    ASSERT_NE(it, fixture.end()) << e.name;
    // Compared as hex so that a mismatch prints readable text instead of raw bytes.
    EXPECT_EQ(base::HexEncode(e.bytes), base::HexEncode(it->second)) << e.name;

    // And the committed bytes read back as the same message.
    std::unique_ptr<google::protobuf::Message> back(e.message->New());
    ASSERT_TRUE(back->ParseFromString(it->second)) << e.name;
    // Messages are compared through their encoding, as the base class has no equality operator.
    EXPECT_EQ(back->SerializeAsString(), e.bytes) << e.name;
    // Unknown fields are written back on encoding, so equal bytes alone would not show that the
    // envelope's fields were recognised. The count covers the envelope itself; nested messages are
    // held to the table by Walk.
    EXPECT_EQ(back->GetReflection()->GetUnknownFields(*back).field_count(), 0) << e.name;
  }
}

}  // namespace
}  // namespace tarno
