// The fake's network cards: each `--net tap=X,mac=M` becomes a pair of taps with frames
// copied between them, so that a guest namespace of a test sees what a guest of the real
// hypervisor would.
//
// The host end is the tap X that the agent made, opened through /dev/net/tun as the real
// hypervisor opens it (IFF_TAP|IFF_NO_PI); holding it gives X its carrier, without which
// the bridge forwards nothing to it. The guest end is a new tap in the guest namespace,
// "eth0" for the first card and "eth1" for the second, with MAC M and up, alive as long as
// the fake holds it. A frame that cannot be passed on at once is dropped, as a NIC would.
//
// Thread-safety: one thread (the fake's poll loop) owns a relay and its descriptors.
#pragma once

#include <poll.h>

#include <memory>
#include <string>
#include <vector>

#include "internal/base/error.h"
#include "tools/fakehv/args.h"

namespace tarno::tools::fakehv {

class NicRelay {
 public:
  // Opens every card's two ends. `guest_netns` names a namespace under /run/netns. Errors
  // name the card: "tap <X>: <cause>", "guest eth<N>: <cause>", "guest namespace <ns>: ...".
  static base::Result<std::unique_ptr<NicRelay>> Open(const std::vector<Net>& nets,
                                                       const std::string& guest_netns);
  ~NicRelay();
  NicRelay(const NicRelay&) = delete;
  NicRelay& operator=(const NicRelay&) = delete;

  // The guest end's name of card `i`.
  static std::string GuestName(size_t i) { return "eth" + std::to_string(i); }

  // Appends the descriptors to poll (two per card).
  void AddPollFds(std::vector<pollfd>& fds) const;
  // Copies what is readable; `fds` are the entries AddPollFds appended, in its order.
  void Relay(const pollfd* fds);

 private:
  struct Card {
    int host = -1;
    int guest = -1;
  };
  NicRelay() = default;
  std::vector<Card> cards_;
};

}  // namespace tarno::tools::fakehv
