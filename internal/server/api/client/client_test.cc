// The client against a real HTTP server on loopback, through the libcurl transport.
#include "internal/server/api/client/client.h"

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "internal/base/context.h"
#include "internal/httpget/testserver_testutil.h"

namespace tarno::server::api::client {
namespace {

using httpget::testutil::Reply;
using httpget::testutil::TestServer;
using namespace std::chrono_literals;

// Parent context for the whole file. Cancelling is done on a child made with WithCancel, so one
// test's cancellation does not reach the others.
const base::Context kBg = base::Context::Background();

// Leaves `transport` null, so calls take the client's default libcurl transport and really cross
// the loopback socket. `base_suffix` is appended unescaped, which lets a case put stray slashes at
// the end of the base URL.
Client For(const TestServer& srv, std::string base_suffix = "", std::string token = "tok") {
  Client c;
  c.base_url = srv.URL("") + base_suffix;
  c.token = std::move(token);
  c.user_ca_label = "mcp";
  return c;
}

TEST(Client, UrlsHeadersAndBodies) {
  TestServer srv;
  // The "unknown" member has to be skipped by the decoder: a field added to the API must not break
  // the listing.
  srv.Route("/api/v1/vms", Reply::Body(200, R"([{"id":"v1","name":"a","unknown":1}])"));
  // Routes are keyed by the escaped target. An id whose "/" or "?" went out raw would ask for
  // another path and miss this reply.
  srv.Route("/api/v1/vms/a%2Fb%3Fc", Reply::Body(204, ""));
  srv.Route("/api/v1/delegations", Reply::Body(200, R"({"expires_at":"x","principals":["p"]})"));
  srv.Route("/api/v1/tokens", Reply::Body(201, R"({"token":"tarno_pat_x"})"));
  // Decoding this body would fail, so the upload succeeds only while the client leaves a 2xx
  // answer unread.
  srv.Route("/api/v1/tenants/t%2F1/user-cas", Reply::Body(201, "not json, never read"));

  // `call` reduces every operation to a Status, checking its typed result inside the lambda, so
  // operations with different result types fit one table. An empty `body` also means that no
  // content-type header is expected.
  struct Case {
    std::string name;
    std::string base_suffix;
    std::string token;
    std::function<base::Status(const Client&)> call;
    std::string method, target, body;
  };
  const std::vector<Case> cases = {
      {"trailing slashes dropped", "//", "tok",
       [](const Client& c) -> base::Status {
         auto vms = c.ListVMs(kBg);
         if (!vms) return base::Fail(vms.error());
         if (vms->size() != 1 || (*vms)[0].id != "v1") return base::Fail("wrong listing");
         return {};
       },
       "GET", "/api/v1/vms", ""},
      {"id escaped as one segment", "", "tok",
       [](const Client& c) { return c.DeleteVM(kBg, "a/b?c"); }, "DELETE",
       "/api/v1/vms/a%2Fb%3Fc", ""},
      {"empty token", "/", "", [](const Client& c) { return c.DeleteVM(kBg, "a/b?c"); },
       "DELETE", "/api/v1/vms/a%2Fb%3Fc", ""},
      {"PUT with a record", "", "tok",
       [](const Client& c) -> base::Status {
         auto d = c.CompleteDelegation(kBg, "ssh-ed25519-cert-v01@openssh.com AAAA");
         if (!d) return base::Fail(d.error());
         if (d->principals != std::vector<std::string>{"p"}) return base::Fail("principals");
         return {};
       },
       "PUT", "/api/v1/delegations",
       R"({"certificate":"ssh-ed25519-cert-v01@openssh.com AAAA"})"},
      {"ttl of 90.5 s sends 90", "", "tok",
       [](const Client& c) -> base::Status {
         auto t = c.CreateAPIToken("n", 90500ms);
         if (!t) return base::Fail(t.error());
         return t->token == "tarno_pat_x" ? base::Status{} : base::Fail("token");
       },
       "POST", "/api/v1/tokens", R"({"name":"n","ttl_seconds":90})"},
      {"user CA of a named tenant, answer unread", "", "tok",
       [](const Client& c) { return c.UploadUserCA(kBg, "t/1", "ssh-ed25519 AAAA"); }, "POST",
       "/api/v1/tenants/t%2F1/user-cas", R"({"public_key":"ssh-ed25519 AAAA","label":"mcp"})"},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& tc = cases[i];
    SCOPED_TRACE(tc.name);
    auto st = tc.call(For(srv, tc.base_suffix, tc.token));
    ASSERT_TRUE(st) << st.error().Text();
    auto seen = srv.Seen();
    // The server is shared and its log grows across cases, so after case i it must hold i + 1
    // requests. This shows that each call sends exactly one request, and that the last entry
    // belongs to this case.
    ASSERT_EQ(seen.size(), i + 1);
    const auto& got = seen.back();
    EXPECT_EQ(got.method, tc.method);
    EXPECT_EQ(got.target, tc.target);
    EXPECT_EQ(got.body, tc.body);
    if (tc.token.empty()) {
      EXPECT_EQ(got.headers.count("authorization"), 0u);
    } else {
      EXPECT_EQ(got.headers.at("authorization"), "Bearer " + tc.token);
    }
    if (tc.body.empty()) {
      EXPECT_EQ(got.headers.count("content-type"), 0u);
    } else {
      EXPECT_EQ(got.headers.at("content-type"), "application/json");
    }
  }
}

TEST(Client, Failures) {
  TestServer srv;
  // Three white-space bytes plus 4093 "a" make exactly 4096, so the first "b" is byte 4097.
  // Trimming before cutting would let three "b" into the kept text; the expected 4093 "a"
  // therefore pins the order.
  const std::string long_body = "  \n" + std::string(4093, 'a') + std::string(1000, 'b');
  srv.Route("/api/v1/vms", Reply::Body(409, long_body));
  // An empty body is not JSON, so this 200 fails in decoding. Having a 2xx status, it must not
  // carry an `Error` payload.
  srv.Route("/api/v1/hosts", Reply::Body(200, ""));
  srv.Route("/api/v1/volume-claims", Reply::Body(400, "  bad request\n"));
  // Well-formed JSON that decodes without trouble; the call must still fail because the ticket is
  // empty.
  srv.Route("/api/v1/stream-tickets", Reply::Body(200, R"({"ticket":""})"));
  const Client c = For(srv);

  auto vm = c.CreateVM(kBg, types::CreateVMRequest{});
  ASSERT_FALSE(vm);
  const Error* e = vm.error().As<Error>();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->method, "POST");
  EXPECT_EQ(e->path, "/api/v1/vms");
  EXPECT_EQ(e->status, 409);
  EXPECT_EQ(e->body, std::string(4093, 'a'));  // cut at 4096 bytes, then trimmed
  EXPECT_EQ(vm.error().Text(), "client: POST /api/v1/vms: 409: " + std::string(4093, 'a'));

