// tarno-devoidc: a development OpenID Connect provider on our HTTP core, for the run
// command and the sign-in tests. It signs in a configured user without a form.
//
//   tarno-devoidc -listen 127.0.0.1:8081 -client-id tarno-dev -redirect-uri URL
//                 [-issuer URL] [-client-secret S] [-users FILE] [-user LOGIN]
//
// Endpoints: discovery, the key set (an RSA and a P-256 key made at start, plus P-384),
// /authorize (client_id, the exact redirect_uri, an S256 challenge; signs in -user, or the
// user named by login_hint) and /token (client authentication checked before a code is
// spent; codes are single-use and live 60 s; S256 of the verifier checked). The users file
// is JSON: {"users":[{"login":"dev","alg":"RS256","fault":"","claims":{"sub":"dev",
// "email":"dev@example.test","email_verified":true}}]}; "alg" is RS256 or ES256; "fault" is
// one of wrong_iss, wrong_aud, expired, bad_signature, alg_none, hs256_rsa_pubkey,
// unknown_kid, no_id_token, basic_refused. Prints "listening <addr>" once bound; logs
// never carry codes, verifiers, secrets or tokens.
#include <chrono>
#include <cstdio>
#include <map>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/flags/flags.h"
#include "internal/httpget/httpget.h"
#include "internal/random/random.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/server.h"
#include "internal/server/oidc/oidc.h"
#include "internal/server/oidc/signer_testutil.h"

using namespace tarno;
using namespace tarno::server;
using nlohmann::json;

namespace {

// One account that can be signed in. The claims are only the base of its ID token: IDToken sets
// iss, aud, iat and exp over whatever they hold.
struct User {
  std::string login;
  std::string alg = "RS256";
  std::string fault;
  json claims;
};

// What Authorize ties to a code and Token compares when the code comes back. The steady clock
// keeps the lifetime unaffected by changes to the wall clock.
struct Code {
  std::string login;
  std::string redirect_uri;
  std::string challenge;
  std::chrono::steady_clock::time_point expires;
};

struct Flags {
  std::string listen = "127.0.0.1:8081";
  std::string issuer;
  std::string client_id = "tarno-dev";
  std::string client_secret;
  std::string redirect_uri;
  std::string users_file;
  std::string user = "dev";
};

// The two halves of the code flow meet in codes_: Authorize stores an entry and Token takes it
// out. The flags and users do not change after construction, so handlers read them without the
// lock.
class Provider {
 public:
  Provider(Flags f, std::map<std::string, User> users) : f_(std::move(f)), users_(std::move(users)) {}

  // The handlers capture this, so a copy of the returned router still calls into this very object,
  // which must outlive it and stay where it is.
  httpserver::Router Routes() {
    httpserver::Router r;
    (void)r.Handle("GET /.well-known/openid-configuration", [this](auto& w, const auto&) {
      // In these initializer lists a pair led by a string becomes an object member, while a list
      // of plain strings such as {"code"} becomes an array, even with one element.
      JSON(w, 200, {{"issuer", f_.issuer},
                    {"authorization_endpoint", f_.issuer + "/authorize"},
                    {"token_endpoint", f_.issuer + "/token"},
                    {"jwks_uri", f_.issuer + "/jwks"},
                    {"response_types_supported", {"code"}},
                    {"subject_types_supported", {"public"}},
                    {"id_token_signing_alg_values_supported", {"RS256", "ES256"}},
                    {"token_endpoint_auth_methods_supported",
                     {"client_secret_basic", "client_secret_post", "none"}},
                    {"code_challenge_methods_supported", {"S256"}}});
    });
    (void)r.Handle("GET /jwks", [this](auto& w, const auto&) {
      w.Headers().Set("Content-Type", "application/json");
      (void)w.Write(keys_.JWKS());
    });
    (void)r.Handle("GET /authorize", [this](auto& w, const auto& q) { Authorize(w, q); });
    (void)r.Handle("POST /token", [this](auto& w, const auto& q) { Token(w, q); });
    return r;
  }

