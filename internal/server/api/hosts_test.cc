// Enrollment and the host routes in-process over a real store file: tokens and join blobs,
// the enrollment limiter from the request head, listings with live state, decommission,
// credential revocation and agent upgrade offers.
#include <gtest/gtest.h>

#include "internal/base/crypto.h"
#include "internal/base/json.h"
#include "internal/httpget/testserver_testutil.h"
#include "internal/joinblob/joinblob.h"
#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/api/types/codec.h"
#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/release/release.h"
#include "internal/server/syncsvc/syncsvc.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;
using testutil::Cookie;

// Decodes a response body into T. It uses EXPECT because ASSERT cannot return from a function with
// a result; on failure the test is marked failed and the caller gets whatever `out` holds.
template <class T>
T Parse(const std::string& body) {
  T out{};
  auto tree = base::JsonParseFirstTree(body);
  EXPECT_TRUE(tree) << body;
  if (tree) {
    EXPECT_TRUE(types::FromJSON(*tree, out)) << body;
  }
  return out;
}

// The audit rows of `tenant` with `action`, oldest first.
std::vector<nlohmann::json> Audits(Fixture& f, const std::string& tenant, const std::string& action) {
  std::vector<nlohmann::json> out;
  auto rows = f.st->ListAudit(tenant, 1000);
  EXPECT_TRUE(rows);
  for (const auto& e : rows.value_or(std::vector<store::AuditEntry>{})) {
    // The store lists newest first, so inserting each match at the front turns the order round.
    if (e.Action == action) out.insert(out.begin(), nlohmann::json::parse(e.Detail));
  }
  return out;
}

// The dumped object ends in "}" with no trailing space, which the limiter test relies on when it
// pads a body from the inside.
std::string EnrollBody(const std::string& token, const std::string& name = "node-1") {
  return nlohmann::json{{"token", token}, {"name", name}, {"os", "linux"}, {"arch", "amd64"},
                        {"provisioner", "cloudhv"}}
      .dump();
}

