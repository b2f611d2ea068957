// Prepares the web benchmark's database: one tenant with a browser session, a personal
// access token and `vms` VMs spread over `hosts` hosts (offline: no agent runs, so only the
// benchmark's own changes make state events). Prints "session <value>", "token <value>"
// and one "vm <id>" line per VM.
//
//   tarno_web_bench_setup <db path> <hosts> <vms>
#include <chrono>
#include <cstdio>
#include <string>

#include "internal/server/store/store.h"

using namespace tarno::server;

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: tarno_web_bench_setup <db path> <hosts> <vms>\n");
    return 2;
  }
  const int hosts = std::stoi(argv[2]), vms = std::stoi(argv[3]);
  if (hosts < 1 || vms < hosts) return std::fprintf(stderr, "need 1 <= hosts <= vms\n"), 2;
  auto st = store::Store::Open(argv[1], "10.100.0.0/16");
  if (!st) return std::fprintf(stderr, "open store: %s\n", st.error().c_str()), 1;
  auto tenant = (*st)->CreateTenantForIdentity("https://bench.test", "bench", "bench@example.test");
  if (!tenant) return std::fprintf(stderr, "%s\n", tenant.error().c_str()), 1;
  auto session = (*st)->CreateSession(tenant->ID, std::chrono::hours(1));
  if (!session) return std::fprintf(stderr, "%s\n", session.error().c_str()), 1;
  auto token = (*st)->CreateAPIToken(tenant->ID, "bench", std::chrono::hours(1));
  if (!token) return std::fprintf(stderr, "%s\n", token.error().c_str()), 1;
  std::printf("session %s\ntoken %s\n", session->c_str(), token->Secret.c_str());
  for (int h = 0; h < hosts; ++h) {
    auto et = (*st)->CreateEnrollmentToken(tenant->ID);
    if (!et) return std::fprintf(stderr, "%s\n", et.error().c_str()), 1;
    auto host = (*st)->RedeemEnrollmentToken(*et, {.Name = "host-" + std::to_string(h), .OS = "linux",
                                                  .Arch = "amd64", .Provisioner = "cloudhv",
                                                  .Remote = "127.0.0.1", .BridgeCIDR = std::nullopt});
    if (!host) return std::fprintf(stderr, "%s\n", host.error().c_str()), 1;
    // The remainder goes to the first hosts.
    const int here = vms / hosts + (h < vms % hosts ? 1 : 0);
    for (int v = 0; v < here; ++v) {
      store::VM vm;
      vm.HostID = host->ID;
      vm.Name = "vm-" + std::to_string(h) + "-" + std::to_string(v);
      vm.ImageURL = "https://images.test/i";
      vm.ImageSHA256 = std::string(64, 'a');
      vm.VCPUs = 1;
      vm.MemMB = 512;
      vm.DiskGB = 1;
      vm.PowerState = "running";
      if (auto s = (*st)->CreateVM(vm); !s) return std::fprintf(stderr, "%s\n", s.error().c_str()), 1;
      auto made = (*st)->VMByTenantName(tenant->ID, vm.Name);
      if (!made) return std::fprintf(stderr, "%s\n", made.error().c_str()), 1;
      std::printf("vm %s\n", made->ID.c_str());
    }
  }
  return 0;
}
