// Fuzz entry for the image reader: an input is a whole image file. Besides crashes and
// sanitizer reports it aborts when a property breaks:
//   - a refused header is the reader's corrupt-image error;
//   - the virtual size never exceeds 2^50 bytes;
//   - Convert writes only inside the virtual size, and only non-zero data;
//   - one worker and several write the same bytes.
// Disks larger than 4 MiB are only opened: a small file may map one cluster many times,
// and converting such a disk is slow by design, not a fault.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>

#include "internal/agent/diskimage/diskimage.h"

namespace tarno::agent::diskimage {
namespace {

constexpr uint64_t kMaxConverted = 4 << 20;

class MemSource final : public Source {
 public:
  explicit MemSource(std::string_view data) : data_(data) {}
  uint64_t Size() const override { return data_.size(); }
  base::Result<size_t> ReadAt(std::span<char> buf, uint64_t off) override {
    if (off >= data_.size()) return size_t{0};
    const size_t n = std::min<uint64_t>(buf.size(), data_.size() - off);
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }

 private:
  std::string_view data_;
};

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "reader property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Keeps writes by offset; sizes stay small because inputs are.
class CheckedTarget final : public Target {
 public:
  explicit CheckedTarget(uint64_t size) : size_(size) {}
  base::Status WriteAt(std::string_view d, uint64_t off) override {
    if (off > size_ || d.size() > size_ - off) Broken("write outside the disk", std::to_string(off));
    if (AllZero(d)) Broken("zeros written", std::to_string(off));
    std::lock_guard lk(mu_);
    writes_[off] = std::string(d);
    return {};
  }
  std::map<uint64_t, std::string> Writes() {
    std::lock_guard lk(mu_);
    return writes_;
  }

 private:
  uint64_t size_;
  std::mutex mu_;
  std::map<uint64_t, std::string> writes_;
};

}  // namespace
}  // namespace tarno::agent::diskimage

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno::agent::diskimage;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  MemSource src(bytes);
  auto img = Open(src);
  if (!img) {
    if (!img.error().Is(ErrCorrupt)) Broken("open failed otherwise", img.error().Text());
    return 0;
  }
  Image& image = **img;
  if (image.VirtualSize() > kMaxVirtualSize) Broken("virtual size", std::to_string(image.VirtualSize()));
  (void)image.HasBackingFile();
  (void)image.BackingFile();
  if (!image.Readable() || image.VirtualSize() > kMaxConverted) return 0;
  CheckedTarget one(image.VirtualSize());
  auto st1 = image.Convert(one, {1});
  CheckedTarget many(image.VirtualSize());
  auto st2 = image.Convert(many, {3});
  if (st1.has_value() != st2.has_value()) Broken("workers disagree on failure", "");
  if (!st1) {
    if (!st1.error().Is(ErrCorrupt)) Broken("convert failed otherwise", st1.error().Text());
    return 0;
  }
  if (one.Writes() != many.Writes()) Broken("workers wrote different bytes", "");
  return 0;
}
