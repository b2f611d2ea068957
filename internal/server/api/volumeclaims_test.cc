// The volume claim routes in-process over a real store file: admission texts in order,
// names and sizes at their edges, status and presence as the host reports, attachment,
// deletion, unbound claims and other tenants.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/context.h"
#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Fixture;
using testutil::Cookie;

// Two signed-in tenants and one host, which belongs to alice. The host has not reported after
// SetUp, so a test that wants a claim admitted calls ReportOnline first.
class Claims : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = f_.SignUp("alice@example.test");
    bob_ = f_.SignUp("bob@example.test");
    f_.AddUserCA(alice_.tenant);
    host_ = f_.AddHost(alice_.tenant, "h1");
  }
  // Sends the request with alice's session unless `who` names another user.
  httpserver::Recorder Do(const std::string& method, const std::string& target, const std::string& body = "",
                          const Fixture::SignedIn* who = nullptr) {
    return f_.Serve(method, target, {Cookie((who ? *who : alice_).session)}, body);
  }
  // An empty `host` means the fixture's own host, so a request with a missing or empty host_id has
  // to be sent as raw JSON through Do.
  httpserver::Recorder Claim(const std::string& name, int64_t size_gb, const std::string& host = "") {
    return Do("POST", "/api/v1/volume-claims",
              json{{"name", name}, {"size_gb", size_gb}, {"host_id", host.empty() ? host_.ID : host}}.dump());
  }
  json List() { return json::parse(Do("GET", "/api/v1/volume-claims").body()); }
  // The host online with an agent that has volumes, offering 100 GB of disk of a machine
  // with 200, and reporting `volumes`.
  void ReportOnline(std::vector<registry::VolumeStatus> volumes = {}, const std::string& version = "v0.0.8") {
    registry::Report rep;
    rep.Capacity = {8, 8192, 100};
    // Used and free add up to the machine: 1000 + 15384 = 16384 MB of memory and 100 + 100 = 200
    // GB of disk. The declared 100 GB is the lower disk figure and so the limit that the "no room"
    // case meets.
    rep.Metrics.MemUsedMB = 1000;
    rep.Metrics.MemAvailableMB = 15384;
    rep.Metrics.DiskUsedGB = 100;
    rep.Metrics.DiskFreeGB = 100;
    rep.Volumes = std::move(volumes);
    f_.Report(host_.ID, version, rep);
  }

  Fixture f_;
  Fixture::SignedIn alice_, bob_;
  store::Host host_;
};

