// The MCP tools over the caller's own tenant: NewServer builds one MCP server holding the 14
// tools, bound to one caller through a Tools record. The MCP endpoint builds a new server
// for every HTTP request; nothing of a call survives it except what it changed through the
// API or in a guest.
//
// The tools reach the fleet only through Api (the REST API, in-process, as the caller),
// guests only through Executor (SSH, exec.h) and the SSH delegation only through Delegator.
// They hold no state of their own.
//
// Threads: a server answers on the request's thread; the tools take no lock and share
// nothing between calls but the schema cache (safe for concurrent use). Every operation
// takes the request's context and honours its cancellation.
// Ownership: Tools and Options hold shared references to their collaborators; the server
// keeps a copy of both for as long as it lives.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/mcpserver/exec.h"
#include "internal/server/api/types/types.h"

namespace tarno::mcp {
class Call;
class SchemaCache;
class Server;
}  // namespace tarno::mcp

namespace tarno::mcpserver {

// The caller's view of the REST API. Each operation acts as the caller, answers the API's
// records unchanged and fails with the API client's error, whose text carries the method,
// path, HTTP status and the API's one-line refusal.
//
// Thread-safety: implementations are safe for concurrent use.
class Api {
 public:
  virtual ~Api() = default;

  // POST /api/v1/vms/{vm_id}/exposures; host_port 0 and protocol "" let the API choose.
  virtual base::Result<server::api::types::Exposure> CreateExposure(
      const base::Context& ctx, std::string_view vm_id, int64_t guest_port, int64_t host_port,
      std::string_view protocol) = 0;
  virtual base::Result<server::api::types::CreateVMResponse> CreateVM(
      const base::Context& ctx, const server::api::types::CreateVMRequest& req) = 0;
  // The tenant's live delegation; fails when there is none.
  virtual base::Result<server::api::types::Delegation> Delegation(const base::Context& ctx) = 0;
  virtual base::Status DeleteExposure(const base::Context& ctx, std::string_view id) = 0;
  virtual base::Status DeleteVM(const base::Context& ctx, std::string_view id) = 0;
  // The first host of the listing that can take a new VM on `network` ("" for any); the
  // refusal says why none can (EligibleHost, resolve.h).
  virtual base::Result<server::api::types::Host> FirstEligibleHost(const base::Context& ctx,
                                                                   std::string_view network) = 0;
  virtual base::Result<std::vector<server::api::types::Exposure>> ListExposures(
      const base::Context& ctx, std::string_view vm_id) = 0;
  virtual base::Result<std::vector<server::api::types::Host>> ListHosts(
      const base::Context& ctx) = 0;
  // `tenant` "" is the caller's own tenant (the tools always pass "").
  virtual base::Result<std::vector<server::api::types::UserCA>> ListUserCAs(
      const base::Context& ctx, std::string_view tenant) = 0;
  virtual base::Result<std::vector<server::api::types::VM>> ListVMs(
      const base::Context& ctx) = 0;
  // Registers `ca_line` with the caller's tenant under `label` ("" keeps the client's own).
  virtual base::Status RegisterUserCA(const base::Context& ctx, std::string_view ca_line,
                                      std::string_view label) = 0;
};

// The answer of Delegator::Begin and the output of delegate_begin.
struct BeginResult {
  std::string public_key;
  std::string principal;
  std::string instructions;
  std::string note;
};

// The answer of Delegator::Complete and the output of delegate_complete.
struct DelegationResult {
  std::string expires_at;
  std::string ca_fingerprint;
  std::vector<std::string> principals;
  std::string note;
};

// The delegation hand-shake behind delegate_begin and delegate_complete. The tools pass
// its results and errors on unchanged (an empty certificate included); its texts are the
// ones the model reads.
//
// Thread-safety: used by one request at a time.
class Delegator {
 public:
  virtual ~Delegator() = default;
  virtual base::Result<BeginResult> Begin(const base::Context& ctx) = 0;
  virtual base::Result<DelegationResult> Complete(const base::Context& ctx,
                                                  std::string_view certificate) = 0;
};

// Input and output records of the tools (records.h).
struct VMCreateIn;
struct VMCreateOut;
struct VMListIn;
struct VMListOut;
struct VMInfoIn;
struct VMInfoOut;
struct VMExecIn;
struct VMExecOut;
struct VMWriteFileIn;
struct VMWriteFileOut;
struct VMReadFileIn;
struct VMReadFileOut;
struct VMExposeIn;
struct VMExposeOut;
struct VMExposuresIn;
struct VMExposuresOut;
struct VMUnexposeIn;
struct VMUnexposeOut;
struct VMDestroyIn;
struct VMDestroyOut;
struct CAUploadIn;
struct CAUploadOut;
struct TenantInfoIn;
struct TenantInfoOut;

// One caller's tools: what they act through, and their handlers. Built per request.
struct Tools {
  std::shared_ptr<Api> api;
  std::shared_ptr<Executor> runner;
  // The name SSH clients dial for the jump gate, as configured, without a port; "" for none.
  std::string gate;
  // The guest login user ("ubuntu" in the server).
  std::string vm_user;
  // Interval between polls while a tool waits; <= 0 means 2 s.
  base::Duration poll_every{0};
  // How long vm_create waits for a new VM; <= 0 means 10 minutes.
  base::Duration wait_timeout{0};
  // n random bytes as 2n lowercase hex digits, for default VM names; null is random::Hex.
  std::function<std::string(size_t)> random_hex;