// Follows one token through its life: minted and packed in a blob, redeemed for a host and
// credential, then refused on a second use. The audit rows and listings are checked along the way.
TEST(Enroll, TokenBlobCredentialAndListing) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto minted = f.Serve("POST", "/api/v1/enroll-tokens", {Cookie(alice.session)});
  ASSERT_EQ(minted.status(), 201) << minted.body();
  auto tok = Parse<types::EnrollTokenResponse>(minted.body());
  ASSERT_EQ(tok.token.size(), 64u);
  auto blob = joinblob::Decode(tok.join);
  ASSERT_TRUE(blob) << blob.error().Text();
  // The addresses and the hash of 64 "c" characters are the fixture's configured values. The blob
  // must return them unchanged together with the very token given in the clear.
  EXPECT_EQ(*blob, (joinblob::Fields{"http://127.0.0.1:8080", "127.0.0.1:8443", tok.token,
                                     std::string(64, 'c')}));
  auto mint_rows = Audits(f, alice.tenant, "enroll-token.mint");
  ASSERT_EQ(mint_rows.size(), 1u);
  // The expected prefix is computed from the raw token here, independently of tokenHashPrefix.
  EXPECT_EQ(mint_rows[0]["token_hash_prefix"], base::Sha256Hex(tok.token).substr(0, 8));
  EXPECT_EQ(mint_rows[0]["remote"], "192.0.2.7");

  // The remote address differs from the fixture's usual one and carries a port, so the audit check
  // further down can show that only the host part is kept.
  auto enrolled = f.ServeFrom("198.51.100.4:5000", "POST", "/api/v1/enroll", {}, EnrollBody(tok.token));
  ASSERT_EQ(enrolled.status(), 201) << enrolled.body();
  auto resp = Parse<types::EnrollResponse>(enrolled.body());
  EXPECT_EQ(resp.bridge_cidr, "10.100.1.0/24");  // subnet numbers start at 1
  EXPECT_EQ(resp.server_cert_sha256, std::string(64, 'c'));
  // Verifying with the fixture's host secret shows that the handler signed with the configured key
  // and bound the credential to the new host.
  auto v = hosttoken::Verify("test-host-secret", resp.credential);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.claims.HostID, resp.host_id);
  EXPECT_EQ(v.claims.Generation, 1);
  // The credential keeps whole seconds, so the clock is truncated before comparing.
  EXPECT_EQ(v.claims.IssuedAt, std::chrono::time_point_cast<std::chrono::seconds>(f.clock.Now()));

  // Listed, not yet reporting.
  auto listed = f.Serve("GET", "/api/v1/hosts", {Cookie(alice.session)});
  ASSERT_EQ(listed.status(), 200);
  auto hosts = nlohmann::json::parse(listed.body());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["id"], resp.host_id);
  EXPECT_EQ(hosts[0]["name"], "node-1");
  EXPECT_EQ(hosts[0]["status"], "enrolled");
  EXPECT_EQ(hosts[0]["online"], false);
  // Null rather than zero or an epoch date tells a client that the host has not been heard from.
  EXPECT_TRUE(hosts[0]["last_seen"].is_null());
  EXPECT_TRUE(hosts[0]["seconds_since_last_seen"].is_null());
  EXPECT_TRUE(hosts[0]["metrics"].is_null());
  EXPECT_TRUE(hosts[0]["pending_upgrade"].is_null());
  EXPECT_EQ(hosts[0]["host_networks"], nlohmann::json::array());

  // The spent token: refused, the cause untold, audited under "system".
  const std::string long_name(100, 'n');
  // This is the second attempt from the address and the limiter's burst is five, so the 403 comes
  // from redemption and not from the limiter. The new port does not change the bucket.
  auto again = f.ServeFrom("198.51.100.4:5001", "POST", "/api/v1/enroll", {}, EnrollBody(tok.token, long_name));
  EXPECT_EQ(again.status(), 403);
  EXPECT_EQ(again.body(), "forbidden\n");
  auto denied = Audits(f, "system", "host.enroll.denied");
  ASSERT_EQ(denied.size(), 1u);
  // The 100-character name is cut to 64, and the token appears only as its hash prefix.
  EXPECT_EQ(denied[0], (nlohmann::json{{"name", std::string(64, 'n')},
                                       {"remote", "198.51.100.4"},
                                       {"token_hash_prefix", base::Sha256Hex(tok.token).substr(0, 8)}}));
  // The refusal is logged with its cause, but the raw token must not reach the log.
  EXPECT_EQ(f.log.All().find(tok.token), std::string::npos);

  // Other tenants see nothing.
  auto bob = f.SignUp("bob@example.test");
  auto none = f.Serve("GET", "/api/v1/hosts", {Cookie(bob.session)});
  EXPECT_EQ(none.status(), 200);
  // An empty listing is an empty array rather than null; the line feed is the one writeJSON
  // appends.
  EXPECT_EQ(none.body(), "[]\n");
}

