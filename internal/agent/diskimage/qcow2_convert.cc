// The conversion walk: the L1 table in one read, each L2 table in turn, one job per
// compressed cluster and one per run of data clusters that follow each other both in the
// file and on the disk.
#include <algorithm>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/diskimage/pipeline.h"
#include "internal/agent/diskimage/qcow2.h"

namespace tarno::agent::diskimage::detail {
namespace {

// Data read per job at most (or one cluster, when clusters are larger).
constexpr uint64_t kMaxRun = 1 << 20;

base::Status ReadExactly(Source& src, char* buf, uint64_t len, uint64_t off) {
  uint64_t done = 0;
  while (done < len) {
    auto n = src.ReadAt(std::span<char>(buf + done, len - done), off + done);
    if (!n) return base::Fail(n.error());
    if (*n == 0) return base::Fail(Corrupt(fmt::format("table at {} ends with the file", off)));
    done += *n;
  }
  return {};
}

}  // namespace

base::Status Qcow2Image::Convert(Target& out, const ConvertOptions& options) {
  if (auto st = Readable(); !st) return st;
  const uint64_t file_size = src_.Size();
  const uint32_t bits = h_.cluster_bits;
  const uint64_t cluster = uint64_t{1} << bits;
  const uint64_t l2_entries = cluster / 8;
  const uint64_t coverage = cluster * l2_entries;
  const uint64_t l1_needed = (h_.size + coverage - 1) / coverage;
  // Compressed descriptors: the offset below csize_shift, then the extra 512-byte sectors.
  const uint32_t csize_shift = 62 - (bits - 8);
  const uint64_t coffset_mask = (uint64_t{1} << csize_shift) - 1;
  const uint64_t csize_mask = (uint64_t{1} << (bits - 8)) - 1;

  std::vector<char> l1(l1_needed * 8);
  if (auto st = ReadExactly(src_, l1.data(), l1.size(), h_.l1_offset); !st) return st;
  std::vector<char> l2(cluster);

  Pipeline pipe(src_, out, cluster, options.workers);
  Job run;  // data clusters gathered into one job
  auto flush = [&]() -> base::Status {
    if (run.len == 0) return {};
    run.host_len = run.len;
    auto st = pipe.Submit(run);
    run = Job{};
    return st;
  };

  for (uint64_t i = 0; i < l1_needed; ++i) {
    const uint64_t l2_offset = BE64(l1.data() + i * 8) & kOffsetMask;
    if (l2_offset == 0) continue;  // a whole table's range unallocated
    if (l2_offset % cluster != 0) {
      return base::Fail(Corrupt(fmt::format("L2 table offset {} is not cluster-aligned", l2_offset)));
    }
    if (l2_offset > file_size || cluster > file_size - l2_offset) {
      return base::Fail(Corrupt(fmt::format("L2 table at {} lies beyond the end of the file", l2_offset)));
    }
    if (auto st = ReadExactly(src_, l2.data(), cluster, l2_offset); !st) return st;
    for (uint64_t j = 0; j < l2_entries; ++j) {
      const uint64_t guest = i * coverage + j * cluster;
      if (guest >= h_.size) break;
      const uint64_t len = std::min(cluster, h_.size - guest);
      const uint64_t entry = BE64(l2.data() + j * 8);

      if (entry & kCompressedFlag) {
        const uint64_t coffset = entry & coffset_mask;
        const uint64_t sectors = ((entry >> csize_shift) & csize_mask) + 1;
        if (coffset >= file_size) {
          return base::Fail(Corrupt(fmt::format("compressed cluster at {} lies beyond the end of the file", coffset)));
        }
        uint64_t csize = sectors * 512 - (coffset & 511);
        csize = std::min(csize, file_size - coffset);
        if (auto st = flush(); !st) return st;
        Job job{Job::Kind::kCompressed, coffset, csize, guest, len};
        if (auto st = pipe.Submit(job); !st) return st;
        continue;
      }
      const uint64_t offset = entry & kOffsetMask;
      if (entry & kZeroFlag) {
        if (h_.version < 3) {
          return base::Fail(Corrupt(fmt::format("zero cluster at guest offset {} in a version 2 image", guest)));
        }
        continue;  // reads as zeros: left unwritten
      }
      if (offset == 0) continue;  // unallocated
      if (offset % cluster != 0) {
        return base::Fail(Corrupt(fmt::format("data cluster offset {} is not cluster-aligned", offset)));
      }
      if (offset >= file_size) {
        return base::Fail(Corrupt(fmt::format("data cluster at {} lies beyond the end of the file", offset)));
      }
      const bool follows = run.len > 0 && run.host + run.len == offset && run.guest + run.len == guest &&
                           run.len + len <= std::max(kMaxRun, cluster);
      if (!follows) {
        if (auto st = flush(); !st) return st;
        run = Job{Job::Kind::kData, offset, 0, guest, 0};
      }
      run.len += len;
    }
  }
  if (auto st = flush(); !st) return st;
  return pipe.Finish();
}

}  // namespace tarno::agent::diskimage::detail
