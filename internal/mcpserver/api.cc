/*
 * Carries the tools' calls to the REST client, handing arguments and results through as they are,
 * so errors reach the tools with the client's own text. Two methods do more: FirstEligibleHost
 * picks from a fresh host listing by the rules of EligibleHost, and RegisterUserCA may change the
 * label before it uploads. The client is the only state and is never modified, so calls do not
 * depend on one another or on their order.
 */
#include "internal/mcpserver/api.h"

#include "internal/mcpserver/internal.h"

namespace tarno::mcpserver {

namespace types = server::api::types;

base::Result<types::Exposure> API::CreateExposure(const base::Context& ctx,
                                                  std::string_view vm_id, int64_t guest_port,
                                                  int64_t host_port, std::string_view protocol) {
  return client_.CreateExposure(ctx, vm_id, guest_port, host_port, protocol);
}

base::Result<types::CreateVMResponse> API::CreateVM(const base::Context& ctx,
                                                    const types::CreateVMRequest& req) {
  return client_.CreateVM(ctx, req);
}

base::Result<types::Delegation> API::Delegation(const base::Context& ctx) {
  return client_.Delegation(ctx);
}

base::Status API::DeleteExposure(const base::Context& ctx, std::string_view id) {
  return client_.DeleteExposure(ctx, id);
}

base::Status API::DeleteVM(const base::Context& ctx, std::string_view id) {
  return client_.DeleteVM(ctx, id);
}

// The hosts are listed anew on each call, so the choice follows their state at that moment.
// EligibleHost takes the first match, which makes the order of the listing decide between equal
// hosts.
base::Result<types::Host> API::FirstEligibleHost(const base::Context& ctx,
                                                 std::string_view network) {
  auto hosts = client_.ListHosts(ctx);
  if (!hosts) return base::Fail(hosts.error());
  return EligibleHost(*hosts, network);
}

base::Result<std::vector<types::Exposure>> API::ListExposures(const base::Context& ctx,
                                                              std::string_view vm_id) {
  return client_.ListExposures(ctx, vm_id);
}

base::Result<std::vector<types::Host>> API::ListHosts(const base::Context& ctx) {
  return client_.ListHosts(ctx);
}

base::Result<std::vector<types::UserCA>> API::ListUserCAs(const base::Context& ctx,
                                                          std::string_view tenant) {
  return client_.ListUserCAs(ctx, tenant);
}

base::Result<std::vector<types::VM>> API::ListVMs(const base::Context& ctx) {
  return client_.ListVMs(ctx);
}

base::Status API::RegisterUserCA(const base::Context& ctx, std::string_view ca_line,
                                 std::string_view label) {
  // client_ is const and may be serving other calls, so the label is set on a local copy that ends
  // with this call.
  server::api::client::Client labelled = client_;
  if (!label.empty()) labelled.user_ca_label = std::string(label);
  return labelled.UploadUserCA(ctx, "", ca_line);
}

}  // namespace tarno::mcpserver
