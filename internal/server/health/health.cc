#include "internal/server/health/health.h"

#include <memory>
#include <utility>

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
using SharedChecks = std::vector<SharedCheck>;

// One readiness request: its checks' results, in registration order, under one deadline.
class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  Readiness(std::shared_ptr<const SharedChecks> checks, base::Context ctx)
      : checks_(std::move(checks)), ctx_(std::move(ctx)), passed_(checks_->size(), false) {}

  // Runs the checks on this thread, then writes the report.
  void RunHere(httpserver::ResponseWriter& w) {
    for (size_t i = 0; i < checks_->size(); ++i) Record(i, (*(*checks_)[i].probe)(ctx_));
    ctx_.Cancel();
    Write(w);
  }

  // Runs the checks from check `i` on without blocking, then sends the report through
  // `answer`. A check's probe, when this request makes the run, goes to a worker.
  void RunLater(size_t i, std::shared_ptr<httpserver::DeferredResponse> answer) {
    if (i == checks_->size()) {
      ctx_.Cancel();
      answer->Send([self = shared_from_this()](httpserver::ResponseWriter& w) { self->Write(w); });
      return;
    }
    auto run = [answer](std::function<void()> work) { answer->RunBlocking(std::move(work)); };
    (*checks_)[i].probe->Join(ctx_, std::move(run),
                              [self = shared_from_this(), i, answer](base::Status st) {
                                self->Record(i, std::move(st));
                                self->RunLater(i + 1, answer);
                              });
  }

 private:
  void Record(size_t i, base::Status st) {
    // A probe that answers only after the deadline did not answer in time.
    if (st && ctx_.Done()) st = base::Fail(ctx_.Err().value_or(base::ErrDeadlineExceeded));
    passed_[i] = st.has_value();
    if (!st) {
      base::LogWarn("readiness check failed",
                    {{"check", (*checks_)[i].name}, {"err", st.error()}});
    }
  }

  void Write(httpserver::ResponseWriter& w) const {
    nlohmann::json results = nlohmann::json::object();
    bool ready = true;
    for (size_t i = 0; i < checks_->size(); ++i) {
      results[(*checks_)[i].name] = passed_[i] ? "ok" : "unavailable";
      ready = ready && passed_[i];
    }
    nlohmann::json body = {{"checks", std::move(results)},
                           {"status", ready ? "ready" : "unready"}};
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    (void)w.Write(base::JsonDump(body) + "\n");
  }

  const std::shared_ptr<const SharedChecks> checks_;
  const base::Context ctx_;
  std::vector<bool> passed_;  // written by one check's completion at a time
};

}  // namespace

httpserver::Handler Ready(std::chrono::milliseconds timeout, std::vector<Check> checks) {
  auto list = std::make_shared<SharedChecks>();
  for (Check& c : checks) {
    list->push_back({std::move(c.name), std::make_unique<SharedProbe>(std::move(c.probe))});
  }
  return [timeout, list = std::shared_ptr<const SharedChecks>(std::move(list))](
             httpserver::ResponseWriter& w, const httpserver::Request& r) {
    auto ready = std::make_shared<Readiness>(list, r.Ctx().WithTimeout(timeout));
    // On the I/O thread the request waits without a thread; elsewhere on this one.
    if (auto answer = w.Defer()) {
      ready->RunLater(0, std::move(answer));
    } else {
      ready->RunHere(w);
    }
  };
}

}  // namespace tarno::server::health