// Compares the exact text of each refusal, which pins the order of the checks where a request has
// several faults: "empty name" also has size 0 and no host, yet gets the name text, and "size 0
// before host" gets the size text.
TEST_F(Claims, CreateChecksInOrder) {
  auto bobs_host = f_.AddHost(bob_.tenant, "b1");
  auto leaving = f_.AddHost(alice_.tenant, "leaving");
  // The host stays known to the store while it leaves, which is why a claim on it gets 409 and not
  // the 400 of an unknown host. Neither this host nor bob's ever reports, so their cases also show
  // that ownership and enrolment are checked before the online state.
  ASSERT_EQ(Do("DELETE", "/api/v1/hosts/" + leaving.ID).status(), 202);
  const std::string name_text = "name must be 1-63 chars of [a-z0-9-], starting and ending alphanumeric";
  const std::string size_text = "size_gb must be in [1, 4096]";
  struct Case {
    std::string name;
    std::string body;  // raw JSON; {host} is replaced by the host's id
    int status;
    std::string text;
    // An empty string means that no report is sent and the clock moves on instead; "-" means a
    // report whose version is empty.
    std::string version = "v0.0.8";  // the agent's, reporting when not empty
  } cases[] = {
      {"not json", "{", 400, "bad request"},
      {"empty name", R"({"name":"","size_gb":0,"host_id":""})", 400, name_text},
      {"leading hyphen", R"({"name":"-a","size_gb":1,"host_id":"{host}"})", 400, name_text},
      {"trailing hyphen", R"({"name":"a-","size_gb":1,"host_id":"{host}"})", 400, name_text},
      {"upper case", R"({"name":"A","size_gb":1,"host_id":"{host}"})", 400, name_text},
      {"underscore", R"({"name":"a_b","size_gb":1,"host_id":"{host}"})", 400, name_text},
      {"64 characters", R"({"name":")" + std::string(64, 'a') + R"(","size_gb":1,"host_id":"{host}"})", 400,
       name_text},
      {"size 0 before host", R"({"name":"a","size_gb":0,"host_id":""})", 400, size_text},
      {"size 4097", R"({"name":"a","size_gb":4097,"host_id":"{host}"})", 400, size_text},
      {"no host", R"({"name":"a","size_gb":1})", 400, "host_id required"},
      {"unknown host", R"({"name":"a","size_gb":1,"host_id":"nope"})", 400, "unknown host_id"},
      {"foreign host", R"({"name":"a","size_gb":1,"host_id":")" + bobs_host.ID + R"("})", 400,
       "unknown host_id"},
      {"decommissioning host", R"({"name":"a","size_gb":1,"host_id":")" + leaving.ID + R"("})", 409,
       "host is not accepting new volumes"},
      {"offline host", R"({"name":"a","size_gb":1,"host_id":"{host}"})", 409, "host is offline", ""},
      {"agent without volumes", R"({"name":"a","size_gb":1,"host_id":"{host}"})", 409,
       "host agent does not support volumes", "v0.0.7"},
      {"agent without a version", R"({"name":"a","size_gb":1,"host_id":"{host}"})", 409,
       "host agent does not support volumes", "-"},
      {"no room", R"({"name":"a","size_gb":101,"host_id":"{host}"})", 409,
       "host h1 ({host}) has no room for this volume: disk — needs 101GB, already holds 0 of 100GB. Ask "
       "for less, delete a VM on that host or remove an unused volume to free capacity, or create it on "
       "a host with room."},
  };
  // Each case is taken by value because the placeholder is replaced inside its strings.
  for (Case c : cases) {
    for (std::string* s : {&c.body, &c.text}) {
      // Replaces each occurrence; 6 is the length of "{host}". The "no room" case needs it in the
      // expected text as well as in the body.
      for (size_t at; (at = s->find("{host}")) != std::string::npos;) s->replace(at, 6, host_.ID);
    }
    if (c.version.empty()) {
      f_.clock.Advance(10min);  // the last report ages out
    } else {
      // Reporting anew before each case brings the host back after the offline one, so the cases
      // do not depend on that clock jump.
      ReportOnline({}, c.version == "-" ? "" : c.version);
    }
    auto w = Do("POST", "/api/v1/volume-claims", c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    // The error response ends its text with a newline.
    EXPECT_EQ(w.body(), c.text + "\n") << c.name;
  }
  EXPECT_EQ(List(), json::array());  // nothing was written
  EXPECT_TRUE(f_.AuditDetails(alice_.tenant, "volume_claim.create").empty());

  // The edges that pass, and a name used twice.
  ReportOnline();
  // The three claims take 3 of the 100 GB, so capacity plays no part. The 63-character name is the
  // longest that passes, against the 64 refused above.
  for (const std::string& name : std::vector<std::string>{"a", "a-1", std::string(63, 'z')}) {
    auto w = Claim(name, 1);
    EXPECT_EQ(w.status(), 201) << name << ": " << w.body();
  }
  // The host has room and the name is well formed, so only the insert can refuse this.
  auto w = Claim("a", 1);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "name already in use\n");
  // 4096 GB: on a host that declares no disk cap below the machine's own.
  registry::Report roomy;
  f_.Report(host_.ID, "v0.0.8", roomy);
  EXPECT_EQ(Claim("huge", 4096).status(), 201);
  // Three edge names and "huge" make four; the second "a" added nothing.
  EXPECT_EQ(List().size(), 4u);
}