 private:
  // Headers have to be set before WriteHeader sends them. Token answers pass through here as well,
  // and no-store keeps caches from holding them.
  static void JSON(httpserver::ResponseWriter& w, int status, const json& v) {
    w.Headers().Set("Content-Type", "application/json");
    w.Headers().Set("Cache-Control", "no-store");
    w.WriteHeader(status);
    (void)w.Write(v.dump());
  }

  // A missing parameter reads as an empty string and fails the same comparison as a wrong one.
  // Refusals are answered directly with 400, not by a redirect carrying an error.
  void Authorize(httpserver::ResponseWriter& w, const httpserver::Request& q) {
    auto p = [&](const char* k) { return q.QueryValue(k).value_or(""); };
    if (p("response_type") != "code") return httpserver::WriteError(w, 400, "response_type must be code");
    if (p("client_id") != f_.client_id) return httpserver::WriteError(w, 400, "unknown client_id");
    if (p("redirect_uri") != f_.redirect_uri) return httpserver::WriteError(w, 400, "redirect_uri not registered");
    if (p("code_challenge_method") != "S256" || p("code_challenge").empty()) {
      return httpserver::WriteError(w, 400, "an S256 code_challenge is required");
    }
    std::string login = p("login_hint").empty() ? f_.user : p("login_hint");
    // This check is what lets Token look the login up with at() without the risk of an exception.
    if (!users_.contains(login)) return httpserver::WriteError(w, 400, "unknown user");
    std::string code = random::Hex(16);
    {
      // The lock covers only the insertion; logging and writing the answer happen outside it.
      std::lock_guard lk(mu_);
      codes_[code] = {login, p("redirect_uri"), p("code_challenge"),
                      std::chrono::steady_clock::now() + std::chrono::seconds(60)};
    }
    base::LogInfo("authorized", {{"user", login}});
    w.Headers().Set("Location", f_.redirect_uri + (f_.redirect_uri.find('?') == std::string::npos ? "?" : "&") +
                                    httpget::FormEncode({{"code", code}, {"state", p("state")}}));
    w.WriteHeader(302);
  }

  // The client id and secret the request authenticates with, and whether Basic was used.
  struct ClientAuth {
    std::string id, secret;
    // Set even when the header's credentials could not be decoded. Token needs it for the
    // basic_refused fault and for its log line.
    bool basic = false;
  };
  // A Basic header decides alone: once it is present, credentials in the form are not looked at,
  // even if the header yields nothing.
  static ClientAuth Client(const httpserver::Request& q, const httpserver::Request& form) {
    ClientAuth a;
    std::string_view h = q.Headers().Get("Authorization");
    if (h.starts_with("Basic ")) {
      auto raw = base::Base64Decode(h.substr(6), base::Base64Variant::kStandard);
      if (raw) {
        auto colon = raw->find(':');
        // OAuth form-encodes the id and secret before joining them for Basic, so the query parser
        // is borrowed to undo that. "app:pw" becomes /?i=app&s=pw; without a colon, "app" is all
        // id and the secret stays empty.
        auto parts = httpserver::Request::Make("GET", "/?i=" + raw->substr(0, colon) + "&s=" +
                                                          (colon == std::string::npos ? "" : raw->substr(colon + 1)));
        if (parts) {
          a.id = parts->QueryValue("i").value_or("");
          a.secret = parts->QueryValue("s").value_or("");
        }
      }
      a.basic = true;
      return a;
    }
    a.id = form.QueryValue("client_id").value_or("");
    a.secret = form.QueryValue("client_secret").value_or("");
    return a;
  }

