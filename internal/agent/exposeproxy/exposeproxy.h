// The exposure proxy: guest ports published on host ports, over TCP and UDP.
//
// For each exposure of the server's snapshot the Manager listens on the host at host_port
// and relays what arrives to guest_port at the VM's current address on the host bridge, in
// user space: every TCP connection is accepted here and matched by a connection this proxy
// opens to the guest, and every UDP client gets a session with a socket of its own toward
// the guest, so the guest's replies find the right client. The guest sees every proxied
// connection and session coming from the host, not from the client.
//
// Exposures keep serving between calls: only Converge and StopAll close them, and closing
// an exposure never cuts a TCP connection already accepted. The sync client calls Converge
// with every report, so a listener that failed to bind, or whose accept loop died, is bound
// again within one report interval.
//
// How it runs: a few I/O threads, each running an event loop (Boost.Asio) of its own, carry
// every connection and session, spread over the loops round-robin. A small pool of lookup
// threads carries the TCP listeners, which accept and look the VM's address up (a file
// read) before handing each connection to a loop, and the address lookups of new UDP
// sessions. Bytes between two TCP sockets move with splice(2)
// through one pipe per direction (a 64 KiB user-space copy where splice is refused).
// Proxied TCP sockets carry keep-alive, so a client or guest that vanishes without a FIN or
// RST gives its connection slot back instead of holding it for ever.
//
// Thread-safety: Converge and StopAll may be called from any thread except the Manager's
// own; they are serialised inside. The address lookup is called from the lookup threads and
// from the caller of Converge, and must be safe for concurrent use. The Manager owns its
// I/O and lookup threads, every socket it opened and every pipe; the destructor closes all
// exposures (StopAll), stops its threads and drops the connections still running.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "internal/agent/syncclient/syncclient.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/pb/pb.h"

namespace tarno::agent::exposeproxy {

// Concurrent TCP connections per exposure; the next one is accepted and closed at once.
inline constexpr int64_t kMaxConnsPerExposure = 256;
// Concurrent UDP sessions per exposure; datagrams of further clients are discarded.
inline constexpr int kMaxSessionsPerExposure = 256;
// A UDP session ends this long after its latest datagram while the guest never answered...
inline constexpr base::Duration kUdpUnrepliedIdle = std::chrono::seconds(30);
// ...and this long after its latest datagram in either direction once the guest answered.
inline constexpr base::Duration kUdpRepliedIdle = std::chrono::seconds(120);
// Size of the receive buffers in both directions of a datagram exposure.
inline constexpr size_t kUdpDatagramMax = 65536;
// Waits between accepts while the process or the system is out of descriptors: doubling
// from the floor up to the ceiling.
inline constexpr base::Duration kAcceptRetryFloor = std::chrono::milliseconds(5);
inline constexpr base::Duration kAcceptRetryCeiling = std::chrono::seconds(1);
// How long a dial to the guest may take; a dial that fails counts in `dropped`.
inline constexpr base::Duration kGuestDialTimeout = std::chrono::seconds(30);
// Keep-alive on both sockets of a proxied connection: the first probe after this much
// silence, then one probe per interval.
inline constexpr base::Duration kKeepAliveIdle = std::chrono::seconds(15);
inline constexpr base::Duration kKeepAliveInterval = std::chrono::seconds(15);

// The VM's address on the host bridge as text ("10.77.1.23"), or the empty text when none
// is known. The agent reads the VM's stored record afresh on every call.
using AddrLookup = std::function<std::string(const std::string& vm_id)>;

struct Options {
  int64_t max_conns = kMaxConnsPerExposure;
  int max_sessions = kMaxSessionsPerExposure;
  base::Duration unreplied_idle = kUdpUnrepliedIdle;
  base::Duration replied_idle = kUdpRepliedIdle;
  base::Duration dial_timeout = kGuestDialTimeout;
  // Rounded down to whole seconds, at least 1.
  base::Duration keepalive_idle = kKeepAliveIdle;
  base::Duration keepalive_interval = kKeepAliveInterval;
  // Unanswered probes before the kernel gives up on a peer; 0 keeps the system's (9).
  int keepalive_count = 0;
  // I/O threads; 0 picks half the cores, between 2 and 4.
  int io_threads = 0;
  // Threads that run the TCP listeners and the address lookups of new connections and
  // sessions.
  int lookup_threads = 2;
  // Where the proxy logs; base::Log() when absent. Must outlive the Manager.
  base::Logger* logger = nullptr;
};

namespace detail {
class Engine;
struct Exposure;
}  // namespace detail

class Manager final : public syncclient::Exposures {
 public:
  // Starts the I/O and lookup threads; no exposure is served until Converge.
  explicit Manager(AddrLookup addr, Options opts = {});
  ~Manager() override;
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  // Serves exactly `desired` and returns one status per desired exposure, in its order:
  // exposures no longer desired are closed and forgotten; one whose VM, ports or protocol
  // changed is closed and bound again (its counters stay); one that is not bound is bound
  // ("failed" with the listen error's text when that fails, retried at the next call);
  // UDP sessions whose VM address moved are closed. Protocol "udp" (exactly) is served as
  // UDP on IPv4; anything else as TCP on every local address, IPv6 too where the host has it.
  // Status: state "active" or "failed", the reason (empty unless failed, or while accepting
  // waits for descriptors), and the sessions: active TCP connections (UDP sessions for a
  // UDP exposure), refused at the cap, dropped on the way to the guest.
  std::vector<pb::ExposureStatus> Converge(const std::vector<pb::ExposureSpec>& desired) override;

  // Closes every exposure and empties the table; the host ports are free when it returns.
  // Accepted TCP connections go on until the Manager is destroyed.
  void StopAll();

 private:
  void CloseExposure(detail::Exposure& e);
  base::Status Bind(const std::shared_ptr<detail::Exposure>& e, const pb::ExposureSpec& spec);

  std::unique_ptr<detail::Engine> engine_;
  std::mutex mu_;  // serialises Converge and StopAll; guards live_
  std::unordered_map<std::string, std::shared_ptr<detail::Exposure>> live_;
};

// "<vm_id>/<guest_port>/<host_port>/<protocol>": what an exposure is bound for; a change of
// any part rebinds it.
std::string SpecKey(const pb::ExposureSpec& spec);

// Raises the soft limit on open descriptors to the hard limit and returns the soft limit in
// force afterwards. A full exposure holds about 1,536 descriptors (256 connections of a
// client socket, a guest socket and two pipes each), well above the usual soft limit of
// 1,024. Fails with "raise open file limit: <cause>".
base::Result<uint64_t> RaiseOpenFileLimit();

}  // namespace tarno::agent::exposeproxy
