#include "internal/transport/bytequeue.h"

#include <algorithm>
#include <cstring>

namespace tarno::transport::detail {

void RecvQueue::Append(std::string_view data) {
  while (!data.empty()) {
    if (blocks_.empty() || tail_ == kBlockSize) {
      blocks_.push_back(std::make_unique<char[]>(kBlockSize));
      tail_ = 0;
    }
    size_t n = std::min(data.size(), kBlockSize - tail_);
    std::memcpy(blocks_.back().get() + tail_, data.data(), n);
    tail_ += n;
    size_ += n;
    data.remove_prefix(n);
  }
}

size_t RecvQueue::Read(std::span<char> out) {
  size_t done = 0;
  while (done < out.size() && size_ > 0) {
    size_t avail = blocks_.size() == 1 ? tail_ - head_ : kBlockSize - head_;
    size_t n = std::min(avail, out.size() - done);
    std::memcpy(out.data() + done, blocks_.front().get() + head_, n);
    head_ += n;
    size_ -= n;
    done += n;
    if (head_ == kBlockSize || (blocks_.size() == 1 && head_ == tail_)) {
      blocks_.pop_front();
      head_ = 0;
      if (blocks_.empty()) tail_ = 0;
    }
  }
  return done;
}

size_t RecvQueue::Clear() {
  size_t n = size_;
  blocks_.clear();
  head_ = tail_ = size_ = 0;
  return n;
}

void SendBuffer::Append(std::string_view data) {
  while (!data.empty()) {
    auto [block, pos] = Locate(end_);
    if (block == blocks_.size()) blocks_.push_back(std::make_unique<char[]>(kBlockSize));
    size_t n = std::min(data.size(), kBlockSize - pos);
    std::memcpy(blocks_[block].get() + pos, data.data(), n);
    end_ += n;
    data.remove_prefix(n);
  }
}

void SendBuffer::Ack(uint64_t offset) {
  if (offset <= acked_) return;
  acked_ = std::min(offset, end_);
  if (acked_ > sent_) sent_ = acked_;
  while (!blocks_.empty() && base_ + kBlockSize <= acked_) {
    blocks_.pop_front();
    base_ += kBlockSize;
  }
  // Everything acknowledged and block-aligned or not: once nothing is left to send or to
  // keep, release the last partial block too.
  if (acked_ == end_ && !blocks_.empty()) {
    blocks_.clear();
    base_ = end_ - (end_ % kBlockSize);
  }
}

}  // namespace tarno::transport::detail