  void Token(httpserver::ResponseWriter& w, const httpserver::Request& q) {
    // The form body has the syntax of a query string, so it is wrapped in a made-up GET request
    // and read with QueryValue.
    auto form = httpserver::Request::Make("GET", "/?" + q.Body());
    if (!form) return JSON(w, 400, {{"error", "invalid_request"}});
    const std::string code = form->QueryValue("code").value_or("");
    ClientAuth client = Client(q, *form);
    // Held from the lookup to the erase, so that two requests bringing the same code cannot both
    // redeem it.
    std::unique_lock lk(mu_);
    auto it = codes_.find(code);
    // Null stands for a code that is unknown or already spent. The pointer leads into users_, not
    // codes_, so it stays valid after the entry is erased and the lock released.
    const User* user = it == codes_.end() ? nullptr : &users_.at(it->second.login);
    // Client authentication first: a refused client never spends a code.
    if ((client.basic && user && user->fault == "basic_refused") || client.id != f_.client_id ||
        !base::ConstantTimeEqual(client.secret, f_.client_secret)) {
      // With the basic_refused fault a Basic request ends here with its code intact, so a client
      // that tries again with the secret in the form can still redeem it.
      lk.unlock();
      base::LogInfo("token refused", {{"error", "invalid_client"}, {"basic", client.basic}});
      return JSON(w, 401, {{"error", "invalid_client"}});
    }
    // A wrong grant type also leaves the code unspent.
    if (form->QueryValue("grant_type").value_or("") != "authorization_code" || user == nullptr) {
      lk.unlock();
      return JSON(w, 400, {{"error", "invalid_grant"}});
    }
    // Copied because the erase invalidates the iterator. The code is spent before the checks
    // below, so one wrong verifier or redirect URI uses it up.
    Code c = it->second;
    codes_.erase(it);
    // The rest works on the copy and the user, so hashing and signing do not hold up other
    // requests.
    lk.unlock();
    const std::string verifier = form->QueryValue("code_verifier").value_or("");
    if (std::chrono::steady_clock::now() > c.expires ||
        form->QueryValue("redirect_uri").value_or("") != c.redirect_uri ||
        oidc::S256Challenge(verifier) != c.challenge) {
      base::LogInfo("token refused", {{"error", "invalid_grant"}});
      return JSON(w, 400, {{"error", "invalid_grant"}});
    }
    // The access token is random and not kept, as no endpoint here takes one. Its 300 seconds
    // match the normal lifetime of the ID token.
    json answer = {{"access_token", random::Hex(16)}, {"token_type", "Bearer"}, {"expires_in", 300}};
    if (user->fault != "no_id_token") answer["id_token"] = IDToken(*user);
    base::LogInfo("token issued", {{"user", user->login}, {"fault", user->fault}});
    JSON(w, 200, answer);
  }

  // Builds the token, bending one detail for the user's fault. no_id_token and basic_refused are
  // dealt with in Token; a fault string that nothing compares against gives an ordinary token.
  std::string IDToken(const User& u) {
    const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                         std::chrono::system_clock::now().time_since_epoch()).count();
    json claims = u.claims;
    // These four are assigned after the copy, so claims from the users file cannot override them.
    claims["iss"] = u.fault == "wrong_iss" ? f_.issuer + "/other" : f_.issuer;
    claims["aud"] = u.fault == "wrong_aud" ? "someone-else" : f_.client_id;
    claims["iat"] = now;
    // With now at 1000000, a normal token ends at 1000300 and an expired one at 996400, an hour
    // back, while iat stays at now in both.
    claims["exp"] = u.fault == "expired" ? now - 3600 : now + 300;
    std::string alg = u.alg;
    oidc::testutil::SignOptions opts;
    if (u.fault == "alg_none") alg = "none";
    if (u.fault == "hs256_rsa_pubkey") alg = "HS256";
    if (u.fault == "unknown_kid") opts.kid = "unknown-" + random::Hex(4);
    opts.corrupt_signature = u.fault == "bad_signature";
    return keys_.Sign(alg, claims.dump(), opts);
  }

  Flags f_;
  std::map<std::string, User> users_;
  oidc::testutil::SigningKeys keys_;
  // Guards codes_, which handlers on different threads may touch at once.
  std::mutex mu_;
  std::map<std::string, Code> codes_;
};

