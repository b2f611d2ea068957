// The qcow2 image: header parsing and checks (qcow2.cc) and the conversion walk
// (qcow2_convert.cc). Internal to the package.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/agent/diskimage/diskimage.h"

namespace tarno::agent::diskimage::detail {

// An error for a malformed image: `text`, caused by ErrCorrupt.
inline base::Error Corrupt(std::string text) {
  return base::Error::WithCause(std::move(text), ErrCorrupt);
}

// Header fields, big-endian on disk; version 2 images stop after snapshots_offset.
struct Qcow2Header {
  uint32_t version = 0;
  uint64_t backing_offset = 0;
  uint32_t backing_size = 0;
  uint32_t cluster_bits = 0;
  uint64_t size = 0;
  uint32_t crypt_method = 0;
  uint32_t l1_size = 0;
  uint64_t l1_offset = 0;
  uint64_t incompatible = 0;
  uint32_t header_length = 72;
  uint8_t compression_type = 0;
};

// Incompatible feature bits.
inline constexpr uint64_t kDirtyBit = 1 << 0;
inline constexpr uint64_t kCorruptBit = 1 << 1;
inline constexpr uint64_t kExternalDataBit = 1 << 2;
inline constexpr uint64_t kCompressionBit = 1 << 3;
inline constexpr uint64_t kExtendedL2Bit = 1 << 4;

inline constexpr uint64_t kMaxL1Bytes = 32 << 20;
inline constexpr uint32_t kMinClusterBits = 9;
inline constexpr uint32_t kMaxClusterBits = 21;
// Bits 9 to 55 of an L1 entry and of a standard L2 entry hold an offset.
inline constexpr uint64_t kOffsetMask = 0x00fffffffffffe00ULL;
inline constexpr uint64_t kCompressedFlag = uint64_t{1} << 62;
inline constexpr uint64_t kZeroFlag = 1;

class Qcow2Image final : public Image {
 public:
  Qcow2Image(Source& src, Qcow2Header h, std::map<int, std::string> feature_names,
             std::string backing_name)
      : src_(src), h_(h), feature_names_(std::move(feature_names)), backing_name_(std::move(backing_name)) {}

  std::string_view Format() const override { return "qcow2"; }
  uint64_t VirtualSize() const override { return h_.size; }
  bool HasBackingFile() const override { return h_.backing_offset != 0 || !backing_name_.empty(); }
  std::string BackingFile() const override { return backing_name_; }
  base::Status Readable() const override;
  base::Status Convert(Target& out, const ConvertOptions& options) override;

 private:
  Source& src_;
  Qcow2Header h_;
  std::map<int, std::string> feature_names_;  // incompatible bit -> name, from the image
  std::string backing_name_;
};

// Parses and checks the header of a version 2 or 3 image; `head` holds the file's first
// bytes (up to one maximal cluster).
base::Result<std::unique_ptr<Image>> OpenQcow2(Source& src, std::string_view head);

uint32_t BE32(const char* p);
uint64_t BE64(const char* p);

}  // namespace tarno::agent::diskimage::detail
