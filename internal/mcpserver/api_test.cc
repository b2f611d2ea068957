// API over the real typed client, against an HTTP server on loopback: the two operations of
// its own (host choice, labelled CA upload) and that the others reach the API unchanged.
#include "internal/mcpserver/api.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/httpget/testserver_testutil.h"

namespace tarno::mcpserver {
namespace {

using httpget::testutil::Reply;
using httpget::testutil::TestServer;
using nlohmann::json;

const base::Context kBg = base::Context::Background();

// Builds a client aimed at the loopback server, with a fixed token that the tests can look for in
// the request headers.
server::api::client::Client ClientFor(const TestServer& srv, std::string label) {
  server::api::client::Client c;
  c.base_url = srv.URL("");
  c.token = "tarno_pat_x";
  c.user_ca_label = std::move(label);
  return c;
}

// Uploads twice through one API, first with a label and then without, so that a label leaking from
// the first call into the shared client would show in the second request.
TEST(APITest, RegisterUserCAUsesALabelledCopy) {
  TestServer srv;
  // The reply body is not JSON, yet both uploads must succeed: the 201 status alone decides.
  srv.Route("/api/v1/user-cas", Reply::Body(201, "not read"));
  API api(ClientFor(srv, "client-label"));
  ASSERT_TRUE(api.RegisterUserCA(kBg, "ssh-ed25519 AAAA c", "team").has_value());
  ASSERT_TRUE(api.RegisterUserCA(kBg, "ssh-ed25519 BBBB", "").has_value());
  auto seen = srv.Seen();
  // Stops the test before seen[0] and seen[1] are indexed if a request is missing.
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, "/api/v1/user-cas");
  // Bodies are compared as parsed JSON, so key order and spacing do not matter.
  EXPECT_EQ(json::parse(seen[0].body),
            json::parse(R"({"public_key":"ssh-ed25519 AAAA c","label":"team"})"));
  EXPECT_EQ(json::parse(seen[1].body),
            json::parse(R"({"public_key":"ssh-ed25519 BBBB","label":"client-label"})"));
  EXPECT_EQ(seen[1].headers["authorization"], "Bearer tarno_pat_x");
  EXPECT_EQ(api.client().user_ca_label, "client-label");  // the shared client is unchanged
}

TEST(APITest, FirstEligibleHostChoosesFromTheListing) {
  TestServer srv;
  // h1 comes first and is online, but its agent v0.0.3 does not qualify; h2 with v0.0.4 does.
  // Picking h2 therefore shows that the version is checked and not just the position.
  srv.Route("/api/v1/hosts",
            Reply::Body(200, R"([{"id":"h1","name":"old","online":true,"agent_version":"v0.0.3"},
                                  {"id":"h2","name":"new","online":true,"agent_version":"v0.0.4","host_networks":["lan"]}])"));
  API api(ClientFor(srv, ""));
  auto any = api.FirstEligibleHost(kBg, "");
  ASSERT_TRUE(any.has_value()) << any.error().Text();
  EXPECT_EQ(any->id, "h2");
  auto wan = api.FirstEligibleHost(kBg, "wan");
  ASSERT_FALSE(wan.has_value());
  // Only the start of the text is compared, leaving out the advice that follows. h1 is absent from
  // the list of networks because its agent rules it out before networks are considered.
  EXPECT_TRUE(wan.error().Text().starts_with(
      R"(no eligible host advertises network "wan" (online hosts advertise: new: lan); )"))
      << wan.error().Text();

  srv.Route("/api/v1/hosts", Reply::Body(401, "sign in required\n"));
  auto refused = api.FirstEligibleHost(kBg, "");
  ASSERT_FALSE(refused.has_value());
  // The client's text must arrive with nothing added by API; the newline that ends the reply body
  // is not part of it.
  EXPECT_EQ(refused.error().Text(), "client: GET /api/v1/hosts: 401: sign in required");
}

}  // namespace
}  // namespace tarno::mcpserver
