/*
 * Stores a stream's bytes in blocks, on the way in and on the way out, and recycles the full-size
 * ones through a shared pool. RecvQueue fills its last block up to tail_ and drains its first from
 * head_; with a single block both positions index that one. SendBuffer finds bytes by stream
 * offset relative to base_, which stays a multiple of kBlockSize, and Ack moves base_ forward as
 * blocks are released.
 */
#include "internal/transport/bytequeue.h"

#include <algorithm>
#include <cassert>
#include <cstring>

namespace tarno::transport::detail {

namespace {

constexpr size_t kMinRecvBlock = 4 * 1024;

}  // namespace

std::unique_ptr<char[]> BlockPool::Get() {
  {
    std::lock_guard lk(mu_);
    if (!free_.empty()) {
      auto b = std::move(free_.back());
      free_.pop_back();
      return b;
    }
  }
  // Allocates after the lock is released, so other threads do not wait for the allocator.
  return std::make_unique_for_overwrite<char[]>(kBlockSize);
}

void BlockPool::Put(std::unique_ptr<char[]> b) {
  std::lock_guard lk(mu_);
  if (free_.size() < max_) free_.push_back(std::move(b));
}

void RecvQueue::Append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || tail_ == blocks_.back().cap) {
      // As large as what waits plus what comes, within bounds, in whole 4 KiB pages.
      size_t want = std::clamp(size_ + data.size(), kMinRecvBlock, kBlockSize);
      // A backlog of 3000 bytes plus 3000 new ones wants 6000, rounded up to 8192. kBlockSize is
      // itself a multiple of 4 KiB, so rounding cannot exceed it.
      want = (want + kMinRecvBlock - 1) / kMinRecvBlock * kMinRecvBlock;
      if (want == kBlockSize && pool_) {
        blocks_.push_back(Block{pool_->Get(), want});
      } else {
        blocks_.push_back(Block{std::make_unique_for_overwrite<char[]>(want), want});
      }
      tail_ = 0;
    }
    Block& b = blocks_.back();
    size_t n = std::min(data.size(), b.cap - tail_);
    std::memcpy(b.data.get() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data.remove_prefix(n);
  }
}

void RecvQueue::Release(Block& b) {
  // The same test as in Append: the pool hands out blocks as kBlockSize long, so a smaller one
  // must not get in.
  if (b.cap == kBlockSize && pool_) pool_->Put(std::move(b.data));
}

size_t RecvQueue::Read(std::span<char> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    Block& front = blocks_.front();
    // Only the last block can be partly filled; the ones before it are full to their capacity.
    size_t avail = blocks_.size() == 1 ? tail_ - head_ : front.cap - head_;
    size_t n = std::min(avail, out.size() - done);
    std::memcpy(out.data() + done, front.data.get() + head_, n);
    head_ += n;
    size_ -= n;
    done += n;
    if (head_ == front.cap || (blocks_.size() == 1 && head_ == tail_)) {
      Release(front);
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
    }
  }
  return done;
}

HeldBytes RecvQueue::Take(size_t max) {
  Block& front = blocks_.front();
  const size_t avail = (blocks_.size() == 1 ? tail_ : front.cap) - head_;
  if (avail > max) {
    std::shared_ptr<char[]> copy(new char[max]);
    const size_t n = Read(std::span(copy.get(), max));
    // Braces evaluate left to right, so copy.get() is read before the move empties `copy`.
    return {std::span<const char>(copy.get(), n), std::move(copy)};
  }
  const char* bytes = front.data.get() + head_;
  std::shared_ptr<const void> owner;
  if (front.cap == kBlockSize && pool_) {
    // The owner holds the block's start, while `bytes` may point into its middle. Capturing the
    // pool by value keeps it alive until the last holder lets go.
    owner = std::shared_ptr<char>(front.data.release(), [pool = pool_](char* p) {
      pool->Put(std::unique_ptr<char[]>(p));
    });
  } else {
    owner = std::shared_ptr<char[]>(front.data.release());
  }
  blocks_.pop_front();
  head_ = 0;
  if (blocks_.empty()) tail_ = 0;
  size_ -= avail;
  return {std::span<const char>(bytes, avail), std::move(owner)};
}

size_t RecvQueue::Clear() {
  size_t n = size_;
  for (size_t i = 0; i < blocks_.size(); ++i) Release(blocks_[i]);
  blocks_.clear();
  head_ = tail_ = size_ = 0;
  return n;
}

SendBuffer::~SendBuffer() {
  for (size_t i = 0; i < blocks_.size(); ++i) Release(std::move(blocks_[i]));
}

std::unique_ptr<char[]> SendBuffer::NewBlock() {
  return pool_ ? pool_->Get() : std::make_unique_for_overwrite<char[]>(kBlockSize);
}

void SendBuffer::Release(std::unique_ptr<char[]> b) {
  if (pool_) pool_->Put(std::move(b));
}

void SendBuffer::Append(std::string_view data) {
  while (!data.empty()) {
    auto [block, pos] = Locate(end_);
    // True at a block boundary and when the ring is empty; in the latter case `pos` may be above
    // zero, and the bytes before it are never read.
    if (block == blocks_.size()) blocks_.push_back(NewBlock());
    size_t n = std::min(data.size(), kBlockSize - pos);
    std::memcpy(blocks_[block].get() + pos, data.data(), n);
    end_ += n;
    data.remove_prefix(n);
  }
}

void SendBuffer::AppendBlocks(std::span<std::unique_ptr<char[]>> blocks, uint64_t n) {
  // After a release of everything acknowledged the ring may be empty with End() past its
  // base; at a block boundary the next block index is then exactly the ring's size.
  auto [block, pos] = Locate(end_);
  assert(pos == 0 && block == blocks_.size() && n > 0 &&
         (n + kBlockSize - 1) / kBlockSize == blocks.size());
  (void)block;
  (void)pos;
  for (auto& b : blocks) blocks_.push_back(std::move(b));
  end_ += n;
}

void SendBuffer::Recycle(std::span<std::unique_ptr<char[]>> blocks) {
  for (auto& b : blocks) Release(std::move(b));
}

void SendBuffer::Ack(uint64_t offset) {
  if (offset <= acked_) return;
  acked_ = std::min(offset, end_);
  // Keeps sent_ from falling behind acked_; otherwise PeekUnsent could locate an offset below
  // base_ and the subtraction would wrap.
  if (acked_ > sent_) sent_ = acked_;
  while (!blocks_.empty() && base_ + kBlockSize <= acked_) {
    Release(std::move(blocks_.front()));
    blocks_.pop_front();
    base_ += kBlockSize;
  }
  // Everything acknowledged and block-aligned or not: once nothing is left to send or to
  // keep, release the last partial block too.
  if (acked_ == end_ && !blocks_.empty()) {
    for (size_t i = 0; i < blocks_.size(); ++i) Release(std::move(blocks_[i]));
    blocks_.clear();
    // Rounds down to a boundary so that Locate and TailRoom agree: with end_ at 70000, base_
    // becomes 65536 and the next Append writes at position 4464 of a new block.
    base_ = end_ - (end_ % kBlockSize);
  }
}

}  // namespace tarno::transport::detail
