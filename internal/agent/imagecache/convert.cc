/*
 * Turns a downloaded file into a raw disk image. The first bytes decide the route: gzip goes
 * through Decompress, which inflates the stream and hands it to WriteSparse, while qcow2 is
 * checked by OpenImage and then written by Decode. Both routes create a target that must not exist
 * yet, then flush and close it. On failure they close the descriptor but leave the partial target
 * on disk, so removing it falls to the caller. Errors that lie in the image itself, such as an
 * unsupported feature, are marked permanent; I/O errors are only wrapped.
 */
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zlib.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/imagecache/steps.h"
#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::imagecache::detail {
namespace {

constexpr std::string_view kGzipMagic("\x1f\x8b", 2);
constexpr std::string_view kQcow2Magic("QFI\xfb", 4);
// Bounds how far a small download can expand. GzipReader compares its running total with this
// after each Read.
constexpr uint64_t kMaxOutput = uint64_t{1} << 50;

// Takes the error number as an argument because a close between the failure and the message may
// overwrite errno.
base::Error Errno(std::string_view doing, const std::string& path, int err) {
  return base::ErrnoError(fmt::format("{} {}", doing, path), err);
}

// Reads until `buf` is full or the file ends.
base::Result<size_t> ReadFull(int fd, std::span<char> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    // A single read may return less than asked for, so a short result from this function means the
    // end of the file and nothing else.
    const ssize_t n = ::read(fd, buf.data() + done, buf.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read", errno));
    }
    if (n == 0) break;
    done += static_cast<size_t>(n);
  }
  return done;
}

base::Result<int> CreateTarget(const std::string& target) {
  // O_EXCL makes an existing target an error. WriteSparse needs this: its holes read as zeros only
  // in a file that starts out empty.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return base::Fail(Errno("open", target, errno));
  return fd;
}

// Every member of a gzip file in turn, as one stream.
class GzipReader final : public Reader {
 public:
  // The descriptor is borrowed: the caller closes it, after this reader is gone.
  explicit GzipReader(int fd) : fd_(fd), in_(256 << 10) {
    std::memset(&z_, 0, sizeof z_);
    std::memset(&head_, 0, sizeof head_);
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;  // gzip wrapper only
  }
  ~GzipReader() override {
    if (ok_) inflateEnd(&z_);
  }

  // Reads the first member's header. A malformed or cut-off header fails.
  base::Status Start() {
    if (!ok_) return base::Fail("gzip: cannot initialise");
    // Has to follow the initialisation and precede the first inflate call. zlib sets head_.done
    // once the header is complete, which is what ends the loop below.
    inflateGetHeader(&z_, &head_);
    char probe[1];
    while (head_.done == 0) {
      if (auto st = Fill(); !st) return st;
      if (z_.avail_in == 0) return base::Fail("unexpected EOF");
      z_.next_out = reinterpret_cast<Bytef*>(probe);
      z_.avail_out = 0;  // header only: no output room
      // Z_BLOCK makes inflate stop right after the header. Z_BUF_ERROR only says that it needs
      // more input, which the next round supplies.
      const int rc = inflate(&z_, Z_BLOCK);
      if (rc != Z_OK && rc != Z_BUF_ERROR && rc != Z_STREAM_END) {
        return base::Fail(fmt::format("gzip: {}", z_.msg != nullptr ? z_.msg : "invalid header"));
      }
      // Read must know that the member is over and must not go on inflating it.
      if (rc == Z_STREAM_END) ended_ = true;
    }
    return {};
  }

  // Fills the buffer across member boundaries, so fewer bytes than asked for means the end of the
  // file. On an error the bytes inflated during this call are dropped.
  base::Result<size_t> Read(std::span<char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (ended_) {
        // A member ended: another may follow.
        if (auto st = Fill(); !st) return base::Fail(st.error());
        if (z_.avail_in == 0) break;  // the end of the file, at a member's end
        // Input left in the buffer is kept and taken as the start of the next member, so trailing
        // bytes that are not gzip are an error and not ignored.
        if (inflateReset(&z_) != Z_OK) return base::Fail("gzip: cannot reset");
        ended_ = false;
      }
      if (z_.avail_in == 0) {
        if (auto st = Fill(); !st) return base::Fail(st.error());
        // The input ended inside a member, unlike the clean end above.
        if (z_.avail_in == 0) return base::Fail("unexpected EOF");
      }
      z_.next_out = reinterpret_cast<Bytef*>(buf.data() + done);
      z_.avail_out = static_cast<uInt>(buf.size() - done);
      const int rc = inflate(&z_, Z_NO_FLUSH);
      // Counted before looking at the return code, since the call that ends a member can also
      // deliver its last bytes.
      done = buf.size() - z_.avail_out;
      if (rc == Z_STREAM_END) {
        ended_ = true;
      } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
        return base::Fail(fmt::format("gzip: {}", z_.msg != nullptr ? z_.msg : "corrupt data"));
      }
    }
    out_ += done;
    if (out_ > kMaxOutput) return base::Fail("gzip: decompressed image larger than 2^50 bytes");
    return done;
  }

 private:
  // Refills the input when it has run dry.
  base::Status Fill() {
    // Refilling early would overwrite input that inflate has not consumed yet.
    if (z_.avail_in > 0 || eof_) return {};
    auto n = ReadFull(fd_, in_);
    if (!n) return base::Fail(n.error());
    if (*n == 0) eof_ = true;
    z_.next_in = reinterpret_cast<Bytef*>(in_.data());
    z_.avail_in = static_cast<uInt>(*n);
    return {};
  }

  int fd_;
  std::vector<char> in_;
  z_stream z_;
  gz_header head_;
  bool ok_ = false;
  bool eof_ = false;
  bool ended_ = false;
  uint64_t out_ = 0;
};

