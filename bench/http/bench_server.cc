// A minimal server for the HTTP benchmark: "/livez" and "/readyz" through the real
// server core, router, security headers and probes, wired as tarno-server wires them
// (both run on the I/O thread: "/livez" answers at once, "/readyz" waits there for its
// shared ping of a real SQLite store, made on a worker), on the address given.
//
//   tarno_http_bench_server <database file> [address] [io-threads]
//
// Prints "csp <policy>", "pid <pid>" and "listening <addr>" once bound, then serves until
// killed.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/server/health/health.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/security.h"
#include "internal/server/httpserver/server.h"
#include "internal/server/store/store.h"

using namespace tarno::server;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: tarno_http_bench_server <database file> [address] [io-threads]\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1], "10.77.0.0/16");
  if (!st) {
    std::fprintf(stderr, "bench server: open store: %s\n", st.error().c_str());
    return 1;
  }
  httpserver::Options o;
  o.address = argc > 2 ? argv[2] : "127.0.0.1:0";
  if (argc > 3) o.io_threads = std::atoi(argv[3]);
  std::string csp = httpserver::ContentSecurityPolicy({});
  o.decorate = httpserver::SecurityHeaders(csp);
  httpserver::Router router;
  if (!router.Handle("/livez", health::Live(), {.runs_inline = true}) ||
      !router.Handle("/readyz", health::Ready(health::kReadyTimeout, {health::DBCheck(**st)}),
                     {.runs_inline = true})) {
    std::fprintf(stderr, "bench server: routes refused\n");
    return 1;
  }
  o.inspect_head = [router](const httpserver::Request& head) { return router.Inspect(head); };
  httpserver::Server server(o, router);
  if (auto s = server.Listen(); !s) {
    std::fprintf(stderr, "bench server: %s\n", s.error().c_str());
    return 1;
  }
  std::printf("csp %s\npid %d\nlistening %s\n", csp.c_str(), static_cast<int>(::getpid()),
              server.Addr().c_str());
  std::fflush(stdout);
  auto s = server.Serve();
  std::fprintf(stderr, "bench server: %s\n", s ? "stopped" : s.error().c_str());
  return 0;
}
