// The live state in-process over a real store file with an hour-long tick, so every event
// below comes from a notification: each change a tenant can see wakes its subscribers, the
// snapshot equals the two listings, and another tenant's subscription stays quiet.
#include <cmath>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/wait_testutil.h"
#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"
#include "internal/version/version.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;
using testutil::Cookie;
using testutil::Fixture;

// The waits in these tests give up after 10 s, far sooner than the hourly tick, so the tick can't
// stand in for a missing notification and let a test pass.
Options HourTick() {
  Options o;
  o.live_tick = std::chrono::hours(1);
  return o;
}

// GoogleTest builds a new fixture object for each test, so tenants, hosts and subscriptions don't
// carry over from one test to the next.
class Live : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = f_.SignUp("alice@example.test");
    bob_ = f_.SignUp("bob@example.test");
    // Creating a VM needs a registered user CA, and the tests create VMs as alice only, so bob
    // gets a host but no CA.
    f_.AddUserCA(alice_.tenant);
    host_ = f_.AddHost(alice_.tenant, "h1");
    bob_host_ = f_.AddHost(bob_.tenant, "b1");
  }
  httpserver::Recorder Do(const std::string& method, const std::string& target,
                          const std::string& body = "") {
    return f_.Serve(method, target, {Cookie(alice_.session)}, body);
  }
  // The next snapshot of `s`, parsed; null when none comes within a while.
  static ojson Next(SnapshotHub::Subscription& s) {
    // The deadline is taken from the context's clock, not from f_.clock, so advancing the
    // fixture's clock doesn't shorten this wait.
    auto snap = s.Next(base::Context::Background(), base::Context::Clock::now() + 10s);
    return snap ? ojson::parse(*snap) : ojson(nullptr);
  }

  Fixture f_{Fixture::DefaultConfig(), HourTick()};
  Fixture::SignedIn alice_, bob_;
  store::Host host_, bob_host_;
};

TEST_F(Live, FirstSnapshotEqualsTheListings) {
  auto s = f_.api->snapshots().Subscribe(alice_.tenant);
  auto raw = s->TryNext();
  ASSERT_NE(raw, nullptr) << "a new subscription holds the tenant's snapshot at once";
  const ojson snap = ojson::parse(*raw);
  // Comparing text and not parsed values also checks key order, which ordered_json preserves
  // through parse and dump. The newline is added because the listing's body ends with one.
  EXPECT_EQ(snap["hosts"].dump() + "\n", Do("GET", "/api/v1/hosts").body());
  EXPECT_EQ(snap["vms"].dump() + "\n", Do("GET", "/api/v1/vms").body());
  EXPECT_EQ(snap["server_version"], std::string(version::Version()));
  EXPECT_EQ(snap["latest_version"], "");
  const std::string keys[] = {"hosts", "vms", "server_version", "latest_version"};
  // Zero works as the start because the opening brace takes position 0: "hosts" is found at 1 at
  // the earliest, and each later key must lie beyond the one before it.
  size_t at = 0;
  for (const auto& k : keys) {
    size_t pos = raw->find("\"" + k + "\":");
    ASSERT_NE(pos, std::string::npos) << k;
    EXPECT_GT(pos, at) << "keys in declared order";
    at = pos;
  }
}

TEST_F(Live, EmptyTenantHasEmptyArrays) {
  auto carol = f_.SignUp("carol@example.test");
  auto s = f_.api->snapshots().Subscribe(carol.tenant);
  auto raw = s->TryNext();
  ASSERT_NE(raw, nullptr);
  // The exact text matters here: a tenant without rows must get [] for both lists, where null
  // would break a client that iterates over them.
  EXPECT_EQ(*raw, R"({"hosts":[],"vms":[],"server_version":")" + std::string(version::Version()) +
                      R"(","latest_version":""})");
}

TEST_F(Live, EveryChangeNotifies) {
  auto mine = f_.api->snapshots().Subscribe(alice_.tenant);
  auto theirs = f_.api->snapshots().Subscribe(bob_.tenant);
  // Both initial snapshots are consumed first. Otherwise the first Next after the POST could
  // return the old state, and the final check on bob's stream would find his own first snapshot.
  ASSERT_FALSE(Next(*mine).is_null());
  ASSERT_FALSE(Next(*theirs).is_null());

  ojson body = {{"host_id", host_.ID}, {"name", "web"}};
  ASSERT_EQ(Do("POST", "/api/v1/vms", body.dump()).status(), 201);
  ojson snap = Next(*mine);
  ASSERT_EQ(snap["vms"].size(), 1u);
  const std::string id = snap["vms"][0]["id"];
  const std::string path = "/api/v1/vms/" + id;

  // The steps build on each other and on the VM created above: restore needs the tombstone left by
  // delete, and decommission comes last because it tombstones the host's VMs again.
  struct Step {
    std::string name, method, target, body;
    std::function<bool(const ojson&)> seen;
  } steps[] = {
      {"power", "PATCH", path, R"({"power_state":"stopped"})",
       [](const ojson& s) { return s["vms"][0]["power_state"] == "stopped"; }},
      {"delete", "DELETE", path, "",
       [](const ojson& s) { return s["vms"][0]["lifecycle"] == "deleting"; }},
      {"restore", "POST", path + "/restore", "",
       [](const ojson& s) { return s["vms"][0]["lifecycle"] != "deleting"; }},
      {"decommission", "DELETE", "/api/v1/hosts/" + host_.ID, "",
       [](const ojson& s) { return s["hosts"][0]["status"] == "decommissioning"; }},
  };
  for (const auto& st : steps) {
    auto w = Do(st.method, st.target, st.body);
    ASSERT_LT(w.status(), 300) << st.name << ": " << w.body();
    // One snapshot is taken per step, before the next request is sent, so a step that fails to
    // notify shows up under its own name.
    ojson got = Next(*mine);
    ASSERT_FALSE(got.is_null()) << st.name;
    EXPECT_TRUE(st.seen(got)) << st.name << ": " << got.dump();
    EXPECT_EQ(got["vms"].dump() + "\n", Do("GET", "/api/v1/vms").body()) << st.name;
    EXPECT_EQ(got["hosts"].dump() + "\n", Do("GET", "/api/v1/hosts").body()) << st.name;
  }
  EXPECT_EQ(theirs->TryNext(), nullptr) << "another tenant's stream saw nothing";
}

