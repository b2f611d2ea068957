#include "internal/agent/seed/iso.h"

#include <sys/types.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <vector>

#include <fmt/format.h>

// libisofs's copy of the data-source interface it hands out (struct burn_source).
#define LIBISOFS_WITHOUT_LIBBURN 1
#include <libisofs/libisofs.h>

#include "internal/agent/seed/seed.h"

namespace tarno::agent::seed {
namespace {

constexpr size_t kBlock = 2048;

base::Error IsoError(int code) {
  return base::Error(fmt::format("{} (libisofs error {:#x})", iso_error_to_msg(code),
                                 static_cast<unsigned>(code)));
}

// libisofs keeps process-wide state (its message handler, the locale it assumes), so it is
// set up once. Its messages would go straight to standard error, past our logger: neither
// printed nor queued (a queue nobody reads would grow).
const base::Status& InitLibrary() {
  static const base::Status status = []() -> base::Status {
    // Bit 0: keep the process's locale; our names are plain ASCII.
    if (int ret = iso_init_with_flag(1); ret < 0) return base::Fail(IsoError(ret));
    char never[] = "NEVER";
    char prefix[] = "";
    if (int ret = iso_set_msgs_severities(never, never, prefix); ret <= 0) {
      return base::Fail(IsoError(ret));
    }
    return {};
  }();
  return status;
}

// libisofs numbers memory streams with an unlocked global counter, and files whose streams
// carry the same number share one content in the image. Two images made at once could so
// give two different files one content: streams are made one at a time.
std::mutex stream_mu;

struct ImageUnref {
  void operator()(IsoImage* image) const { iso_image_unref(image); }
};
struct OptsFree {
  void operator()(IsoWriteOpts* opts) const { iso_write_opts_free(opts); }
};
// Stops libisofs's writer thread when it still runs, joins it and frees the source.
struct SourceFree {
  void operator()(burn_source* src) const {
    src->free_data(src);
    std::free(src);
  }
};
using ImagePtr = std::unique_ptr<IsoImage, ImageUnref>;
using OptsPtr = std::unique_ptr<IsoWriteOpts, OptsFree>;
using SourcePtr = std::unique_ptr<burn_source, SourceFree>;

base::Status AddFile(IsoImage* image, const RootFile& file) {
  const std::string path = "/" + file.name;
  // The stream owns its buffer and frees it with free().
  auto* buf = static_cast<unsigned char*>(std::malloc(std::max<size_t>(file.content.size(), 1)));
  if (buf == nullptr) return base::Failw(IsoError(ISO_OUT_OF_MEM), "write {}", path);
  std::memcpy(buf, file.content.data(), file.content.size());
  IsoStream* stream = nullptr;
  int ret;
  {
    std::lock_guard lock(stream_mu);
    ret = iso_memory_stream_new(buf, file.content.size(), &stream);
  }
  if (ret < 0) {
    std::free(buf);
    return base::Failw(IsoError(ret), "write {}", path);
  }
  // The new file takes the stream's reference; on failure it stays ours.
  ret = iso_image_add_new_file(image, iso_image_get_root(image), file.name.c_str(), stream,
                               nullptr);
  if (ret < 0) {
    iso_stream_unref(stream);
    return base::Failw(IsoError(ret), "open {}", path);
  }
  return {};
}

// Level 1 names with Rock Ridge, no Joliet; `tail_blocks` zero blocks at the end.
base::Result<OptsPtr> WriteOpts(uint32_t tail_blocks, bool size_only) {
  IsoWriteOpts* raw = nullptr;
  if (int ret = iso_write_opts_new(&raw, 0); ret < 0) return base::Fail(IsoError(ret));
  OptsPtr opts(raw);
  const int rets[] = {
      iso_write_opts_set_iso_level(raw, 1),
      iso_write_opts_set_rockridge(raw, 1),
      iso_write_opts_set_joliet(raw, 0),
      // Without it the volume id would be upper-cased to "CIDATA".
      iso_write_opts_set_relaxed_vol_atts(raw, 1),
      iso_write_opts_set_tail_blocks(raw, tail_blocks),
      // Only the size is wanted: no writer thread is started, and the ring buffer it would
      // fill can be the smallest (32 blocks; the default is 1024).
      iso_write_opts_set_will_cancel(raw, size_only ? 1 : 0),
      iso_write_opts_set_fifo_size(raw, size_only ? 32 : 1024),
  };
  for (int ret : rets) {
    if (ret < 0) return base::Fail(IsoError(ret));
  }
  return opts;
}

base::Result<SourcePtr> Source(IsoImage* image, IsoWriteOpts* opts) {
  burn_source* raw = nullptr;
  if (int ret = iso_image_create_burn_source(image, opts, &raw); ret < 0) {
    return base::Fail(IsoError(ret));
  }
  return SourcePtr(raw);
}

// The image's size without padding.
base::Result<off_t> PlainSize(IsoImage* image) {
  auto opts = WriteOpts(0, true);
  if (!opts) return base::Fail(opts.error());
  auto src = Source(image, opts->get());
  if (!src) return base::Fail(src.error());
  const off_t size = (*src)->get_size(src->get());
  (*src)->cancel(src->get());
  return size;
}

// Hands the whole image from libisofs's writer thread to `sink`. The writer reports its own
// failure only as an early end of data, so the byte count is checked.
base::Result<uint64_t> Produce(IsoImage* image, uint32_t tail_blocks, const ImageSink& sink) {
  auto opts = WriteOpts(tail_blocks, false);
  if (!opts) return base::Fail(opts.error());
  auto src = Source(image, opts->get());
  if (!src) return base::Fail(src.error());
  const auto size = static_cast<uint64_t>((*src)->get_size(src->get()));
  std::vector<unsigned char> piece(kPieceSize);
  uint64_t done = 0;
  while (done < size) {
    const int want = static_cast<int>(std::min<uint64_t>(kPieceSize, size - done));
    const int got = (*src)->read_xt(src->get(), piece.data(), want);
    if (got != want) {
      return base::Failf("image ended after {} of {} bytes", done + std::max(got, 0), size);
    }
    if (auto st = sink({reinterpret_cast<const char*>(piece.data()), static_cast<size_t>(got)});
        !st) {
      return base::Fail(st.error());
    }
    done += static_cast<uint64_t>(got);
  }
  return size;
}

}  // namespace

base::Result<uint64_t> MakeISO(std::span<const RootFile> files, const ImageSink& sink) {
  if (const auto& st = InitLibrary(); !st) {
    return base::Failw(st.error(), "create iso9660 filesystem");
  }
  IsoImage* raw = nullptr;
  // Names the volume and the volume set.
  if (int ret = iso_image_new(kVolumeID, &raw); ret < 0) {
    return base::Failw(IsoError(ret), "create iso9660 filesystem");
  }
  ImagePtr image(raw);
  // New files take owner and group from the root directory.
  auto* root = reinterpret_cast<IsoNode*>(iso_image_get_root(raw));
  iso_node_set_permissions(root, 0555);
  iso_node_set_uid(root, 0);
  iso_node_set_gid(root, 0);
  for (const RootFile& file : files) {
    if (auto st = AddFile(raw, file); !st) return base::Fail(st.error());
  }

  auto plain = PlainSize(raw);
  if (!plain) return base::Failw(plain.error(), "finalize iso");
  const uint32_t tail = *plain < static_cast<off_t>(kImageSize)
                            ? static_cast<uint32_t>((kImageSize - *plain) / kBlock)
                            : 0;
  auto size = Produce(raw, tail, sink);
  if (!size) return base::Failw(size.error(), "finalize iso");
  return size;
}

}  // namespace tarno::agent::seed
