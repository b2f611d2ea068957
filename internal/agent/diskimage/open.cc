// Format recognition by header, the raw image and the images known only by name.
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "internal/agent/diskimage/pipeline.h"
#include "internal/agent/diskimage/qcow2.h"

namespace tarno::agent::diskimage {
namespace {

// Covers the deepest signature probed below, which ends at byte 68.
constexpr size_t kProbeBytes = 512;
// Also the largest job a raw image submits, and so the bound on each worker's read buffer.
constexpr uint64_t kRawRun = 1 << 20;

// Content without a header we know: the bytes are the disk.
class RawImage final : public Image {
 public:
  // Keeps only a reference, so the source must outlive the image.
  explicit RawImage(Source& src) : src_(src) {}
  std::string_view Format() const override { return "raw"; }
  uint64_t VirtualSize() const override { return src_.Size(); }
  base::Status Readable() const override { return {}; }
  base::Status Convert(Target& out, const ConvertOptions& options) override {
    detail::Pipeline pipe(src_, out, kRawRun, options.workers);
    // Host and guest offsets are equal. A source of 2.5 MiB gives jobs of 1, 1 and 0.5 MiB; an
    // empty one gives none.
    for (uint64_t off = 0; off < src_.Size(); off += kRawRun) {
      const uint64_t len = std::min(kRawRun, src_.Size() - off);
      if (auto st = pipe.Submit({detail::Job::Kind::kData, off, len, off, len}); !st) return st;
    }
    // A successful Submit may only mean queued, so late errors surface here.
    return pipe.Finish();
  }

 private:
  Source& src_;
};

// A format recognised by its header that this reader does not read.
class NamedImage final : public Image {
 public:
  NamedImage(std::string name, std::string why) : name_(std::move(name)), why_(std::move(why)) {}
  std::string_view Format() const override { return name_; }
  // The size is unknown, not zero; Readable must be consulted first.
  uint64_t VirtualSize() const override { return 0; }
  base::Status Readable() const override { return base::Fail(why_); }
  base::Status Convert(Target&, const ConvertOptions&) override { return base::Fail(why_); }

 private:
  std::string name_;
  std::string why_;
};

std::unique_ptr<Image> Named(std::string name) {
  return std::make_unique<NamedImage>(std::move(name), "only qcow2 and raw images can be read");
}

}  // namespace

base::Result<std::unique_ptr<Image>> Open(Source& src) {
  std::string head(std::min<uint64_t>(kProbeBytes, src.Size()), '\0');
  if (!head.empty()) {
    auto n = src.ReadAt(std::span<char>(head.data(), head.size()), 0);
    if (!n) return base::Fail(n.error());
    // Drops the padding after a short read, so the probes see only bytes that came from the
    // source.
    head.resize(*n);
  }
  std::string_view h = head;
  // The version occupies bytes 4 to 7. A shorter file with this magic falls through to raw.
  if (h.starts_with("QFI\xfb") && h.size() >= 8) {
    const uint32_t version = detail::BE32(h.data() + 4);
    if (version == 1) return Named("qcow");
    if (version == 2 || version == 3) return detail::OpenQcow2(src, h);
    return std::unique_ptr<Image>(std::make_unique<NamedImage>(
        "qcow2", fmt::format("qcow2 version {} is not supported", version)));
  }
  // The explicit length keeps the NUL in the comparison; a plain literal would stop at three
  // letters.
  if (h.starts_with(std::string_view("QED\0", 4))) return Named("qed");
  if (h.starts_with("KDMV") || h.starts_with("COWD") || h.starts_with("# Disk DescriptorFile")) {
    return Named("vmdk");
  }
  // The size test comes first because substr throws when its start lies past the end.
  if (h.size() >= 68 && h.substr(64, 4) == std::string_view("\x7f\x10\xda\xbe", 4)) return Named("vdi");
  if (h.starts_with("vhdxfile")) return Named("vhdx");
  if (h.starts_with("conectix")) return Named("vhd");
  // Unrecognised content is taken as a raw disk, so Open does not reject it.
  return std::unique_ptr<Image>(std::make_unique<RawImage>(src));
}

// May return fewer bytes than asked, and 0 at the end of the file; only an interrupted call is
// retried.
base::Result<size_t> FileSource::ReadAt(std::span<char> buf, uint64_t off) {
  for (;;) {
    const ssize_t n = ::pread(fd_, buf.data(), buf.size(), static_cast<off_t>(off));
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return base::Fail(base::ErrnoError("read image", errno));
  }
}

base::Status FileTarget::WriteAt(std::string_view data, uint64_t off) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_, data.data(), data.size(), static_cast<off_t>(off));
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write image", errno));
    }
    // Without this, a write that accepts nothing would loop forever.
    if (n == 0) return base::Fail("write image: no progress");
    data.remove_prefix(static_cast<size_t>(n));
    off += static_cast<uint64_t>(n);
  }
  return {};
}

}  // namespace tarno::agent::diskimage
