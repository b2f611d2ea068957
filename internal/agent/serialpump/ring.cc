#include "internal/agent/serialpump/ring.h"

#include <algorithm>

namespace tarno::agent::serialpump {

void Ring::Append(std::string_view data) {
  if (max_ == 0) return;
  if (data.size() >= max_) {
    // Only the chunk's tail survives.
    buf_.assign(data.substr(data.size() - max_));
    start_ = 0;
    size_ = max_;
    return;
  }
  if (buf_.size() < max_) {
    // Still filling for the first time: the bytes lie in order from index 0.
    size_t room = max_ - buf_.size();
    size_t n = std::min(room, data.size());
    buf_.append(data.substr(0, n));
    size_ = buf_.size();
    data.remove_prefix(n);
    if (data.empty()) return;
  }
  // Full: overwrite the oldest bytes, wrapping at the end.
  while (!data.empty()) {
    size_t n = std::min(data.size(), max_ - start_);
    buf_.replace(start_, n, data.substr(0, n));
    start_ = (start_ + n) % max_;
    data.remove_prefix(n);
  }
  size_ = max_;
}

std::string Ring::Copy() const {
  if (size_ < max_) return buf_;
  std::string out;
  out.reserve(size_);
  out.append(buf_, start_, std::string::npos);
  out.append(buf_, 0, start_);
  return out;
}

}  // namespace tarno::agent::serialpump
