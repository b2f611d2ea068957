// The streams the server opens on a session after the down stream: console and TCP
// tunnels. Package-internal; the session starts ServeTunnels on its own task.
#pragma once

#include <memory>

#include "internal/agent/syncclient/syncclient.h"
#include "internal/base/context.h"
#include "internal/transport/quic.h"

namespace tarno::agent::syncclient {

// Accepts the streams the server opens on `conn` until that fails (the connection closed,
// or `ctx` ended), serving each on a task of its own; then ends every tunnel still open and
// joins those tasks before returning. `ctx` is the run context.
void ServeTunnels(Client& c, const base::Context& ctx,
                  const std::shared_ptr<transport::Connection>& conn);

}  // namespace tarno::agent::syncclient