// Returns 2, so that main can report a bad start and choose the exit code in one statement;
// running failures exit with 1.
int Usage(const std::string& why) {
  std::fprintf(stderr,
               "tarno-devoidc: %s\nusage: tarno-devoidc -listen ADDR -client-id ID -redirect-uri URL "
               "[-issuer URL] [-client-secret S] [-users FILE] [-user LOGIN]\n",
               why.c_str());
  return 2;
}

}  // namespace

// The order is fixed by the issuer: parse the flags, load the users, listen, settle the issuer,
// build the provider, fill the router, and only then announce the address and serve.
int main(int argc, char** argv) {
  // SIGINT and SIGTERM keep their default action: the provider holds nothing to save.
  Flags f;
  flags::FlagSet fs("tarno-devoidc", [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
  });
  fs.String(&f.listen, "listen", "address to serve on");
  fs.String(&f.issuer, "issuer", "issuer URL (default: http:// and the bound address)");
  fs.String(&f.client_id, "client-id", "the one client's id");
  fs.String(&f.client_secret, "client-secret", "the client's secret");
  fs.String(&f.redirect_uri, "redirect-uri", "the client's redirect URI (required)");
  fs.String(&f.users_file, "users", "JSON file of users ({\"users\":[...]})");
  fs.String(&f.user, "user", "the one user's login when no users file is given");
  // The flag set has written its message and the usage.
  if (auto rest = fs.Parse({argv + 1, argv + argc}); !rest) {
    return base::Is(rest.error(), flags::ErrHelp) ? 0 : 2;
  } else if (!rest->empty()) {
    return Usage("unexpected argument " + rest->front());
  }
  if (f.redirect_uri.empty()) return Usage("-redirect-uri is required");
  std::map<std::string, User> users;
  if (f.users_file.empty()) {
    users[f.user] = {f.user, "RS256", "",
                     {{"sub", f.user}, {"email", f.user + "@tarno.localhost"}, {"email_verified", true}}};
  } else {
    auto text = base::ReadFile(f.users_file);
    if (!text) return Usage("users file: " + text.error().Text());
    // The last argument turns exceptions off: bad JSON gives a discarded value, which has to be
    // tested before anything else.
    auto doc = json::parse(*text, nullptr, false);
    if (doc.is_discarded() || !doc.contains("users") || !doc["users"].is_array()) {
      return Usage("users file: want {\"users\":[...]}");
    }
    for (const auto& u : doc["users"]) {
      User user{u.value("login", ""), u.value("alg", "RS256"), u.value("fault", ""),
                u.value("claims", json::object())};
      // When a login appears twice, the later entry wins. Whether the -user login is in the file
      // is not checked here; Authorize answers 400 for one that is not.
      users[user.login] = user;
    }
  }
  httpserver::Options o;
  o.address = f.listen;
  // Starts empty and is shared with the server's handler, so the assignment made after listening
  // reaches it. It has to be filled before Serve, because nothing synchronizes it with requests.
  auto router = std::make_shared<httpserver::Router>();
  // Declared before the server so that it is destroyed after it: the routes hold a plain pointer
  // to the provider.
  std::unique_ptr<Provider> provider;
  // The issuer defaults to the bound address, known only after listening.
  httpserver::Server server(o, [router](auto& w, const auto& q) { (*router)(w, q); });
  if (auto st = server.Listen(); !st) return Usage(st.error().Text());
  // Has to happen before the provider is made, which takes its own copy of the flags.
  if (f.issuer.empty()) f.issuer = "http://" + server.Addr();
  provider = std::make_unique<Provider>(f, std::move(users));
  *router = provider->Routes();
  std::printf("listening %s\nissuer %s\n", server.Addr().c_str(), f.issuer.c_str());
  // Output to a pipe is buffered in blocks, so without the flush a parent process waiting for this
  // line would not see it.
  std::fflush(stdout);
  auto st = server.Serve();
  base::FlushLogs();
  // A closed server counts as a normal end; the error is looked at only when the status is a
  // failure.
  return st || st.error().Is(httpserver::ErrServerClosed) ? 0 : 1;
}
