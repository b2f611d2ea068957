// The endpoint behind the API's user authentication, as start-up mounts it, over the real
// API and store (api_testutil's Fixture): who the tools act as, and the body limit.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/server/api/api_testutil.h"
#include "internal/server/httpserver/recorder.h"
#include "internal/server/mcphttp/mcphttp.h"

namespace tarno::server::mcphttp {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

// One fixture API serves twice: its router is what the tools call in-process, and its UserAuth
// wraps the endpoint. A token created in the fixture's store is thus checked at the door and again
// on every REST call a tool makes.
class Endpoint : public ::testing::Test {
 protected:
  void SetUp() override {
    alice_ = f_.SignUp("alice@example.test");
    auto t = f_.st->CreateAPIToken(alice_.tenant, "mcp", 0ns);
    ASSERT_TRUE(t) << t.error().Text();
    token_ = t->Secret;
    // This gives tenant_info exactly one registered CA to report, which ATokenActsAsItsTenant
    // counts and compares.
    f_.AddUserCA(alice_.tenant);
    // The dialer's collaborators (tcp, lookup, creds) stay unset, as these tests call only
    // tenant_info and vm_list, not a tool that runs commands on a VM.
    Deps d;
    d.handler = f_.api->Handler();
    d.vm_user = "ubuntu";
    d.delegations_url = "/api/v1/delegations";
    handler_ = f_.api->UserAuth(New(std::move(d)));
  }

  // Runs the handler on the calling thread and returns its recorded answer. With cut_short the
  // message is ignored and the request carries no body.
  httpserver::Recorder Post(const std::vector<std::pair<std::string, std::string>>& headers,
                            const json& message, bool cut_short = false) {
    auto r = httpserver::Request::Make("POST", "/mcp");
    EXPECT_TRUE(r);
    r->MutableHeaders().Add("Content-Type", "application/json");
    r->MutableHeaders().Add("Accept", "application/json");
    for (const auto& [k, v] : headers) r->MutableHeaders().Add(k, v);
    if (cut_short) {
      // The flag alone is what the endpoint's limit looks at, so no body of more than 16 MiB has
      // to be built.
      r->SetBodyCutShort(true);
    } else {
      r->SetBody(message.dump());
    }
    httpserver::Recorder w;
    handler_(w, *r);
    return w;
  }

  static json Call(std::string tool) {
    return {{"jsonrpc", "2.0"},
            {"id", 7},
            {"method", "tools/call"},
            {"params", {{"name", std::move(tool)}, {"arguments", json::object()}}}};
  }

  api::testutil::Fixture f_;
  api::testutil::Fixture::SignedIn alice_;
  std::string token_;
  httpserver::Handler handler_;
};

TEST_F(Endpoint, ATokenActsAsItsTenant) {
  auto w = Post({{"Authorization", "Bearer " + token_}}, Call("tenant_info"));
  ASSERT_EQ(w.status(), 200) << w.body();
  auto res = json::parse(w.body())["result"];
  // A failed tool call is still HTTP 200; the failure shows only in isError, which counts as false
  // when absent.
  EXPECT_FALSE(res.value("isError", false)) << w.body();
  ASSERT_EQ(res["structuredContent"]["registered_cas"].size(), 1u) << w.body();
  // The REST API, asked directly with the same token, must name the same CA; this ties the tool's
  // answer to the token's tenant.
  EXPECT_EQ(res["structuredContent"]["registered_cas"][0]["fingerprint"],
            json::parse(f_.Serve("GET", "/api/v1/user-cas", {"Authorization: Bearer " + token_})
                            .body())[0]["fingerprint"]);

  auto vms = Post({{"Authorization", "Bearer " + token_}}, Call("vm_list"));
  ASSERT_EQ(vms.status(), 200);
  EXPECT_FALSE(json::parse(vms.body())["result"].value("isError", false)) << vms.body();
}

// UserAuth accepts the session cookie, but serverFor hands on only the Authorization header. The
// in-process client then has an empty token, so the API refuses its calls, while tools/list needs
// no API call and works.
TEST_F(Endpoint, ACookieOnlyCallerListsToolsButEveryCallIsRefused) {
  const std::pair<std::string, std::string> cookie{"Cookie", "tarno_session=" + alice_.session};
  auto list = Post({cookie}, {{"jsonrpc", "2.0"}, {"id", 1}, {"method", "tools/list"}});
  ASSERT_EQ(list.status(), 200) << list.body();
  // The count covers the whole tool set, so adding or removing a tool means changing it here.
  EXPECT_EQ(json::parse(list.body())["result"]["tools"].size(), 14u);

  for (const char* tool : {"tenant_info", "vm_list"}) {
    auto w = Post({cookie}, Call(tool));
    ASSERT_EQ(w.status(), 200) << w.body();
    auto res = json::parse(w.body())["result"];
    EXPECT_TRUE(res.value("isError", false)) << w.body();
    EXPECT_NE(res["content"][0]["text"].get<std::string>().find("401: sign in required"),
              std::string::npos)
        << w.body();
  }
}

// UserAuth runs before the size check in New, so an oversized anonymous request gets 401 and not
// 413.
TEST_F(Endpoint, TheBodyLimitIsAnsweredOnlyToAuthenticatedCallers) {
  auto anonymous = Post({}, json::object(), /*cut_short=*/true);
  EXPECT_EQ(anonymous.status(), 401);
  EXPECT_EQ(anonymous.body(), "sign in required\n");

  auto signed_in = Post({{"Authorization", "Bearer " + token_}}, json::object(), true);
  EXPECT_EQ(signed_in.status(), 413);
  EXPECT_EQ(signed_in.body(), "request body too large\n");

  // This body is whole, so the refusal comes from authentication alone; a rejected token is told
  // apart from a request with no credentials by its message.
  auto bad_token = Post({{"Authorization", "Bearer tarno_pat_" + std::string(64, '0')}},
                        Call("tenant_info"));
  EXPECT_EQ(bad_token.status(), 401);
  EXPECT_EQ(bad_token.body(), "invalid token\n");
}

}  // namespace
}  // namespace tarno::server::mcphttp
