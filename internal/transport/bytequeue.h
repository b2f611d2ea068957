// Byte buffers of a QUIC stream: received bytes waiting for the reader, and sent bytes kept
// until the peer acknowledges them.
//
// Send data lives in fixed-size blocks that never move once allocated, because the QUIC
// library holds pointers into unacknowledged send data and reads them again to retransmit.
// Blocks are never zero-filled (every byte is written before it is read): at link speed,
// clearing 64 KiB per block cost more than the encryption.
//
// Full-size blocks go back to a BlockPool shared by an endpoint's connections: freed on one
// thread (the reader, or the loop once data is acknowledged) and needed again on another,
// they would otherwise go back to the allocator, which hands large freed runs back to the
// kernel and pays page faults to take them again.
//
// Thread-safety: the queues have none (the owning stream guards them with its connection's
// mutex); a BlockPool is safe for concurrent use (its lock is a leaf).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <span>
#include <string_view>
#include <vector>

#include "internal/transport/io.h"
#include "internal/transport/ring.h"

namespace tarno::transport::detail {

inline constexpr size_t kBlockSize = 64 * 1024;

// Spare blocks of kBlockSize, at most `max_blocks` of them: what an endpoint keeps between
// bursts is bounded by the endpoint, not by its connections or streams.
class BlockPool {
 public:
  explicit BlockPool(size_t max_blocks) : max_(max_blocks) {}
  BlockPool(const BlockPool&) = delete;
  BlockPool& operator=(const BlockPool&) = delete;
  // A block, recycled or new; its bytes are not cleared.
  std::unique_ptr<char[]> Get();
  // Keeps `b` when there is room, else frees it.
  void Put(std::unique_ptr<char[]> b);

 private:
  const size_t max_;
  std::mutex mu_;
  std::vector<std::unique_ptr<char[]>> free_;
};

// A FIFO of bytes: Append at the back, Read from the front. A block is sized to the backlog
// it joins (4 KiB to 64 KiB): a reader that keeps up empties the queue every few packets,
// and small blocks then cost little to make and free; a backlog gets large ones.
class RecvQueue {
 public:
  explicit RecvQueue(std::shared_ptr<BlockPool> pool = nullptr) : pool_(std::move(pool)) {}
  ~RecvQueue() { Clear(); }
  RecvQueue(const RecvQueue&) = delete;
  RecvQueue& operator=(const RecvQueue&) = delete;
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  void Append(std::string_view data);
  // Moves up to out.size() bytes to `out`; returns how many.
  size_t Read(std::span<char> out);
  // Takes the bytes at the front, at least one and at most `max` (REQUIRES: not empty),
  // without copying them where it can: the front block leaves the queue whole when all it
  // holds fits in `max` (the next Append starts a new block), and goes back to the pool
  // once the taker drops it. Only a block that holds more than `max` is copied from.
  HeldBytes Take(size_t max);
  // Drops everything; returns how many bytes were dropped.
  size_t Clear();

 private:
  struct Block {
    std::unique_ptr<char[]> data;
    size_t cap = 0;
  };
  void Release(Block& b);
  std::shared_ptr<BlockPool> pool_;
  Ring<Block> blocks_;
  size_t head_ = 0;  // read position in blocks_.front()
  size_t tail_ = 0;  // fill level of blocks_.back()
  size_t size_ = 0;
};

// Stream send data addressed by stream offset. Bytes are appended at End(), handed to the
// QUIC library from Sent() (which then references them) and released once acknowledged.
class SendBuffer {
 public:
  explicit SendBuffer(std::shared_ptr<BlockPool> pool = nullptr) : pool_(std::move(pool)) {}
  ~SendBuffer();
  SendBuffer(const SendBuffer&) = delete;
  SendBuffer& operator=(const SendBuffer&) = delete;

  uint64_t End() const { return end_; }
  uint64_t Sent() const { return sent_; }
  uint64_t Unsent() const { return end_ - sent_; }
  uint64_t Acked() const { return acked_; }

  void Append(std::string_view data);
  // Room left in the block that holds End(): what Append puts there before it needs a new
  // block (0 at a block boundary).
  size_t TailRoom() const {
    return static_cast<size_t>((kBlockSize - end_ % kBlockSize) % kBlockSize);
  }
  // A block for AppendBlocks, recycled or new. Safe without the owner's lock: a writer fills
  // blocks of its own while the loop goes on sending what the buffer holds.
  std::unique_ptr<char[]> NewBlock();
  // Links blocks filled by the caller at End(), in order: `n` bytes, every block full but
  // the last. REQUIRES: TailRoom() == 0, n > 0 and n fits in the blocks.
  void AppendBlocks(std::span<std::unique_ptr<char[]>> blocks, uint64_t n);
  // Takes back blocks from NewBlock that were never linked.
  void Recycle(std::span<std::unique_ptr<char[]>> blocks);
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
  void Release(std::unique_ptr<char[]> b);
  const std::shared_ptr<BlockPool> pool_;
  Ring<std::unique_ptr<char[]>> blocks_;
  uint64_t base_ = 0;   // stream offset of blocks_.front()[0]
  uint64_t acked_ = 0;
  uint64_t sent_ = 0;
  uint64_t end_ = 0;
};

}  // namespace tarno::transport::detail
