// The VM routes in-process over a real store file: every create refusal in order, the
// defaults, the key merged into cloud-init, admission, the desired-state size limit, and
// PATCH, DELETE and restore.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"
#include "internal/transport/framing.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;
using testutil::Fixture;
using testutil::Cookie;

// Each test starts with a signed-in alice whose tenant has a user CA and one host, h1. That host
// has not reported yet, so it counts as offline until a test calls f_.Report, and checks that need
// a live agent stay out of play until then.
class VMs : public ::testing::Test {
 protected:
  // Sign-up comes first because the CA and the host both hang off alice's tenant id. Without the
  // CA every create here would be refused with 409, as the end of CreateRefusalsInOrder shows for
  // bob.
  void SetUp() override {
    alice_ = f_.SignUp("alice@example.test");
    f_.AddUserCA(alice_.tenant);
    host_ = f_.AddHost(alice_.tenant, "h1");
  }
  // Takes the body by value so it can fill in host_id when the test left it out; a host_id given
  // by the test is kept. Tests that need malformed JSON or a missing host_id have to call f_.Serve
  // directly.
  httpserver::Recorder Create(json body) {
    if (!body.contains("host_id")) body["host_id"] = host_.ID;
    return f_.Serve("POST", "/api/v1/vms", {Cookie(alice_.session)}, body.dump());
  }
  httpserver::Recorder Do(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return f_.Serve(method, target, {Cookie(alice_.session)}, body);
  }
  json List() { return json::parse(Do("GET", "/api/v1/vms").body()); }
  // An agent offering 8192 MB of a 16384 MB machine.
  void ReportClamped(const std::string& version = "v0.0.9") {
    registry::Report rep;
    rep.Capacity = {8, 8192, 100};
    rep.Metrics.MemUsedMB = 1000;
    rep.Metrics.MemAvailableMB = 15384;
    rep.Metrics.DiskUsedGB = 10;
    rep.Metrics.DiskFreeGB = 90;
    f_.Report(host_.ID, version, rep, {"lan"});
  }

  Fixture f_;
  Fixture::SignedIn alice_;
  store::Host host_;
};

