// Hand-made qcow2 images, one table row per way a hostile or damaged header or table can
// lie. Every lie ends in an error that Is(ErrCorrupt), never in a crash, a hang or an
// allocation the header asks for (the test runs under AddressSanitizer in CI).
#include <zlib.h>

#include <cstring>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include "internal/agent/diskimage/diskimage.h"
#include "internal/agent/diskimage/fixture_testutil.h"

namespace tarno::agent::diskimage {
namespace {

constexpr uint64_t kCluster = 4096;
// One structure per cluster: header at 0, L1 table, L2 table, data. The compressed stream starts 7
// bytes into the fifth cluster, so the reader must cope with an offset that is not sector-aligned.
constexpr uint64_t kL1 = 4096, kL2 = 8192, kData = 12288, kCompressed = 16384 + 7;
constexpr uint64_t kSize = 4 * kCluster;

// Owns its copy of the image bytes, so a row may change or drop its string afterwards. Reads
// behave like a file: short at the end, zero bytes beyond it.
class MemSource final : public Source {
 public:
  explicit MemSource(std::string data) : data_(std::move(data)) {}
  uint64_t Size() const override { return data_.size(); }
  base::Result<size_t> ReadAt(std::span<char> buf, uint64_t off) override {
    if (off >= data_.size()) return size_t{0};
    // The check above guarantees off is below the size, so this subtraction cannot wrap.
    const size_t n = std::min<uint64_t>(buf.size(), data_.size() - off);
    std::memcpy(buf.data(), data_.data() + off, n);
    return n;
  }