  base::Duration PollEvery() const;
  base::Duration WaitTimeout() const;

  // The handlers of the first twelve tools, in table order. Each runs on the request's
  // thread with arguments that passed the input schema; errors are the texts the model
  // reads.
  base::Result<VMCreateOut> VMCreate(const mcp::Call& call, const VMCreateIn& in) const;
  base::Result<VMListOut> VMList(const mcp::Call& call, const VMListIn& in) const;
  base::Result<VMInfoOut> VMInfo(const mcp::Call& call, const VMInfoIn& in) const;
  base::Result<VMExecOut> VMExec(const mcp::Call& call, const VMExecIn& in) const;
  base::Result<VMWriteFileOut> VMWriteFile(const mcp::Call& call, const VMWriteFileIn& in) const;
  base::Result<VMReadFileOut> VMReadFile(const mcp::Call& call, const VMReadFileIn& in) const;
  base::Result<VMExposeOut> VMExpose(const mcp::Call& call, const VMExposeIn& in) const;
  base::Result<VMExposuresOut> VMExposures(const mcp::Call& call, const VMExposuresIn& in) const;
  base::Result<VMUnexposeOut> VMUnexpose(const mcp::Call& call, const VMUnexposeIn& in) const;
  base::Result<VMDestroyOut> VMDestroy(const mcp::Call& call, const VMDestroyIn& in) const;
  base::Result<CAUploadOut> CAUpload(const mcp::Call& call, const CAUploadIn& in) const;
  base::Result<TenantInfoOut> TenantInfo(const mcp::Call& call, const TenantInfoIn& in) const;

 private:
  // The caller's VM whose id or name equals `vm` exactly (the first the API lists).
  base::Result<server::api::types::VM> ResolveVM(const base::Context& ctx,
                                                 std::string_view vm) const;
  // The id of the online host whose id or name equals `host` exactly.
  base::Result<std::string> ResolveHost(const base::Context& ctx, std::string_view host) const;
  // Polls the VM list until VM `id` is ready with an address, or `deadline` passes.
  base::Result<server::api::types::VM> WaitReady(const mcp::Call& call, std::string_view id,
                                                 std::string_view name,
                                                 base::Context::TimePoint deadline) const;
  // Waits for the guest's cloud-init to finish; the degraded note or "" on success.
  base::Result<std::string> WaitCloudInit(const mcp::Call& call, std::string_view id,
                                          std::string_view name, std::string_view ip,
                                          base::Context::TimePoint deadline) const;
  // The command a user types to reach VM `name`; "" when there is none.
  std::string SSHCommand(const base::Context& ctx, std::string_view name) const;
  // ResolveVM, then the VM must be "ready".
  base::Result<server::api::types::VM> ReadyVM(const base::Context& ctx,
                                               std::string_view vm) const;
};

struct Options {
  // The delegation flow behind delegate_begin and delegate_complete.
  std::shared_ptr<Delegator> delegator;
  // Inferred schemas, shared by every server of the process; null gives the server its own.
  std::shared_ptr<mcp::SchemaCache> schema_cache;
};

// An MCP server named "tarno", version "0.1.0", without instructions, holding the 14 tools
// in table order, bound to `tools` and `options`. Cannot fail.
std::unique_ptr<mcp::Server> NewServer(Tools tools, Options options);

}  // namespace tarno::mcpserver
