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
