// The ISO 9660 image of a seed disk, made in memory with libisofs.
//
// The image has 2048-byte sectors and no partition table: ISO 9660 level 1 with Rock Ridge
// (the guest reads the real names only through it), no Joliet, no El Torito boot record,
// volume identifier kVolumeID written as is (lowercase), no publisher. Files are owned by
// root with mode 0444 in a root directory of mode 0555. Zero blocks at the end, counted in
// the volume size, pad it to kImageSize; larger contents make a larger image.
//
// libisofs is initialised once per process, with its messages neither printed nor queued
// (errors come back as values). It writes an image on a thread of its own, which MakeISO
// joins before it returns.
//
// Thread-safety: MakeISO may run on several threads at once; each call has its own image.
#pragma once

#include <cstdint>
#include <functional>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::agent::seed {

// One file at the root of the image.
struct RootFile {
  std::string name;  // without "/"
  std::string content;
};

// Receives the image in order, in pieces of at most kPieceSize bytes (whole sectors). An
// error stops the image.
using ImageSink = std::function<base::Status(std::string_view piece)>;
inline constexpr size_t kPieceSize = 64 * 1024;

// Makes the image of `files` and hands it to `sink`; returns its size in bytes. Errors:
// "create iso9660 filesystem: <cause>", "open /<name>: <cause>", "write /<name>: <cause>",
// "finalize iso: <cause>" (the causes libisofs's own texts, or the sink's error).
base::Result<uint64_t> MakeISO(std::span<const RootFile> files, const ImageSink& sink);

}  // namespace tarno::agent::seed