  auto claims = c.ListVolumeClaims(kBg);
  ASSERT_FALSE(claims);
  EXPECT_EQ(claims.error().Text(), "client: GET /api/v1/volume-claims: 400: bad request");

  auto hosts = c.ListHosts(kBg);
  ASSERT_FALSE(hosts);
  EXPECT_EQ(hosts.error().As<Error>(), nullptr);
  EXPECT_TRUE(hosts.error().Text().starts_with("client: GET /api/v1/hosts: decoding response: "))
      << hosts.error().Text();

  auto ticket = c.MintStreamTicket(kBg);
  ASSERT_FALSE(ticket);
  EXPECT_EQ(ticket.error().Text(), "client: POST /api/v1/stream-tickets: no ticket in the response");

  // Works on a copy because `c` is const. The file scheme is refused by the transport before there
  // is any status, so the failure has the call's prefix but no `Error` payload.
  Client other = c;
  other.base_url = "file:///etc";
  auto refused = other.ListVMs(kBg);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Text().starts_with("client: GET /api/v1/vms: ")) << refused.error().Text();
  EXPECT_EQ(refused.error().As<Error>(), nullptr);
}

TEST(Client, SSHCAGateOff) {
  const std::string ca = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X";
  struct Case {
    int status;
    std::string body;
    bool gate_off;
    // Compared as a prefix, since the parse failure ends with a cause that is not fixed here.
    std::string text;
  };
  const std::vector<Case> cases = {
      {404, "not found\n", true, "ssh-ca gate is not enabled on this tarno server"},
      {500, "boom\n", false, "client: GET /api/v1/ssh-ca: 500: boom"},
      {200, R"({"ca":"not a key"})", false, "client: parsing ssh CA key: "},
  };
  for (const Case& tc : cases) {
    // A new server per case, as each one gives the same path a different reply.
    TestServer srv;
    srv.Route("/api/v1/ssh-ca", Reply::Body(tc.status, tc.body));
    auto line = For(srv).FetchSSHCALine(kBg);
    ASSERT_FALSE(line);
    EXPECT_TRUE(line.error().Text().starts_with(tc.text)) << line.error().Text();
    EXPECT_EQ(line.error().As<GateOffError>() != nullptr, tc.gate_off);
    // The 404 case is included on purpose: the gate-off error must keep the HTTP `Error` as its
    // cause, so callers can still read the status.
    if (tc.status != 200) {
      const Error* e = line.error().As<Error>();
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->status, tc.status);
    }
  }
  TestServer srv;
  // Inside the raw string `\n` is two characters, a JSON escape that becomes a real newline only
  // when the client decodes the answer.
  srv.Route("/api/v1/ssh-ca", Reply::Body(200, R"({"ca":")" + ca + R"(\n"})"));
  auto line = For(srv).FetchSSHCALine(kBg);
  ASSERT_TRUE(line) << line.error().Text();
  EXPECT_EQ(*line, ca + "\n");  // as received
  auto key = For(srv).FetchSSHCA(kBg);
  ASSERT_TRUE(key) << key.error().Text();
  // Parsing and printing the key again drops the newline that the line form keeps.
  EXPECT_EQ(sshkey::AuthorizedKeyLine(*key), ca);
}

