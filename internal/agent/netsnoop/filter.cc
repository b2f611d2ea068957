/*
 * Turns the error text left by the compile-time assembler, if any, into a failed status.
 */
#include "internal/agent/netsnoop/filter.h"

namespace tarno::agent::netsnoop {

base::Status CheckFilter() {
  if (!kRawDHCPReplyFilter.err.empty()) {
    return base::Failf("netsnoop: DHCP reply filter does not assemble: {}", kRawDHCPReplyFilter.err);
  }
  return {};
}

}  // namespace tarno::agent::netsnoop
