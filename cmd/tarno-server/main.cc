/*
 * Blocks signals and sets the process-wide policies while the process has one thread, then starts
 * the signal dispatcher and passes it, with the arguments and a stderr writer, to the server's
 * boot code. RunCLI holds the main thread until it returns a status. A failure is printed and ends
 * the process with status 1, success ends it with 0, and the logs are flushed before either exit.
 */
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "internal/base/futex_policy.h"
#include "internal/base/log.h"
#include "internal/base/malloc_policy.h"
#include "internal/base/signals.h"
#include "internal/server/boot/boot.h"
#include "internal/version/version.h"

namespace {

[[noreturn]] void Fail(const std::string& text) {
  std::fprintf(stderr, "tarno-server: %s\n", text.c_str());
  tarno::base::FlushLogs();
  tarno::base::ExitProcess(1);
}

}  // namespace

int main(int argc, char** argv) {
  // Before any thread exists, so that every thread inherits the mask and the policy.
  tarno::base::SetMallocPolicy();
  tarno::base::UseSystemFutexHash();  // thousands of session threads block at once
  tarno::base::BlockSignals();
  if (argc > 1 && std::strcmp(argv[1], "--version") == 0) {
    std::printf("%s\n", std::string(tarno::version::Version()).c_str());
    tarno::base::ExitProcess(0);
  }
  auto signals = tarno::base::SignalDispatcher::Start();
  if (!signals) Fail("signals: " + signals.error().Text());

  tarno::server::boot::Env env;
  env.err = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  // A borrowed pointer: the dispatcher stays owned by `signals`, which lives until the process
  // exits.
  env.signals = signals->get();

  std::vector<std::string> args(argv + 1, argv + argc);
  auto status = tarno::server::boot::RunCLI(args, env);
  if (!status) Fail(status.error().Text());
  tarno::base::FlushLogs();
  tarno::base::ExitProcess(0);
}
