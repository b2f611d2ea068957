// The tools' delegation flow over the request's in-process API client.
#include <utility>

#include "internal/server/mcphttp/mcphttp.h"

namespace tarno::server::mcphttp {

namespace {

// Each step is one call on its own API client, so both run with that client's token. No state is
// kept between Begin and Complete, which therefore work on separate instances, one per MCP
// request. A failed call comes back wrapped with the name of the step.
class delegator final : public mcpserver::Delegator {
 public:
  explicit delegator(api::client::Client c) : c_(std::move(c)) {}

  base::Result<mcpserver::BeginResult> Begin(const base::Context& ctx) override {
    auto ch = c_.BeginDelegation(ctx);
    if (!ch) return base::Fail(base::Error::Wrap("starting a delegation", ch.error()));
    mcpserver::BeginResult out;
    out.public_key = ch->public_key;
    out.principal = ch->principal;
    out.instructions = ch->instructions;
    // The note tells the reader what to do between the two steps, because Begin returns without
    // waiting for the signature.
    out.note =
        "tarno cannot sign this itself — it holds no CA. Show the human the public key and the "
        "command, wait for them to run it, and pass the resulting *-cert.pub to "
        "delegate_complete.";
    return out;
  }

  base::Result<mcpserver::DelegationResult> Complete(const base::Context& ctx,
                                                     std::string_view certificate) override {
    // The certificate goes on exactly as received; nothing here parses it, so a refusal is the
    // API's own error.
    auto d = c_.CompleteDelegation(ctx, certificate);
    if (!d) return base::Fail(base::Error::Wrap("completing the delegation", d.error()));
    mcpserver::DelegationResult out;
    out.expires_at = d->expires_at;
    out.ca_fingerprint = d->ca_fingerprint;
    out.principals = d->principals;
    // The expiry is joined on as text, in whatever form the API gave it.
    out.note = "tarno can now reach your VMs until " + d->expires_at +
               ". It holds no signing key — only this certificate, in memory. If the control "
               "plane restarts, delegate again.";
    return out;
  }

 private:
  api::client::Client c_;
};

}  // namespace

std::shared_ptr<mcpserver::Delegator> NewDelegator(api::client::Client c) {
  return std::make_shared<delegator>(std::move(c));
}

}  // namespace tarno::server::mcphttp
