// The address snooper of named networks.
//
// A VM on an operator's bridge gets its address from the operator's DHCP service, which the
// agent neither runs nor asks. To report that address the agent watches the VM's tap: a
// packet socket bound to the tap, with the kernel filter of filter.h, sees every DHCP reply
// the host sends out through the tap towards the guest, and each ACK for the VM's MAC is
// handed to `found`.
//
// Thread-safety: Listen may be called from any thread. Each Snooper owns one reader thread
// and its socket; `found` and `ended` run on that thread and must not destroy the Snooper.
// Destroying the Snooper ends the reader and waits for it.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "internal/agent/dhcp/message.h"
#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"

namespace tarno::agent::netsnoop {

// The receive time-out of the reader: it checks for cancellation at least this often.
inline constexpr base::Duration kPollInterval = std::chrono::seconds(1);

// Receives the granted address as dotted text.
using Found = std::function<void(const std::string& ip)>;
// Receives the receive error that ended the reader on its own (the tap went down or was
// deleted: ENETDOWN). Not called when the reader ends because it was stopped.
using Ended = std::function<void(const base::Error& err)>;

// A running reader. Destroying it stops the reader and waits for it.
class Snooper {
 public:
  virtual ~Snooper() = default;
};

// Starts watching `ifname` for ACKs to `mac`. The reader runs until `ctx` ends, the Snooper
// is destroyed, or a receive fails with anything but EAGAIN or EINTR. Errors:
// "snoop <if>: no MAC to watch for", "snoop <if>: <cause>" (no such interface, no socket),
// "snoop filter <if>: ...", "snoop bind <if>: ...", "snoop timeout <if>: ...". The filter is
// attached before the socket is bound, so no frame reaches it unfiltered.
base::Result<std::unique_ptr<Snooper>> Listen(const base::Context& ctx, const std::string& ifname,
                                              const dhcp::HardwareAddr& mac, Found found,
                                              Ended ended);

}  // namespace tarno::agent::netsnoop
