// API: the tools' Api over the typed REST client, acting as the client's caller. Part of
// package mcpserver.
//
// Thread-safety: holds an immutable client; safe for concurrent use when its transport is.
#pragma once

#include <utility>

#include "internal/mcpserver/tools.h"
#include "internal/server/api/client/client.h"

namespace tarno::mcpserver {

class API final : public Api {
 public:
  explicit API(server::api::client::Client client) : client_(std::move(client)) {}

  // The client itself, for its operations the tools do not use.
  const server::api::client::Client& client() const { return client_; }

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
  // GET /api/v1/hosts, then EligibleHost (internal.h); the listing's error unchanged.
  base::Result<server::api::types::Host> FirstEligibleHost(const base::Context& ctx,
                                                           std::string_view network) override;
  base::Result<std::vector<server::api::types::Exposure>> ListExposures(
      const base::Context& ctx, std::string_view vm_id) override;
  base::Result<std::vector<server::api::types::Host>> ListHosts(
      const base::Context& ctx) override;
  base::Result<std::vector<server::api::types::UserCA>> ListUserCAs(
      const base::Context& ctx, std::string_view tenant) override;
  base::Result<std::vector<server::api::types::VM>> ListVMs(const base::Context& ctx) override;
  // UploadUserCA for the caller's own tenant through a copy of the client labelled `label`
  // (the client's own label when empty); the shared client is left as it is.
  base::Status RegisterUserCA(const base::Context& ctx, std::string_view ca_line,
                              std::string_view label) override;

 private:
  const server::api::client::Client client_;
};

}  // namespace tarno::mcpserver
