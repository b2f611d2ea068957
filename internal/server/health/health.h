// Liveness and readiness probes of the server's HTTP front ("/livez", "/readyz").
//
// Live answers 200 "ok" to any method and checks nothing. Ready runs its checks one after
// the other under one shared time-out derived from the request's context and answers a
// small JSON report: 200 when every check passed, 503 otherwise, with one warning logged
// per failed check. The server registers one check, "db", pinging the store.
//
// Readiness requests that arrive while a check's probe is under way share that run
// instead of starting one each (shared.h): a burst of probes costs the database one ping,
// and every request still sees a result no older than itself.
//
// Ready is meant to run on the I/O thread (RouteOptions::runs_inline): a request then
// waits for its checks without holding a thread and answers through
// ResponseWriter::Defer, and only a request that makes a probe run hands it to a worker;
// the run's callers are then answered together from one task on an I/O thread.
// Where the writer cannot defer (a worker, an in-process call) it blocks its thread.
//
// Thread-safety: the handlers keep no result between requests; any number may run at
// once. Checks must be safe for concurrent use; a probe should return once its context
// ends, since a run shared by requests that have all gone is ended through its context.
#pragma once

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/httpserver/response.h"

namespace tarno::server::health {

struct Check {
  std::string name;
  // Healthy when it returns none.
  std::function<base::Status(const base::Context&)> probe;
};

// The "db" check over `db`, which must outlive the handler. What readiness needs of the
// database is one round trip that fails when it does not answer: `db.Ping(ctx)`, as the
// store offers it.
template <typename DB>
Check DBCheck(DB& db) {
  return Check{"db", [&db](const base::Context& ctx) -> base::Status { return db.Ping(ctx); }};
}

// Any method: "Content-Type: text/plain; charset=utf-8", 200, "ok\n".
httpserver::Handler Live();

// Any method: the checks' report {"checks":{<name>:"ok"|"unavailable"},"status":
// "ready"|"unready"} and a newline, as "application/json", 200 or 503.
httpserver::Handler Ready(std::chrono::milliseconds timeout, std::vector<Check> checks);

// The server's readiness time-out.
inline constexpr std::chrono::seconds kReadyTimeout{3};

}  // namespace tarno::server::health
