// Test helper for frames on the wire. Included by this package's tests only.
#pragma once

#include <cstdint>
#include <string>

namespace tarno::transport::testutil {

// The 4-byte big-endian length that heads a frame.
inline std::string FrameHeader(uint32_t n) {
  return {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8),
          static_cast<char>(n)};
}

}  // namespace tarno::transport::testutil
