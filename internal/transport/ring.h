// A double-ended queue in one circular array that allocates nothing until its first
// element.
//
// A connection keeps several queues (its streams' buffer blocks, streams waiting to send or
// to be accepted) that stay empty or near it for most of its life; std::deque allocates
// about 600 bytes for an empty one, which a listener with thousands of idle connections
// pays thousands of times over.
//
// Slots outside the queue hold default-constructed values: T must be default-constructible
// and cheap to move, and an element's resources are released as it leaves.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

namespace tarno::transport::detail {

template <typename T>
class Ring {
 public:
  Ring() = default;
  Ring(const Ring&) = delete;
  Ring& operator=(const Ring&) = delete;

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }

  // From the front: [0] is front(), [size() - 1] is back().
  T& operator[](size_t i) { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  const T& operator[](size_t i) const { return slots_[(head_ + i) & (slots_.size() - 1)]; }
  T& front() { return (*this)[0]; }
  T& back() { return (*this)[size_ - 1]; }
  const T& back() const { return (*this)[size_ - 1]; }

  void push_back(T v) {
    if (size_ == slots_.size()) Grow();
    (*this)[size_] = std::move(v);
    ++size_;
  }
  void push_front(T v) {
    if (size_ == slots_.size()) Grow();
    head_ = (head_ + slots_.size() - 1) & (slots_.size() - 1);
    slots_[head_] = std::move(v);
    ++size_;
  }
  void pop_front() {
    front() = T();
    head_ = (head_ + 1) & (slots_.size() - 1);
    --size_;
  }
  // Empties the queue; the array stays for the next elements.
  void clear() {
    while (!empty()) pop_front();
    head_ = 0;
  }

 private:
  // Doubles the array (four slots at first), the elements moved to its start in order.
  void Grow() {
    std::vector<T> bigger(slots_.empty() ? 4 : 2 * slots_.size());
    for (size_t i = 0; i < size_; ++i) bigger[i] = std::move((*this)[i]);
    slots_ = std::move(bigger);
    head_ = 0;
  }

  std::vector<T> slots_;  // its size is zero or a power of two
  size_t head_ = 0;
  size_t size_ = 0;
};

}  // namespace tarno::transport::detail
