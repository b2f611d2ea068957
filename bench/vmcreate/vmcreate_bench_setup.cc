// Prepares the VM-create benchmark's database: one tenant with a personal access token and
// a user CA, and `hosts` enrolled hosts. Prints "token <value>" and one "host <id>" line per
// host on standard output, and writes one host credential per line to `creds`, for the
// fake agent's load mode.
//
//   tarno_vmcreate_bench_setup <db path> <host secret> <hosts> <creds file>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

#include "internal/server/hosttoken/hosttoken.h"
#include "internal/server/store/store.h"

using namespace tarno::server;

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: tarno_vmcreate_bench_setup <db path> <host secret> <hosts> <creds file>\n");
    return 2;
  }
  auto st = store::Store::Open(argv[1], "10.0.0.0/8");
  if (!st) return std::fprintf(stderr, "open store: %s\n", st.error().c_str()), 1;
  auto tenant = (*st)->CreateTenantForIdentity("https://bench.test", "bench", "bench@example.test");
  if (!tenant) return std::fprintf(stderr, "%s\n", tenant.error().c_str()), 1;
  auto token = (*st)->CreateAPIToken(tenant->ID, "bench", std::chrono::hours(1));
  if (!token) return std::fprintf(stderr, "%s\n", token.error().c_str()), 1;
  auto ca = (*st)->AddTenantUserCA(
      tenant->ID, "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X",
      "", "bench", "bench");
  if (!ca) return std::fprintf(stderr, "%s\n", ca.error().c_str()), 1;
  std::printf("token %s\n", token->Secret.c_str());
  std::ofstream creds(argv[4]);
  const int hosts = std::stoi(argv[3]);
  for (int i = 0; i < hosts; ++i) {
    auto enroll = (*st)->CreateEnrollmentToken(tenant->ID);
    if (!enroll) return std::fprintf(stderr, "%s\n", enroll.error().c_str()), 1;
    auto h = (*st)->RedeemEnrollmentToken(*enroll, {.Name = "bench-" + std::to_string(i),
                                                    .OS = "linux",
                                                    .Arch = "amd64",
                                                    .Provisioner = "fake",
                                                    .Remote = "127.0.0.1",
                                                    .BridgeCIDR = std::nullopt});
    if (!h) return std::fprintf(stderr, "%s\n", h.error().c_str()), 1;
    std::printf("host %s\n", h->ID.c_str());
    creds << hosttoken::Mint(argv[2], h->ID, h->CredGeneration, std::chrono::system_clock::now()) << "\n";
  }
  return creds ? 0 : 1;
}
