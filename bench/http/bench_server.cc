// A minimal server for the HTTP benchmark: "/livez" and "/readyz" through the real
// server core, router, security headers and probes, on the address given.
//
//   tarno_http_bench_server [address] [io-threads]
//
// Prints "csp <policy>" and "listening <addr>" once bound, then serves until killed.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/server/health/health.h"
#include "internal/server/httpserver/router.h"
#include "internal/server/httpserver/security.h"
#include "internal/server/httpserver/server.h"

using namespace tarno::server;

int main(int argc, char** argv) {
  httpserver::Options o;
  o.address = argc > 1 ? argv[1] : "127.0.0.1:0";
  if (argc > 2) o.io_threads = std::atoi(argv[2]);
  std::string csp = httpserver::ContentSecurityPolicy({});
  o.decorate = httpserver::SecurityHeaders(csp);
  httpserver::Router router;
  if (!router.Handle("/livez", health::Live()) ||
      !router.Handle("/readyz", health::Ready(health::kReadyTimeout, {}))) {
    std::fprintf(stderr, "bench server: routes refused\n");
    return 1;
  }
  httpserver::Server server(o, router);
  if (auto st = server.Listen(); !st) {
    std::fprintf(stderr, "bench server: %s\n", st.error().c_str());
    return 1;
  }
  std::printf("csp %s\nlistening %s\n", csp.c_str(), server.Addr().c_str());
  std::fflush(stdout);
  auto st = server.Serve();
  std::fprintf(stderr, "bench server: %s\n", st ? "stopped" : st.error().c_str());
  return 0;
}
