// The one request the driver makes of a hypervisor's API: the power button.
#pragma once

#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::agent::cloudhv {

// Sends "PUT /api/v1/vm.power-button" (host "localhost", no body, Content-Length 0) over
// the Unix-domain socket at `socket` and returns the answer's status. Bounded by `timeout`
// and ended early by `ctx`. Errors: "PUT <url>: <cause>" when no answer came (no socket,
// refused, timed out, cancelled: then the cause is ctx's error).
base::Result<long> PressPowerButton(const base::Context& ctx, const std::string& socket,
                                    base::Duration timeout);

}  // namespace tarno::agent::cloudhv
