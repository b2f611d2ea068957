#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/log.h"
#include "internal/base/signals.h"
#include "internal/server/boot/boot.h"
#include "internal/version/version.h"

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask.
  tarno::base::BlockSignals();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", std::string(tarno::version::Version()).c_str());
    tarno::base::ExitProcess(0);
  }
  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = tarno::server::boot::RunCLI(args);
  tarno::base::FlushLogs();
  if (!status) {
    std::fprintf(stderr, "tarno-server: %s\n", status.error().c_str());
    tarno::base::ExitProcess(1);
  }
  tarno::base::ExitProcess(0);
}
