#include "internal/server/health/health.h"

#include <memory>

#include <nlohmann/json.hpp>

#include "internal/base/json.h"
#include "internal/base/log.h"
#include "internal/server/health/shared.h"

namespace tarno::server::health {

httpserver::Handler Live() {
  return [](httpserver::ResponseWriter& w, const httpserver::Request&) {
    w.Headers().Set("Content-Type", "text/plain; charset=utf-8");
    w.WriteHeader(200);
    (void)w.Write("ok\n");
  };
}

namespace {

// A check whose concurrent probes share one run.
struct SharedCheck {
  std::string name;
  std::unique_ptr<SharedProbe> probe;
};

}  // namespace

httpserver::Handler Ready(std::chrono::milliseconds timeout, std::vector<Check> checks) {
  auto list = std::make_shared<std::vector<SharedCheck>>();
  for (Check& c : checks) {
    list->push_back({std::move(c.name), std::make_unique<SharedProbe>(std::move(c.probe))});
  }
  return [timeout, list = std::shared_ptr<const std::vector<SharedCheck>>(std::move(list))](
             httpserver::ResponseWriter& w, const httpserver::Request& r) {
    base::Context ctx = r.Ctx().WithTimeout(timeout);
    nlohmann::json results = nlohmann::json::object();
    bool ready = true;
    for (const SharedCheck& c : *list) {
      base::Status st = (*c.probe)(ctx);
      // A probe that answers only after the deadline did not answer in time.
      if (st && ctx.Done()) st = base::Fail(ctx.Err().value_or(base::ErrDeadlineExceeded));
      if (st) {
        results[c.name] = "ok";
        continue;
      }
      results[c.name] = "unavailable";
      ready = false;
      base::LogWarn("readiness check failed", {{"check", c.name}, {"err", st.error()}});
    }
    ctx.Cancel();
    nlohmann::json body = {{"checks", std::move(results)},
                           {"status", ready ? "ready" : "unready"}};
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    (void)w.Write(base::JsonDump(body) + "\n");
  };
}

}  // namespace tarno::server::health
