#include "internal/server/health/health.h"

#include <algorithm>
#include <map>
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

// The checks and how the report names them: the JSON object of their results has its keys
// in sorted order, each name once (a later check of the same name wins), so the report
// is assembled from keys written once here rather than built as a JSON value per request.
struct SharedChecks {
  struct Key {
    std::string json;  // the name as a JSON string
    size_t check;      // the check whose result it shows
  };
  std::vector<SharedCheck> checks;
  std::vector<Key> keys;

  explicit SharedChecks(std::vector<Check> list) {
    std::map<std::string, size_t> names;
    for (Check& c : list) {
      names[c.name] = checks.size();
      checks.push_back({std::move(c.name), std::make_unique<SharedProbe>(std::move(c.probe))});
    }
    for (const auto& [name, i] : names) keys.push_back({base::JsonDump(nlohmann::json(name)), i});
    ready_body = Body(std::vector<bool>(checks.size(), true));
  }

  // {"checks":{<name>:"ok"|"unavailable",...},"status":"ready"|"unready"} and a newline.
  std::string Body(const std::vector<bool>& passed) const {
    const bool ready = std::all_of(passed.begin(), passed.end(), [](bool p) { return p; });
    std::string body = "{\"checks\":{";
    for (const Key& k : keys) {
      if (body.back() != '{') body += ',';
      body += k.json;
      body += passed[k.check] ? ":\"ok\"" : ":\"unavailable\"";
    }
    body += ready ? "},\"status\":\"ready\"}\n" : "},\"status\":\"unready\"}\n";
    return body;
  }

  std::string ready_body;  // the report when every check passed, the usual one: made once
};

// One readiness request: its checks' results, in registration order, under one deadline.
class Readiness : public std::enable_shared_from_this<Readiness> {
 public:
  Readiness(std::shared_ptr<const SharedChecks> checks, base::Context ctx)
      : checks_(std::move(checks)), ctx_(std::move(ctx)), passed_(checks_->checks.size(), false) {}

  // Runs the checks on this thread, then writes the report.
  void RunHere(httpserver::ResponseWriter& w) {
    for (size_t i = 0; i < passed_.size(); ++i) Record(i, (*checks_->checks[i].probe)(ctx_));
    ctx_.Cancel();
    Write(w);
  }

  // Runs the checks from check `i` on without blocking, then sends the report through
  // `answer`. A check's probe, when this request makes the run, goes to a worker.
  void RunLater(size_t i, std::shared_ptr<httpserver::DeferredResponse> answer) {
    if (i == passed_.size()) {
      ctx_.Cancel();
      answer->Send([self = shared_from_this()](httpserver::ResponseWriter& w) { self->Write(w); });
      return;
    }
    auto run = [answer](std::function<void()> work) { answer->RunBlocking(std::move(work)); };
    // A run's callers are answered from an I/O thread: the worker that made it is free at
    // once, and their answers go out there without a post and a wake-up each.
    auto deliver = [answer](std::function<void()> task) { answer->RunOnIOThread(std::move(task)); };
    checks_->checks[i].probe->Join(ctx_, std::move(run), std::move(deliver),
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
                    {{"check", checks_->checks[i].name}, {"err", st.error()}});
    }
  }

  void Write(httpserver::ResponseWriter& w) const {
    const bool ready = std::all_of(passed_.begin(), passed_.end(), [](bool p) { return p; });
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(ready ? 200 : 503);
    (void)w.Write(ready ? checks_->ready_body : checks_->Body(passed_));
  }

  const std::shared_ptr<const SharedChecks> checks_;
  const base::Context ctx_;
  std::vector<bool> passed_;  // written by one check's completion at a time
};

}  // namespace

httpserver::Handler Ready(std::chrono::milliseconds timeout, std::vector<Check> checks) {
  auto list = std::make_shared<const SharedChecks>(std::move(checks));
  return [timeout, list = std::move(list)](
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
