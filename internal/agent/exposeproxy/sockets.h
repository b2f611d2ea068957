// Socket helpers of the exposure proxy (sockets.cc); internal to the package.
#pragma once

#include <sys/socket.h>

#include <cstdint>
#include <string>

#include "internal/agent/exposeproxy/exposeproxy.h"
#include "internal/base/error.h"

namespace tarno::agent::exposeproxy::detail {

// "1.2.3.4:5" or "[::1]:5"; an IPv4-mapped IPv6 address is written as IPv4.
std::string AddrText(const sockaddr_storage& sa);
// A listening TCP socket on every local address at `port`: "[::]" with IPv6 and IPv4
// together, or "0.0.0.0" where the host has no IPv6. Sets family and the address text.
// Tuned as a proxied socket (TuneProxySocket): the sockets it accepts inherit that.
base::Result<int> ListenTCP(uint32_t port, const Options& o, int* family, std::string* addr_text);
// An IPv4 UDP socket bound to "0.0.0.0:<port>".
base::Result<int> ListenUDP(uint32_t port);
// Keep-alive and no-delay on a proxied socket (or a listener, for the sockets it accepts).
void TuneProxySocket(int fd, const Options& o);
// The current steady-clock time in nanoseconds.
int64_t SteadyNowNs();

}  // namespace tarno::agent::exposeproxy::detail
