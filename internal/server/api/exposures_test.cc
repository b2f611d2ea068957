// The exposure routes in-process over a real store file: the create checks in order with
// their texts, allocation, the UDP floor, states from the host's report, other tenants,
// tombstoned VMs, and what a change leaves behind (audit row, epoch, poke, notification).
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/store/db.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Fixture;
using testutil::Cookie;

// True when the subscription's queue holds a wake-up (taken), within a few seconds.
bool Poked(hub::Subscription& sub) {
  // The timeout turns a missing poke into a failed expectation instead of a test that hangs.
  return sub.Queue()->Wait(base::Context::Background().WithTimeout(5s)) == hub::WakeQueue::Event::Wake;
}

// Two tenants, of which alice owns host h1 and the VM "web"; the helpers call the real routes with
// a session cookie. SetUp sends no agent report, so the host counts as not reporting until a test
// calls Report. UDP exposures therefore pass the version floor by default, and states start as
// "pending".
class Exposures : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = f_.SignUp("alice@example.test");
    bob_ = f_.SignUp("bob@example.test");
    // Needed before MakeVM, which creates VMs through the route. Bob gets no CA, so his VM is put
    // straight into the store where a test needs one.
    f_.AddUserCA(alice_.tenant);
    host_ = f_.AddHost(alice_.tenant, "h1");
    // Shows up as host_addr in the exposure answers.
    ASSERT_TRUE(f_.st->RecordHostUplink(host_.ID, "192.0.2.10"));
    vm_ = MakeVM(alice_, host_.ID, "web");
  }
  std::string MakeVM(const Fixture::SignedIn& who, const std::string& host, const std::string& name) {
    auto w = f_.Serve("POST", "/api/v1/vms", {Cookie(who.session)},
                      json{{"host_id", host}, {"name", name}}.dump());
    EXPECT_EQ(w.status(), 201) << w.body();
    return json::parse(w.body(), nullptr, false).value("id", "");
  }
  // The body is sent as given, so a test can pass text that is not JSON. A null `who` means alice.
  httpserver::Recorder Expose(const std::string& vm, const std::string& body,
                              const Fixture::SignedIn* who = nullptr) {
    return f_.Serve("POST", "/api/v1/vms/" + vm + "/exposures", {Cookie((who ? *who : alice_).session)}, body);
  }
  // The host port of a new exposure of vm_ (0 when refused).
  int64_t Port(const json& body) {
    // Each success also leaves an audit row and holds the port for the rest of the test; later
    // counts and allocations depend on both.
    auto w = Expose(vm_, body.dump());
    EXPECT_EQ(w.status(), 201) << body << ": " << w.body();
    return json::parse(w.body(), nullptr, false).value("host_port", int64_t{0});
  }
  json List(const std::string& vm) {
    auto w = f_.Serve("GET", "/api/v1/vms/" + vm + "/exposures", {Cookie(alice_.session)});
    EXPECT_EQ(w.status(), 200) << w.body();
    return json::parse(w.body(), nullptr, false);
  }

  Fixture f_;
  Fixture::SignedIn alice_, bob_;
  store::Host host_;
  std::string vm_;
};

