// The Range header of a GET or HEAD for one file.
//
// One byte range ("bytes=0-99", "bytes=100-", "bytes=-50") is answered 206 with that part;
// a range that lies wholly beyond the file, or a header that is malformed, 416; a range
// unit other than bytes, a list of several ranges, or an empty file, the whole file (the
// server may ignore a Range header; the console never asks for several ranges).
//
// Thread-safety: pure function.
#pragma once

#include <cstdint>
#include <string_view>

namespace tarno::server::web {

enum class RangeAnswer { kWhole, kPartial, kUnsatisfiable };

struct RangeDecision {
  RangeAnswer answer = RangeAnswer::kWhole;
  uint64_t start = 0;   // kPartial: the first byte
  uint64_t length = 0;  // kPartial: how many bytes, at least one
};

RangeDecision DecideRange(std::string_view header, uint64_t size);

}  // namespace tarno::server::web
