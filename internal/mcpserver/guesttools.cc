// The guest tools (vm_exec, vm_write_file, vm_read_file): argument shaping around Executor.
#include <algorithm>
#include <chrono>
#include <cstdint>

#include "internal/base/quote.h"
#include "internal/mcp/server.h"
#include "internal/mcpserver/internal.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/tools.h"

namespace tarno::mcpserver {

namespace types = server::api::types;

namespace {
constexpr auto kDefaultExecTimeout = std::chrono::seconds(120);
// timeout_s is any int64: seconds beyond this would overflow the nanosecond clock when
// turned into a duration or added to now, ending the command at once or never. A year is
// no limit that a command over MCP meets.
constexpr int64_t kMaxExecTimeoutS = 365LL * 24 * 3600;
}  // namespace

// A guest that is not ready is refused before any SSH work, naming its lifecycle so that
// the caller can wait or mend the cause instead of reading a dial failure.
base::Result<types::VM> Tools::ReadyVM(const base::Context& ctx, std::string_view vm) const {
  auto found = ResolveVM(ctx, vm);
  if (!found) return base::Fail(found.error());
  if (found->lifecycle != "ready") {
    return base::Failf("vm {} is not ready (lifecycle {})", found->name,
                       base::Quote(found->lifecycle));
  }
  return found;
}

base::Result<VMExecOut> Tools::VMExec(const mcp::Call& call, const VMExecIn& in) const {
  auto vm = ReadyVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  const base::Duration timeout =
      in.timeout_s > 0
          ? base::Duration(std::chrono::seconds(std::min(in.timeout_s, kMaxExecTimeoutS)))
                       : base::Duration(kDefaultExecTimeout);
  auto run = runner->Exec(call.Ctx(), vm->name, in.command, timeout);
  if (!run) return base::Fail(run.error());
  return VMExecOut{std::move(run->Stdout), std::move(run->Stderr), run->ExitCode, run->Truncated};
}

base::Result<VMWriteFileOut> Tools::VMWriteFile(const mcp::Call& call,
                                                const VMWriteFileIn& in) const {
  auto vm = ReadyVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  auto mode = ParseMode(in.mode);
  if (!mode) return base::Fail(mode.error());
  if (auto st = runner->WriteFile(call.Ctx(), vm->name, in.path, in.content, *mode); !st) {
    return base::Fail(st.error());
  }
  return VMWriteFileOut{in.path, static_cast<int64_t>(in.content.size())};
}

base::Result<VMReadFileOut> Tools::VMReadFile(const mcp::Call& call,
                                              const VMReadFileIn& in) const {
  auto vm = ReadyVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  auto file = runner->ReadFile(call.Ctx(), vm->name, in.path);
  if (!file) return base::Fail(file.error());
  return VMReadFileOut{std::move(file->Data), file->Truncated};
}

}  // namespace tarno::mcpserver
