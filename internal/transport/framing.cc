#include "internal/transport/framing.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream.h>
#include <google/protobuf/message.h>
#include <google/protobuf/message_lite.h>
#include <google/protobuf/stubs/logging.h>

#include "internal/transport/utf8.h"

namespace tarno::transport {
namespace {

namespace gpb = google::protobuf;

// Refuses what the C++ encoder would write while the peer's decoder refuses it (or what
// the encoder cannot write at all). Nothing here logs, unlike the encoder. Returns the
// encoded size, which the message now caches for every nested message too, so that the
// encoding can follow without measuring again.
base::Result<size_t> CheckEncodable(const gpb::MessageLite& msg) {
  const size_t size = msg.ByteSizeLong();
  if (size > static_cast<size_t>(INT_MAX)) {
    return base::Failf("{} of {} bytes exceeds the 2 GiB encoding limit", msg.GetTypeName(),
                       size);
  }
  if (const auto* full = dynamic_cast<const gpb::Message*>(&msg)) {
    if (auto path = FindInvalidUtf8(*full)) {
      return base::Fail(base::Error::WithCause(
          fmt::format("string field {} of {} is not valid UTF-8", *path, msg.GetTypeName()),
          ErrInvalidUTF8));
    }
    return size;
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
  return size;
}

// A frame body as it arrived: blocks that double in size with the bytes in hand, so that
// the announced length reserves nothing until the peer sends, growing never copies what
// came before, and no byte is cleared before it is written.
class BodyBlocks final : public gpb::io::ZeroCopyInputStream {
 public:
  // Room for more bytes of a body of `total`, at least one; valid until the next call.
  std::span<char> Room(size_t total) {
    if (blocks_.empty() || blocks_.back().used == blocks_.back().cap) {
      const size_t cap = std::min(total - size_, std::max(kFrameInitialBuffer, size_));
      blocks_.push_back({std::make_unique_for_overwrite<char[]>(cap), cap, 0});
    }
    Block& b = blocks_.back();
    return {b.data.get() + b.used, b.cap - b.used};
  }
  void Filled(size_t n) {
    blocks_.back().used += n;
    size_ += n;
  }
  size_t size() const { return size_; }

  // The decoder's view: the filled part of each block in turn.
  bool Next(const void** data, int* size) override {
    if (next_ == blocks_.size()) return false;
    const Block& b = blocks_[next_++];
    *data = b.data.get() + offset_;
    *size = static_cast<int>(b.used - offset_);
    consumed_ += *size;
    offset_ = 0;
    return true;
  }
  void BackUp(int count) override {
    --next_;
    offset_ = blocks_[next_].used - static_cast<size_t>(count);
    consumed_ -= count;
  }
  bool Skip(int count) override {
    while (count > 0) {
      const void* data;
      int size;
      if (!Next(&data, &size)) return false;
      if (size > count) {
        BackUp(size - count);
        return true;
      }
      count -= size;
    }
    return true;
  }
  int64_t ByteCount() const override { return consumed_; }

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
    size_t used = 0;
  };
  std::vector<Block> blocks_;
  size_t size_ = 0;
  // Decoding position: the block Next hands out next, and where in it to start.
  size_t next_ = 0;
  size_t offset_ = 0;
  int64_t consumed_ = 0;
};

}  // namespace

base::Status WriteMsg(Writer& w, const gpb::MessageLite& msg) {
  const auto size = CheckEncodable(msg);
  if (!size) return base::Fail(base::Error::Wrap("marshal", size.error()));
  // One pass over the message with the sizes just measured, into a buffer that is not
  // cleared first (std::string would zero it).
  const auto body = std::make_unique_for_overwrite<uint8_t[]>(*size);
  if (msg.SerializeWithCachedSizesToArray(body.get()) != body.get() + *size) {
    return base::Fail(base::Error::Wrap(
        "marshal", base::Error(fmt::format("protobuf could not encode {}", msg.GetTypeName()))));
  }
  const auto n = static_cast<uint32_t>(*size);
  const std::array<char, 4> header = {
      static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  if (auto ok = w.Write(std::string_view(header.data(), header.size())); !ok) return ok;
  return w.Write(std::string_view(reinterpret_cast<const char*>(body.get()), *size));
}

base::Status ReadMsg(Reader& r, gpb::MessageLite& msg, uint32_t maxFrame) {
  std::array<char, 4> header;
  if (auto ok = ReadFull(r, header); !ok) return ok;
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(header[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[3]));
  if (n > maxFrame) return base::Failf("frame too large: {} > {}", n, maxFrame);
  // The announced length is the peer's word, not bytes in hand: the body grows as bytes
  // arrive, so a peer that announces 4 MiB and sends nothing costs a few kilobytes.
  BodyBlocks body;
  while (body.size() < n) {
    auto read = r.Read(body.Room(n));
    if (!read) {
      if (read.error().Is(ErrEOF)) {
        return base::Fail(body.size() == 0 ? ErrEOF : ErrUnexpectedEOF);
      }
      return base::Fail(read.error());
    }
    if (*read == 0) return base::Fail("read returned no bytes and no error");
    body.Filled(*read);
  }
  msg.Clear();
  // protobuf logs some decoding failures (invalid UTF-8) on its own; a peer must not be
  // able to write to our log that way, and the failure is returned anyway.
  google::protobuf::LogSilencer quiet;
  if (!msg.ParseFromZeroCopyStream(&body)) {
    msg.Clear();
    return base::Failf("decode {}: invalid wire format or a string field that is not UTF-8",
                       msg.GetTypeName());
  }
  return {};
}

}  // namespace tarno::transport
