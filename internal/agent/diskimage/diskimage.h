// The disk-image reader: recognises a disk image by its header, describes it and converts
// a readable one into a sparse raw image.
//
// Formats: qcow2 versions 2 and 3 are read (clusters of 512 B to 2 MiB, compressed,
// zero-flagged and unallocated clusters); "raw" is anything unrecognised. Others are named
// but not read: "qcow" (version 1), "qed", "vmdk", "vdi", "vhdx", "vhd". A qcow2 image that
// is encrypted, has an external data file, extended L2 entries, a compression other than
// deflate, the corrupt bit or an unknown incompatible feature opens, and its Readable()
// names what stands in the way; the dirty bit is harmless for reading.
//
// Images come from tenants, so nothing in them is trusted: a malformed one fails with an
// error that Is(ErrCorrupt), never with a crash, a hang or an allocation the header asks
// for. Table and data offsets must be cluster-aligned and inside the file; the L1 table is
// at most 32 MiB, inside the file and covers the virtual size; the virtual size is at most
// 2^50 bytes; compressed extents are clamped to the file's end; every walk is bounded by the
// header's sizes and nothing recurses. A conversion holds the L1 table and a few clusters
// per worker.
//
// Thread-safety: Open and an Image's accessors may be called from one thread at a time per
// image. Convert reads the Source and writes the Target from several worker threads at
// once, so both must allow concurrent positional calls (FileSource and FileTarget do).
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::agent::diskimage {

// A malformed image: its structure contradicts itself or the file.
inline const base::Error ErrCorrupt = base::Error::Sentinel("corrupt image");

// No root disk can be larger; no image may claim more.
inline constexpr uint64_t kMaxVirtualSize = uint64_t{1} << 50;

// Positional reads of an image's bytes. Implementations must allow concurrent ReadAt.
class Source {
 public:
  virtual ~Source() = default;
  // The length in bytes, fixed while the image is open.
  virtual uint64_t Size() const = 0;
  // Up to buf.size() bytes at `off`; fewer only where the source ends.
  virtual base::Result<size_t> ReadAt(std::span<char> buf, uint64_t off) = 0;
};

// Positional writes of the raw result. Implementations must allow concurrent WriteAt of
// disjoint ranges.
class Target {
 public:
  virtual ~Target() = default;
  virtual base::Status WriteAt(std::string_view data, uint64_t off) = 0;
};

struct ConvertOptions {
  // Workers that read, inflate and write at once; 0 or 1 converts on the calling thread.
  int workers = 4;
};

class Image {
 public:
  virtual ~Image() = default;
  // "raw", "qcow2", or the name of a format known but not read.
  virtual std::string_view Format() const = 0;
  // The guest-visible size in bytes; 0 for a format that is only named.
  virtual uint64_t VirtualSize() const = 0;
  // The header declares a backing file (an offset or a name).
  virtual bool HasBackingFile() const { return false; }
  // The declared backing file's name, when it could be read.
  virtual std::string BackingFile() const { return {}; }
  // Whether Convert can read this image; the error says what stands in the way.
  virtual base::Status Readable() const = 0;
  // Writes the image's content at the same offsets into `out`. Ranges the image marks as
  // zero or unallocated and 4096-byte blocks holding only zeros are not written, so a
  // fresh file ends up sparse; the caller sets the file's length to VirtualSize().
  // REQUIRES: Readable() succeeded. Errors: Is(ErrCorrupt) for a malformed image; read and
  // write failures as the Source and Target give them.
  virtual base::Status Convert(Target& out, const ConvertOptions& options = {}) = 0;
};

// Recognises the format of `src` by its header and opens it; unrecognised content is raw.
// `src` must outlive the image. Errors: Is(ErrCorrupt) when a recognised header is
// malformed; the Source's read errors.
base::Result<std::unique_ptr<Image>> Open(Source& src);

// A file as a Source: pread on a descriptor the caller owns and keeps open.
class FileSource final : public Source {
 public:
  FileSource(int fd, uint64_t size) : fd_(fd), size_(size) {}
  uint64_t Size() const override { return size_; }
  base::Result<size_t> ReadAt(std::span<char> buf, uint64_t off) override;

 private:
  int fd_;
  uint64_t size_;
};

// A file as a Target: pwrite on a descriptor the caller owns and keeps open.
class FileTarget final : public Target {
 public:
  explicit FileTarget(int fd) : fd_(fd) {}
  base::Status WriteAt(std::string_view data, uint64_t off) override;

 private:
  int fd_;
};

// True when every byte of `data` is zero.
bool AllZero(std::string_view data);

}  // namespace tarno::agent::diskimage
