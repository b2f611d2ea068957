#include "internal/transport/framing.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>

#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "internal/transport/utf8.h"

namespace tarno::transport {
namespace {

namespace gpb = google::protobuf;

// Refuses what the C++ encoder would write while the peer's decoder refuses it (or what
// the encoder cannot write at all). Nothing here logs, unlike the encoder.
base::Status CheckEncodable(const gpb::MessageLite& msg) {
  if (const size_t size = msg.ByteSizeLong(); size > static_cast<size_t>(INT_MAX)) {
    return base::Failf("{} of {} bytes exceeds the 2 GiB encoding limit", msg.GetTypeName(),
                       size);
  }
  if (const auto* full = dynamic_cast<const gpb::Message*>(&msg)) {
    if (auto path = FindInvalidUtf8(*full)) {
      return base::Fail(base::Error::WithCause(
          fmt::format("string field {} of {} is not valid UTF-8", *path, msg.GetTypeName()),
          ErrInvalidUTF8));
    }
    return {};
  }
  // A lite message has no reflection: decode the encoding as the peer will.
  google::protobuf::LogSilencer quiet;
  std::string probe_body;
  std::unique_ptr<gpb::MessageLite> probe(msg.New());
  if (!msg.SerializeToString(&probe_body) || !probe->ParseFromString(probe_body)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{} does not decode after encoding: a string field is not valid UTF-8",
                    msg.GetTypeName()),
        ErrInvalidUTF8));
  }
  return {};
}

}  // namespace

base::Status WriteMsg(Writer& w, const gpb::MessageLite& msg) {
  if (auto ok = CheckEncodable(msg); !ok) {
    return base::Fail(base::Error::Wrap("marshal", ok.error()));
  }
  std::string body;
  if (!msg.SerializeToString(&body)) {
    return base::Fail(base::Error::Wrap(
        "marshal", base::Error(fmt::format("protobuf could not encode {}", msg.GetTypeName()))));
  }
  const auto n = static_cast<uint32_t>(body.size());
  const std::array<char, 4> header = {
      static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  if (auto ok = w.Write(std::string_view(header.data(), header.size())); !ok) return ok;
  return w.Write(body);
}

base::Status ReadMsg(Reader& r, gpb::MessageLite& msg, uint32_t maxFrame) {
  std::array<char, 4> header;
  if (auto ok = ReadFull(r, header); !ok) return ok;
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(header[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[3]));
  if (n > maxFrame) return base::Failf("frame too large: {} > {}", n, maxFrame);
  // The announced length is the peer's word, not bytes in hand: grow the buffer as bytes
  // arrive, so a peer that announces 4 MiB and sends nothing costs a few kilobytes.
  std::string body;
  size_t got = 0;
  while (got < n) {
    if (got == body.size()) {
      body.resize(std::min<size_t>(n, std::max(kFrameInitialBuffer, body.size() * 2)));
    }
    auto read = r.Read(std::span<char>(body.data() + got, body.size() - got));
    if (!read) {
      if (read.error().Is(ErrEOF)) return base::Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      return base::Fail(read.error());
    }
    if (*read == 0) return base::Fail("read returned no bytes and no error");
    got += *read;
  }
  msg.Clear();
  // protobuf logs some decoding failures (invalid UTF-8) on its own; a peer must not be
  // able to write to our log that way, and the failure is returned anyway.
  google::protobuf::LogSilencer quiet;
  if (!msg.ParseFromString(body)) {
    msg.Clear();
    return base::Failf("decode {}: invalid wire format or a string field that is not UTF-8",
                       msg.GetTypeName());
  }
  return {};
}

}  // namespace tarno::transport
