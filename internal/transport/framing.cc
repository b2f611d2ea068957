#include "internal/transport/framing.h"

#include <algorithm>
#include <array>
#include <climits>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <google/protobuf/io/coded_stream.h>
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

// A large frame body written while it is encoded, a piece at a time: the stream sends the
// first pieces while the encoder is still at work on the rest, and a long string or bytes
// field goes to the writer straight from the message instead of through a copy of ours.
class BodySink final : public gpb::io::ZeroCopyOutputStream {
 public:
  static constexpr int kPiece = 64 << 10;

  explicit BodySink(Writer& w) : w_(w), buf_(std::make_unique_for_overwrite<char[]>(kPiece)) {}

  bool Next(void** data, int* size) override {
    if (!Flush()) return false;
    *data = buf_.get();
    *size = kPiece;
    used_ = kPiece;
    return true;
  }
  void BackUp(int count) override { used_ -= count; }
  int64_t ByteCount() const override { return written_ + used_; }
  bool AllowsAliasing() const override { return true; }
  bool WriteAliasedRaw(const void* data, int size) override {
    return Flush() && Put(std::string_view(static_cast<const char*>(data), size));
  }

  // Sends what the encoder left in our buffer.
  bool Flush() {
    if (err_) return false;
    const int n = std::exchange(used_, 0);
    return n == 0 || Put(std::string_view(buf_.get(), n));
  }
  // The writer's error, once a write failed.
  const std::optional<base::Error>& Err() const { return err_; }

 private:
  bool Put(std::string_view bytes) {
    if (auto st = w_.Write(bytes); !st) {
      err_ = st.error();
      return false;
    }
    written_ += static_cast<int64_t>(bytes.size());
    return true;
  }

  Writer& w_;
  const std::unique_ptr<char[]> buf_;
  int used_ = 0;
  int64_t written_ = 0;
  std::optional<base::Error> err_;
};

// A frame body as the decoder reads it, while it arrives: each piece is decoded as soon as
// it is in hand, so decoding overlaps the transfer instead of following it. A BlockReader
// hands over its own buffers (no copy before the decoder's); any other reader fills one
// buffer of ours that grows with the bytes in hand, so that the announced length reserves
// nothing until the peer sends, and that is reused once the decoder has moved past it.
class BodyStream final : public gpb::io::ZeroCopyInputStream {
 public:
  BodyStream(Reader& r, uint32_t total)
      : r_(r), blocks_(dynamic_cast<BlockReader*>(&r)), total_(total) {}

  bool Next(const void** data, int* size) override {
    if (backed_up_ == 0) {
      if (!Pull()) return false;
      backed_up_ = piece_.size();
    }
    *data = piece_.data() + (piece_.size() - backed_up_);
    *size = static_cast<int>(backed_up_);
    consumed_ += *size;
    backed_up_ = 0;
    return true;
  }
  void BackUp(int count) override {
    backed_up_ = static_cast<size_t>(count);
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

  // Reads what is left of the body without decoding it: a body the decoder refused may
  // still end early, and a body that ends early is reported as such whatever it held.
  void Drain() {
    backed_up_ = 0;
    while (Pull()) {
    }
  }
  // Why the body could not be read in full, if it could not.
  const std::optional<base::Error>& error() const { return err_; }

 private:
  // The next piece of the body; false at its end or on a read error (kept in err_).
  bool Pull() {
    if (received_ == total_ || err_) return false;
    const size_t want = total_ - received_;
    base::Result<size_t> n = 0;
    if (blocks_ != nullptr) {
      held_ = {};  // the previous piece's block goes back first
      auto got = blocks_->ReadHeld(want);
      if (got) {
        held_ = std::move(*got);
        n = held_.bytes.size();
      } else {
        n = base::Fail(got.error());
      }
    } else {
      const size_t cap = std::min(want, std::clamp(received_, kFrameInitialBuffer, kMaxOwnBuffer));
      if (cap > buf_cap_) {
        buf_ = std::make_unique_for_overwrite<char[]>(cap);
        buf_cap_ = cap;
      }
      n = r_.Read(std::span(buf_.get(), cap));
    }
    if (!n) {
      err_ = n.error().Is(ErrEOF) ? (received_ == 0 ? ErrEOF : ErrUnexpectedEOF) : n.error();
      return false;
    }
    if (*n == 0) {
      err_ = base::Error("read returned no bytes and no error");
      return false;
    }
    piece_ = blocks_ != nullptr ? held_.bytes : std::span<const char>(buf_.get(), *n);
    received_ += *n;
    return true;
  }

  // The largest buffer of our own; the pieces of a larger body take turns in it.
  static constexpr size_t kMaxOwnBuffer = 256 * 1024;

  Reader& r_;
  BlockReader* const blocks_;
  const size_t total_;
  size_t received_ = 0;
  std::optional<base::Error> err_;
  HeldBytes held_;                  // the current piece, from a BlockReader
  std::unique_ptr<char[]> buf_;     // the current piece, from any other reader
  size_t buf_cap_ = 0;
  std::span<const char> piece_;
  size_t backed_up_ = 0;            // the decoder handed back the last this many bytes
  int64_t consumed_ = 0;
};

// Moves what `from` holds into `to` (both of one type); `to` held nothing before.
void Adopt(gpb::MessageLite& to, gpb::MessageLite& from) {
  if (auto* full = dynamic_cast<gpb::Message*>(&to)) {
    // Same type, no arena: swapping moves the fields' buffers, not their bytes.
    full->GetReflection()->Swap(full, static_cast<gpb::Message*>(&from));
    return;
  }
  to.CheckTypeAndMergeFrom(from);
}

}  // namespace

