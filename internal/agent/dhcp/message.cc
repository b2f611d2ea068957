/*
 * Translates between DHCP datagrams and Message values, and between hardware addresses and their
 * text form. Decode checks the size once, reads the fixed part at constant offsets, then walks the
 * options into a map; Encode writes the same layout back by appending in order. The two must
 * change together, since the read offsets in one mirror the push order in the other.
 */
#include "internal/agent/dhcp/message.h"

#include <algorithm>

#include <fmt/format.h>

namespace tarno::agent::dhcp {
namespace {

constexpr uint8_t kMagicCookie[4] = {99, 130, 83, 99};

// Big-endian read without a bounds check: the caller must know that four bytes exist at `at`,
// which Decode's kFixedSize test ensures. Widening each byte before the shift keeps a top bit out
// of a signed int's sign.
uint32_t Get32(std::span<const uint8_t> d, size_t at) {
  return (uint32_t{d[at]} << 24) | (uint32_t{d[at + 1]} << 16) | (uint32_t{d[at + 2]} << 8) |
         d[at + 3];
}
uint16_t Get16(std::span<const uint8_t> d, size_t at) {
  return static_cast<uint16_t>((d[at] << 8) | d[at + 1]);
}
void Put32(std::vector<uint8_t>& out, uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<uint8_t>(v >> shift));
}
void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}
template <size_t N>
void Copy(std::span<const uint8_t> d, size_t at, std::array<uint8_t, N>& to) {
  std::copy_n(d.begin() + static_cast<ptrdiff_t>(at), N, to.begin());
}

void PutOption(std::vector<uint8_t>& out, uint8_t code, const std::vector<uint8_t>& value) {
  size_t pos = 0;
  do {  // an empty value still yields one option of length 0
    // A 300-byte value is written as parts of 255 and 45 bytes, each with its own code and length;
    // exactly 255 bytes make one part, with no empty part after it.
    const size_t n = std::min<size_t>(255, value.size() - pos);
    out.push_back(code);
    out.push_back(static_cast<uint8_t>(n));
    out.insert(out.end(), value.begin() + static_cast<ptrdiff_t>(pos),
               value.begin() + static_cast<ptrdiff_t>(pos + n));
    pos += n;
  } while (pos < value.size());
}

}  // namespace

HardwareAddr Message::ClientHWAddr() const {
  // hlen is a public field that can hold up to 255, so the clamp keeps the end iterator inside
  // chaddr.
  return HardwareAddr(chaddr.begin(), chaddr.begin() + std::min<size_t>(hlen, chaddr.size()));
}

void Message::SetClientHWAddr(std::span<const uint8_t> hw) {
  chaddr.fill(0);
  const size_t n = std::min(hw.size(), chaddr.size());
  std::copy_n(hw.begin(), n, chaddr.begin());
  hlen = static_cast<uint8_t>(n);
}

std::optional<MessageType> Message::Type() const {
  auto it = options.find(kOptMessageType);
  if (it == options.end() || it->second.size() != 1) return std::nullopt;
  // The byte is not checked against the enumerators, so callers must expect other values;
  // BuildReply gives those no answer.
  return static_cast<MessageType>(it->second[0]);
}

std::optional<IPv4> Message::IPv4Option(uint8_t code) const {
  auto it = options.find(code);
  if (it == options.end() || it->second.size() != 4) return std::nullopt;
  IPv4 ip;
  std::copy_n(it->second.begin(), 4, ip.begin());
  return ip;
}