// Several bodies break more than one rule, and the expected text pins which check answers first.
// For example, {"name":"x","vcpus":-1} has both no host and a bad vcpus, and must get "host_id
// required".
TEST_F(VMs, CreateRefusalsInOrder) {
  auto bob = f_.SignUp("bob@example.test");
  auto bobs_host = f_.AddHost(bob.tenant, "b1");
  // The test config has a default image for amd64 but none for arm64, so this host reaches the
  // missing-image refusal. It also serves as the wrong host for a claim bound to h1.
  auto arm = f_.AddHost(alice_.tenant, "arm", "arm64");
  // The claim is bound to h1, but no report has said its volume is present there. Asking for it on
  // the arm host gives the "bound to host" refusal, and asking on h1 gives "not available".
  auto claim = f_.st->CreateVolumeClaimOnHost(alice_.tenant, "data", 1, host_.ID);
  ASSERT_TRUE(claim);
  // Valid cloud-config whose root is a YAML list, which has no place for an ssh key entry, so the
  // merge must refuse it rather than drop the key.
  const std::string list_root = "#cloud-config\n- a\n- b\n";
  // Bodies are raw text so that broken JSON can be sent as well. In the last row the script header
  // is 10 bytes, so 10 + 262144 gives the 262154 bytes named in the message.
  struct Case {
    std::string name;
    std::string body;  // raw JSON; {host} is replaced by the host's id
    int status;
    std::string text;
  } cases[] = {
      {"not json", "{", 400, "bad request"},
      {"persistent before host_id", R"({"persistent":false})", 400,
       "every VM is persistent now; drop the persistent field"},
      {"persistent true", R"({"persistent":true,"host_id":"{host}"})", 400,
       "every VM is persistent now; drop the persistent field"},
      {"no host", R"({"name":"x","vcpus":-1})", 400, "host_id required"},
      {"unknown host", R"({"host_id":"nope"})", 400, "unknown host_id"},
      {"foreign host", R"({"host_id":")" + bobs_host.ID + R"("})", 400, "unknown host_id"},
      {"half an image", R"({"host_id":"{host}","image_url":"https://x.test/i"})", 400,
       "image_url and image_sha256 must be provided together"},
      {"no default image", R"({"host_id":")" + arm.ID + R"("})", 400,
       "no default image configured for arm64 hosts; pass image_url and image_sha256, or add "
       "default_images[\"arm64\"] to the server config"},
      {"bad name", R"({"host_id":"{host}","name":"Bad_Name"})", 400, "invalid name"},
      {"two-line key", R"({"host_id":"{host}","ssh_authorized_key":"a\nb"})", 400,
       "ssh_authorized_key must be single-line"},
      {"bad digest", R"({"host_id":"{host}","image_url":"u","image_sha256":"ABC"})", 400,
       "invalid image_sha256"},
      {"negative vcpus", R"({"host_id":"{host}","vcpus":-1})", 400,
       "vcpus, mem_mb and disk_gb must each be >= 1"},
      {"reserved network", R"({"host_id":"{host}","network":"nat"})", 400, "invalid network"},
      {"unknown claim", R"({"host_id":"{host}","volume_claims":["nothing"]})", 404,
       "unknown volume claim nothing"},
      {"claim pinned elsewhere", R"({"host_id":")" + arm.ID +
           R"(","image_url":"u","image_sha256":")" + std::string(64, 'e') +
           R"(","volume_claims":["data"]})",
       409,
       "volume claim data is bound to host " + host_.ID +
           "; its data lives there, so a VM using it must be placed there"},
      {"claim not present", R"({"host_id":"{host}","volume_claims":["data"]})", 409,
       "volume claim data is not available on host " + host_.ID},
      {"network on a silent host", R"({"host_id":"{host}","network":"lan"})", 409,
       "host \"h1\" (" + host_.ID +
           ") is not advertising network \"lan\": it is not currently reporting, so its networks "
           "cannot be confirmed. Wait for the host to come online, or create without a network "
           "for the NAT underlay."},
      {"key into a list",
       json{{"host_id", "{host}"}, {"ssh_authorized_key", "k"}, {"cloud_init", list_root}}.dump(),
       400, "cannot add ssh_authorized_key to cloud_init: cloud-config root must be a mapping, not list"},
      {"cloud_init too long",
       json{{"host_id", "{host}"}, {"cloud_init", "#!/bin/sh\n" + std::string(262144, '#')}}.dump(),
       400, "cloud_init is 262154 bytes, more than the 262144 bytes a VM may carry; shorten it"},
  };
  // Each case is copied because the placeholder is replaced in place; 6 is the length of "{host}".
  // The inner loop repeats until no placeholder is left, and leaves bodies without one unchanged.
  for (auto c : cases) {
    for (size_t at; (at = c.body.find("{host}")) != std::string::npos;) c.body.replace(at, 6, host_.ID);
    auto w = f_.Serve("POST", "/api/v1/vms", {Cookie(alice_.session)}, c.body);
    EXPECT_EQ(w.status(), c.status) << c.name << ": " << w.body();
    EXPECT_EQ(w.body(), c.text + "\n") << c.name;
  }
  EXPECT_EQ(List(), json::array());  // nothing was written

  // A tenant without a user CA is refused before any host check.
  auto w = f_.Serve("POST", "/api/v1/vms", {Cookie(bob.session)},
                    R"({"host_id":")" + bobs_host.ID + R"(","volume_claims":["nothing"]})");
  // The body also names an unknown claim, which earned a 404 in the table above. Getting 409 here
  // shows that the CA check runs before the claims are looked up.
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(),
            "tenant bob has no registered SSH user CA: a guest trusts the CA set baked into it at "
            "create, so a VM created now would trust no certificate at all and nothing could ever "
            "reach it — registering a CA afterwards does not reach a guest that already exists. "
            "Register one first — the console's Settings page, `tarno ca upload <ca.pub>`, the "
            "MCP tool ca_upload, or POST https://cp.example.test/api/v1/tenants/bob/user-cas — "
            "then create the VM.\n");
}