// The first bytes already read, then the rest of a stream.
class PrefixReader final : public Reader {
 public:
  // Both arguments are borrowed and have to outlive the reader.
  PrefixReader(std::string_view prefix, Reader& rest) : prefix_(prefix), rest_(rest) {}
  base::Result<size_t> Read(std::span<char> buf) override {
    if (!prefix_.empty()) {
      // May return less than asked for while more follows, so callers loop until they get zero.
      const size_t n = std::min(buf.size(), prefix_.size());
      std::memcpy(buf.data(), prefix_.data(), n);
      prefix_.remove_prefix(n);
      return n;
    }
    return rest_.Read(buf);
  }

 private:
  std::string_view prefix_;
  Reader& rest_;
};

// Writing at explicit offsets lets the caller skip ranges, which stay holes.
base::Status PwriteAll(int fd, const char* p, size_t n, uint64_t off) {
  while (n > 0) {
    const ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
    if (w < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    // Without this a write that accepts nothing would loop forever.
    if (w == 0) return base::Fail("write: no progress");
    p += w;
    n -= static_cast<size_t>(w);
    off += static_cast<uint64_t>(w);
  }
  return {};
}

// Flushes and closes a finished target, closing it on every way out.
base::Status FinishTarget(int fd) {
  // Success is reported only once the data has been flushed, so a late write error still fails the
  // conversion.
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return base::Fail(base::Error::Wrap("imagecache: flush image", base::ErrnoError("fsync", err)));
  }
  if (::close(fd) != 0) {
    return base::Fail(base::Error::Wrap("imagecache: close image", base::ErrnoError("close", errno)));
  }
  return {};
}

}  // namespace

std::string_view FormatName(Format f) {
  switch (f) {
    case Format::kGzip: return "gzip";
    case Format::kQcow2: return "qcow2";
    case Format::kRaw: return "raw";
  }
  return "raw";
}

Format Sniff(std::string_view head) {
  // Too few bytes for a magic simply fail to match, so empty and tiny files count as raw.
  if (head.size() >= 2 && head.substr(0, 2) == kGzipMagic) return Format::kGzip;
  if (head.size() >= kMagicLen && head.substr(0, kMagicLen) == kQcow2Magic) return Format::kQcow2;
  return Format::kRaw;
}

base::Result<Format> SniffFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(Errno("open", path, errno));
  char head[kMagicLen];
  auto n = ReadFull(fd, head);
  ::close(fd);
  if (!n) return base::Fail(base::Error::Wrap("read image head", n.error()));
  // Only the bytes actually read are examined; the rest of the array is uninitialised.
  return Sniff(std::string_view(head, *n));
}

OpenedImage::~OpenedImage() {
  // The image was opened over a source that uses the descriptor, so it goes before the descriptor
  // is closed.
  image.reset();
  if (fd >= 0) ::close(fd);
}

base::Result<std::unique_ptr<OpenedImage>> OpenImage(const std::string& path, const std::string& url) {
  auto img = std::make_unique<OpenedImage>();
  img->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (img->fd < 0 || ::fstat(img->fd, &st) != 0) {
    return base::Fail(base::Error::Wrap("imagecache: open download", Errno("open", path, errno)));
  }
  img->src = std::make_unique<diskimage::FileSource>(img->fd, static_cast<uint64_t>(st.st_size));
  auto opened = diskimage::Open(*img->src);
  if (!opened) return base::Fail(permanent::Errorf("imagecache: {}: {}", url, opened.error()));
  img->image = std::move(*opened);
  // Checked ahead of Readable so that the publisher is told how to flatten the image.
  if (img->image->HasBackingFile()) {
    return base::Fail(permanent::Errorf(
        "imagecache: {} declares a backing file; tarno boots only self-contained images — "
        "flatten it (qemu-img convert) and publish the result",
        url));
  }
  if (auto ok = img->image->Readable(); !ok) {
    return base::Fail(permanent::Errorf("imagecache: {} is a {} image tarno cannot read: {}", url,
                                        img->image->Format(), ok.error()));
  }
  return img;
}