base::Result<Message> Decode(std::span<const uint8_t> d) {
  if (d.size() < kFixedSize) return base::Failf("dhcp message too short: {} bytes", d.size());
  if (!std::equal(d.begin() + 236, d.begin() + 240, kMagicCookie)) {
    return base::Fail("dhcp message has no magic cookie");
  }
  Message m;
  m.op = d[0];
  m.htype = d[1];
  m.hlen = d[2];
  if (m.hlen > m.chaddr.size()) return base::Failf("dhcp hardware address length {} exceeds 16", m.hlen);
  m.hops = d[3];
  m.xid = Get32(d, 4);
  m.secs = Get16(d, 8);
  m.flags = Get16(d, 10);
  Copy(d, 12, m.ciaddr);
  Copy(d, 16, m.yiaddr);
  Copy(d, 20, m.siaddr);
  Copy(d, 24, m.giaddr);
  Copy(d, 28, m.chaddr);
  Copy(d, 44, m.sname);
  Copy(d, 108, m.file);
  size_t i = kFixedSize;
  // Each round starts with i below d.size(), so the subtractions below cannot wrap. With 245 bytes
  // and option 54 of length 4 at offset 240, 245 - 240 - 2 leaves 3 bytes, fewer than 4, and
  // decoding fails.
  while (i < d.size()) {
    const uint8_t code = d[i];
    if (code == kOptPad) {
      ++i;
      continue;
    }
    if (code == kOptEnd) break;
    // Both the length byte and the value must lie inside the datagram.
    if (d.size() - i < 2 || d.size() - i - 2 < d[i + 1]) {
      return base::Failf("dhcp option {} runs past the end of the message", code);
    }
    const size_t len = d[i + 1];
    // operator[] creates the entry even for a zero-length option, so that option survives a round
    // trip; a repeated code appends to what is already there.
    std::vector<uint8_t>& value = m.options[code];
    value.insert(value.end(), d.begin() + static_cast<ptrdiff_t>(i + 2),
                 d.begin() + static_cast<ptrdiff_t>(i + 2 + len));
    i += 2 + len;
  }
  return m;
}

std::vector<uint8_t> Encode(const Message& m) {
  std::vector<uint8_t> out;
  out.reserve(kMinEncodedSize);
  out.push_back(m.op);
  out.push_back(m.htype);
  out.push_back(m.hlen);
  out.push_back(m.hops);
  Put32(out, m.xid);
  Put16(out, m.secs);
  Put16(out, m.flags);
  for (const IPv4* ip : {&m.ciaddr, &m.yiaddr, &m.siaddr, &m.giaddr}) {
    out.insert(out.end(), ip->begin(), ip->end());
  }
  out.insert(out.end(), m.chaddr.begin(), m.chaddr.end());
  out.insert(out.end(), m.sname.begin(), m.sname.end());
  out.insert(out.end(), m.file.begin(), m.file.end());
  out.insert(out.end(), std::begin(kMagicCookie), std::end(kMagicCookie));
  for (const auto& [code, value] : m.options) {
    // Pad and end are single bytes on the wire with no length, so map entries under those codes
    // are dropped rather than written as ordinary options.
    if (code != kOptRelayAgentInfo && code != kOptPad && code != kOptEnd) PutOption(out, code, value);
  }
  // Relay agents expect their information last (RFC 3046).
  if (auto it = m.options.find(kOptRelayAgentInfo); it != m.options.end()) {
    PutOption(out, kOptRelayAgentInfo, it->second);
  }
  out.push_back(kOptEnd);
  if (out.size() < kMinEncodedSize) out.resize(kMinEncodedSize, 0);
  return out;
}

std::string Key(std::span<const uint8_t> hw) {
  std::string out;
  for (size_t i = 0; i < hw.size(); ++i) {
    if (i > 0) out.push_back(':');
    out += fmt::format("{:02x}", hw[i]);
  }
  return out;
}

std::optional<HardwareAddr> ParseMAC(std::string_view text) {
  if (text.size() != 17) return std::nullopt;
  auto nibble = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  HardwareAddr mac;
  for (size_t i = 0; i < 6; ++i) {
    // For i = 1 to 5 the separators sit at 2, 5, 8, 11 and 14; the length test above keeps these
    // indexes and the digit indexes in range.
    if (i > 0 && text[3 * i - 1] != ':') return std::nullopt;
    const int hi = nibble(text[3 * i]);
    const int lo = nibble(text[3 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    mac.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  return mac;
}

}  // namespace tarno::agent::dhcp
