// The VM tools (vm_create, vm_list, vm_info, vm_destroy) and the resolutions of VM and host
// arguments that every tool goes through.
#include <algorithm>
#include <chrono>
#include <optional>

#include <fmt/format.h>

#include "internal/base/quote.h"
#include "internal/mcp/server.h"
#include "internal/mcpserver/internal.h"
#include "internal/mcpserver/records.h"
#include "internal/mcpserver/tools.h"
#include "internal/random/random.h"

namespace tarno::mcpserver {

namespace types = server::api::types;
using Steady = base::Context::Clock;

namespace {

// Blocks in the guest until cloud-init is done. WaitCloudInit reads the exit code: 0 is success, 2
// is finished with recoverable errors.
constexpr char kCloudInitWait[] = "cloud-init status --wait";
constexpr char kCloudInitDegraded[] = "degraded \u2014 cloud-init reported recoverable errors";
// A cloud-init wait gets at least this long, even when the deadline is nearer.
constexpr auto kMinCloudInitTimeout = std::chrono::seconds(30);

base::Error Canceled(const base::Context& ctx) {
  return ctx.Err().value_or(base::ErrCanceled);
}

}  // namespace

base::Result<types::VM> Tools::ResolveVM(const base::Context& ctx, std::string_view vm) const {
  // Without this check an empty argument would match a VM listed with an empty name.
  if (vm.empty()) return base::Fail("vm is required (id or exact name)");
  auto vms = api->ListVMs(ctx);
  if (!vms) return base::Fail(vms.error());
  for (const auto& v : *vms) {
    // Id and name are tested in one pass, so the first match in list order wins, whichever of the
    // two it matched.
    if (v.id == vm || v.name == vm) return v;
  }
  return base::Failf("no VM with id or name {}", base::Quote(vm));
}

base::Result<std::string> Tools::ResolveHost(const base::Context& ctx,
                                             std::string_view host) const {
  auto hosts = api->ListHosts(ctx);
  if (!hosts) return base::Fail(hosts.error());
  for (const auto& h : *hosts) {
    if (h.id != host && h.name != host) continue;
    // The first match decides: if it is offline the search ends with an error, and later hosts are
    // not tried.
    if (h.online) return h.id;
    return base::Failf("host {} is offline (fleet: {})", base::Quote(host), DescribeHosts(*hosts));
  }
  return base::Failf("no host with id or name {} (fleet: {})", base::Quote(host),
                     DescribeHosts(*hosts));
}

std::string Tools::SSHCommand(const base::Context& ctx, std::string_view name) const {
  if (gate.empty()) return fmt::format("ssh {}@{}", vm_user, name);
  auto connect = runner->ConnectName(ctx, name);
  // An empty command stands for a failed lookup, so VMCreate and VMInfo still return the rest of
  // their answer.
  if (!connect) return "";
  return fmt::format("ssh -J {} {}@{}", gate, vm_user, *connect);
}

// Polls ListVMs until the VM is ready, the deadline passes or the context is cancelled. The id
// selects the VM; the name serves only the messages.
base::Result<types::VM> Tools::WaitReady(const mcp::Call& call, std::string_view id,
                                         std::string_view name,
                                         Steady::time_point deadline) const {
  const base::Context& ctx = call.Ctx();
  bool listed = false;
  std::optional<std::string> last_lifecycle;
  std::string last_detail;
  std::string last_error;
  while (Steady::now() < deadline) {
    auto vms = api->ListVMs(ctx);
    if (!vms) {
      // A failed listing does not end the wait. Its text is kept for the timeout message, and the
      // next poll tries again.
      last_error = vms.error().Text();
    } else {
      listed = true;
      for (const auto& v : *vms) {
        if (v.id != id) continue;
        last_lifecycle = v.lifecycle;
        // Both conditions are needed: VMCreate copies the address into its result, so a ready VM
        // without one is polled further.
        if (v.lifecycle == "ready" && !v.assigned_ip.empty()) return v;
        last_detail = v.status_detail;
        break;
      }
    }
    std::string state = !last_lifecycle      ? std::string("not listed yet")
                        : last_detail.empty() ? *last_lifecycle
                                              : *last_lifecycle + ", " + last_detail;
    call.ReportProgress(fmt::format("creating vm {}: {}", name, state));
    if (ctx.WaitFor(PollEvery())) return base::Fail(Canceled(ctx));
  }
  const std::string waited = base::FormatDuration(WaitTimeout());
  // One successful listing is enough for the lifecycle message, even if later ones failed. A VM
  // that never appeared in it is reported with an empty lifecycle.
  if (listed) {
    return base::Failf(
        "vm {} ({}) not ready after {} (last lifecycle {}); it may still come up \u2014 check "
        "vm_info, do not assume failure",
        id, name, waited, base::Quote(last_lifecycle.value_or("")));
  }
  return base::Failf(
      "vm {} ({}) not ready after {} (control-plane never listed successfully; last error: {}); "
      "it may still come up \u2014 check vm_info, do not assume failure",
      id, name, waited, last_error);
}

// Returns an empty note on success and kCloudInitDegraded on exit code 2. Only a failed Exec is
// retried; a command that ran settles the outcome with its exit code.
base::Result<std::string> Tools::WaitCloudInit(const mcp::Call& call, std::string_view id,
                                               std::string_view name, std::string_view ip,
                                               Steady::time_point deadline) const {
  const base::Context& ctx = call.Ctx();
  for (;;) {
    const auto left = std::chrono::duration_cast<base::Duration>(deadline - Steady::now());
    // With 10 s left the command still gets 30 s; with 5 minutes left it gets the 5 minutes. A
    // deadline already past makes `left` negative and also yields 30 s, so at least one attempt is
    // made.
    const base::Duration timeout = std::max<base::Duration>(left, kMinCloudInitTimeout);
    auto run = runner->Exec(ctx, name, kCloudInitWait, timeout);
    if (run) {
      if (run->ExitCode == 0) return std::string();
      if (run->ExitCode == 2) return std::string(kCloudInitDegraded);
      return base::Failf("vm {} ({}) ready at {} but cloud-init exited {}: {}", id, name, ip,
                         run->ExitCode, run->Stderr);
    }
    call.ReportProgress(
        fmt::format("vm {} is up at {}; waiting for cloud-init to finish", name, ip));
    // Gives up now if the next pause would reach the deadline: with 1 s left and a 2 s poll
    // interval it returns the error without sleeping.
    if (Steady::now() + PollEvery() >= deadline) {
      return base::Failw(run.error(), "vm {} ({}) ready at {} but never became SSH-reachable within {}",
                         id, name, ip, base::FormatDuration(WaitTimeout()));
    }
    if (ctx.WaitFor(PollEvery())) return base::Fail(Canceled(ctx));
  }
}

base::Result<VMCreateOut> Tools::VMCreate(const mcp::Call& call, const VMCreateIn& in) const {
  const base::Context& ctx = call.Ctx();
  std::string name = in.name;
  if (name.empty()) name = "claude-" + (random_hex ? random_hex(3) : random::Hex(3));

  std::string host_id;
  // A named host only has to exist and be online; the network is weighed only when
  // FirstEligibleHost makes the choice.
  if (!in.host.empty()) {
    auto id = ResolveHost(ctx, in.host);
    if (!id) return base::Fail(id.error());
    host_id = *id;
  } else {
    auto host = api->FirstEligibleHost(ctx, in.network);
    if (!host) return base::Fail(host.error());
    host_id = host->id;
  }

  types::CreateVMRequest req;
  req.host_id = host_id;
  req.name = name;
  req.cloud_init = in.cloud_init;
  req.vcpus = in.vcpus;
  req.mem_mb = in.mem_mb;
  req.disk_gb = in.disk_gb;
  req.network = in.network;
  auto created = api->CreateVM(ctx, req);
  if (!created) return base::Failw(created.error(), "create vm");

  VMCreateOut out;
  // Id and name come from the answer rather than the request, and the waits below look the VM up
  // by them.
  out.id = created->id;
  out.name = created->name;
  out.network = in.network;
  // An unset `wait` means waiting. Only an explicit false returns here, without address or SSH
  // command.
  if (in.wait.has_value() && !*in.wait) return out;

  // One deadline covers both waits: if WaitReady takes 4 of 10 minutes, WaitCloudInit starts with
  // 6.
  const auto deadline = Steady::now() + WaitTimeout();
  auto ready = WaitReady(call, out.id, out.name, deadline);
  // An error from here on leaves the created VM in place.
  if (!ready) return base::Fail(ready.error());
  out.ip = ready->assigned_ip;
  // The requested network stays in the result when the listing names none.
  if (!ready->network.empty()) out.network = ready->network;
  out.network_ip = ready->network_ip;
  out.ssh_command = SSHCommand(ctx, out.name);

  auto note = WaitCloudInit(call, out.id, out.name, out.ip, deadline);
  if (!note) return base::Fail(note.error());
  out.cloud_init = *note;
  return out;
}

base::Result<VMListOut> Tools::VMList(const mcp::Call& call, const VMListIn&) const {
  auto vms = api->ListVMs(call.Ctx());
  if (!vms) return base::Fail(vms.error());
  return VMListOut{std::move(*vms)};
}

base::Result<VMInfoOut> Tools::VMInfo(const mcp::Call& call, const VMInfoIn& in) const {
  auto vm = ResolveVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  VMInfoOut out;
  out.vm = std::move(*vm);
  if (out.vm.lifecycle == "ready") out.ssh_command = SSHCommand(call.Ctx(), out.vm.name);
  return out;
}

base::Result<VMDestroyOut> Tools::VMDestroy(const mcp::Call& call, const VMDestroyIn& in) const {
  auto vm = ResolveVM(call.Ctx(), in.vm);
  if (!vm) return base::Fail(vm.error());
  // Deletes by the resolved id, since the argument may have been a name.
  if (auto st = api->DeleteVM(call.Ctx(), vm->id); !st) return base::Fail(st.error());
  return VMDestroyOut{vm->id, vm->name};
}

}  // namespace tarno::mcpserver
