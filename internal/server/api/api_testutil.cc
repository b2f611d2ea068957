/*
 * Assembles a working API for a test and gives it requests without a network. A Fixture creates a
 * temporary directory, opens the store in it, builds the API over that store, the registry and the
 * hub, and keeps the resulting handler. Serve calls this handler directly, while ServeFrom first
 * applies the decision made from the request head. The other helpers write to the store or
 * registry behind the API, so what they set up is visible to later requests. Setup failures are
 * thrown as exceptions, which ends the test at once.
 */
#include "internal/server/api/api_testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace tarno::server::api::testutil {

// The sink captures this, so the object must stay at one address while the logger is in use. Lines
// are stamped from the system clock, not from the fixture's fake one.
LogCapture::LogCapture()
    : logger_(std::make_unique<base::Logger>(
          [this](std::string_view line) {
            std::lock_guard lk(mu_);
            lines_.emplace_back(line);
          },
          base::Level::Debug, base::SystemClock())) {}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

std::string LogCapture::All() const {
  std::string out;
  // Goes through Lines() and takes no lock itself: the mutex is not recursive, so holding it here
  // would deadlock.
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

Config Fixture::DefaultConfig() {
  Config c;
  c.OIDC.Issuer = "http://127.0.0.1:1";
  c.OIDC.ClientID = "tarno";
  // The trailing slash is dropped when API::URL joins a path.
  c.OIDC.PublicURL = "https://cp.example.test/";
  c.HostSecret = "test-host-secret";
  c.DefaultImages["amd64"] = {"https://images.example.test/debian-amd64.qcow2", kDefaultImageSHA};
  c.ServerCertSHA256 = std::string(64, 'c');
  c.AdvertiseHTTP = "http://127.0.0.1:8080";
  c.AdvertiseQUIC = "127.0.0.1:8443";
  return c;
}

Fixture::Fixture(Config cfg, Options options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarno-api-XXXXXX").string();
  // mkdtemp replaces the X characters in place, so the template must be a writable string and
  // holds the real directory name only after this call.
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  store::Options so;
  so.clock = &clock;
  so.logger = &log.logger();
  auto opened = store::Store::Open(dir + "/tarno.db", "10.100.0.0/16", so);
  if (!opened) throw std::runtime_error(opened.error().Text());
  st = std::move(*opened);
  // A clock or logger chosen by the test wins. Otherwise the API shares the store's, so that
  // advancing the fake clock moves both together.
  if (!options.clock) options.clock = &clock;
  if (!options.logger) options.logger = &log.logger();
  api = API::New(std::move(cfg), *st, reg, hub, std::move(options));
  handler = api->Handler();
}

Fixture::~Fixture() {
  // The API works on the store by reference and has to go first. The store is closed before its
  // directory is removed.
  api.reset();
  st.reset();
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

Fixture::SignedIn Fixture::SignUp(const std::string& email) {
  auto t = st->CreateTenantForIdentity("https://issuer.test", email, email);
  if (!t) throw std::runtime_error(t.error().Text());
  auto s = st->CreateSession(t->ID, std::chrono::hours(1));
  if (!s) throw std::runtime_error(s.error().Text());
  return {t->ID, *s};
}

httpserver::Recorder Fixture::Serve(const std::string& method, const std::string& target,
                                    const std::vector<std::string>& headers,
                                    const std::string& body, bool cut_short) {
  auto r = httpserver::Request::Make(method, target);
  if (!r) throw std::runtime_error("bad target " + target);
  for (const auto& h : headers) {
    // Every line must contain ": ". In "Cookie: a=b" the colon is at 6, so the value starts at 8.
    auto colon = h.find(": ");
    r->MutableHeaders().Add(h.substr(0, colon), h.substr(colon + 2));
  }
  r->SetBody(body);
  r->SetBodyCutShort(cut_short);
  r->SetRemoteAddr("192.0.2.7:4242");
  httpserver::Recorder w;
  handler(w, *r);
  return w;
}

httpserver::Recorder Fixture::ServeFrom(const std::string& remote, const std::string& method,
                                        const std::string& target,
                                        const std::vector<std::string>& headers,
                                        const std::string& body) {
  auto r = httpserver::Request::Make(method, target);
  if (!r) throw std::runtime_error("bad target " + target);
  for (const auto& h : headers) {
    auto colon = h.find(": ");
    r->MutableHeaders().Add(h.substr(0, colon), h.substr(colon + 2));
  }
  r->SetRemoteAddr(remote);
  httpserver::Recorder w;
  // An answer from the head ends the request before the handler or the body is involved.
  const httpserver::HeadDecision d = handler.Inspect(*r);
  if (d.answer) {
    httpserver::WriteError(w, d.answer->status, d.answer->message);
    return w;
  }
  // A body of exactly the limit is accepted. One byte more is either refused with 413 or, where
  // the route allows it, goes on without its content: the handler sees an empty body and the
  // cut-short flag.
  if (d.max_body_bytes && body.size() > *d.max_body_bytes) {
    if (!d.pass_oversized) {
      httpserver::WriteError(w, 413, "request body too large");
      return w;
    }
    r->SetBodyCutShort(true);
  } else {
    r->SetBody(body);
  }
  handler(w, *r);
  return w;
}

store::Host Fixture::AddHost(const std::string& tenant, const std::string& name,
                             const std::string& arch, const std::string& os) {
  auto token = st->CreateEnrollmentToken(tenant);
  if (!token) throw std::runtime_error(token.error().Text());
  auto h = st->RedeemEnrollmentToken(*token, {.Name = name,
                                              .OS = os,
                                              .Arch = arch,
                                              .Provisioner = "cloudhv",
                                              .Remote = "192.0.2.1",
                                              .BridgeCIDR = std::nullopt});
  if (!h) throw std::runtime_error(h.error().Text());
  return *h;
}

void Fixture::AddUserCA(const std::string& tenant) {
  if (auto s = st->AddTenantUserCA(tenant, kUserCA, "", "laptop", "test"); !s) {
    throw std::runtime_error(s.error().Text());
  }
}

void Fixture::Report(const std::string& host_id, const std::string& agent_version,
                     registry::Report report, std::vector<std::string> networks) {
  reg.SetAgentVersion(host_id, agent_version);
  reg.SetHostNetworks(host_id, std::move(networks));
  reg.UpdateReport(host_id, std::move(report));
}

std::vector<std::string> Fixture::AuditDetails(const std::string& tenant, const std::string& action) {
  auto rows = st->ListAudit(tenant, 1000);
  if (!rows) throw std::runtime_error(rows.error().Text());
  std::vector<std::string> out;
  for (const store::AuditEntry& e : *rows) {
    // ListAudit returns the newest first, so inserting at the front reverses the order. The
    // 1000-row cap applies before the filter on action.
    if (e.Action == action) out.insert(out.begin(), e.Detail);
  }
  return out;
}

}  // namespace tarno::server::api::testutil
