// A VM's console history: the most recent bytes of its output, at most a fixed number.
//
// A circular buffer, so that appending a chunk costs the chunk's size and never a move of
// the whole history.
//
// Thread-safety: none; the pump guards it with its lock.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::agent::serialpump {

class Ring {
 public:
  // Keeps at most `max` bytes; 0 keeps nothing.
  explicit Ring(size_t max) : max_(max) {}

  // Appends `data`; when more than `max` bytes are held then, the oldest are dropped so
  // that exactly `max` remain.
  void Append(std::string_view data);
  // Everything held, oldest first.
  std::string Copy() const;
  size_t size() const { return size_; }

 private:
  size_t max_;
  std::string buf_;   // grows to max_ once, then stays
  size_t start_ = 0;  // index of the oldest byte
  size_t size_ = 0;
};

}  // namespace tarno::agent::serialpump
