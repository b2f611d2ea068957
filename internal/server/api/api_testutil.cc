#include "internal/server/api/api_testutil.h"

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>

namespace tarno::server::api::testutil {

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
  for (const auto& l : Lines()) out += l + "\n";
  return out;
}

Config Fixture::DefaultConfig() {
  Config c;
  c.OIDC.Issuer = "http://127.0.0.1:1";
  c.OIDC.ClientID = "tarno";
  c.OIDC.PublicURL = "https://cp.example.test/";
  return c;
}

Fixture::Fixture(Config cfg, Options options) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "tarno-api-XXXXXX").string();
  if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir = tmpl;
  store::Options so;
  so.clock = &clock;
  so.logger = &log.logger();
  auto opened = store::Store::Open(dir + "/tarno.db", "10.100.0.0/16", so);
  if (!opened) throw std::runtime_error(opened.error().Text());
  st = std::move(*opened);
  if (!options.clock) options.clock = &clock;
  if (!options.logger) options.logger = &log.logger();
  api = API::New(std::move(cfg), *st, reg, hub, std::move(options));
  handler = api->Handler();
}

Fixture::~Fixture() {
  api.reset();
  st.reset();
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

}  // namespace tarno::server::api::testutil
