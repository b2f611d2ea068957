// Prepares the API benchmark's database: one tenant with a browser session and a personal
// access token, printed as "session <value>" and "token <value>" for wrk to send.
//
//   tarno_api_bench_setup <db path>
#include <chrono>
#include <cstdio>

#include "internal/server/store/store.h"

using namespace tarno::server;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: tarno_api_bench_setup <db path>\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1], "10.100.0.0/16");
  if (!st) {
    std::fprintf(stderr, "open store: %s\n", st.error().c_str());
    return 1;
  }
  auto tenant = (*st)->CreateTenantForIdentity("https://bench.test", "bench", "bench@example.test");
  if (!tenant) return std::fprintf(stderr, "%s\n", tenant.error().c_str()), 1;
  auto session = (*st)->CreateSession(tenant->ID, std::chrono::hours(1));
  if (!session) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
  // A few tokens, so the listing has something to encode.
  std::string token;
  for (int i = 0; i < 5; ++i) {
    auto t = (*st)->CreateAPIToken(tenant->ID, "bench-" + std::to_string(i), std::chrono::hours(1));
    if (!t) return std::fprintf(stderr, "%s\n", t.error().c_str()), 1;
    token = t->Secret;
  }
  std::printf("session %s\ntoken %s\n", session->c_str(), token.c_str());
  return 0;
}
