// A byte buffer that keeps at most kOutputCap bytes. Part of package mcpserver.
#pragma once

#include <string>
#include <string_view>

#include "internal/mcpserver/exec.h"

namespace tarno::mcpserver {

// Keeps bytes while it holds fewer than kOutputCap: what fits is appended, the rest dropped
// and Truncated set. Writing never fails and never blocks, so a command with endless output
// is neither stopped nor slowed by the cap. One thread at a time.
class CappedBuf {
 public:
  void Write(std::string_view data) {
    const size_t room = kOutputCap - buf_.size();
    if (data.size() <= room) {
      buf_.append(data);
      return;
    }
    buf_.append(data.substr(0, room));
    truncated_ = true;
  }
  const std::string& String() const { return buf_; }
  std::string Take() { return std::move(buf_); }
  bool Truncated() const { return truncated_; }

 private:
  std::string buf_;
  bool truncated_ = false;
};

}  // namespace tarno::mcpserver