// The reported version climbs step by step past two floors, v0.0.4 for certified host keys and
// v0.0.8-pre.1 for volumes, so each create meets just the floor under test.
TEST_F(VMs, AgentVersionFloors) {
  // Offline: the certified-host-keys floor does not judge it; the volumes floor does.
  auto claim = f_.st->CreateVolumeClaimOnHost(alice_.tenant, "data", 1, host_.ID);
  ASSERT_TRUE(claim);
  EXPECT_EQ(Create({{"name", "offline"}}).status(), 201);
  const std::string upgrade = ". Upgrade that host's agent — the console's upgrade button, or POST "
                              "https://cp.example.test/api/v1/hosts/" + host_.ID +
                              "/upgrade-agent — then retry.\n";
  f_.Report(host_.ID, "v0.0.3");
  auto w = Create({{"name", "old"}});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "host h1 (" + host_.ID + ") runs agent v0.0.3, which predates certified host keys "
                      "(v0.0.4): a guest created there gets no certified host key, so nothing could "
                      "verify it and it would be unreachable through the gate" + upgrade);
  // An online host with an empty version is refused, unlike the host that had never reported and
  // was accepted above. Unknown is treated as too old once the agent is reporting.
  f_.Report(host_.ID, "");
  w = Create({{"name", "old"}});
  EXPECT_EQ(w.body(), "host h1 (" + host_.ID + ") has reported no agent version, so nothing says it is "
                      "new enough for certified host keys (v0.0.4): a guest created there gets no "
                      "certified host key, so nothing could verify it and it would be unreachable "
                      "through the gate" + upgrade);
  // Present volume on an agent that predates volumes.
  registry::Report rep;
  // The volume has to be reported as present, since the presence check comes before the version
  // floor and would otherwise answer first.
  rep.Volumes = {{claim->BoundVolumeID, true, 1}};
  f_.Report(host_.ID, "v0.0.7", rep);
  w = Create({{"name", "vol"}, {"volume_claims", {"data"}}});
  EXPECT_EQ(w.status(), 409);
  // v0.0.7 is past the key floor of v0.0.4, so this refusal can come from the volumes floor alone.
  // Just the start of the message is pinned.
  EXPECT_TRUE(w.body().starts_with("host h1 (" + host_.ID + ") runs agent v0.0.7, which predates volumes (v0.0.8-pre.1): ")) << w.body();
  f_.Report(host_.ID, "v0.0.8", rep);
  // The claim is named by id here and by name above; both forms resolve. v0.0.8 passes the
  // v0.0.8-pre.1 floor because a release sorts after its own pre-releases.
  w = Create({{"name", "vol"}, {"volume_claims", {claim->ID}}});
  EXPECT_EQ(w.status(), 201) << w.body();
  // Attached already: the store's refusal.
  w = Create({{"name", "vol2"}, {"volume_claims", {"data"}}});
  EXPECT_EQ(w.status(), 409);
  EXPECT_TRUE(w.body().starts_with("volume claim " + claim->ID + " is attached to vm ")) << w.body();
  // Offline now: a claim cannot be confirmed present, so it is refused before any floor.
  f_.clock.Advance(31s);
  // A second claim is needed because "data" is already attached to the VM "vol". The 31 seconds
  // without a report are what takes the host offline.
  auto claim2 = f_.st->CreateVolumeClaimOnHost(alice_.tenant, "data2", 1, host_.ID);
  ASSERT_TRUE(claim2);
  w = Create({{"name", "vol3"}, {"volume_claims", {"data2"}}});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "volume claim data2 is not available on host " + host_.ID + "\n");
}