// Drives one address through its burst of five and then through a refill. The clock moves only
// when told, so no token trickles back between the attempts.
TEST(Enroll, LimiterAnswersFromTheHeadAndEveryAttemptCosts) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  // Well formed but never minted, so it passes decoding and is refused at redemption with 403.
  // That tells it apart from the 400 of a bad body and the 429 of the limiter.
  const std::string bad = EnrollBody(std::string(64, 'f'));
  // Five attempts reach redemption: a malformed body, an oversized one, three bad tokens.
  EXPECT_EQ(f.ServeFrom("127.0.0.5:1", "POST", "/api/v1/enroll", {}, "{").status(), 400);
  // One byte over the limit of 16384.
  auto big = f.ServeFrom("127.0.0.5:2", "POST", "/api/v1/enroll", {}, std::string(16385, ' '));
  EXPECT_EQ(big.status(), 400);
  EXPECT_EQ(big.body(), "bad request\n");
  for (int i = 0; i < 3; ++i) EXPECT_EQ(f.ServeFrom("127.0.0.5:3", "POST", "/api/v1/enroll", {}, bad).status(), 403);
  // The sixth is refused before its body is looked at, even with a good token.
  auto tok = f.st->CreateEnrollmentToken(alice.tenant);
  ASSERT_TRUE(tok);
  // Same address with a new port, so it meets the same empty bucket.
  auto sixth = f.ServeFrom("127.0.0.5:4", "POST", "/api/v1/enroll", {}, EnrollBody(*tok));
  EXPECT_EQ(sixth.status(), 429);
  EXPECT_EQ(sixth.body(), "rate limited\n");
  // Its token was not spent; another address is not limited; 30 s later one more passes.
  EXPECT_EQ(f.ServeFrom("127.0.0.6:1", "POST", "/api/v1/enroll", {}, EnrollBody(*tok)).status(), 201);
  f.clock.Advance(30s);
  // The bucket stood at 0 and regained one token in 30 s. This attempt spends it, and the next
  // finds less than one and gets 429.
  EXPECT_EQ(f.ServeFrom("127.0.0.5:5", "POST", "/api/v1/enroll", {}, bad).status(), 403);
  EXPECT_EQ(f.ServeFrom("127.0.0.5:6", "POST", "/api/v1/enroll", {}, bad).status(), 429);
  // A body of exactly 16384 bytes is read.
  std::string exact = bad;
  // The padding goes just before the closing brace, where JSON allows white space, so the body
  // reaches the limit and still parses.
  exact.insert(exact.size() - 1, std::string(16384 - exact.size(), ' '));
  ASSERT_EQ(exact.size(), 16384u);
  // 403 rather than 400 proves that the body was decoded and its token tried. The fresh address
  // keeps the limiter out of it.
  EXPECT_EQ(f.ServeFrom("127.0.0.7:1", "POST", "/api/v1/enroll", {}, exact).status(), 403);
}

// Checks that a listing joins stored, allocated and reported figures, and which of them survive
// when the host falls silent.
TEST(Hosts, ListingMergesLiveState) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto h = f.AddHost(alice.tenant);
  f.AddUserCA(alice.tenant);
  // This machine is the source of the allocated figures expected below: 3 vCPUs, 1024 MB and 5 GB.
  ASSERT_EQ(f.Serve("POST", "/api/v1/vms", {Cookie(alice.session)},
                    R"({"host_id":")" + h.ID + R"(","mem_mb":1024,"disk_gb":5,"vcpus":3})")
                .status(),
            201);
  registry::Report rep;
  rep.Capacity = {8, 16384, 200};
  rep.Metrics = {.UptimeS = 60, .MemUsedMB = 1000, .MemAvailableMB = 15000, .Load1 = 0.5,
                 .DiskUsedGB = 20, .DiskFreeGB = 180};
  f.Report(h.ID, "v0.0.9", rep, {"lan"});
  // After 20 s of silence the host counts as stale but still online, so its metrics are shown.
  f.clock.Advance(20s);
  auto hosts = nlohmann::json::parse(f.Serve("GET", "/api/v1/hosts", {Cookie(alice.session)}).body());
  ASSERT_EQ(hosts.size(), 1u);
  EXPECT_EQ(hosts[0]["online"], true);
  EXPECT_EQ(hosts[0]["stale"], true);
  EXPECT_EQ(hosts[0]["seconds_since_last_seen"], 20);
  EXPECT_EQ(hosts[0]["sessions"], 0);
  EXPECT_EQ(hosts[0]["agent_version"], "v0.0.9");
  EXPECT_EQ(hosts[0]["host_networks"], nlohmann::json::array({"lan"}));
  EXPECT_EQ(hosts[0]["capacity"], (nlohmann::json{{"vcpus", 8}, {"mem_mb", 16384}, {"disk_gb", 200}}));
  EXPECT_EQ(hosts[0]["allocated"], (nlohmann::json{{"vcpus", 3}, {"mem_mb", 1024}, {"disk_gb", 5}}));
  EXPECT_EQ(hosts[0]["metrics"]["mem_available_mb"], 15000);
  EXPECT_EQ(hosts[0]["agent_update_available"], false);  // no release source
  // The silence is now 31 s, which is past the point where the host counts as online.
  f.clock.Advance(11s);
  hosts = nlohmann::json::parse(f.Serve("GET", "/api/v1/hosts", {Cookie(alice.session)}).body());
  EXPECT_EQ(hosts[0]["online"], false);
  // Only the metrics are dropped; the last-seen time and agent version are kept from the final
  // report.
  EXPECT_TRUE(hosts[0]["metrics"].is_null());
  EXPECT_FALSE(hosts[0]["last_seen"].is_null());
  EXPECT_EQ(hosts[0]["agent_version"], "v0.0.9");
}

