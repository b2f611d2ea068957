// Byte buffers of a QUIC stream: received bytes waiting for the reader, and sent bytes kept
// until the peer acknowledges them.
//
// Both keep their bytes in fixed-size blocks that never move once allocated, because the QUIC
// library holds pointers into unacknowledged send data and reads them again to retransmit.
//
// Thread-safety: none; the owning stream guards them with its connection's mutex.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <span>
#include <string_view>

namespace tarno::transport::detail {

inline constexpr size_t kBlockSize = 64 * 1024;

// A FIFO of bytes: Append at the back, Read from the front.
class RecvQueue {
 public:
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::string_view data);
  // Moves up to out.size() bytes to `out`; returns how many.
  size_t Read(std::span<char> out);
  // Drops everything; returns how many bytes were dropped.
  size_t Clear();

 private:
  std::deque<std::unique_ptr<char[]>> blocks_;
  size_t head_ = 0;  // read position in blocks_.front()
  size_t tail_ = 0;  // fill level of blocks_.back()
  size_t size_ = 0;
};

// Stream send data addressed by stream offset. Bytes are appended at End(), handed to the
// QUIC library from Sent() (which then references them) and released once acknowledged.
class SendBuffer {
 public:
  uint64_t End() const { return end_; }
  uint64_t Sent() const { return sent_; }
  uint64_t Unsent() const { return end_ - sent_; }
  uint64_t Acked() const { return acked_; }

  void Append(std::string_view data);
  // Fills `out` with views of unsent bytes starting at Sent(); returns how many were filled.
  // The views stay valid until those bytes are acknowledged or the buffer is destroyed.
  template <typename Vec>
  size_t PeekUnsent(std::span<Vec> out) const {
    size_t n = 0;
    uint64_t off = sent_;
    while (n < out.size() && off < end_) {
      auto [block, pos] = Locate(off);
      size_t len = std::min<uint64_t>(kBlockSize - pos, end_ - off);
      out[n].base = reinterpret_cast<uint8_t*>(blocks_[block].get() + pos);
      out[n].len = len;
      off += len;
      ++n;
    }
    return n;
  }
  // The library took `n` more bytes.
  void MarkSent(uint64_t n) { sent_ += n; }
  // Bytes [0, offset) are acknowledged (or no longer needed); frees whole blocks below it.
  void Ack(uint64_t offset);
  // Forgets all unsent bytes (after a reset): nothing more will be handed out.
  void DropUnsent() { end_ = sent_; }

 private:
  std::pair<size_t, size_t> Locate(uint64_t off) const {
    uint64_t rel = off - base_;
    return {static_cast<size_t>(rel / kBlockSize), static_cast<size_t>(rel % kBlockSize)};
  }
  std::deque<std::unique_ptr<char[]>> blocks_;
  uint64_t base_ = 0;   // stream offset of blocks_.front()[0]
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
};

}  // namespace tarno::transport::detail