base::Status Decode(OpenedImage& img, const std::string& target, const std::string& url) {
  auto fd = CreateTarget(target);
  if (!fd) return base::Fail(base::Error::Wrap("imagecache: create image", fd.error()));
  diskimage::FileTarget out(*fd);
  if (auto st = img.image->Convert(out); !st) {
    ::close(*fd);
    // A malformed image stays malformed: no retry can cure it.
    if (base::Is(st.error(), diskimage::ErrCorrupt)) {
      return base::Fail(permanent::Errorw(st.error(), "imagecache: decode {}", url));
    }
    return base::Fail(base::Error::Wrap(fmt::format("imagecache: decode {}", url), st.error()));
  }
  // Sets the length to the full virtual size even where the image ends in space with no data: 4
  // MiB of content in an 8 MiB image gives an 8 MiB file.
  if (::ftruncate(*fd, static_cast<off_t>(img.image->VirtualSize())) != 0) {
    const int err = errno;
    ::close(*fd);
    return base::Fail(base::Error::Wrap("imagecache: size image", Errno("truncate", target, err)));
  }
  return FinishTarget(*fd);
}

base::Status Decompress(const std::string& download, const std::string& target, const std::string& url) {
  const int in = ::open(download.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::Error::Wrap("imagecache: open download", Errno("open", download, errno)));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } in_closer{in};

  GzipReader gz(in);
  // Comes before the target is created, so a bad header leaves no file.
  if (auto st = gz.Start(); !st) return base::Fail(permanent::Errorf("imagecache: gzip header: {}", st.error()));
  char head[kMagicLen];
  size_t got = 0;
  // Detection needs up to kMagicLen decompressed bytes; a shorter image ends the loop early.
  while (got < kMagicLen) {
    auto n = gz.Read(std::span<char>(head + got, kMagicLen - got));
    if (!n) return base::Fail(base::Error::Wrap("imagecache: read decompressed header", n.error()));
    if (*n == 0) break;
    got += *n;
  }
  if (Sniff(std::string_view(head, got)) == Format::kQcow2) {
    return base::Fail(permanent::Errorf(
        "imagecache: {} decompresses to a qcow2 image; gzip must wrap a RAW image — publish "
        "the qcow2 ungzipped (tarno decodes it) or gzip the raw",
        url));
  }
  auto fd = CreateTarget(target);
  if (!fd) return base::Fail(base::Error::Wrap("imagecache: create image", fd.error()));
  // The bytes taken for detection cannot be read from the stream again. Without replaying them the
  // image would lose its start.
  PrefixReader all(std::string_view(head, got), gz);
  if (auto n = WriteSparse(all, *fd); !n) {
    ::close(*fd);
    return base::Fail(base::Error::Wrap("imagecache: decompress", n.error()));
  }
  return FinishTarget(*fd);
}

// Copies the source and skips blocks that are all zero. For blocks of data, zero, data, data it
// makes two writes: block 0 alone, then blocks 2 and 3 together. Returns the length, holes
// included.
base::Result<uint64_t> WriteSparse(Reader& src, int fd) {
  std::vector<char> buf(kBufSize);
  uint64_t total = 0;
  for (;;) {
    // Fill the buffer unless the source ends.
    size_t len = 0;
    bool end = false;
    // Short reads are gathered first, so that they do not split a stretch of zeros into pieces
    // that no longer line up with blocks.
    while (len < buf.size()) {
      auto n = src.Read(std::span<char>(buf.data() + len, buf.size() - len));
      if (!n) return base::Fail(n.error());
      if (*n == 0) {
        end = true;
        break;
      }
      len += *n;
    }
    // Runs of non-zero blocks are written; zero blocks become holes.
    size_t run = 0;
    bool in_run = false;
    for (size_t off = 0; off < len; off += kBlockSize) {
      // The last block of the stream may be shorter than the rest.
      const size_t n = std::min(kBlockSize, len - off);
      const bool zero = diskimage::AllZero(std::string_view(buf.data() + off, n));
      if (!zero && !in_run) {
        run = off;
        in_run = true;
      } else if (zero && in_run) {
        if (auto st = PwriteAll(fd, buf.data() + run, off - run, total + run); !st) return base::Fail(st.error());
        in_run = false;
      }
    }
    // A run still open here must be written now, because the next round reuses the buffer.
    if (in_run) {
      if (auto st = PwriteAll(fd, buf.data() + run, len - run, total + run); !st) return base::Fail(st.error());
    }
    total += len;
    if (end) break;
  }
  // A trailing hole still counts in the length.
  if (::ftruncate(fd, static_cast<off_t>(total)) != 0) return base::Fail(base::ErrnoError("truncate", errno));
  return total;
}

}  // namespace tarno::agent::imagecache::detail
