/*
 * Adapts a server::vmssh::Dialer to the VMDialer interface: both overrides hand their arguments
 * straight to the held dialer and return its result unchanged.
 */
#include "internal/mcpserver/vmdialer.h"

namespace tarno::mcpserver {

namespace {

class SSHVMDialer final : public VMDialer {
 public:
  explicit SSHVMDialer(server::vmssh::Dialer d) : d_(std::move(d)) {}
  base::Result<std::string> ConnectName(const base::Context& ctx,
                                        std::string_view vm_name) override {
    return d_.ConnectName(ctx, vm_name);
  }
  base::Result<std::unique_ptr<server::vmssh::Conn>> Dial(const base::Context& ctx,
                                                          std::string_view vm_name) override {
    return d_.Dial(ctx, vm_name);
  }

 private:
  // Const, so the overrides can use only the dialer's const members.
  const server::vmssh::Dialer d_;
};

}  // namespace

std::shared_ptr<VMDialer> SSHDialer(server::vmssh::Dialer d) {
  return std::make_shared<SSHVMDialer>(std::move(d));
}

}  // namespace tarno::mcpserver