// Runs both ways of removal on twin hosts, so that the marked state of the first can be compared
// with the outright disappearance of the second.
TEST(Hosts, DecommissionGracefulAndForced) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto bob = f.SignUp("bob@example.test");
  f.AddUserCA(alice.tenant);
  auto h1 = f.AddHost(alice.tenant, "h1");
  auto h2 = f.AddHost(alice.tenant, "h2");
  // Gives each host two machines, with names such as "ah1" and "bh2" that do not clash within the
  // tenant.
  for (const auto* h : {&h1, &h2}) {
    for (const char* name : {"a", "b"}) {
      auto made = f.Serve("POST", "/api/v1/vms", {Cookie(alice.session)},
                          R"({"host_id":")" + h->ID + R"(","name":")" + name + h->Name + R"("})");
      ASSERT_EQ(made.status(), 201) << made.body();
    }
  }
  // The claim sits on h2 alone and is bound at once, which explains the single destroyed volume
  // and unbound claim in the forced row.
  auto vol = f.st->CreateVolumeClaimOnHost(alice.tenant, "data", 5, h2.ID);
  ASSERT_TRUE(vol);
  // Subscribed after the set-up, so the changes made above cannot satisfy the checks below.
  auto changes = f.api->changes().subscribe().first;
  auto epoch_before = f.st->SpecForHost(h1.ID)->Epoch;

  // Another tenant's host answers as a missing one.
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/hosts/" + h1.ID, {Cookie(bob.session)}).status(), 404);
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/hosts/nope", {Cookie(alice.session)}).body(), "host not found\n");

  // An explicit "false" must take the graceful path although the parameter is present.
  auto graceful = f.Serve("DELETE", "/api/v1/hosts/" + h1.ID + "?force=false", {Cookie(alice.session)});
  EXPECT_EQ(graceful.status(), 202);
  EXPECT_EQ(graceful.body(), "");
  EXPECT_EQ(f.st->GetHost(h1.ID)->Status, "decommissioning");
  auto spec = f.st->SpecForHost(h1.ID);
  // The higher epoch marks a changed spec. The machines are still in it but carry a deletion time,
  // so the host has something to act on.
  EXPECT_GT(spec->Epoch, epoch_before);
  for (const auto& vm : spec->VMs) EXPECT_TRUE(vm.DeletedAt) << vm.Name;
  // Takes the pending change, so the same check after the forced removal needs a notification of
  // its own.
  EXPECT_TRUE(changes->TryTake());
  auto rows = Audits(f, alice.tenant, "host.decommission");
  ASSERT_EQ(rows.size(), 1u);
  // The graceful row has no "force" key and no counts.
  EXPECT_EQ(rows[0], (nlohmann::json{{"host_id", h1.ID}, {"remote", "192.0.2.7"}}));

  auto forced = f.Serve("DELETE", "/api/v1/hosts/" + h2.ID + "?force", {Cookie(alice.session)});
  EXPECT_EQ(forced.status(), 200);
  EXPECT_EQ(forced.body(), "");
  EXPECT_TRUE(base::Is(f.st->GetHost(h2.ID).error(), store::ErrNotFound));
  EXPECT_TRUE(changes->TryTake());
  rows = Audits(f, alice.tenant, "host.decommission");
  ASSERT_EQ(rows.size(), 2u);
  // The counts are strings, because the handler writes them with std::to_string.
  EXPECT_EQ(rows[1], (nlohmann::json{{"claims_unbound", "1"},
                                     {"force", "true"},
                                     {"host_id", h2.ID},
                                     {"remote", "192.0.2.7"},
                                     {"vms_purged", "2"},
                                     {"volume_ids", vol->BoundVolumeID},
                                     {"volumes_destroyed", "1"}}));
  // With the row gone, the request ends in ownedHost before any removal is tried.
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/hosts/" + h2.ID + "?force=true", {Cookie(alice.session)}).status(), 404);
}