// What agents report changes the snapshot without any store change: each report below
// differs from the last in one value the hosts listing shows, down to the sign of a zero
// load, and must reach the stream at the next pass of the hub; a repeated report must not.
TEST_F(Live, ReportedStateReachesTheStream) {
  auto s = f_.api->snapshots().Subscribe(alice_.tenant);
  ASSERT_FALSE(Next(*s).is_null());
  // Runs one pass of the hub and waits for its end. The counter is read before notify, so a pass
  // that finishes at once still counts as new.
  auto pass = [&] {
    const uint64_t before = f_.api->snapshots().Passes();
    f_.api->notify();
    return base::testutil::WaitUntil([&] { return f_.api->snapshots().Passes() > before; }, 10s);
  };
  // One agent report and whether it should produce a snapshot. Each row is judged against the row
  // before it, so reordering or inserting rows can change the right value of `changes`.
  struct Step {
    std::string name;
    double load1;
    int64_t uptime;
    std::string agent;
    bool changes;
  } steps[] = {
      {"online", 0.5, 10, "v0.0.9", true},
      {"same report", 0.5, 10, "v0.0.9", false},
      {"load", 0.0, 10, "v0.0.9", true},
      {"negative zero load", -0.0, 10, "v0.0.9", true},
      {"uptime", -0.0, 11, "v0.0.9", true},
      {"agent version", -0.0, 11, "v0.0.10", true},
  };
  for (const auto& st : steps) {
    registry::Report r;
    r.Metrics.Load1 = st.load1;
    r.Metrics.UptimeS = st.uptime;
    f_.Report(host_.ID, st.agent, r);
    ASSERT_TRUE(pass()) << st.name;
    // The pass has already finished, so TryNext is enough: a null result means that the hub found
    // nothing new, not that the snapshot is late.
    auto raw = s->TryNext();
    if (!st.changes) {
      EXPECT_EQ(raw, nullptr) << st.name;
      continue;
    }
    ASSERT_NE(raw, nullptr) << st.name;
    EXPECT_EQ(ojson::parse(*raw)["hosts"].dump() + "\n", Do("GET", "/api/v1/hosts").body())
        << st.name;
    // signbit is needed because -0.0 == 0.0 and -0.0 < 0 is false, so an ordinary comparison can't
    // pick out these rows. The text is searched because the sign must survive serialization.
    if (std::signbit(st.load1)) {
      EXPECT_NE(raw->find("\"load1\":-0.0"), std::string::npos) << st.name << ": " << *raw;
    }
  }
}

// A tombstoned VM stays in the snapshot until the sweep reaps it. The test subscribes after the
// DELETE, so the first snapshot still shows one VM and the next one can only come from the sweep.
TEST_F(Live, SweepReapNotifies) {
  ojson body = {{"host_id", host_.ID}, {"name", "web"}};
  ASSERT_EQ(Do("POST", "/api/v1/vms", body.dump()).status(), 201);
  const std::string id = f_.st->VMByTenantName(alice_.tenant, "web")->ID;
  ASSERT_EQ(Do("DELETE", "/api/v1/vms/" + id).status(), 204);
  auto s = f_.api->snapshots().Subscribe(alice_.tenant);
  ASSERT_EQ(Next(*s)["vms"].size(), 1u);
  // One second past the grace period puts the tombstone clearly beyond the limit, whether or not
  // the limit itself counts as expired.
  f_.clock.Advance(kAbandonedVMReapGrace + 1s);
  ASSERT_TRUE(f_.api->sweepTick(f_.clock.Now()));
  ojson got = Next(*s);
  ASSERT_FALSE(got.is_null());
  EXPECT_EQ(got["vms"].size(), 0u);
}

// Subscriptions end with their handles: two for the same tenant count as 2, and leaving the inner
// scope brings the count to 0 with no explicit unsubscribe.
TEST_F(Live, LeavingStreamsStopTheStoreReads) {
  {
    auto a = f_.api->snapshots().Subscribe(alice_.tenant);
    auto b = f_.api->snapshots().Subscribe(alice_.tenant);
    EXPECT_EQ(f_.api->snapshots().Subscribers(), 2u);
  }
  EXPECT_EQ(f_.api->snapshots().Subscribers(), 0u);
}

}  // namespace
}  // namespace tarno::server::api
