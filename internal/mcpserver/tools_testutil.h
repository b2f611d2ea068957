// Stand-ins for the tools' collaborators, for driving the tools through a real MCP server:
// an Api over in-memory lists, an Executor with scripted guests and a Delegator that
// records what it was handed. Every call is recorded by name so tests can tell what ran.
//
// Thread-safety: each fake takes its own lock; fields are set before the tools run.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "internal/mcpserver/tools.h"

namespace tarno::mcpserver::testutil {

class FakeApi final : public Api {
 public:
  std::vector<server::api::types::Host> hosts;
  std::vector<server::api::types::VM> vms;
  std::vector<server::api::types::Exposure> exposures;
  std::vector<server::api::types::UserCA> user_cas;
  std::optional<server::api::types::Delegation> delegation;  // none: Delegation() fails
  // When set, ListVMs answers this for its n-th call (1-based) instead of `vms`.
  std::function<base::Result<std::vector<server::api::types::VM>>(int n)> list_vms;
  // When set, the named operation fails with it.
  std::map<std::string, base::Error> fail;
  // What CreateVM answers; the request's name when `created_id` is set and name empty.
  std::string created_id = "vm-new";

  // Recorded.
  std::vector<std::string> Calls() const;
  int CallCount(const std::string& op) const;
  std::optional<server::api::types::CreateVMRequest> last_create;
  std::string last_exposure_vm;
  int64_t last_guest_port = 0, last_host_port = 0;
  std::string last_protocol;
  std::string deleted_id;
  std::string registered_line, registered_label;

  base::Result<server::api::types::Exposure> CreateExposure(const base::Context& ctx,
                                                            std::string_view vm_id,
                                                            int64_t guest_port,
                                                            int64_t host_port,
                                                            std::string_view protocol) override;
  base::Result<server::api::types::CreateVMResponse> CreateVM(
      const base::Context& ctx, const server::api::types::CreateVMRequest& req) override;
  base::Result<server::api::types::Delegation> Delegation(const base::Context& ctx) override;
  base::Status DeleteExposure(const base::Context& ctx, std::string_view id) override;
  base::Status DeleteVM(const base::Context& ctx, std::string_view id) override;
  // The real host choice (EligibleHost) over `hosts`.
  base::Result<server::api::types::Host> FirstEligibleHost(const base::Context& ctx,
                                                           std::string_view network) override;
  base::Result<std::vector<server::api::types::Exposure>> ListExposures(
      const base::Context& ctx, std::string_view vm_id) override;
  base::Result<std::vector<server::api::types::Host>> ListHosts(
      const base::Context& ctx) override;
  base::Result<std::vector<server::api::types::UserCA>> ListUserCAs(
      const base::Context& ctx, std::string_view tenant) override;
  base::Result<std::vector<server::api::types::VM>> ListVMs(const base::Context& ctx) override;
  base::Status RegisterUserCA(const base::Context& ctx, std::string_view ca_line,
                              std::string_view label) override;

 private:
  // Records `op`; its configured failure, if any.
  std::optional<base::Error> Enter(const std::string& op);
  mutable std::mutex mu_;
  std::vector<std::string> calls_;
};

class FakeExecutor final : public Executor {
 public:
  // Answers Exec for its n-th call (1-based); by default exit 0 with no output.
  std::function<base::Result<ExecResult>(std::string_view cmd, int n)> exec;
  // Answers ReadFile.
  std::function<base::Result<FileData>(std::string_view path)> read;
  // ConnectName's answer is tenant + "." + name; ConnectName fails when `tenant` is empty.
  std::string tenant = "t1";

  struct Write {
    std::string vm, path, data;
    uint32_t mode = 0;
  };
  struct Run {
    std::string vm, cmd;
    base::Duration timeout{0};
  };
  std::vector<Run> Runs() const;
  std::vector<Write> Writes() const;
  int Calls() const;  // every operation but ConnectName

  base::Result<std::string> ConnectName(const base::Context& ctx,
                                        std::string_view vm_name) override;
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view vm_name,
                                std::string_view cmd, base::Duration timeout) override;
  base::Result<FileData> ReadFile(const base::Context& ctx, std::string_view vm_name,
                                  std::string_view remote_path) override;
  base::Status WriteFile(const base::Context& ctx, std::string_view vm_name,
                         std::string_view remote_path, std::string_view data,
                         uint32_t mode) override;

 private:
  mutable std::mutex mu_;
  std::vector<Run> runs_;
  std::vector<Write> writes_;
  int calls_ = 0;
};

class FakeDelegator final : public Delegator {
 public:
  base::Result<BeginResult> begin = BeginResult{};
  base::Result<DelegationResult> complete = DelegationResult{};
  std::vector<std::string> certificates;  // what Complete was handed

  base::Result<BeginResult> Begin(const base::Context& ctx) override;
  base::Result<DelegationResult> Complete(const base::Context& ctx,
                                          std::string_view certificate) override;
};

}  // namespace tarno::mcpserver::testutil