TEST(Hosts, RevokeCredential) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto bob = f.SignUp("bob@example.test");
  auto h = f.AddHost(alice.tenant);
  auto changes = f.api->changes().subscribe().first;
  EXPECT_EQ(f.Serve("POST", "/api/v1/hosts/" + h.ID + "/revoke-credential", {Cookie(bob.session)}).status(), 404);
  auto w = f.Serve("POST", "/api/v1/hosts/" + h.ID + "/revoke-credential", {Cookie(alice.session)});
  EXPECT_EQ(w.status(), 204);
  // The generation starts at 1, so exactly 2 shows that the other tenant's refused call did not
  // raise it.
  EXPECT_EQ(f.st->GetHost(h.ID)->CredGeneration, 2);
  EXPECT_EQ(Audits(f, alice.tenant, "host.credential.revoke").size(), 1u);
  EXPECT_FALSE(changes->TryTake());  // nothing to show
}

// The sync service's offers, as start-up hands them to the API.
class ServiceUpgrader final : public AgentUpgrader {
 public:
  // Holds a reference without owning it, so the service must outlive this adapter.
  explicit ServiceUpgrader(syncsvc::Service& s) : s_(s) {}
  void ClearAgentUpgrade(std::string_view h) override { s_.ClearAgentUpgrade(h); }
  void OfferAgentUpgrade(std::string_view h, std::string_view v, std::string_view u,
                         std::string_view d) override {
    s_.OfferAgentUpgrade(h, v, u, d);
  }
  PendingUpgrade PendingAgentUpgrade(std::string_view h) const override {
    auto p = s_.PendingAgentUpgrade(h);
    // Copies field by field, as the service and the API each have their own type for a pending
    // offer.
    return {p.version, p.age, p.found};
  }

 private:
  syncsvc::Service& s_;
};

// Lets the API read manifests from a release client it does not own. The shared pointer is passed
// on as it is, so a reader keeps its manifest for as long as it holds the pointer.
class ClientSource final : public ReleaseSource {
 public:
  explicit ClientSource(release::Client& c) : c_(c) {}
  std::shared_ptr<const relmanifest::Manifest> Latest() const override { return c_.Latest(); }

 private:
  release::Client& c_;
};