base::Status WriteMsg(Writer& w, const gpb::MessageLite& msg) {
  const auto size = CheckEncodable(msg);
  if (!size) return base::Fail(base::Error::Wrap("marshal", size.error()));
  auto could_not_encode = [&] {
    return base::Fail(base::Error::Wrap(
        "marshal", base::Error(fmt::format("protobuf could not encode {}", msg.GetTypeName()))));
  };
  const auto n = static_cast<uint32_t>(*size);
  const std::array<char, 4> header = {
      static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
      static_cast<char>(n)};
  if (*size <= static_cast<size_t>(BodySink::kPiece)) {
    // One pass over the message with the sizes just measured, into a buffer that is not
    // cleared first (std::string would zero it).
    const auto body = std::make_unique_for_overwrite<uint8_t[]>(*size);
    if (msg.SerializeWithCachedSizesToArray(body.get()) != body.get() + *size) {
      return could_not_encode();
    }
    if (auto ok = w.Write(std::string_view(header.data(), header.size())); !ok) return ok;
    return w.Write(std::string_view(reinterpret_cast<const char*>(body.get()), *size));
  }
  if (auto ok = w.Write(std::string_view(header.data(), header.size())); !ok) return ok;
  BodySink sink(w);
  {
    gpb::io::CodedOutputStream coded(&sink);
    coded.EnableAliasing(true);  // the message outlives the encoding
    msg.SerializeWithCachedSizes(&coded);
  }  // the encoder hands back what it did not use
  if (!sink.Flush()) return base::Fail(*sink.Err());
  // Only a message changed while it was encoded comes out at another size than measured;
  // part of it went out, so the stream is as unusable as after a failed write.
  if (sink.ByteCount() != static_cast<int64_t>(*size)) return could_not_encode();
  return {};
}

base::Status ReadMsg(Reader& r, gpb::MessageLite& msg, uint32_t maxFrame) {
  std::array<char, 4> header;
  if (auto ok = ReadFull(r, header); !ok) return ok;
  const uint32_t n = (static_cast<uint32_t>(static_cast<uint8_t>(header[0])) << 24) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(header[1])) << 16) |
                     (static_cast<uint32_t>(static_cast<uint8_t>(header[2])) << 8) |
                     static_cast<uint32_t>(static_cast<uint8_t>(header[3]));
  if (n > maxFrame) return base::Failf("frame too large: {} > {}", n, maxFrame);
  // The announced length is the peer's word, not bytes in hand: pieces are read as they
  // arrive, so a peer that announces 4 MiB and sends nothing costs a few kilobytes. The
  // decoder's limit is the body's length: a field that announces its own length reserves
  // no more than that.
  BodyStream body(r, n);
  std::unique_ptr<gpb::MessageLite> got(msg.New());
  bool decoded;
  {
    // protobuf logs some decoding failures (invalid UTF-8) on its own; a peer must not be
    // able to write to our log that way, and the failure is returned anyway.
    google::protobuf::LogSilencer quiet;
    decoded = got->ParseFromBoundedZeroCopyStream(
        &body, static_cast<int>(std::min<uint32_t>(n, INT_MAX)));
  }
  body.Drain();  // a decoder that stopped early leaves the rest of the body unread
  // A body that ends early is reported as such, and leaves `msg` as it was.
  if (body.error()) return base::Fail(*body.error());
  msg.Clear();
  if (!decoded) {
    return base::Failf("decode {}: invalid wire format or a string field that is not UTF-8",
                       msg.GetTypeName());
  }
  Adopt(msg, *got);
  return {};
}

}  // namespace tarno::transport
