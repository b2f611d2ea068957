// tarno-agent: the per-host agent. Everything but the process set-up lives in
// internal/agent/run.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/agent/exec/exec.h"
#include "internal/agent/run/run.h"
#include "internal/base/log.h"
#include "internal/base/malloc_policy.h"
#include "internal/base/signals.h"
#include "internal/version/version.h"

namespace {

void Write(std::FILE* f, std::string_view s) {
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "tarno-agent: %s\n", text.c_str());
  tarno::base::FlushLogs();
  tarno::base::ExitProcess(1);
}

}  // namespace

int main(int argc, char** argv, char** envp) {
  // Only as the very first argument, and before anything is read or created.
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", std::string(tarno::version::Version()).c_str());
    return 0;
  }
  tarno::base::SetMallocPolicy();
  tarno::base::BlockSignals();
  auto signals = tarno::base::SignalDispatcher::Start();
  if (!signals) Fail(signals.error().Text());

  tarno::agent::run::Env env;
  env.out = [](std::string_view s) { Write(stdout, s); };
  env.err = [](std::string_view s) { Write(stderr, s); };
  env.signals = signals->get();
  env.runner = tarno::agent::exec::HostRunner();

  // Kept whole for the self-update, which starts the new program exactly as this one began.
  env.argv.assign(argv, argv + argc);
  for (char** e = envp; *e != nullptr; ++e) env.envp.emplace_back(*e);
  std::vector<std::string> args(argv + 1, argv + argc);
  auto st = tarno::agent::run::RunCLI(args, env);
  if (!st) Fail(st.error().Text());
  tarno::base::FlushLogs();
  tarno::base::ExitProcess(0);
}