TEST_F(Exposures, CreateChecksInOrder) {
  // A VM of another tenant (its user CA is alice's, so it is made in the store).
  store::VM theirs;
  // Only the host is filled in, not a tenant; the lookup below finds the VM under bob's, the
  // tenant of that host.
  theirs.HostID = f_.AddHost(bob_.tenant, "b1").ID;
  theirs.Name = "theirs";
  theirs.ImageURL = "https://images.example.test/x";
  theirs.ImageSHA256 = std::string(64, 'e');
  theirs.VCPUs = 1;
  theirs.MemMB = 256;
  theirs.DiskGB = 1;
  theirs.PowerState = "running";
  ASSERT_TRUE(f_.st->CreateVM(theirs));
  const std::string bobs_vm = f_.st->VMByTenantName(bob_.tenant, "theirs")->ID;
  // The range is spelled out instead of built from the store's constants, so a change to those is
  // noticed here.
  const std::string range_text =
      "host_port must be between 1024 and 65535, or omitted to allocate one from 30000-32767";
  const std::string protocol_text = R"(protocol must be "tcp" or "udp")";
  // Rows with several faults show which check answers first. For guest_port 0, host_port 80 and
  // protocol "x" all three values are bad, and the text is the one about the guest port. With
  // guest_port 80 the same request gets the host port text.
  struct Case {
    std::string name;
    std::string vm;  // "" = vm_
    std::string body;
    int status;
    std::string text;
  } cases[] = {
      {"unknown vm, bad body", "0123", "{", 404, "not found"},
      {"other tenant's vm", bobs_vm, R"({"guest_port":80})", 404, "not found"},
      {"not json", "", "{", 400, "bad request"},
      {"wrong shape", "", R"({"guest_port":"80"})", 400, "bad request"},
      {"no guest port", "", R"({})", 400, "guest_port must be between 1 and 65535"},
      {"guest port 0 before a bad host port", "", R"({"guest_port":0,"host_port":80,"protocol":"x"})", 400,
       "guest_port must be between 1 and 65535"},
      {"guest port 65536", "", R"({"guest_port":65536})", 400, "guest_port must be between 1 and 65535"},
      {"host port 80 before a bad protocol", "", R"({"guest_port":80,"host_port":80,"protocol":"x"})", 400,
       range_text},
      {"host port 1023", "", R"({"guest_port":80,"host_port":1023})", 400, range_text},
      {"host port 65536", "", R"({"guest_port":80,"host_port":65536})", 400, range_text},
      {"negative host port", "", R"({"guest_port":80,"host_port":-1})", 400, range_text},
      {"upper case", "", R"({"guest_port":80,"protocol":"TCP"})", 400, protocol_text},
      {"sctp", "", R"({"guest_port":80,"protocol":"sctp"})", 400, protocol_text},
  };
  for (const Case& c : cases) {
    auto w = Expose(c.vm.empty() ? vm_ : c.vm, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    // The error text is sent with a line break after it.
    EXPECT_EQ(w.body(), c.text + "\n") << c.name;
  }
  EXPECT_EQ(List(vm_), json::array());  // nothing was written
  EXPECT_TRUE(f_.AuditDetails(alice_.tenant, "exposure.create").empty());
}

TEST_F(Exposures, CreatedPendingThenAllocationAndConflicts) {
  // Both subscriptions and the epoch are taken before the create, so what is seen afterwards can
  // be put down to it.
  auto sub = f_.hub.Subscribe(host_.ID);
  auto changes = f_.api->changes().subscribe().first;
  const uint64_t e0 = f_.st->SpecForHost(host_.ID)->Epoch;

  auto w = Expose(vm_, R"({"guest_port":8080})");
  ASSERT_EQ(w.status(), 201) << w.body();
  json got = json::parse(w.body());
  const std::string id = got["id"];
  // The whole object is compared, so an extra or missing field fails too. created_at is copied
  // from the answer and its value is not tested. The request named no host port, and 30000 is the
  // lowest of the range.
  EXPECT_EQ(got, (json{{"id", id},
                       {"vm_id", vm_},
                       {"host_id", host_.ID},
                       {"guest_port", 8080},
                       {"host_port", 30000},
                       {"host_addr", "192.0.2.10"},
                       {"protocol", "tcp"},
                       {"scope", "lan"},
                       {"state", "pending"},
                       {"reason", ""},
                       {"created_at", got["created_at"]},
                       {"sessions", nullptr}}));
  EXPECT_GT(f_.st->SpecForHost(host_.ID)->Epoch, e0);
  EXPECT_TRUE(Poked(sub));
  EXPECT_TRUE(changes->TryTake());
  auto audits = f_.AuditDetails(alice_.tenant, "exposure.create");
  ASSERT_EQ(audits.size(), 1u);
  // Ports are strings in the audit detail, and host_port is the allocated 30000 although the
  // request left it out.
  EXPECT_EQ(json::parse(audits[0]), (json{{"vm_id", vm_},
                                          {"name", "web"},
                                          {"exposure_id", id},
                                          {"guest_port", "8080"},
                                          {"host_port", "30000"},
                                          {"protocol", "tcp"}}));

  // The same port under the other protocol is a different exposure; the same protocol
  // twice is not. A host that is not reporting is not judged for UDP.
  EXPECT_EQ(Port({{"guest_port", 53}, {"host_port", 30000}, {"protocol", "udp"}}), 30000);
  // An empty protocol counts as tcp, so this meets the first exposure on 30000.
  w = Expose(vm_, R"({"guest_port":81,"host_port":30000,"protocol":""})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "host port already in use on that host for tcp\n");
  // A different guest port does not help: the conflict is over the host port and protocol, here
  // with the UDP exposure made above.
  w = Expose(vm_, R"({"guest_port":54,"host_port":30000,"protocol":"udp"})");
  EXPECT_EQ(w.body(), "host port already in use on that host for udp\n");
  // Allocation skips a port any protocol holds; a named port outside the range is honoured
  // and never blocks allocation.
  EXPECT_EQ(Port({{"guest_port", 22}, {"host_port", 30001}, {"protocol", "udp"}}), 30001);
  EXPECT_EQ(Port({{"guest_port", 22}, {"host_port", 2222}}), 2222);
  // 30000 is held under both protocols and 30001 under UDP alone, yet this TCP request is given
  // 30002. Port 2222 lies outside the range and plays no part.
  EXPECT_EQ(Port({{"guest_port", 22}, {"host_port", 0}}), 30002);
  // Another VM on the same host shares the host's ports.
  const std::string other = MakeVM(alice_, host_.ID, "other");
  w = Expose(other, R"({"guest_port":22,"host_port":2222})");
  EXPECT_EQ(w.body(), "host port already in use on that host for tcp\n");
  // Five successes: the first create and the four Port calls. The three requests refused with 409
  // left no row.
  EXPECT_EQ(f_.AuditDetails(alice_.tenant, "exposure.create").size(), 5u);
}

// Goes through what a host can report: a version below the floor, no version, exactly the floor,
// and a report that has aged out.
TEST_F(Exposures, DatagramFloor) {
  const std::string upgrade = ". Upgrade that host's agent — the console's upgrade button, or POST "
                              "https://cp.example.test/api/v1/hosts/" + host_.ID +
                              "/upgrade-agent — then retry.\n";
  // The report makes the host count as online, and only then is its version held against the
  // v0.0.5 that UDP needs.
  f_.Report(host_.ID, "v0.0.4");
  auto w = Expose(vm_, R"({"guest_port":53,"protocol":"udp"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "host h1 (" + host_.ID + ") runs agent v0.0.4, which predates datagram exposures "
                      "(v0.0.5): a UDP grant there would be bound as TCP and reported active, publishing "
                      "a port that carries no datagrams" + upgrade);
  // TCP is not judged; a bad port is refused before the floor.
  EXPECT_EQ(Port({{"guest_port", 80}}), 30000);
  EXPECT_EQ(Expose(vm_, R"({"guest_port":0,"protocol":"udp"})").status(), 400);
  // A host that reports without a version is refused as well, with a text of its own.
  f_.Report(host_.ID, "");
  EXPECT_TRUE(Expose(vm_, R"({"guest_port":53,"protocol":"udp"})")
                  .body()
                  .starts_with("host h1 (" + host_.ID + ") has reported no agent version"));
  // The floor itself is enough. The port is 30001 because TCP holds 30000, and allocation skips a
  // port held under either protocol.
  f_.Report(host_.ID, "v0.0.5");
  EXPECT_EQ(Port({{"guest_port", 53}, {"protocol", "udp"}}), 30001);
  // Offline again (the report aged out): not judged.
  f_.Report(host_.ID, "v0.0.4");
  // Long enough for the host to count as offline. Its last reported version is still v0.0.4, so
  // the next request passes because the host is not judged, not because the agent is newer.
  f_.clock.Advance(31s);
  EXPECT_EQ(Port({{"guest_port", 54}, {"protocol", "udp"}}), 30002);
}

TEST_F(Exposures, RangeExhausted) {
  // Every port of the range taken, in one statement on a second connection (the route's
  // answer is what is tested here).
  auto db = store::Db::Open(f_.dir + "/tarno.db");
  ASSERT_TRUE(db) << db.error().Text();
  {
    // The inner scope ends the use of this connection before the route writes to the same
    // database.
    auto c = (*db)->Acquire();
    ASSERT_TRUE(c) << c.error().Text();
    // The recursive query counts from 30000 to 32767 and inserts 2768 rows, UDP on even ports and
    // TCP on odd ones. Half of the range is thus free for TCP alone, and allocation must still
    // refuse it.
    auto filled = c->ExecScript(fmt::format(
        "WITH RECURSIVE p(n) AS (SELECT {0} UNION ALL SELECT n + 1 FROM p WHERE n < {1}) "
        "INSERT INTO exposures (id, tenant, vm_id, host_id, guest_port, host_port, protocol, "
        "created_at) SELECT 'x-' || n, '{2}', '{3}', '{4}', 80, n, "
        "CASE n % 2 WHEN 0 THEN 'udp' ELSE 'tcp' END, '2026-01-01T00:00:00Z' FROM p",
        store::MinAllocatedHostPort, store::MaxAllocatedHostPort, alice_.tenant, vm_, host_.ID));
    ASSERT_TRUE(filled) << filled.error().Text();
  }
  auto w = Expose(vm_, R"({"guest_port":80,"protocol":"tcp"})");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "no free host port in the reserved range on that host\n");
  // A named port outside the range still works when the range is full; 1024 is the lowest one
  // accepted.
  EXPECT_EQ(Port({{"guest_port", 80}, {"host_port", 1024}}), 1024);
}

TEST_F(Exposures, ListShowsTheLastReportedStates) {
  const int64_t a = Port({{"guest_port", 80}, {"host_port", 30005}});
  const int64_t b = Port({{"guest_port", 53}, {"host_port", 2000}, {"protocol", "udp"}});
  const int64_t c = Port({{"guest_port", 22}});
  // Created in the order 30005, 2000, 30000, which is not the order of the ports, so the listing
  // below cannot pass by keeping the creation order.
  ASSERT_EQ(std::vector<int64_t>({a, b, c}), std::vector<int64_t>({30005, 2000, 30000}));
  json listed = List(vm_);
  ASSERT_EQ(listed.size(), 3u);
  std::vector<std::string> ids;
  for (const auto& e : listed) ids.push_back(e["id"]);
  // By host port.
  EXPECT_EQ(listed[0]["host_port"], 2000);
  EXPECT_EQ(listed[1]["host_port"], 30000);
  EXPECT_EQ(listed[2]["host_port"], 30005);
  for (const auto& e : listed) {
    EXPECT_EQ(e["state"], "pending");
    EXPECT_EQ(e["host_addr"], "192.0.2.10");
  }

  registry::Report rep;
  // Names the first and third exposure, leaves out the second, and adds an ID that is not in the
  // list. The second must stay "pending", and the unknown one must not appear.
  rep.Exposures = {{ids[0], "active", "", registry::ExposureSessions{2, 1, 3}},
                   {ids[2], "failed", "listen tcp [::]:30005: address already in use", std::nullopt},
                   {"someone-else", "active", "", std::nullopt}};
  f_.Report(host_.ID, "v0.0.9", rep);
  // Run once online and once offline with the same expectations; `when` tells in a failure which
  // run it was.
  auto check = [&](const std::string& when) {
    json l = List(vm_);
    ASSERT_EQ(l.size(), 3u) << when;
    EXPECT_EQ(l[0]["state"], "active") << when;
    // Three different counts, so two swapped fields would be noticed.
    EXPECT_EQ(l[0]["sessions"], (json{{"active", 2}, {"refused", 1}, {"dropped", 3}})) << when;
    EXPECT_EQ(l[1]["state"], "pending") << when;
    EXPECT_EQ(l[1]["sessions"], nullptr) << when;
    EXPECT_EQ(l[2]["state"], "failed") << when;
    EXPECT_EQ(l[2]["reason"], "listen tcp [::]:30005: address already in use") << when;
    EXPECT_EQ(l[2]["sessions"], nullptr) << when;
  };
  check("online");
  f_.clock.Advance(10min);  // offline: the last report still tells
  check("offline");

  // Other tenants and unknown VMs; a VM without exposures.
  EXPECT_EQ(f_.Serve("GET", "/api/v1/vms/" + vm_ + "/exposures", {Cookie(bob_.session)}).body(), "not found\n");
  EXPECT_EQ(f_.Serve("GET", "/api/v1/vms/nope/exposures", {Cookie(alice_.session)}).status(), 404);
  // This VM is on the same host, so the host's report must not bring in exposures of the other VM.
  // The empty list is an array, not null.
  EXPECT_EQ(List(MakeVM(alice_, host_.ID, "bare")), json::array());

  // A tombstoned VM's exposures are still listed, and it takes no new one.
  ASSERT_EQ(f_.Serve("DELETE", "/api/v1/vms/" + vm_, {Cookie(alice_.session)}).status(), 204);
  EXPECT_EQ(List(vm_).size(), 3u);
  // The body is valid and the VM was just found for the listing, so this 404 comes from the create
  // itself being refused.
  auto w = Expose(vm_, R"({"guest_port":81})");
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "not found\n");
}