// Follows one claim from creation through reports, attachment and deletion. The steps share the
// claim and the host, so their order matters.
TEST_F(Claims, StatusFollowsTheReportAndTheAttachment) {
  ReportOnline();
  // Both subscriptions are made before the claim, so that the wake and the change it causes cannot
  // be missed.
  auto sub = f_.hub.Subscribe(host_.ID);
  auto changes = f_.api->changes().subscribe().first;
  const uint64_t e0 = f_.st->SpecForHost(host_.ID)->Epoch;
  auto w = Claim("data", 5);
  ASSERT_EQ(w.status(), 201) << w.body();
  json made = json::parse(w.body());
  const std::string id = made["id"];
  // The id and created_at are taken from the answer itself, as they differ from run to run; the
  // other fields are fixed. `present` is null because no report has named the volume.
  EXPECT_EQ(made, (json{{"id", id},
                        {"name", "data"},
                        {"size_gb", 5},
                        {"status", "provisioning"},
                        {"host_id", host_.ID},
                        {"vm_id", ""},
                        {"present", nullptr},
                        {"created_at", made["created_at"]}}));
  // A new claim must raise the epoch of its host's spec as well as wake the host's subscriber.
  EXPECT_GT(f_.st->SpecForHost(host_.ID)->Epoch, e0);
  EXPECT_EQ(sub.Queue()->Wait(base::Context::Background().WithTimeout(5s)), hub::WakeQueue::Event::Wake);
  EXPECT_TRUE(changes->TryTake());
  auto audits = f_.AuditDetails(alice_.tenant, "volume_claim.create");
  ASSERT_EQ(audits.size(), 1u);
  // The size is a number on the wire but the string "5" in the audit detail.
  EXPECT_EQ(json::parse(audits[0]), (json{{"claim_id", id}, {"name", "data"}, {"size_gb", "5"}}));
  // The volume's id is not part of the wire form, so it is read from the store; the reports below
  // need it to name this volume.
  const std::string volume = f_.st->GetVolumeClaim(id)->BoundVolumeID;
  const std::string path = "/api/v1/volume-claims/" + id;

  // `change` runs before the two reads, and each step starts from the state the last one left.
  // "Reported absent" and "host offline" share the status "provisioning" and differ only in
  // `present`: false against null.
  struct Step {
    std::string name;
    std::function<void()> change;
    std::string status;
    json present;
  } steps[] = {
      {"not reported yet", [] {}, "provisioning", nullptr},
      {"reported absent", [&] { ReportOnline({{volume, false, 5}}); }, "provisioning", false},
      {"reported present", [&] { ReportOnline({{volume, true, 5}}); }, "available", true},
      {"host offline", [&] { f_.clock.Advance(10min); }, "provisioning", nullptr},
      {"back online", [&] { ReportOnline({{volume, true, 5}}); }, "available", true},
  };
  for (const Step& s : steps) {
    s.change();
    json listed = List();
    ASSERT_EQ(listed.size(), 1u) << s.name;
    EXPECT_EQ(listed[0]["status"], s.status) << s.name;
    EXPECT_EQ(listed[0]["present"], s.present) << s.name;
    json one = json::parse(Do("GET", path).body());
    // The list and the single read must give the same object, although they look up the host's
    // state separately.
    EXPECT_EQ(one, listed[0]) << s.name;
  }

  // Attached to a VM: "attached" whatever the presence, and it cannot be deleted.
  w = Do("POST", "/api/v1/vms", json{{"host_id", host_.ID}, {"name", "db"}, {"volume_claims", {"data"}}}.dump());
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string vm = json::parse(w.body())["id"];
  ReportOnline({{volume, false, 5}});
  json one = json::parse(Do("GET", path).body());
  EXPECT_EQ(one["status"], "attached");
  EXPECT_EQ(one["vm_id"], vm);
  EXPECT_EQ(one["present"], false);
  w = Do("DELETE", path);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "volume claim is attached to vm " + vm + "; delete that VM first\n");
  // A refused deletion leaves no audit entry.
  EXPECT_TRUE(f_.AuditDetails(alice_.tenant, "volume_claim.delete").empty());

  // Other tenants see nothing of it.
  EXPECT_EQ(Do("GET", path, "", &bob_).body(), "not found\n");
  // The claim is attached at this point, so the 409 text would tell bob that it exists and name
  // its VM; he must get the plain 404.
  EXPECT_EQ(Do("DELETE", path, "", &bob_).body(), "not found\n");
  EXPECT_EQ(Do("GET", "/api/v1/volume-claims", "", &bob_).body(), "[]\n");

  // Once the VM is gone for good, the claim goes; its files are the agent's to reclaim.
  ASSERT_EQ(Do("DELETE", "/api/v1/vms/" + vm).status(), 204);
  // Done on the store directly: the claim is to be deleted after the VM's final removal, not
  // merely after the request to delete it.
  ASSERT_TRUE(f_.st->HardDeleteVM(vm, host_.ID));
  // Taken after the VM's removal, so that a higher epoch below is due to the claim's deletion.
  const uint64_t e1 = f_.st->SpecForHost(host_.ID)->Epoch;
  w = Do("DELETE", path);
  EXPECT_EQ(w.status(), 204) << w.body();
  EXPECT_EQ(w.body(), "");
  EXPECT_GT(f_.st->SpecForHost(host_.ID)->Epoch, e1);
  EXPECT_EQ(sub.Queue()->Wait(base::Context::Background().WithTimeout(5s)), hub::WakeQueue::Event::Wake);
  audits = f_.AuditDetails(alice_.tenant, "volume_claim.delete");
  ASSERT_EQ(audits.size(), 1u);
  // The volume's id is recorded with the deletion, after which the routes no longer find the
  // claim.
  EXPECT_EQ(json::parse(audits[0]), (json{{"claim_id", id}, {"name", "data"}, {"volume_id", volume}}));
  EXPECT_EQ(Do("GET", path).body(), "not found\n");
  // A second deletion answers like a claim that never existed.
  EXPECT_EQ(Do("DELETE", path).body(), "not found\n");
  EXPECT_EQ(List(), json::array());
  // The name is free again.
  EXPECT_EQ(Claim("data", 5).status(), 201);
}