// Meets one more precondition at each step and expects the next refusal, which pins the order of
// the checks in handleUpgradeAgent as well as their texts.
TEST(Hosts, UpgradeAgentChecksInOrder) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto h = f.AddHost(alice.tenant);
  auto arm = f.AddHost(alice.tenant, "arm", "arm64");
  const std::string path = "/api/v1/hosts/" + h.ID + "/upgrade-agent";
  auto post = [&](const std::string& p) { return f.Serve("POST", p, {Cookie(alice.session)}); };

  // Without a source and an upgrader: 503, whatever the host.
  auto w = post("/api/v1/hosts/unknown/upgrade-agent");
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "release discovery not configured\n");

  httpget::testutil::TestServer releases;
  // Only linux/amd64 is listed, so the arm64 host later fails at the artifact check and nowhere
  // earlier.
  releases.Route("/manifest.json",
                 httpget::testutil::Reply::Body(200, R"({"version":"v0.1.0","artifacts":{"tarno-agent":{"linux/amd64":)"
                                                     R"({"url":"https://dl.test/tarno-agent","sha256":")" +
                                                     std::string(64, 'a') + R"("}}}})"));
  // Creating the client fetches nothing, which leaves a stage where the source is set but has no
  // manifest.
  release::Client client(releases.URL("/manifest.json"));
  ClientSource source(client);
  syncsvc::ServiceOptions so;
  so.clock = &f.clock;
  so.logger = &f.log.logger();
  // The service shares the fixture's store, registry, hub and clock, so offers made through the
  // API can be read here and their age follows the test clock.
  syncsvc::Service sync(*f.st, f.reg, f.hub, "test-host-secret", {}, so);
  ServiceUpgrader upgrader(sync);
  f.api->SetReleaseSource(&source);
  EXPECT_EQ(post(path).status(), 503);  // an upgrader is still missing
  f.api->SetAgentUpgrader(&upgrader);
  w = post(path);
  EXPECT_EQ(w.status(), 503);
  EXPECT_EQ(w.body(), "release manifest not fetched yet\n");
  ASSERT_TRUE(client.Refresh(base::Context::Background()));

  // With release discovery in place the host is looked up at last: the id that got 503 above now
  // gets "host not found".
  EXPECT_EQ(post("/api/v1/hosts/unknown/upgrade-agent").body(), "host not found\n");
  w = post(path);
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "host is offline\n");
  // Equal, newer, absent and unparsable versions: none of them counts as older than v0.1.0.
  for (const char* version : {"v0.1.0", "v0.2.0", "", "free-form"}) {
    f.Report(h.ID, version);
    w = post(path);
    EXPECT_EQ(w.status(), 409) << version;
    EXPECT_EQ(w.body(), "agent is not behind the latest release\n") << version;
  }
  // Online and behind the release, so that the missing artifact is the only obstacle left.
  f.Report(arm.ID, "v0.0.9");
  w = post("/api/v1/hosts/" + arm.ID + "/upgrade-agent");
  EXPECT_EQ(w.status(), 409);
  EXPECT_EQ(w.body(), "no tarno-agent artifact for linux/arm64\n");

  f.Report(h.ID, "v0.0.9");
  auto hosts = nlohmann::json::parse(f.Serve("GET", "/api/v1/hosts", {Cookie(alice.session)}).body());
  // The flag turns true because the host is online and v0.0.9 is older than v0.1.0.
  EXPECT_EQ(hosts[0]["agent_update_available"], true);
  w = post(path);
  EXPECT_EQ(w.status(), 202) << w.body();
  // Read from the service rather than the API, which shows that the adapter delivered the offer.
  auto offer = sync.PendingAgentUpgrade(h.ID);
  EXPECT_TRUE(offer.found);
  EXPECT_EQ(offer.version, "v0.1.0");
  f.clock.Advance(5s);
  hosts = nlohmann::json::parse(f.Serve("GET", "/api/v1/hosts", {Cookie(alice.session)}).body());
  EXPECT_EQ(hosts[0]["pending_upgrade"], (nlohmann::json{{"version", "v0.1.0"}, {"age_s", 5}}));
  auto rows = Audits(f, alice.tenant, "host.agent.upgrade");
  // One row despite the many attempts: a refused upgrade leaves no audit entry.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0], (nlohmann::json{{"from", "v0.0.9"}, {"host_id", h.ID}, {"remote", "192.0.2.7"}, {"to", "v0.1.0"}}));

  // Decommissioning clears the offer.
  EXPECT_EQ(f.Serve("DELETE", "/api/v1/hosts/" + h.ID, {Cookie(alice.session)}).status(), 202);
  // The offer has to go with the host, or an agent being taken down could still be told to
  // upgrade.
  EXPECT_FALSE(sync.PendingAgentUpgrade(h.ID).found);
}

}  // namespace
}  // namespace tarno::server::api