TEST_F(Exposures, Delete) {
  auto w = Expose(vm_, R"({"guest_port":8080,"host_port":8080,"protocol":"udp"})");
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string id = json::parse(w.body())["id"];
  const std::string path = "/api/v1/exposures/" + id;
  // Subscribed after the create, so that its poke and notification are not mistaken for those of
  // the delete.
  auto sub = f_.hub.Subscribe(host_.ID);
  auto changes = f_.api->changes().subscribe().first;
  const uint64_t e0 = f_.st->SpecForHost(host_.ID)->Epoch;

  // A refused delete must change nothing: the row stays, the epoch does not move and no
  // notification is sent.
  w = f_.Serve("DELETE", path, {Cookie(bob_.session)});
  EXPECT_EQ(w.status(), 404);
  EXPECT_EQ(w.body(), "not found\n");
  EXPECT_EQ(List(vm_).size(), 1u);
  EXPECT_EQ(f_.st->SpecForHost(host_.ID)->Epoch, e0);
  EXPECT_FALSE(changes->TryTake());

  w = f_.Serve("DELETE", path, {Cookie(alice_.session)});
  EXPECT_EQ(w.status(), 204);
  EXPECT_EQ(w.body(), "");
  EXPECT_EQ(List(vm_), json::array());
  // The epoch has to rise on a removal as well, since the host's spec has changed.
  EXPECT_GT(f_.st->SpecForHost(host_.ID)->Epoch, e0);
  EXPECT_TRUE(Poked(sub));
  EXPECT_TRUE(changes->TryTake());
  auto audits = f_.AuditDetails(alice_.tenant, "exposure.delete");
  ASSERT_EQ(audits.size(), 1u);
  EXPECT_EQ(json::parse(audits[0]), (json{{"vm_id", vm_},
                                          {"exposure_id", id},
                                          {"guest_port", "8080"},
                                          {"host_port", "8080"},
                                          {"protocol", "udp"}}));

  // Deleting again finds no row and answers 404, as for an ID that never existed. Neither is
  // audited, so the count below stays at one.
  EXPECT_EQ(f_.Serve("DELETE", path, {Cookie(alice_.session)}).body(), "not found\n");
  EXPECT_EQ(f_.Serve("DELETE", "/api/v1/exposures/nope", {Cookie(alice_.session)}).status(), 404);
  EXPECT_EQ(f_.AuditDetails(alice_.tenant, "exposure.delete").size(), 1u);
}

}  // namespace
}  // namespace tarno::server::api
