#include "internal/mcpserver/tools_testutil.h"

#include "internal/mcpserver/internal.h"

namespace tarno::mcpserver::testutil {

namespace types = server::api::types;

// The call is logged before the failure lookup, so failed attempts count too. An entry in fail is
// not consumed: it keeps failing that operation until the test removes it.
std::optional<base::Error> FakeApi::Enter(const std::string& op) {
  std::lock_guard lk(mu_);
  calls_.push_back(op);
  auto it = fail.find(op);
  if (it == fail.end()) return std::nullopt;
  return it->second;
}

std::vector<std::string> FakeApi::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

int FakeApi::CallCount(const std::string& op) const {
  std::lock_guard lk(mu_);
  int n = 0;
  for (const auto& c : calls_) n += c == op;
  return n;
}

base::Result<types::Exposure> FakeApi::CreateExposure(const base::Context&,
                                                      std::string_view vm_id,
                                                      int64_t guest_port, int64_t host_port,
                                                      std::string_view protocol) {
  if (auto e = Enter("CreateExposure")) return base::Fail(*e);
  // The last_ fields keep the arguments as passed, before defaults are applied. With host_port 0
  // and an empty protocol, the reply says 30000 and "tcp" while last_host_port stays 0 and
  // last_protocol stays empty.
  last_exposure_vm = vm_id;
  last_guest_port = guest_port;
  last_host_port = host_port;
  last_protocol = protocol;
  types::Exposure out;
  out.id = "exp-new";
  out.vm_id = vm_id;
  out.guest_port = guest_port;
  out.host_port = host_port == 0 ? 30000 : host_port;
  out.protocol = protocol.empty() ? "tcp" : std::string(protocol);
  out.state = "pending";
  return out;
}

base::Result<types::CreateVMResponse> FakeApi::CreateVM(const base::Context&,
                                                        const types::CreateVMRequest& req) {
  if (auto e = Enter("CreateVM")) return base::Fail(*e);
  last_create = req;
  return types::CreateVMResponse{created_id, req.name};
}

base::Result<types::Delegation> FakeApi::Delegation(const base::Context&) {
  if (auto e = Enter("Delegation")) return base::Fail(*e);
  // An unset delegation is reported as a 404 error, separately from any failure injected through
  // Enter.
  if (!delegation) return base::Fail("client: GET /api/v1/delegations: 404: no live delegation");
  return *delegation;
}

base::Status FakeApi::DeleteExposure(const base::Context&, std::string_view id) {
  if (auto e = Enter("DeleteExposure")) return base::Fail(*e);
  // DeleteVM writes the same field, so it holds the latest id from either operation; the call log
  // tells which one ran.
  deleted_id = id;
  return {};
}

base::Status FakeApi::DeleteVM(const base::Context&, std::string_view id) {
  if (auto e = Enter("DeleteVM")) return base::Fail(*e);
  deleted_id = id;
  return {};
}

base::Result<types::Host> FakeApi::FirstEligibleHost(const base::Context&,
                                                     std::string_view network) {
  if (auto e = Enter("FirstEligibleHost")) return base::Fail(*e);
  return EligibleHost(hosts, network);
}

base::Result<std::vector<types::Exposure>> FakeApi::ListExposures(const base::Context&,
                                                                  std::string_view vm_id) {
  if (auto e = Enter("ListExposures")) return base::Fail(*e);
  std::vector<types::Exposure> out;
  for (const auto& x : exposures) {
    if (x.vm_id == vm_id) out.push_back(x);
  }
  return out;
}

base::Result<std::vector<types::Host>> FakeApi::ListHosts(const base::Context&) {
  if (auto e = Enter("ListHosts")) return base::Fail(*e);
  return hosts;
}

base::Result<std::vector<types::UserCA>> FakeApi::ListUserCAs(const base::Context&,
                                                              std::string_view tenant) {
  // The tenant only picks the logged name, which is also the key for injected failures. Both forms
  // return the same user_cas.
  if (auto e = Enter(tenant.empty() ? "ListUserCAs" : "ListUserCAs:other")) return base::Fail(*e);
  return user_cas;
}

base::Result<std::vector<types::VM>> FakeApi::ListVMs(const base::Context&) {
  if (auto e = Enter("ListVMs")) return base::Fail(*e);
  // Enter has already logged this call and released the mutex, so CallCount can lock it again and
  // the first call passes 1. This lets a test change the list between polls.
  if (list_vms) return list_vms(CallCount("ListVMs"));
  return vms;
}

base::Status FakeApi::RegisterUserCA(const base::Context&, std::string_view ca_line,
                                     std::string_view label) {
  if (auto e = Enter("RegisterUserCA")) return base::Fail(*e);
  registered_line = ca_line;
  registered_label = label;
  return {};
}

std::vector<FakeExecutor::Run> FakeExecutor::Runs() const {
  std::lock_guard lk(mu_);
  return runs_;
}

std::vector<FakeExecutor::Write> FakeExecutor::Writes() const {
  std::lock_guard lk(mu_);
  return writes_;
}

int FakeExecutor::Calls() const {
  std::lock_guard lk(mu_);
  return calls_;
}

// Joins tenant and VM name with a dot, so "acme" and "web" give "acme.web". This lookup is not
// included in Calls.
base::Result<std::string> FakeExecutor::ConnectName(const base::Context&,
                                                    std::string_view vm_name) {
  if (tenant.empty()) return base::Fail("no tenant");
  return tenant + "." + std::string(vm_name);
}

base::Result<ExecResult> FakeExecutor::Exec(const base::Context&, std::string_view vm_name,
                                            std::string_view cmd, base::Duration timeout) {
  int n = 0;
  {
    std::lock_guard lk(mu_);
    ++calls_;
    runs_.push_back({std::string(vm_name), std::string(cmd), timeout});
    // Numbers Exec calls from 1, unlike calls_, which also counts reads and writes. After one read
    // and two Execs, n is 2 and calls_ is 3.
    n = static_cast<int>(runs_.size());
  }
  // Runs after the lock is released, so the callback may itself query Runs or Calls.
  if (exec) return exec(cmd, n);
  return ExecResult{};
}

base::Result<FileData> FakeExecutor::ReadFile(const base::Context&, std::string_view,
                                              std::string_view remote_path) {
  {
    std::lock_guard lk(mu_);
    ++calls_;
  }
  if (read) return read(remote_path);
  // Without a read callback every file is missing, including paths passed to WriteFile earlier.
  return base::Fail("open " + std::string(remote_path) + ": no such file (SSH_FX_NO_SUCH_FILE)");
}

base::Status FakeExecutor::WriteFile(const base::Context&, std::string_view vm_name,
                                     std::string_view remote_path, std::string_view data,
                                     uint32_t mode) {
  std::lock_guard lk(mu_);
  ++calls_;
  writes_.push_back({std::string(vm_name), std::string(remote_path), std::string(data), mode});
  return {};
}

base::Result<BeginResult> FakeDelegator::Begin(const base::Context&) { return begin; }

base::Result<DelegationResult> FakeDelegator::Complete(const base::Context&,
                                                       std::string_view certificate) {
  // Certificates are kept in call order, and the configured result is returned whatever the
  // certificate contains.
  certificates.emplace_back(certificate);
  return complete;
}

}  // namespace tarno::mcpserver::testutil