// The two entries differ as strings, one a name and one an id, but resolve to the same claim.
// Duplicates therefore have to be found after lookup, not by comparing the request's text.
TEST_F(VMs, ClaimNamedTwice) {
  auto claim = f_.st->CreateVolumeClaimOnHost(alice_.tenant, "data", 1, host_.ID);
  ASSERT_TRUE(claim);
  registry::Report rep;
  rep.Volumes = {{claim->BoundVolumeID, true, 1}};
  f_.Report(host_.ID, "v0.0.9", rep);
  auto w = Create({{"name", "twice"}, {"volume_claims", {"data", claim->ID}}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_EQ(w.body(), "volume claim data named twice\n");
  registry::Report absent;
  absent.Volumes = {{claim->BoundVolumeID, false, 1}};
  // A volume listed with its present flag false is refused just like one that was never reported,
  // even though the host is online.
  f_.Report(host_.ID, "v0.0.9", absent);
  EXPECT_EQ(Create({{"name", "absent"}, {"volume_claims", {"data"}}}).body(),
            "volume claim data is not available on host " + host_.ID + "\n");
}

TEST_F(VMs, DefaultsAndTheListing) {
  Options o;
  o.clock = &f_.clock;
  o.logger = &f_.log.logger();
  // Fixed randomness makes generated values predictable: n bytes become 2n hex digits, so the
  // 32-digit VM id comes from n = 16.
  o.random_hex = [](size_t n) { return std::string(2 * n, 'a'); };
  // The new API shares the fixture's store, registry and hub, so alice's session and h1 stay
  // valid. The handler belongs to the API object and has to be taken again after the swap.
  f_.api = API::New(Fixture::DefaultConfig(), *f_.st, f_.reg, f_.hub, o);
  f_.handler = f_.api->Handler();
  auto w = Create(json::object());
  ASSERT_EQ(w.status(), 201) << w.body();
  const std::string id(32, 'a');
  EXPECT_EQ(json::parse(w.body()), (json{{"id", id}, {"name", "sandbox-aaaaaa"}}));
  auto row = f_.st->GetVM(id);
  ASSERT_TRUE(row);
  EXPECT_EQ(row->ImageURL, "https://images.example.test/debian-amd64.qcow2");
  EXPECT_EQ(row->ImageSHA256, testutil::kDefaultImageSHA);
  EXPECT_EQ(std::tie(row->VCPUs, row->MemMB, row->DiskGB), std::make_tuple(int64_t{2}, int64_t{2048}, int64_t{10}));
  EXPECT_EQ(row->PowerState, "running");
  EXPECT_EQ(row->CloudInit, "");
  auto vms = List();
  ASSERT_EQ(vms.size(), 1u);
  // The host has never reported, so the listing can say no more than unreachable and pending. The
  // same row turns ready once a report carries its id.
  EXPECT_EQ(vms[0]["lifecycle"], "unreachable");
  EXPECT_EQ(vms[0]["status"], "pending");
  EXPECT_TRUE(vms[0]["injected_key"].is_null());
  ASSERT_EQ(vms[0]["trusted_cas"].size(), 1u);
  EXPECT_EQ(vms[0]["trusted_cas"][0]["label"], "laptop");
  EXPECT_TRUE(vms[0]["trusted_cas"][0]["fingerprint"].get<std::string>().starts_with("SHA256:"));
  // Reported by an online host.
  registry::Report rep;
  rep.VMs = {{.VMID = id, .PowerState = "running", .Phase = "ready", .IP = "", .LastError = "", .StatusDetail = "booted"}};
  f_.Report(host_.ID, "v0.0.9", rep);
  vms = List();
  EXPECT_EQ(vms[0]["lifecycle"], "ready");
  EXPECT_EQ(vms[0]["actual_power"], "running");
  EXPECT_EQ(vms[0]["phase"], "ready");
  EXPECT_EQ(vms[0]["status_detail"], "booted");
  // The same name again.
  w = Create({{"name", "sandbox-aaaaaa"}});
  // The fixed generator would also produce the same id again, yet the answer must be about the
  // name, which is what the user can change.
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "name already in use\n");
}

TEST_F(VMs, KeyMergedIntoCloudConfig) {
  auto w = Create({{"name", "merged"}, {"cloud_init", "#cloud-config\npackages: [htop]\n"},
                   {"ssh_authorized_key", testutil::kUserKey}});
  ASSERT_EQ(w.status(), 201) << w.body();
  auto row = f_.st->VMByTenantName(alice_.tenant, "merged");
  ASSERT_TRUE(row);
  // After a merge the key lives in the user data alone. The listing still shows its type,
  // fingerprint and comment, so it has to read the key back out of cloud_init.
  EXPECT_EQ(row->SSHAuthorizedKey, "");
  EXPECT_NE(row->CloudInit.find(testutil::kUserKey), std::string::npos) << row->CloudInit;
  EXPECT_NE(row->CloudInit.find("htop"), std::string::npos) << row->CloudInit;
  auto vms = List();
  EXPECT_EQ(vms[0]["injected_key"],
            (json{{"type", "ssh-ed25519"}, {"fingerprint", testutil::kUserKeyFP}, {"comment", "alice@laptop"}}));
  // Without user data the key is stored as given.
  ASSERT_EQ(Create({{"name", "plain"}, {"ssh_authorized_key", testutil::kUserKey}}).status(), 201);
  EXPECT_EQ(f_.st->VMByTenantName(alice_.tenant, "plain")->SSHAuthorizedKey, testutil::kUserKey);
  // A merge that grows the user data past the cap is refused after the merge.
  const std::string near_cap = "#!/bin/sh\n" + std::string(kMaxCloudInitBytes - 20, '#');
  w = Create({{"name", "grown"}, {"cloud_init", near_cap}, {"ssh_authorized_key", testutil::kUserKey}});
  EXPECT_EQ(w.status(), 400);
  EXPECT_TRUE(w.body().find(" bytes with the ssh key added, more than the 262144 bytes a VM may "
                            "carry; shorten it\n") != std::string::npos) << w.body();
}

// Memory is the one limit in play: three VMs at the default 2 vCPUs and 10 GB use 6 of 8 vCPUs and
// 30 of 100 GB.
TEST_F(VMs, CapacityAdmissionOnAnOnlineHost) {
  ReportClamped();
  ASSERT_EQ(Create({{"name", "a"}, {"mem_mb", 4096}}).status(), 201);
  ASSERT_EQ(Create({{"name", "b"}, {"mem_mb", 2048}}).status(), 201);
  // Deleting b does not free its 2048 MB at once; it stays counted until the teardown ends. So
  // 4096 + 2048 = 6144 MB remain held.
  ASSERT_EQ(Do("DELETE", "/api/v1/vms/" + f_.st->VMByTenantName(alice_.tenant, "b")->ID).status(), 204);
  // 6144 + 3072 = 9216 is over 8192, but 4096 + 3072 = 7168 would fit after the teardown, hence
  // "yet" and the advice to wait.
  auto w = Create({{"name", "c"}, {"mem_mb", 3072}});
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "host h1 (" + host_.ID + ") has no room for this VM yet: memory — needs 3072MB, "
                      "already holds 6144 of 8192MB, 2048MB of it by the teardown. 1 VM deleted from "
                      "that host is still being torn down. Wait for the teardown to finish and create "
                      "it again, ask for less, or create it on a host with room.\n");
  // 4096 + 5120 = 9216 exceeds 8192 even once b is gone, so waiting cannot help and the message
  // drops "yet".
  EXPECT_TRUE(Create({{"name", "c"}, {"mem_mb", 5120}}).body().starts_with("host h1 (" + host_.ID + ") has no room for this VM: "));
  EXPECT_EQ(Create({{"name", "c"}, {"mem_mb", 2048}}).status(), 201);  // exactly full
  // Offline, the agent's own admission decides.
  f_.clock.Advance(31s);
  EXPECT_EQ(Create({{"name", "d"}, {"mem_mb", 100000}}).status(), 201);
}

