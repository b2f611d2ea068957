// The SSH wire encoding (RFC 4251 section 5): big-endian integers, length-prefixed strings
// and multiple-precision integers, as keys, certificates and signatures are built from.
//
// A WireReader never reads past its input and checks every length against what is left
// before it copies or allocates anything, so a hostile length costs nothing. Its errors
// name the field being read, never the bytes.
//
// Thread-safety: a reader or writer belongs to one thread; distinct ones are independent.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::sshkey {

// The largest multiple-precision integer accepted: 16384 bits, plus the sign byte.
inline constexpr size_t kMaxMpintBytes = 16384 / 8 + 1;

class WireReader {
 public:
  explicit WireReader(std::string_view data) : data_(data) {}

  base::Result<uint8_t> Byte(std::string_view what);
  // A boolean: any non-zero byte is true.
  base::Result<bool> Bool(std::string_view what);
  base::Result<uint32_t> Uint32(std::string_view what);
  base::Result<uint64_t> Uint64(std::string_view what);
  // A length-prefixed string; the view points into the reader's input.
  base::Result<std::string_view> String(std::string_view what);
  // A non-negative mpint as its magnitude in big-endian bytes, leading zeros removed
  // (empty for zero). Negative values and values over kMaxMpintBytes are refused.
  base::Result<std::string_view> Mpint(std::string_view what);
  // Fails with "<what>: trailing bytes" unless everything has been read.
  base::Status End(std::string_view what) const;

  // What has not been read yet, and how far the reader has come.
  std::string_view Rest() const { return data_.substr(pos_); }
  size_t Pos() const { return pos_; }
  // What was read from `start` (an earlier Pos()) up to here.
  std::string_view Since(size_t start) const { return data_.substr(start, pos_ - start); }
  bool Empty() const { return pos_ == data_.size(); }

 private:
  std::string_view data_;
  size_t pos_ = 0;
};

class WireWriter {
 public:
  void Byte(uint8_t v) { out_.push_back(static_cast<char>(v)); }
  void Bool(bool v) { Byte(v ? 1 : 0); }
  void Uint32(uint32_t v);
  void Uint64(uint64_t v);
  void String(std::string_view s);
  // `magnitude`: big-endian bytes of a non-negative number; leading zeros are dropped and a
  // zero byte is put in front when the top bit is set, as the encoding requires.
  void Mpint(std::string_view magnitude);
  void Raw(std::string_view s) { out_.append(s); }

  const std::string& Bytes() const { return out_; }
  std::string Take() { return std::move(out_); }

 private:
  std::string out_;
};

}  // namespace tarno::sshkey
