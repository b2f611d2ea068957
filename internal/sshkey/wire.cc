#include "internal/sshkey/wire.h"

namespace tarno::sshkey {

using base::Failf;
using base::Result;

Result<uint8_t> WireReader::Byte(std::string_view what) {
  if (pos_ == data_.size()) return Failf("{}: truncated", what);
  return static_cast<uint8_t>(data_[pos_++]);
}

Result<bool> WireReader::Bool(std::string_view what) {
  auto b = Byte(what);
  if (!b) return base::Fail(b.error());
  return *b != 0;
}

Result<uint32_t> WireReader::Uint32(std::string_view what) {
  if (data_.size() - pos_ < 4) return Failf("{}: truncated", what);
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
  return v;
}

Result<uint64_t> WireReader::Uint64(std::string_view what) {
  if (data_.size() - pos_ < 8) return Failf("{}: truncated", what);
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | static_cast<unsigned char>(data_[pos_++]);
  return v;
}

Result<std::string_view> WireReader::String(std::string_view what) {
  auto n = Uint32(what);
  if (!n) return base::Fail(n.error());
  if (*n > data_.size() - pos_) {
    pos_ -= 4;
    return Failf("{}: length {} exceeds the {} bytes left", what, *n, data_.size() - pos_ - 4);
  }
  std::string_view s = data_.substr(pos_, *n);
  pos_ += *n;
  return s;
}

Result<std::string_view> WireReader::Mpint(std::string_view what) {
  auto s = String(what);
  if (!s) return s;
  std::string_view m = *s;
  if (!m.empty() && (static_cast<unsigned char>(m[0]) & 0x80) != 0) {
    return Failf("{}: negative number", what);
  }
  while (!m.empty() && m[0] == '\0') m.remove_prefix(1);
  if (m.size() > kMaxMpintBytes - 1) return Failf("{}: number too large", what);
  return m;
}

base::Status WireReader::End(std::string_view what) const {
  if (pos_ != data_.size()) return Failf("{}: trailing bytes", what);
  return {};
}

void WireWriter::Uint32(uint32_t v) {
  for (int shift = 24; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
}

void WireWriter::Uint64(uint64_t v) {
  for (int shift = 56; shift >= 0; shift -= 8) out_.push_back(static_cast<char>(v >> shift));
}

void WireWriter::String(std::string_view s) {
  Uint32(static_cast<uint32_t>(s.size()));
  out_.append(s);
}

void WireWriter::Mpint(std::string_view magnitude) {
  while (!magnitude.empty() && magnitude[0] == '\0') magnitude.remove_prefix(1);
  const bool pad = !magnitude.empty() && (static_cast<unsigned char>(magnitude[0]) & 0x80) != 0;
  Uint32(static_cast<uint32_t>(magnitude.size() + (pad ? 1 : 0)));
  if (pad) out_.push_back('\0');
  out_.append(magnitude);
}

}  // namespace tarno::sshkey
