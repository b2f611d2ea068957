// The steps of a fill after the download: sniffing, opening with the image reader,
// decoding, decompressing, and the sparse writer. Internal to the package.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/agent/diskimage/diskimage.h"
#include "internal/base/error.h"

namespace tarno::agent::imagecache::detail {

inline constexpr size_t kMagicLen = 4;
inline constexpr size_t kBufSize = 1 << 20;  // read size of the sparse writer
inline constexpr size_t kBlockSize = 4096;   // unit of zero detection

enum class Format { kGzip, kQcow2, kRaw };
std::string_view FormatName(Format f);  // "gzip", "qcow2", "raw"

// By the first bytes (fewer than four are fine): gzip's two, qcow2's four, else raw.
Format Sniff(std::string_view head);
// Sniff of a file's first bytes. Errors: the open's, unchanged; "read image head: <cause>".
base::Result<Format> SniffFile(const std::string& path);

// An image opened by the reader over the file under it; closes both.
struct OpenedImage {
  int fd = -1;
  std::unique_ptr<diskimage::FileSource> src;
  std::unique_ptr<diskimage::Image> image;
  OpenedImage() = default;
  OpenedImage(const OpenedImage&) = delete;
  OpenedImage& operator=(const OpenedImage&) = delete;
  ~OpenedImage();
};

// Opens a download with the reader and refuses, with permanent errors, what cannot become
// an entry: an image the reader cannot open, one that declares a backing file, one it
// cannot read.
base::Result<std::unique_ptr<OpenedImage>> OpenImage(const std::string& path, const std::string& url);

// Converts an opened image into a new file `target` of its virtual size, flushed to disk.
base::Status Decode(OpenedImage& img, const std::string& target, const std::string& url);

// Decompresses a gzip download (every member) into a new sparse file `target`, flushed to
// disk; refuses a gzip file that holds a qcow2 image.
base::Status Decompress(const std::string& download, const std::string& target, const std::string& url);

// A stream of bytes; Read answers 0 at its end.
class Reader {
 public:
  virtual ~Reader() = default;
  virtual base::Result<size_t> Read(std::span<char> buf) = 0;
};

// Copies `src` into the empty file `fd` from offset 0, leaving blocks of zeros as holes, and
// sets the file's length to the bytes read. Errors: the reader's, or the write's.
base::Result<uint64_t> WriteSparse(Reader& src, int fd);

}  // namespace tarno::agent::imagecache::detail