TEST_F(VMs, DesiredStateMustFitOneLinkMessage) {
  // Each VM carries nearly the largest user data allowed; the host's state grows toward the
  // link's 4 MiB frame until admission refuses.
  const std::string big = "#!/bin/sh\n" + std::string(kMaxCloudInitBytes - 10, '#');
  int created = 0;
  httpserver::Recorder w;
  // created grows after a success and not on the break, so it ends as the number accepted. The
  // bound of 40 ends the loop if no refusal comes.
  for (; created < 40; ++created) {
    w = Create({{"name", "v" + std::to_string(created)}, {"cloud_init", big}});
    if (w.status() != 201) break;
  }
  EXPECT_EQ(created, 15);
  EXPECT_EQ(w.status(), 409);
  EXPECT_TRUE(w.body().starts_with("host h1 (" + host_.ID + ") cannot take this VM: its desired state "
                                   "would grow to about ")) << w.body();
  EXPECT_TRUE(w.body().ends_with(" bytes, past the 4194304 bytes that one message to its agent may "
                                 "carry. Shorten cloud_init, delete VMs on that host, or create it on "
                                 "another host.\n")) << w.body();
  // A small VM still fits.
  EXPECT_EQ(Create({{"name", "small"}}).status(), 201);
  // Whatever mix of VMs was accepted, the store's bound on the host's state must stay within one
  // frame, or the agent could not be sent it.
  auto bound = f_.st->DesiredStateBytesBound(host_.ID);
  ASSERT_TRUE(bound);
  EXPECT_LE(*bound, static_cast<int64_t>(transport::DefaultMaxFrame));
}

