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
    ready_body = Body({});
  }

  // {"checks":{<name>:"ok"|"unavailable",...},"status":"ready"|"unready"} and a newline;
  // `failed` marks the checks that failed, empty when none did.
  std::string Body(const std::vector<bool>& failed) const {
    const bool ready = std::none_of(failed.begin(), failed.end(), [](bool f) { return f; });
    std::string body = "{\"checks\":{";
    for (const Key& k : keys) {
      if (body.back() != '{') body += ',';
      body += k.json;
      body += !failed.empty() && failed[k.check] ? ":\"unavailable\"" : ":\"ok\"";
    }
    body += ready ? "},\"status\":\"ready\"}\n" : "},\"status\":\"unready\"}\n";
    return body;
  }

  std::string ready_body;  // the report when every check passed, the usual one: made once
};

// One readiness request: its checks' results, in registration order, under one deadline.
// It is also the request's caller of each check's SharedProbe, so that joining a shared
// run costs the request no allocation of its own.
class Readiness final : public SharedProbe::Caller,
                        public std::enable_shared_from_this<Readiness> {
 public:
  Readiness(std::shared_ptr<const SharedChecks> checks, base::Context ctx)
      : checks_(std::move(checks)), ctx_(std::move(ctx)) {}

  // Runs the checks on this thread, then writes the report.
  void RunHere(httpserver::ResponseWriter& w) {
    for (size_t i = 0; i < checks_->checks.size(); ++i) {
      Record(i, (*checks_->checks[i].probe)(ctx_));
    }
    ctx_.Cancel();
    Write(w);
  }

  // Runs the checks without blocking, then sends the report through `answer`. A check's
  // probe, when this request makes the run, goes to a worker.
  void RunLater(std::shared_ptr<httpserver::DeferredResponse> answer) {
    answer_ = std::move(answer);
    Next();
  }

  const base::Context& Ctx() const override { return ctx_; }
  void MakeRun(std::function<void()> work) override { answer_->RunBlocking(std::move(work)); }
  // A run's callers are answered from an I/O thread: the worker that made it is free at
  // once, and their answers go out there without a post and a wake-up each.
  bool Deliver(std::function<void()>& task) override {
    answer_->RunOnIOThread(std::move(task));
    return true;
  }
  void Done(base::Status st) override {
    Record(check_, std::move(st));
    ++check_;
    Next();
  }

 private:
  // Joins check `check_`'s probe, or sends the report once every check has its result.
  void Next() {
    if (check_ < checks_->checks.size()) {
      checks_->checks[check_].probe->Join(shared_from_this());
      return;
    }
    ctx_.Cancel();
    answer_->Send([self = shared_from_this()](httpserver::ResponseWriter& w) { self->Write(w); });
  }

  void Record(size_t i, base::Status st) {
    // A probe that answers only after the deadline did not answer in time.
    if (st && ctx_.Done()) st = base::Fail(ctx_.Err().value_or(base::ErrDeadlineExceeded));
    if (st) return;
    if (failed_.empty()) failed_.resize(checks_->checks.size(), false);
    failed_[i] = true;
    base::LogWarn("readiness check failed",
                  {{"check", checks_->checks[i].name}, {"err", st.error()}});
  }

  void Write(httpserver::ResponseWriter& w) const {
    const bool ready = failed_.empty();
    w.WriteHeader(ready ? 200 : 503);
    (void)w.Write(ready ? checks_->ready_body : checks_->Body(failed_));
  }

  const std::shared_ptr<const SharedChecks> checks_;
  const base::Context ctx_;
  std::shared_ptr<httpserver::DeferredResponse> answer_;  // while deferred
  size_t check_ = 0;          // the check under way when deferred
  std::vector<bool> failed_;  // sized at the first failure; one check's completion at a time
};

}  // namespace

httpserver::Handler Ready(std::chrono::milliseconds timeout, std::vector<Check> checks) {
  auto list = std::make_shared<const SharedChecks>(std::move(checks));
  return [timeout, list = std::move(list)](
             httpserver::ResponseWriter& w, const httpserver::Request& r) {
    // Set here, where the request was read, rather than where a shared run answers many
    // at once: that thread then allocates less for requests that are not its own.
    w.Headers().Set("Content-Type", "application/json");
    auto ready = std::make_shared<Readiness>(list, r.Ctx().WithTimeout(timeout));
    // On the I/O thread the request waits without a thread; elsewhere on this one.
    if (auto answer = w.Defer()) {
      ready->RunLater(std::move(answer));
    } else {
      ready->RunHere(w);
    }
  };
}

}  // namespace tarno::server::health
