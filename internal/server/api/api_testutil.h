// Test helpers of package api: an API over a real store in a temporary directory, on a
// fake clock, with its log captured, and requests served in-process.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/server/api/api.h"
#include "internal/server/httpserver/recorder.h"
#include "internal/server/hub/hub.h"
#include "internal/server/registry/registry.h"
#include "internal/server/store/store.h"

namespace tarno::server::api::testutil {

// Request headers that carry a browser session and a personal access token.
inline std::string Cookie(const std::string& session) { return "Cookie: tarno_session=" + session; }
inline std::string Bearer(const std::string& token) { return "Authorization: Bearer " + token; }

// Log lines written through `logger`, for checks on what was logged.
class LogCapture {
 public:
  LogCapture();
  base::Logger& logger() { return *logger_; }
  std::vector<std::string> Lines() const;
  std::string All() const;

 private:
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  std::unique_ptr<base::Logger> logger_;
};

// A user CA and a user key (public halves only) for VM creations.
inline const std::string kUserCA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X";
inline const std::string kUserKey =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIKaP9pAzFtdCHVdyFj+xgTsTFQAtLvuRBYx/tbnWuchS "
    "alice@laptop";
inline const std::string kUserKeyFP = "SHA256:SwxKC+VzTEv6I9n5FXk57TBTQrvNJKOUDRLF/2V/UC8";
inline const std::string kDefaultImageSHA = std::string(64, 'd');

class Fixture {
 public:
  explicit Fixture(Config cfg = DefaultConfig(), Options options = {});
  ~Fixture();

  static Config DefaultConfig();

  // A tenant signed up for `email` (subject = email) and a session of it.
  struct SignedIn {
    std::string tenant;
    std::string session;
  };
  SignedIn SignUp(const std::string& email);

  // Serves `method target` through Handler() with `headers` ("Name: value" lines) and
  // `body`; cut_short marks the body as over the server's limit.
  httpserver::Recorder Serve(const std::string& method, const std::string& target,
                             const std::vector<std::string>& headers = {},
                             const std::string& body = "", bool cut_short = false);
  // As the server serves: the route's head decision first (an answer from the head, the
  // body limit, a body over it passed on cut short or answered 413), from `remote`.
  httpserver::Recorder ServeFrom(const std::string& remote, const std::string& method,
                                 const std::string& target,
                                 const std::vector<std::string>& headers = {},
                                 const std::string& body = "");

  // A host of `tenant` enrolled as an agent would (linux unless told).
  store::Host AddHost(const std::string& tenant, const std::string& name = "h1",
                      const std::string& arch = "amd64", const std::string& os = "linux");
  // kUserCA registered for `tenant`.
  void AddUserCA(const std::string& tenant);
  // Makes the host report now: online, with this agent version, capacity, metrics and
  // networks.
  void Report(const std::string& host_id, const std::string& agent_version,
              registry::Report report = {}, std::vector<std::string> networks = {});

  // The detail texts (JSON objects) of `tenant`'s audit rows with `action`, oldest first.
  std::vector<std::string> AuditDetails(const std::string& tenant, const std::string& action);

  base::FakeClock clock;
  LogCapture log;
  std::string dir;
  std::unique_ptr<store::Store> st;
  registry::Registry reg{clock};
  hub::Hub hub;
  std::unique_ptr<API> api;
  httpserver::Router handler;
};

}  // namespace tarno::server::api::testutil