TEST_F(VMs, PatchDeleteRestore) {
  auto bob = f_.SignUp("bob@example.test");
  ASSERT_EQ(Create({{"name", "web"}}).status(), 201);
  const std::string id = f_.st->VMByTenantName(alice_.tenant, "web")->ID;
  const std::string path = "/api/v1/vms/" + id;
  // Subscribing after the create keeps the create's own notice from satisfying the TryTake below,
  // which is meant for the PATCH.
  auto changes = f_.api->changes().subscribe().first;
  auto epoch = [&] { return f_.st->SpecForHost(host_.ID)->Epoch; };
  uint64_t e0 = epoch();

  EXPECT_EQ(Do("PATCH", path, R"({"power_state":"paused"})").body(), "power_state must be running or stopped\n");
  EXPECT_EQ(Do("PATCH", path, "[").body(), "bad request\n");
  // Another tenant's VM answers 404, as a missing one does, so bob does not learn that the id
  // exists.
  EXPECT_EQ(f_.Serve("PATCH", path, {Cookie(bob.session)}, R"({"power_state":"stopped"})").status(), 404);
  EXPECT_EQ(Do("PATCH", path, R"({"power_state":"stopped"})").status(), 204);
  EXPECT_EQ(f_.st->GetVM(id)->PowerState, "stopped");
  EXPECT_GT(epoch(), e0);
  EXPECT_TRUE(changes->TryTake());

  EXPECT_EQ(Do("POST", path + "/restore").body(), "vm not restorable (already destroyed or not deleted)\n");
  EXPECT_EQ(f_.Serve("DELETE", path, {Cookie(bob.session)}).status(), 404);
  EXPECT_EQ(Do("DELETE", path).status(), 204);
  // Delete is soft: the row stays and is listed as deleting, while PATCH and a second DELETE treat
  // it as not found. Restore clears DeletedAt and makes it usable again.
  EXPECT_TRUE(f_.st->GetVM(id)->DeletedAt);
  EXPECT_EQ(List()[0]["lifecycle"], "deleting");
  EXPECT_EQ(Do("PATCH", path, R"({"power_state":"running"})").body(), "not found\n");
  EXPECT_EQ(Do("DELETE", path).body(), "not found\n");
  EXPECT_EQ(Do("POST", path + "/restore").status(), 204);
  EXPECT_FALSE(f_.st->GetVM(id)->DeletedAt);

  // Restore after a newer VM took the name.
  ASSERT_EQ(Do("DELETE", path).status(), 204);
  // A deleted VM no longer holds its name, so a new "web" is accepted. Restoring the old one would
  // then leave two live VMs with one name, hence the 409.
  ASSERT_EQ(Create({{"name", "web"}}).status(), 201);
  auto w = Do("POST", path + "/restore");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "name already in use\n");

  std::vector<std::string> actions;
  auto audit = f_.st->ListAudit(alice_.tenant, 100);
  ASSERT_TRUE(audit);
  // ListAudit returns the newest entry first, so inserting at the front puts the actions in time
  // order. Refused requests, such as bob's and the failed restores, leave no entry.
  for (const auto& e : *audit) actions.insert(actions.begin(), e.Action);
  EXPECT_EQ(actions, (std::vector<std::string>{"host.enroll", "vm.create", "vm.power", "vm.delete", "vm.restore",
                                               "vm.delete", "vm.create"}));
  EXPECT_EQ(Do("DELETE", "/api/v1/vms/" + std::string(32, '0')).body(), "not found\n");
}

}  // namespace
}  // namespace tarno::server::api
