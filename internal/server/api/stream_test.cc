// The live state routes in-process over a real store file: stream tickets, the event
// stream's refusals, and the audit listings.
#include <gtest/gtest.h>

#include <regex>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/server/api/api.h"
#include "internal/server/api/api_testutil.h"
#include "internal/server/api/types/codec.h"

namespace tarno::server::api {
namespace {

using namespace std::chrono_literals;
using testutil::Fixture;
using testutil::Cookie;

// Decodes the answer through the API's own codec. A body that does not decode marks the test as
// failed but still returns, so callers go on with whatever `out` holds.
std::string TicketOf(const httpserver::Recorder& rec) {
  types::StreamTicketResponse out;
  auto tree = base::JsonParseFirstTree(rec.body());
  EXPECT_TRUE(tree && types::FromJSON(*tree, out)) << rec.body();
  return out.ticket;
}

TEST(StreamTickets, MintedForTheCallerOnly) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto minted = f.Serve("POST", "/api/v1/stream-tickets", {Cookie(alice.session)});
  ASSERT_EQ(minted.status(), 201) << minted.body();
  EXPECT_EQ(minted.headers().Get("Content-Type"), "application/json");
  // regex_match has to cover the whole ticket: exactly 32 lowercase hex digits, nothing before or
  // after.
  EXPECT_TRUE(std::regex_match(TicketOf(minted), std::regex("[0-9a-f]{32}"))) << minted.body();

  // A missing session and an unknown one get the same status.
  auto anonymous = f.Serve("POST", "/api/v1/stream-tickets");
  EXPECT_EQ(anonymous.status(), 401);
  auto bad_session = f.Serve("POST", "/api/v1/stream-tickets", {Cookie("nope")});
  EXPECT_EQ(bad_session.status(), 401);
}

// The in-process recorder cannot stream, so the route must refuse before it spends the ticket or
// subscribes to the hub; otherwise a client would lose its ticket to a failed request.
TEST(EventStream, InProcessCannotStreamAndLeavesTheTicket) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  const std::string ticket = TicketOf(f.Serve("POST", "/api/v1/stream-tickets", {Cookie(alice.session)}));
  auto w = f.Serve("GET", "/api/v1/events?ticket=" + ticket);
  EXPECT_EQ(w.status(), 500);
  EXPECT_EQ(w.body(), "streaming unsupported\n");
  // The same ticket goes directly to spendTicket. The first call returns the tenant, which shows
  // that the refused request left it valid, and the second returns nothing, because a ticket works
  // once.
  auto again = httpserver::Request::Make("GET", "/api/v1/events?ticket=" + ticket);
  ASSERT_TRUE(again);
  EXPECT_EQ(f.api->spendTicket(*again), alice.tenant) << "the ticket was not spent";
  EXPECT_EQ(f.api->spendTicket(*again), std::nullopt);
  EXPECT_EQ(f.api->snapshots().Subscribers(), 0u);
}

TEST(Audit, ListingsAndLimits) {
  Fixture f;
  auto alice = f.SignUp("alice@example.test");
  auto bob = f.SignUp("bob@example.test");
  // Three rows for alice and one for bob, appended in a known order. The "odd" row has a detail
  // that is no JSON and so names no VM.
  ASSERT_TRUE(f.st->AppendAudit(alice.tenant, "vm.create", R"({"name":"a","vm_id":"v1"})"));
  ASSERT_TRUE(f.st->AppendAudit(alice.tenant, "odd", "not json"));
  ASSERT_TRUE(f.st->AppendAudit(alice.tenant, "vm.delete", R"({"vm_id":"v1"})"));
  ASSERT_TRUE(f.st->AppendAudit(bob.tenant, "vm.create", R"({"vm_id":"v2"})"));

  // An empty limit counts as absent, 1 and 1000 are the accepted ends, and 0 and 1001 fall just
  // outside. "1x" and "+5" are refused, so the whole value must be plain digits. With a repeated
  // parameter the first one counts.
  struct Case {
    std::string query;
    int status;
    size_t rows;  // when 200
  } cases[] = {
      {"", 200, 3},           {"?limit=", 200, 3},      {"?limit=1", 200, 1},
      {"?limit=1000", 200, 3}, {"?limit=0", 400, 0},     {"?limit=1001", 400, 0},
      {"?limit=x", 400, 0},    {"?limit=-1", 400, 0},    {"?limit=1x", 400, 0},
      {"?limit=+5", 400, 0},   {"?limit=2&limit=x", 200, 2},
  };
  for (const auto& c : cases) {
    auto w = f.Serve("GET", "/api/v1/audit" + c.query, {Cookie(alice.session)});
    EXPECT_EQ(w.status(), c.status) << c.query << ": " << w.body();
    if (c.status == 400) {
      EXPECT_EQ(w.body(), "limit must be 1..1000\n") << c.query;
      // A refusal is plain text, so parsing it as JSON below would throw.
      continue;
    }
    auto list = nlohmann::json::parse(w.body());
    EXPECT_EQ(list.size(), c.rows) << c.query;
  }
  auto all = nlohmann::json::parse(f.Serve("GET", "/api/v1/audit", {Cookie(alice.session)}).body());
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[0]["action"], "vm.delete") << "newest first";
  EXPECT_EQ(all[1]["detail"], "not json") << "a detail that is not JSON, as a string";
  // A detail that is valid JSON is embedded as an object, not as a quoted string.
  EXPECT_EQ(all[2]["detail"], (nlohmann::json{{"name", "a"}, {"vm_id", "v1"}}));
  EXPECT_TRUE(all[2]["at"].is_string());

  auto vm = nlohmann::json::parse(f.Serve("GET", "/api/v1/vms/v1/events", {Cookie(alice.session)}).body());
  // Two of alice's three rows name v1; the "odd" row is left out.
  ASSERT_EQ(vm.size(), 2u);
  EXPECT_EQ(vm[0]["action"], "vm.delete");
  EXPECT_EQ(vm[1]["action"], "vm.create");
  auto foreign = f.Serve("GET", "/api/v1/vms/v2/events", {Cookie(alice.session)});
  EXPECT_EQ(foreign.status(), 200);
  EXPECT_EQ(foreign.body(), "[]\n") << "another tenant's VM: no rows, not 404";
  // The VM listing applies the same lower bound to its limit.
  EXPECT_EQ(f.Serve("GET", "/api/v1/vms/v1/events?limit=0", {Cookie(alice.session)}).status(), 400);
  EXPECT_EQ(f.Serve("GET", "/api/v1/audit").status(), 401);
}

}  // namespace
}  // namespace tarno::server::api
