// Fuzz entry for the DHCPv4 codec, the server's reply builder and the snooper's frame parser:
// an input is read as a datagram to the server, as a frame seen on a tap, and as the payload
// of a well-formed reply frame. Besides crashes and sanitizer reports it aborts when a
// property breaks:
//   - whatever decodes encodes to bytes that decode to the same message;
//   - a reply is built only for a DISCOVER or REQUEST from the reserved MAC, carries its
//     address and survives the same round trip;
//   - a frame ParseACK accepts holds an ACK with a non-zero address for the chaddr it names.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <span>

#include "internal/agent/dhcp/frame_testutil.h"
#include "internal/agent/dhcp/message.h"
#include "internal/agent/dhcp/server.h"
#include "internal/agent/netsnoop/parse.h"

namespace tarno::agent::dhcp {
namespace {

const HardwareAddr kReserved = {0x52, 0x54, 0x00, 0x0a, 0x1b, 0x2c};

[[noreturn]] void Broken(const char* what) {
  std::fprintf(stderr, "codec property broken: %s\n", what);
  std::abort();
}

void RoundTrip(const Message& m, const char* what) {
  const std::vector<uint8_t> wire = Encode(m);
  auto back = Decode(wire);
  if (!back || *back != m) Broken(what);
}

Server& TestServer() {
  static Server* s = [] {
    auto* srv = new Server("lo", "10.77.1.0/24", {10, 77, 1, 1}, {255, 255, 255, 0}, {{1, 1, 1, 1}, {9, 9, 9, 9}},
                           std::chrono::hours(12));
    srv->SetReservation(kReserved, {10, 77, 1, 7});
    return srv;
  }();
  return *s;
}

void OneInput(std::span<const uint8_t> data) {
  if (auto m = Decode(data)) {
    RoundTrip(*m, "decoded message round trip");
    if (auto reply = TestServer().BuildReply(*m)) {
      const auto type = m->Type();
      if (m->ClientHWAddr() != kReserved || (type != MessageType::kDiscover && type != MessageType::kRequest)) {
        Broken("reply to a message that gets none");
      }
      if (reply->yiaddr != IPv4{10, 77, 1, 7}) Broken("reply without the reserved address");
      RoundTrip(*reply, "reply round trip");
    }
  }
  auto check = [](std::span<const uint8_t> frame) {
    auto ack = netsnoop::ParseACK(frame);
    if (!ack) return;
    if (ack->yiaddr == IPv4{}) Broken("ACK of 0.0.0.0 accepted");
    if (ack->chaddr.size() > 16) Broken("hardware address longer than chaddr");
  };
  check(data);
  testutil::UDPFrameSpec spec;
  spec.sport = 67;
  spec.dport = 68;
  check(testutil::UDPFrame(spec, data));
}

}  // namespace
}  // namespace tarno::agent::dhcp

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  tarno::agent::dhcp::OneInput(std::span<const uint8_t>(data, size));
  return 0;
}