// Removing the host by force leaves the claim in place but clears its host and its volume, and the
// owner can still delete it.
TEST_F(Claims, AClaimWhoseHostWasRemovedIsUnbound) {
  ReportOnline();
  auto w = Claim("data", 5);
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string id = json::parse(w.body())["id"];
  // With "?force" the host is gone at once and the answer is 200, where the plain deletion in the
  // first test answers 202.
  ASSERT_EQ(Do("DELETE", "/api/v1/hosts/" + host_.ID + "?force").status(), 200);
  json one = json::parse(Do("GET", "/api/v1/volume-claims/" + id).body());
  EXPECT_EQ(one["status"], "unbound");
  EXPECT_EQ(one["host_id"], "");
  EXPECT_EQ(one["present"], nullptr);
  EXPECT_EQ(Do("DELETE", "/api/v1/volume-claims/" + id).status(), 204);
  auto audits = f_.AuditDetails(alice_.tenant, "volume_claim.delete");
  ASSERT_EQ(audits.size(), 1u);
  // The volume_id key is still written, with an empty value, when no volume is bound.
  EXPECT_EQ(json::parse(audits[0]), (json{{"claim_id", id}, {"name", "data"}, {"volume_id", ""}}));
}

}  // namespace
}  // namespace tarno::server::api