TEST(Client, CancelledContextEndsTheCall) {
  TestServer srv;
  Reply stall = Reply::Body(200, std::string(100, ' '));
  stall.stall_after = 0;
  srv.Route("/api/v1/vms", stall);
  const base::Context ctx = kBg.WithCancel();
  // Cancels only after the server has seen the request, so the call is ended in flight rather than
  // refused at the start. ListVMs blocks the test's thread, hence the second one. Declared after
  // `srv` and `ctx`, the jthread is joined before the objects it captures by reference are
  // destroyed.
  std::jthread cancel([&] {
    if (srv.WaitRequests("/api/v1/vms", 1)) ctx.Cancel();
  });
  auto vms = For(srv).ListVMs(ctx);
  ASSERT_FALSE(vms);
  // `base::Is` has to find the cancellation beneath the "client: GET ..." text that the client
  // puts around transport errors.
  EXPECT_TRUE(base::Is(vms.error(), base::ErrCanceled)) << vms.error().Text();
}

TEST(ConsoleWSURL, SchemesAndEscapes) {
  struct Case {
    std::string base, vm, ticket, want;
  };
  // In the second case both trailing slashes go, and the ticket "x y&z=1+/" becomes
  // "x+y%26z%3D1%2B%2F": a space turns into "+", so a literal "+" must become %2B to stay
  // distinct. A scheme other than http or https passes through unchanged.
  const std::vector<Case> cases = {
      {"https://tarno.example/", "v1", "t", "wss://tarno.example/api/v1/vms/v1/console/ws?ticket=t"},
      {"http://127.0.0.1:8080//", "a/b", "x y&z=1+/", "ws://127.0.0.1:8080/api/v1/vms/a%2Fb/console/ws?ticket=x+y%26z%3D1%2B%2F"},
      {"http://h/prefix", "v?", "t", "ws://h/prefix/api/v1/vms/v%3F/console/ws?ticket=t"},
      {"unix:/x", "v", "t", "unix:/x/api/v1/vms/v/console/ws?ticket=t"},
  };
  for (const Case& tc : cases) {
    EXPECT_EQ(consoleWSURL(tc.base, tc.vm, tc.ticket), tc.want);
  }
}

}  // namespace
}  // namespace tarno::server::api::client
