#include "internal/server/boot/boot.h"

#include <chrono>

#include "internal/base/log.h"
#include "internal/server/boot/flags.h"

namespace tarno::server::boot {

namespace {

constexpr auto kShutdownDrain = std::chrono::seconds(5);

}  // namespace

base::Status RunCLI(const std::vector<std::string>& args, Env& env) {
  std::string usage;
  auto flags = ParseFlags(args, &usage);
  if (!flags) {
    if (env.err) env.err(usage);
    return base::Fail(flags.error());
  }
  return Run(flags->config, env);
}

base::Status Run(const std::string& config_path, Env& env) {
  Server server(env);
  if (auto s = server.Start(config_path); !s) return s;
  // A fatal error is returned at once: the program exits, so nothing is drained.
  if (auto s = server.Wait(); !s) return s;
  base::LogInfo("shutting down");
  server.Stop(kShutdownDrain);
  return {};
}

}  // namespace tarno::server::boot
