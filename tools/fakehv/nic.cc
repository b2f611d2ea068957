/*
 * Opens a pair of taps per network card, one in the current namespace and one in the guest's, and
 * copies frames between them. Open takes the host ends first, then enters the guest namespace once
 * to create and configure all guest ends, and returns before any frame moves. After that the
 * owner's poll loop drives everything: AddPollFds lays out two entries per card and Relay reads
 * them back by position, so the two must agree on order. The relay owns the descriptors and closes
 * them when destroyed.
 */
#include "tools/fakehv/nic.h"

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fmt/format.h>

namespace tarno::tools::fakehv {
namespace {

constexpr size_t kMaxFrame = 65536;

base::Error Errno(const std::string& what) { return base::ErrnoError(what, errno); }

// Attaches to the tap called `name`, or creates it if there is none, in the namespace the thread
// is in when /dev/net/tun is opened. IFNAMSIZ (16) counts the terminating zero, so a name has at
// most 15 bytes; the zeroed ifreq supplies that terminator. Non-blocking mode is what lets Relay
// read until nothing is left.
base::Result<int> OpenTap(const std::string& name) {
  if (name.empty() || name.size() >= IFNAMSIZ) return base::Fail(base::Error("bad interface name"));
  const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return base::Fail(Errno("open /dev/net/tun"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_flags = IFF_TAP | IFF_NO_PI;
  if (::ioctl(fd, TUNSETIFF, &ifr) != 0) {
    // The error is taken before close, which may overwrite errno.
    auto err = Errno("TUNSETIFF");
    ::close(fd);
    return base::Fail(err);
  }
  return fd;
}

// "52:54:00:0a:1b:2c" into six bytes.
bool ParseMAC(const std::string& text, unsigned char out[6]) {
  unsigned v[6];
  char tail;
  // The extra %c detects trailing text: a plain six-byte address converts 6 items, while
  // "52:54:00:0a:1b:2c:00" converts 7 and is refused.
  if (std::sscanf(text.c_str(), "%2x:%2x:%2x:%2x:%2x:%2x%c", &v[0], &v[1], &v[2], &v[3], &v[4], &v[5], &tail) != 6) {
    return false;
  }
  for (int i = 0; i < 6; i++) out[i] = static_cast<unsigned char>(v[i]);
  return true;
}

// Gives the guest end its MAC and raises it; run inside the guest namespace.
base::Status Configure(const std::string& name, const std::string& mac) {
  unsigned char hw[6];
  if (!ParseMAC(mac, hw)) return base::Failf("bad MAC {}", mac);
  // A socket belongs to the namespace it is created in, so the ioctls below find the guest's
  // interface and not a host one of the same name. The name's length was already checked by
  // OpenTap.
  const int s = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (s < 0) return base::Fail(Errno("socket"));
  ifreq ifr{};
  std::memcpy(ifr.ifr_name, name.data(), name.size());
  ifr.ifr_hwaddr.sa_family = ARPHRD_ETHER;
  std::memcpy(ifr.ifr_hwaddr.sa_data, hw, 6);
  base::Status st;
  if (::ioctl(s, SIOCSIFHWADDR, &ifr) != 0) {
    st = base::Fail(Errno("set MAC"));
  } else if (::ioctl(s, SIOCGIFFLAGS, &ifr) != 0) {
    st = base::Fail(Errno("get flags"));
  } else {
    // The request's fields share a union, so the flags read just now have replaced the MAC. Adding
    // IFF_UP to them keeps the interface's other flags.
    ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
    if (::ioctl(s, SIOCSIFFLAGS, &ifr) != 0) st = base::Fail(Errno("up"));
  }
  ::close(s);
  return st;
}

// Opens the guest ends inside `ns`; the process (single-threaded here) comes back to its own
// namespace before returning, whatever happened.
base::Result<std::vector<int>> OpenGuestEnds(const std::vector<Net>& nets, const std::string& ns) {
  // The name is joined to a path below, so anything that could lead out of /run/netns is refused.
  if (ns.empty() || ns.find('/') != std::string::npos || ns == "." || ns == "..") {
    return base::Failf("guest namespace {:?}: not a namespace name", ns);
  }
  // Opened before the switch, as this descriptor is the way back.
  const int self = ::open("/proc/self/ns/net", O_RDONLY | O_CLOEXEC);
  if (self < 0) return base::Fail(Errno("own namespace"));
  const int guest = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
  if (guest < 0) {
    auto err = Errno("guest namespace " + ns);
    ::close(self);
    return base::Fail(err);
  }
  if (::setns(guest, CLONE_NEWNET) != 0) {
    auto err = Errno("guest namespace " + ns);
    ::close(guest);
    ::close(self);
    return base::Fail(err);
  }
  ::close(guest);
  std::vector<int> fds;
  base::Status st;
  for (size_t i = 0; i < nets.size() && st; i++) {
    const std::string name = NicRelay::GuestName(i);
    auto fd = OpenTap(name);
    if (!fd) {
      st = base::Fail(base::Error::Wrap("guest " + name, fd.error()));
      break;
    }
    // Recorded before Configure runs, so that a failure there still gets this descriptor closed
    // below.
    fds.push_back(*fd);
    if (auto c = Configure(name, nets[i].mac); !c) st = base::Fail(base::Error::Wrap("guest " + name, c.error()));
  }
  // The taps stay in the guest namespace; their descriptors keep working after the thread has left
  // it.
  const bool back = ::setns(self, CLONE_NEWNET) == 0;
  ::close(self);
  if (!back) {
    // Nothing after this may run in the guest's namespace by mistake.
    std::fprintf(stderr, "tarno-fakehv: cannot return to its own namespace: %s\n", std::strerror(errno));
    std::_Exit(1);
  }
  if (!st) {
    for (int fd : fds) ::close(fd);
    return base::Fail(st.error());
  }
  return fds;
}

}  // namespace

base::Result<std::unique_ptr<NicRelay>> NicRelay::Open(const std::vector<Net>& nets, const std::string& guest_netns) {
  std::unique_ptr<NicRelay> r(new NicRelay());
  for (const Net& n : nets) {
    // The agent makes the tap; a hypervisor that made a missing one itself would hide that.
    if (::if_nametoindex(n.tap.c_str()) == 0) return base::Failf("tap {}: no such device", n.tap);
    auto fd = OpenTap(n.tap);
    // On an early return the relay's destructor closes the host ends opened so far; their guest
    // side is still -1, which it skips.
    if (!fd) return base::Fail(base::Error::Wrap("tap " + n.tap, fd.error()));
    r->cards_.push_back({*fd, -1});
  }
  auto guests = OpenGuestEnds(nets, guest_netns);
  if (!guests) return base::Fail(guests.error());
  // Success means one descriptor per net in the same order, so index i is the same card on both
  // sides.
  for (size_t i = 0; i < guests->size(); i++) r->cards_[i].guest = (*guests)[i];
  return r;
}

NicRelay::~NicRelay() {
  for (const Card& c : cards_) {
    for (int fd : {c.host, c.guest}) {
      if (fd >= 0) ::close(fd);
    }
  }
}

void NicRelay::AddPollFds(std::vector<pollfd>& fds) const {
  for (const Card& c : cards_) {
    fds.push_back({c.host, POLLIN, 0});
    fds.push_back({c.guest, POLLIN, 0});
  }
}

void NicRelay::Relay(const pollfd* fds) {
  static thread_local unsigned char buf[kMaxFrame];
  for (size_t i = 0; i < cards_.size(); i++) {
    const Card& c = cards_[i];
    // Direction w matches the poll entry 2 * i + w: for card 1, entry 2 is host to guest and entry
    // 3 guest to host.
    const std::pair<int, int> ways[2] = {{c.host, c.guest}, {c.guest, c.host}};
    for (int w = 0; w < 2; w++) {
      if ((fds[2 * i + w].revents & POLLIN) == 0) continue;
      // Drain what is there; a frame the other end cannot take now is dropped.
      for (int n = 0; n < 64; n++) {
        const ssize_t got = ::read(ways[w].first, buf, sizeof buf);
        if (got <= 0) break;
        [[maybe_unused]] ssize_t put = ::write(ways[w].second, buf, static_cast<size_t>(got));
      }
    }
  }
}

}  // namespace tarno::tools::fakehv