 private:
  std::string data_;
};

// The raw result in memory; a write outside the virtual size is a test failure.
class MemTarget final : public Target {
 public:
  // Starts as zeros because the converter skips zero blocks; whatever it leaves unwritten must
  // compare equal to the zeros in Expected().
  explicit MemTarget(uint64_t size) : data(size, '\0') {}
  base::Status WriteAt(std::string_view d, uint64_t off) override {
    // With several workers, Convert calls this from more than one thread at a time.
    std::lock_guard lk(mu);
    // Compares by subtraction rather than off + size, which could wrap for a huge offset and let
    // the write through.
    if (off > data.size() || d.size() > data.size() - off) {
      ADD_FAILURE() << "write of " << d.size() << " bytes at " << off << " beyond " << data.size();
      return base::Fail("out of range");
    }
    std::memcpy(data.data() + off, d.data(), d.size());
    return {};
  }
  std::mutex mu;
  std::string data;
};

// Stores big-endian, the byte order of qcow2 fields: 12 becomes 00 00 00 0c. The string must
// already reach off + 4.
void Put32(std::string& s, uint64_t off, uint32_t v) {
  for (int i = 0; i < 4; ++i) s[off + i] = static_cast<char>(v >> (24 - 8 * i));
}
void Put64(std::string& s, uint64_t off, uint64_t v) {
  Put32(s, off, static_cast<uint32_t>(v >> 32));
  Put32(s, off + 4, static_cast<uint32_t>(v));
}

// Negative window bits select a raw deflate stream without a zlib header, which is what the
// pipeline's inflater expects; 12 means a 4 KiB window, the size of one cluster. The output is
// sized by deflateBound, so a single Z_FINISH call can complete the stream.
std::string Deflate(std::string_view in) {
  z_stream z{};
  deflateInit2(&z, Z_BEST_COMPRESSION, Z_DEFLATED, -12, 9, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&z, in.size()), '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  z.avail_in = static_cast<uInt>(in.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

// Text shrinks well, so the packed form is smaller than the cluster it stands for.
const std::string kTextCluster = testutil::Text(kCluster);

// Packs an L2 entry for a compressed cluster: bit 62 marks it, the offset sits in the low bits,
// and the count of further 512-byte sectors starts at bit 62 - (12 - 8) = 58. The count excludes
// the sector in which the stream starts.
uint64_t CompressedEntry(uint64_t offset, uint64_t sectors_extra) {
  return (uint64_t{1} << 62) | (sectors_extra << 58) | offset;  // 4 KiB clusters: shift 58
}

// A valid version 3 image with 4 KiB clusters and a disk of four clusters: a data cluster,
// a compressed cluster, a zero-flagged cluster and an unallocated one.
std::string GoodImage() {
  const std::string packed = Deflate(kTextCluster);
  std::string s(kCompressed + packed.size(), '\0');
  // Pads the file to a whole sector, so the extent named by the L2 entry ends within the file.
  s.resize((s.size() + 511) / 512 * 512);
  std::memcpy(s.data(), "QFI\xfb", 4);
  Put32(s, 4, 3);                        // version
  Put32(s, 20, 12);                      // cluster bits
  Put64(s, 24, kSize);                   // virtual size
  // A 4 KiB L2 table has 512 entries and maps 2 MiB, so one L1 entry more than covers the 16 KiB
  // disk.
  Put32(s, 36, 1);                       // L1 entries
  Put64(s, 40, kL1);                     // L1 offset
  Put32(s, 96, 4);                       // refcount order
  Put32(s, 100, 104);                    // header length
  // Bit 63 is the flag for a cluster with a single reference; the reader has to mask it off to get
  // the offset.
  Put64(s, kL1, kL2 | uint64_t{1} << 63);
  Put64(s, kL2 + 0, kData | uint64_t{1} << 63);
  // Counts the sectors touched, less the first. The stream starts 7 bytes into its sector, so 1000
  // packed bytes would give (7 + 1000 + 511) / 512 - 1 = 1 extra sector.
  const uint64_t extra = (kCompressed % 512 + packed.size() + 511) / 512 - 1;
  Put64(s, kL2 + 8, CompressedEntry(kCompressed, extra));
  // The entry has a zero offset besides the flag. The fourth entry, at kL2 + 24, stays zero and so
  // is unallocated; both clusters must read as zeros, though by different paths.
  Put64(s, kL2 + 16, 1);                 // zero flag
  std::memset(s.data() + kData, 0x11, kCluster);
  std::memcpy(s.data() + kCompressed, packed.data(), packed.size());
  return s;
}

// What GoodImage() converts to: 0x11 bytes, then the text cluster, then two clusters left at zero.
std::string Expected() {
  std::string want(kSize, '\0');
  std::memset(want.data(), 0x11, kCluster);
  std::memcpy(want.data() + kCluster, kTextCluster.data(), kCluster);
  return want;
}

// One deviation from GoodImage(). Each row gets a fresh copy to mutate, so rows do not affect one
// another and an error can be traced to that row's change.
struct Row {
  std::string name;
  std::function<void(std::string&)> mutate;
  std::string want;  // text the error contains; empty: converts to Expected()
};

// The baseline for the tables below: were the unmodified image refused, a failing row would prove
// nothing about its mutation.
TEST(Hostile, TheHandMadeImageConverts) {
  MemSource src(GoodImage());
  auto img = Open(src);
  ASSERT_TRUE(img) << img.error().Text();
  EXPECT_EQ((*img)->Format(), "qcow2");
  EXPECT_EQ((*img)->VirtualSize(), kSize);
  ASSERT_TRUE((*img)->Readable());
  MemTarget out(kSize);
  ASSERT_TRUE((*img)->Convert(out, {1}));
  EXPECT_TRUE(out.data == Expected());
}

// These lies must be caught in Open, before any table is walked. Several rows sit on either side
// of a limit: 4194305 L1 entries exceed 32 MiB, while 4194304 are exactly 32 MiB and pass that
// check, only to fail because the small file cannot hold them. With 512-byte clusters one L1 entry
// maps just 64 * 512 = 32768 bytes, far short of 2^50.
TEST(Hostile, HeadersThatLieAreRefusedAtOpen) {
  const Row rows[] = {
      {"cluster bits below 9", [](std::string& s) { Put32(s, 20, 8); }, "qcow2 cluster bits 8 outside 9 to 21"},
      {"cluster bits above 21", [](std::string& s) { Put32(s, 20, 22); }, "cluster bits 22 outside"},
      {"cluster bits huge", [](std::string& s) { Put32(s, 20, 0xffffffff); }, "cluster bits 4294967295"},
      {"virtual size above 2^50", [](std::string& s) { Put64(s, 24, (uint64_t{1} << 50) + 1); }, "exceeds 2^50"},
      {"virtual size near 2^64", [](std::string& s) { Put64(s, 24, ~uint64_t{0}); }, "exceeds 2^50"},
      {"L1 table above 32 MiB", [](std::string& s) { Put32(s, 36, (32 << 20) / 8 + 1); }, "exceeds 32 MiB"},
      {"L1 table of 32 MiB in a small file", [](std::string& s) { Put32(s, 36, (32 << 20) / 8); },
       "beyond the end of the file"},
      {"L1 table too small for the disk", [](std::string& s) { Put32(s, 36, 0); }, "does not cover"},
      {"L1 table for 2^50 bytes of small clusters",
       [](std::string& s) { Put64(s, 24, uint64_t{1} << 50); Put32(s, 20, 9); }, "does not cover"},
      {"L1 offset not aligned", [](std::string& s) { Put64(s, 40, kL1 + 8); }, "not cluster-aligned"},
      {"L1 beyond the file", [](std::string& s) { Put64(s, 40, uint64_t{1} << 40); }, "beyond the end"},
      {"L1 offset wraps around", [](std::string& s) { Put64(s, 40, 0xfffffffffffff000ULL); }, "beyond the end"},
      {"header length below 104", [](std::string& s) { Put32(s, 100, 100); }, "header length 100 is below 104"},
      {"header length beyond the cluster", [](std::string& s) { Put32(s, 100, 8192); }, "exceeds the first cluster"},
      {"header extension overruns", [](std::string& s) { Put32(s, 104, 0x12345678); Put32(s, 108, 100000); },
       "overruns the header"},
      {"compression type without its bit",
       [](std::string& s) { Put32(s, 100, 112); s[104] = 1; }, "without its incompatible feature bit"},
      {"header cut at 50 bytes", [](std::string& s) { s.resize(50); }, "header is truncated"},
      {"version 3 header cut at 80 bytes", [](std::string& s) { s.resize(80); }, "header is truncated"},
  };
  for (const Row& r : rows) {
    std::string bytes = GoodImage();
    r.mutate(bytes);
    MemSource src(bytes);
    auto img = Open(src);
    ASSERT_FALSE(img) << r.name;
    EXPECT_TRUE(base::Is(img.error(), ErrCorrupt)) << r.name;
    // Checking the text as well as the error kind shows that the intended check refused the image,
    // not some other one that also reports corruption.
    EXPECT_NE(img.error().Text().find(r.want), std::string::npos) << r.name << ": " << img.error().Text();
  }
}

// Here the header is sound, so Open and Readable succeed and the lie surfaces only when Convert
// follows the tables. An L2 offset of 8192 + 512 = 8704, for example, is met when its L1 entry is
// read. Rows with an empty want are harmless and must still give the full expected disk.
TEST(Hostile, TablesThatLieFailTheConversion) {
  const Row rows[] = {
      {"L2 offset not aligned", [](std::string& s) { Put64(s, kL1, kL2 + 512); }, "L2 table offset 8704 is not cluster-aligned"},
      {"L2 beyond the file", [](std::string& s) { Put64(s, kL1, uint64_t{1} << 30); }, "L2 table at 1073741824 lies beyond"},
      {"L2 half outside the file", [](std::string& s) { Put64(s, kL1, 16384); }, "lies beyond the end"},
      {"data offset not aligned", [](std::string& s) { Put64(s, kL2, kData + 512); }, "not cluster-aligned"},
      {"data beyond the file", [](std::string& s) { Put64(s, kL2, uint64_t{1} << 30); }, "data cluster at 1073741824"},
      {"compressed beyond the file", [](std::string& s) { Put64(s, kL2 + 8, CompressedEntry(uint64_t{1} << 40, 0)); },
       "compressed cluster at 1099511627776 lies beyond"},
      {"compressed garbage", [](std::string& s) { std::memset(s.data() + kCompressed, 0xff, 64); }, "does not inflate"},
      {"compressed stream shorter than a cluster",
       [](std::string& s) {
         // A valid stream that is too short: it ends after 100 bytes and leaves 3996 of the 4096
         // output bytes unfilled, so a clean end of stream is not enough to be accepted.
         const std::string small = Deflate(std::string(100, 'a'));
         std::memcpy(s.data() + kCompressed, small.data(), small.size());
       },
       "does not inflate to one cluster"},
      {"zero flag in a version 2 image", [](std::string& s) { Put32(s, 4, 2); }, "zero cluster at guest offset 8192"},
      // Accepted lies: nothing outside the disk's own entries is walked, extents are clamped.
      {"compressed extent past the end of the file",
       [](std::string& s) { Put64(s, kL2 + 8, CompressedEntry(kCompressed, 15)); }, ""},
      {"L1 entries past the disk", [](std::string& s) { Put32(s, 36, 2); Put64(s, kL1 + 8, 12345); }, ""},
      {"L2 entries past the disk", [](std::string& s) { Put64(s, kL2 + 5 * 8, uint64_t{1} << 50); }, ""},
      {"dirty bit", [](std::string& s) { Put64(s, 72, 1); }, ""},
      {"one data cluster mapped twice",
       [](std::string& s) { Put64(s, kL2 + 24, kData); Put64(s, 24, kSize); }, "twice"},
  };
  for (const Row& r : rows) {
    std::string bytes = GoodImage();
    r.mutate(bytes);
    // One worker runs the jobs on the calling thread, four use the queue and its threads. Both
    // must reach the same result, including the error that a worker has to pass back.
    for (int workers : {1, 4}) {
      MemSource src(bytes);
      auto img = Open(src);
      ASSERT_TRUE(img) << r.name << ": " << img.error().Text();
      ASSERT_TRUE((*img)->Readable()) << r.name;
      MemTarget out((*img)->VirtualSize());
      auto st = (*img)->Convert(out, {workers});
      // Three kinds of row are told apart by want: empty means accepted unchanged, "twice" is a
      // marker with its own expected disk, and other values are error text.
      if (r.want.empty()) {
        ASSERT_TRUE(st) << r.name << ": " << st.error().Text();
        EXPECT_TRUE(out.data == Expected()) << r.name;
      } else if (r.want == "twice") {
        ASSERT_TRUE(st) << r.name << ": " << st.error().Text();
        std::string want = Expected();
        // The fourth guest cluster now points at the same host cluster as the first, so it repeats
        // the 0x11 bytes. Sharing a cluster is legal and must not be taken for corruption.
        std::memset(want.data() + 3 * kCluster, 0x11, kCluster);
        EXPECT_TRUE(out.data == want) << r.name;
      } else {
        ASSERT_FALSE(st) << r.name;
        EXPECT_TRUE(base::Is(st.error(), ErrCorrupt)) << r.name;
        EXPECT_NE(st.error().Text().find(r.want), std::string::npos) << r.name << ": " << st.error().Text();
      }
    }
  }
}

// An unsupported image is not a damaged one: Open succeeds so that callers can still ask about it,
// and Readable explains the refusal. The version rows are settled in Open itself, which returns an
// image known only by name.
TEST(Hostile, FeaturesItCannotReadAreNamed) {
  // The extension starts at 104, directly after the header length GoodImage() declares. Its type
  // and length take eight bytes, so its data begins at 112.
  auto named = [](std::string& s) {
    // A feature name table naming incompatible bit 7.
    Put32(s, 104, 0x6803f857);
    // One table entry takes 48 bytes: a feature kind, a bit number and a 46-byte name.
    Put32(s, 108, 48);
    // Kind 0 means incompatible features, the only kind that has to stop a reader.
    s[112] = 0;
    s[113] = 7;
    // The ten letters are followed by zeros from GoodImage(), which end the name.
    std::memcpy(s.data() + 114, "frobnicate", 10);
    // Naming a bit does not turn it on; the header's incompatible mask at 72 must also have bit 7
    // set.
    Put64(s, 72, uint64_t{1} << 7);
  };
  const Row rows[] = {
      {"AES", [](std::string& s) { Put32(s, 32, 1); }, "encrypted images (AES) are not supported"},
      {"LUKS", [](std::string& s) { Put32(s, 32, 2); }, "encrypted images (LUKS) are not supported"},
      {"other encryption", [](std::string& s) { Put32(s, 32, 7); }, "encryption method 7 is not supported"},
      {"corrupt bit", [](std::string& s) { Put64(s, 72, 2); }, "the image is marked corrupt"},
      {"external data file", [](std::string& s) { Put64(s, 72, 4); }, "an external data file is not supported"},
      {"extended L2", [](std::string& s) { Put64(s, 72, 16); }, "extended L2 entries are not supported"},
      {"zstd", [](std::string& s) { Put64(s, 72, 8); Put32(s, 100, 112); s[104] = 1; },
       "zstd compression is not supported"},
      {"other compression", [](std::string& s) { Put64(s, 72, 8); Put32(s, 100, 112); s[104] = 9; },
       "compression type 9 is not supported"},
      {"unknown bit", [](std::string& s) { Put64(s, 72, uint64_t{1} << 40); },
       "unknown incompatible feature bit 40 is not supported"},
      {"unknown named bit", named, "unknown incompatible feature \"frobnicate\" (bit 7) is not supported"},
      {"version 4", [](std::string& s) { Put32(s, 4, 4); }, "qcow2 version 4 is not supported"},
      {"version 1", [](std::string& s) { Put32(s, 4, 1); }, "only qcow2 and raw images can be read"},
  };
  for (const Row& r : rows) {
    std::string bytes = GoodImage();
    r.mutate(bytes);
    MemSource src(bytes);
    auto img = Open(src);
    ASSERT_TRUE(img) << r.name << ": " << img.error().Text();
    auto st = (*img)->Readable();
    ASSERT_FALSE(st) << r.name;
    // Compares the whole text, since this message tells a user why the image was refused.
    EXPECT_EQ(st.error().Text(), r.want) << r.name;
    EXPECT_FALSE(base::Is(st.error(), ErrCorrupt)) << r.name;
    MemTarget out(kSize);
    // Convert must refuse too, even for a caller that ignores Readable.
    EXPECT_FALSE((*img)->Convert(out, {1})) << r.name;
  }
}

// A declared backing file must be noticed even when its name cannot be read: each case expects
// HasBackingFile, while an unusable offset or size only empties the name. Losing the declaration
// would make an incomplete disk look complete.
TEST(Hostile, BackingFileDeclarations) {
  struct Case {
    std::string name;
    uint64_t offset;
    uint32_t size;
    std::string want_name;
  } cases[] = {
      {"readable name", 200, 8, "base.img"},
      {"name beyond the file", uint64_t{1} << 40, 8, ""},
      {"name too long", 200, 5000, ""},
      {"offset without a size", 200, 0, ""},
  };
  for (const Case& c : cases) {
    std::string bytes = GoodImage();
    // The name is present in every case, so an empty result comes from the declared offset or
    // size, not from absent bytes. Offset 200 lies past the 104-byte header but inside the first
    // cluster.
    std::memcpy(bytes.data() + 200, "base.img", 8);
    Put64(bytes, 8, c.offset);
    Put32(bytes, 16, c.size);
    MemSource src(bytes);
    auto img = Open(src);
    ASSERT_TRUE(img) << c.name << ": " << img.error().Text();
    EXPECT_TRUE((*img)->HasBackingFile()) << c.name;
    EXPECT_EQ((*img)->BackingFile(), c.want_name) << c.name;
  }
}

}  // namespace
}  // namespace tarno::agent::diskimage
