/*
 * Turns the first bytes of a qcow2 file into a Qcow2Image, or into an error caused by ErrCorrupt
 * when the header is malformed. OpenQcow2 decodes the fixed fields, checks the cluster size before
 * deriving anything from it, rereads the first cluster for the version 3 fields and the
 * extensions, and checks where the L1 table lies. Convert relies on those L1 checks and does not
 * repeat them. Well-formed features that cannot be converted do not fail the open: they stay in
 * the header, and Readable, which Convert calls first, refuses them.
 */
#include "internal/agent/diskimage/qcow2.h"

#include <algorithm>

#include <fmt/format.h>

#include "internal/base/quote.h"

namespace tarno::agent::diskimage::detail {
namespace {

constexpr uint32_t kExtEnd = 0;
constexpr uint32_t kExtFeatureNames = 0x6803f857;
// A longer name is no error: it is left empty, and HasBackingFile still answers true because the
// offset is not zero.
constexpr uint32_t kMaxBackingName = 1023;

// Guest bytes one L2 table maps.
uint64_t L2Coverage(uint32_t cluster_bits) {
  // A table fills one cluster with 8-byte entries, so it has 2^(bits - 3) of them, each mapping
  // 2^bits bytes. With 16 bits that is 2^29, or 512 MiB.
  return uint64_t{1} << (cluster_bits + cluster_bits - 3);
}

}  // namespace

// Goes through unsigned char because a plain char of 0x80 or more may be negative and would
// sign-extend over the higher bytes. The caller ensures 4 readable bytes; no alignment is needed.
uint32_t BE32(const char* p) {
  const auto* u = reinterpret_cast<const unsigned char*>(p);
  return uint32_t{u[0]} << 24 | uint32_t{u[1]} << 16 | uint32_t{u[2]} << 8 | uint32_t{u[3]};
}

uint64_t BE64(const char* p) { return uint64_t{BE32(p)} << 32 | BE32(p + 4); }

base::Result<std::unique_ptr<Image>> OpenQcow2(Source& src, std::string_view probe) {
  const uint64_t file_size = src.Size();
  // The fields read from the probe end at byte 48, so this check covers them all.
  if (probe.size() < 72) return base::Fail(Corrupt("qcow2 header is truncated"));
  const char* p = probe.data();
  Qcow2Header h;
  h.version = BE32(p + 4);
  h.backing_offset = BE64(p + 8);
  h.backing_size = BE32(p + 16);
  h.cluster_bits = BE32(p + 20);
  h.size = BE64(p + 24);
  h.crypt_method = BE32(p + 32);
  h.l1_size = BE32(p + 36);
  h.l1_offset = BE64(p + 40);

  // Must come before the shifts: it bounds a cluster to 512 bytes up to 2 MiB, and keeps the `bits
  // - 8` in Convert at 1 or more.
  if (h.cluster_bits < kMinClusterBits || h.cluster_bits > kMaxClusterBits) {
    return base::Fail(Corrupt(fmt::format("qcow2 cluster bits {} outside {} to {}", h.cluster_bits,
                                          kMinClusterBits, kMaxClusterBits)));
  }
  const uint64_t cluster = uint64_t{1} << h.cluster_bits;
  // The header and its extensions live in the first cluster.
  std::string head(std::min<uint64_t>(cluster, file_size), '\0');
  if (auto n = src.ReadAt(std::span<char>(head.data(), head.size()), 0); !n) {
    return base::Fail(n.error());
  } else {
    // A read may come back short; shrinking to what arrived makes the later bounds checks count
    // real bytes.
    head.resize(*n);
  }
  p = head.data();
  // Version 2 keeps the defaults: no feature bits, compression type 0, extensions starting at byte
  // 72.
  if (h.version >= 3) {
    if (head.size() < 104) return base::Fail(Corrupt("qcow2 header is truncated"));
    h.incompatible = BE64(p + 72);
    h.header_length = BE32(p + 100);
    if (h.header_length < 104) {
      return base::Fail(Corrupt(fmt::format("qcow2 header length {} is below 104", h.header_length)));
    }
    // The extension loop starts at header_length, and byte 104 is read only when the header is
    // longer than 104, so both depend on this bound.
    if (h.header_length > cluster || h.header_length > head.size()) {
      return base::Fail(Corrupt(fmt::format("qcow2 header length {} exceeds the first cluster", h.header_length)));
    }
    if (h.header_length > 104) h.compression_type = static_cast<uint8_t>(p[104]);
  }
  if ((h.incompatible & kCompressionBit) == 0 && h.compression_type != 0) {
    return base::Fail(Corrupt(fmt::format(
        "qcow2 compression type {} without its incompatible feature bit", h.compression_type)));
  }
  // The cap also keeps the rounding sum for `needed` from wrapping.
  if (h.size > kMaxVirtualSize) {
    return base::Fail(Corrupt(fmt::format("qcow2 virtual size {} exceeds 2^50 bytes", h.size)));
  }

  // The L1 table: aligned, within its size cap, inside the file, covering the disk.
  const uint64_t l1_bytes = uint64_t{h.l1_size} * 8;
  const uint64_t coverage = L2Coverage(h.cluster_bits);
  // Rounded up: with 64 KiB clusters, a disk of 1 GiB plus one byte needs 3 entries. An empty disk
  // needs none.
  const uint64_t needed = (h.size + coverage - 1) / coverage;
  if (l1_bytes > kMaxL1Bytes) {
    return base::Fail(Corrupt(fmt::format("qcow2 L1 table of {} entries exceeds 32 MiB", h.l1_size)));
  }
  // A table larger than needed is accepted; Convert reads just the entries the disk needs.
  if (h.l1_size < needed) {
    return base::Fail(Corrupt(fmt::format(
        "qcow2 L1 table of {} entries does not cover the virtual size {}", h.l1_size, h.size)));
  }
  if (h.l1_size > 0) {
    if (h.l1_offset % cluster != 0) {
      return base::Fail(Corrupt(fmt::format("qcow2 L1 table offset {} is not cluster-aligned", h.l1_offset)));
    }
    // Compared by subtraction, since offset plus length could wrap for a huge offset.
    if (h.l1_offset > file_size || l1_bytes > file_size - h.l1_offset) {
      return base::Fail(Corrupt(fmt::format("qcow2 L1 table at {} lies beyond the end of the file", h.l1_offset)));
    }
  }

  // Header extensions, between the header and the end of the first cluster (or the backing
  // file name). Each step moves forward by at least 8 bytes.
  std::map<int, std::string> feature_names;
  uint64_t ext_end = std::min<uint64_t>(cluster, head.size());
  // Stops the walk at the backing name, so that its text is not parsed as extensions.
  if (h.backing_offset != 0 && h.backing_offset < ext_end) ext_end = h.backing_offset;
  for (uint64_t off = h.header_length; off + 8 <= ext_end;) {
    const uint32_t type = BE32(p + off);
    const uint32_t len = BE32(p + off + 4);
    off += 8;
    if (type == kExtEnd) break;
    // The loop condition keeps `off` at or below ext_end here, so the subtraction cannot wrap.
    if (len > ext_end - off) {
      return base::Fail(Corrupt(fmt::format("qcow2 header extension {:#x} overruns the header", type)));
    }
    if (type == kExtFeatureNames) {
      // Entries of 48 bytes: type, bit number, a name of up to 46 bytes.
      for (uint64_t e = 0; e + 48 <= len; e += 48) {
        const char* entry = p + off + e;
        if (entry[0] != 0) continue;  // only incompatible features are named in errors
        std::string_view name(entry + 2, 46);
        // A name that fills all 46 bytes has no NUL; find then gives npos and substr keeps the
        // whole.
        name = name.substr(0, name.find('\0'));
        feature_names[static_cast<unsigned char>(entry[1])] = std::string(name);
      }
    }
    // Data is padded to 8 bytes: a length of 5 advances by 8, a length of 9 by 16.
    off += (uint64_t{len} + 7) / 8 * 8;
  }

  std::string backing_name;
  if (h.backing_offset != 0 && h.backing_size > 0 && h.backing_size <= kMaxBackingName &&
      h.backing_offset < file_size && h.backing_size <= file_size - h.backing_offset) {
    backing_name.resize(h.backing_size);
    // Read from the file, not from `head`, because the name may lie past the first cluster.
    auto n = src.ReadAt(std::span<char>(backing_name.data(), backing_name.size()), h.backing_offset);
    if (!n) return base::Fail(n.error());
    backing_name.resize(*n);
  }
  return std::unique_ptr<Image>(new Qcow2Image(src, h, std::move(feature_names), std::move(backing_name)));
}

// The first match decides the message: encryption, then the known bits, then unknown ones.
base::Status Qcow2Image::Readable() const {
  switch (h_.crypt_method) {
    case 0: break;
    case 1: return base::Fail("encrypted images (AES) are not supported");
    case 2: return base::Fail("encrypted images (LUKS) are not supported");
    default: return base::Failf("encryption method {} is not supported", h_.crypt_method);
  }
  if (h_.incompatible & kCorruptBit) return base::Fail("the image is marked corrupt");
  if (h_.incompatible & kExternalDataBit) return base::Fail("an external data file is not supported");
  if (h_.incompatible & kExtendedL2Bit) return base::Fail("extended L2 entries are not supported");
  if (h_.incompatible & kCompressionBit) {
    if (h_.compression_type == 1) return base::Fail("zstd compression is not supported");
    return base::Failf("compression type {} is not supported", h_.compression_type);
  }
  // The dirty bit counts as known but is not refused above, so an image with that bit alone is
  // readable.
  const uint64_t known = kDirtyBit | kCorruptBit | kExternalDataBit | kCompressionBit | kExtendedL2Bit;
  if (const uint64_t unknown = h_.incompatible & ~known; unknown != 0) {
    // Reports the lowest unknown bit, 5 for 0x60. The count is undefined for zero, which the
    // condition above rules out.
    const int bit = __builtin_ctzll(unknown);
    auto it = feature_names_.find(bit);
    if (it != feature_names_.end() && !it->second.empty()) {
      return base::Failf("unknown incompatible feature {} (bit {}) is not supported", base::Quote(it->second), bit);
    }
    return base::Failf("unknown incompatible feature bit {} is not supported", bit);
  }
  return {};
}

}  // namespace tarno::agent::diskimage::detail
