// UplinkAddr on a host with a real route to the server: a network namespace of the test's
// own (root only) with one veth link, IPv4 and IPv6 addresses on it and default routes.
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "internal/agent/exec/exec.h"
#include "internal/agent/hostinfo/hostinfo.h"

namespace tarno::agent::hostinfo {
namespace {

// Runs `body` on a thread of its own that has moved into a new, empty network namespace;
// the namespace goes away with the thread. Commands started from that thread run in it.
void InNewNetns(const std::function<void()>& body) {
  std::thread([&] {
    ASSERT_EQ(::unshare(CLONE_NEWNET), 0) << "unshare: " << std::strerror(errno);
    body();
  }).join();
}

void Ip(const std::vector<std::string>& args) {
  auto out = exec::HostRunner()(base::Context::Background(), "ip", args);
  ASSERT_TRUE(out.status) << "ip " << ::testing::PrintToString(args) << ": " << out.text;
}

TEST(UplinkNetns, TheAddressOnTheRouteToTheServer) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  InNewNetns([] {
    // up0 holds the host's addresses; its peer only gives it a carrier.
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "add", "up0", "type", "veth", "peer", "name", "up1"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "lo", "up"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "up1", "up"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "up0", "up"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", "192.0.2.10/24", "dev", "up0"}));
    ASSERT_NO_FATAL_FAILURE(
        Ip({"-6", "addr", "add", "2001:db8:1::10/64", "dev", "up0", "nodad"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"route", "add", "default", "via", "192.0.2.1", "dev", "up0"}));
    ASSERT_NO_FATAL_FAILURE(
        Ip({"-6", "route", "add", "default", "via", "2001:db8:1::1", "dev", "up0"}));
    // A second address, reachable only through a more specific route.
    ASSERT_NO_FATAL_FAILURE(Ip({"addr", "add", "198.51.100.5/32", "dev", "up0"}));
    ASSERT_NO_FATAL_FAILURE(Ip({"route", "add", "203.0.113.0/24", "via", "192.0.2.1", "dev",
                                "up0", "src", "198.51.100.5"}));

    const struct {
      const char* server;
      const char* want;
    } cases[] = {
        {"198.51.100.77:7443", "192.0.2.10"},        // through the default route
        {"192.0.2.99:7443", "192.0.2.10"},           // on the link itself
        {"203.0.113.9:7443", "198.51.100.5"},        // the route's own source address
        {"[2001:db8:ffff::1]:7443", "2001:db8:1::10"},
        {"[::ffff:198.51.100.77]:7443", "192.0.2.10"},  // a mapped address reads as IPv4
        {"127.0.0.1:7443", ""},                      // loopback is no uplink
    };
    for (const auto& c : cases) EXPECT_EQ(UplinkAddr(c.server), c.want) << c.server;
  });
}

// Without any route there is nothing to report.
TEST(UplinkNetns, NoRouteNoAddress) {
  if (::geteuid() != 0) GTEST_SKIP() << "network namespaces need root";
  InNewNetns([] {
    ASSERT_NO_FATAL_FAILURE(Ip({"link", "set", "lo", "up"}));
    EXPECT_EQ(UplinkAddr("198.51.100.77:7443"), "");
    EXPECT_EQ(UplinkAddr("[2001:db8::1]:7443"), "");
  });
}

}  // namespace
}  // namespace tarno::agent::hostinfo
