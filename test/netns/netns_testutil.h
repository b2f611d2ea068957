// The harness of the tests labelled "netns": tests that build bridges, taps, veth pairs and
// nftables rules for real, each run inside network namespaces of its own.
//
// A netns test program uses NetnsMain as its main. Run as root, the program creates one
// uniquely named namespace for the run ("tarno-t<pid>-<random>"), runs itself again inside
// it through `ip netns exec` (which also remounts /sys, so sysfs shows the namespace's own
// links), and when that child ends, however it ends, deletes that namespace and every
// further one whose name begins with the run's name. Namespaces left by a run whose harness
// was killed outright are swept at the next run. Inside, before any test runs, the program
// checks that it is not in the root namespace and refuses to go on if it is. Not root: every
// test is skipped with the reason, and the line "netns: skipped: <reason>" tells CTest so.
//
// Extra namespaces (a guest, an outside host, an operator's DHCP server) come from
// Netns::Make; sockets are made inside one with InNetns, programs run inside one with
// `ip netns exec`.
#pragma once

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/error.h"
#include "internal/base/wait_testutil.h"
#include "test/e2e/process.h"

namespace tarno::testutil {

int NetnsMain(int argc, char** argv);

// The name of the run's own namespace; every extra namespace's name begins with it.
const std::string& RunName();

// The absolute path of the ip program, for children started without a PATH search.
const std::string& IpPath();

// Runs a program (looked up on PATH) to its end under a 60-second bound and returns its
// combined output; an error holding the command, its status and its output when it fails.
base::Result<std::string> Cmd(const std::vector<std::string>& argv);

// Runs each command in turn; the first failure ends it.
base::Status CmdAll(const std::vector<std::vector<std::string>>& commands);

// The tests' one poll (internal/base/wait_testutil.h), for conditions that nothing
// announces, such as a reader thread having seen a frame.
using base::testutil::WaitUntil;

// An extra namespace of the run, deleted when the object goes.
class Netns {
 public:
  // Creates "<run>-<suffix>" with its loopback up.
  static base::Result<Netns> Make(const std::string& suffix);
  Netns(Netns&& o) noexcept : name_(std::move(o.name_)) { o.name_.clear(); }
  Netns& operator=(Netns&&) = delete;
  Netns(const Netns&) = delete;
  ~Netns();
  const std::string& name() const { return name_; }
  // `<ip> netns exec <name>` followed by `argv`, for Cmd or a child process (absolute path).
  std::vector<std::string> Exec(const std::vector<std::string>& argv) const;

 private:
  explicit Netns(std::string name) : name_(std::move(name)) {}
  std::string name_;
};

// Calls `fn`, which returns a base::Result or base::Status, on a thread that has entered
// the namespace `ns`, and returns what it returns. Sockets made in `fn` stay in that
// namespace for their whole life, wherever they are used.
template <typename F>
auto InNetns(const std::string& ns, F fn) -> decltype(fn()) {
  decltype(fn()) out = base::Fail("not run");
  std::thread([&] {
    const int fd = ::open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) {
      out = base::Fail(base::ErrnoError("open namespace " + ns, errno));
      return;
    }
    const int rc = ::setns(fd, CLONE_NEWNET);
    const int err = errno;
    ::close(fd);
    if (rc != 0) {
      out = base::Fail(base::ErrnoError("enter namespace " + ns, err));
      return;
    }
    out = fn();
  }).join();
  return out;
}

// A UDP socket, made in the namespace of the thread that calls Bind (use InNetns), with
// broadcasting allowed.
class Udp {
 public:
  static base::Result<std::unique_ptr<Udp>> Bind(const std::string& ip, uint16_t port);
  ~Udp();
  Udp(const Udp&) = delete;
  Udp& operator=(const Udp&) = delete;
  base::Status SendTo(const std::string& ip, uint16_t port, const std::string& text);
  // The sender's address and the payload of the next datagram; nullopt after `within`.
  std::optional<std::pair<std::string, std::string>> Recv(std::chrono::milliseconds within);

 private:
  explicit Udp(int fd) : fd_(fd) {}
  int fd_;
};

// A veth pair: `inner` moved into `ns` (made "<inner>" there), `outer` left here.
base::Status Veth(const std::string& outer, const std::string& inner, const Netns& ns);

// A DHCP service of an operator's network: dnsmasq in namespace `ns` on its interface
// `iface`, which must carry an address in the range's network, handing out `first`..`last`
// for an hour. Stopped when the object goes.
class Dnsmasq {
 public:
  static base::Result<std::unique_ptr<Dnsmasq>> Start(const Netns& ns, const std::string& iface,
                                                      const std::string& first, const std::string& last);
  ~Dnsmasq();
  // What it logged so far.
  std::string Log();

 private:
  Dnsmasq() = default;
  std::string dir_;
  std::unique_ptr<e2e::Process> proc_;
};

}  // namespace tarno::testutil
