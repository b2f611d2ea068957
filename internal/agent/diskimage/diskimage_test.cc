// The reader against images made by qemu-img and qemu-io at test time: every readable
// variant converts byte for byte as `qemu-img convert -O raw` does, and sparsely; every
// refused variant says why.
#include "internal/agent/diskimage/diskimage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>

#include <gtest/gtest.h>

#include "internal/agent/diskimage/fixture_testutil.h"

namespace tarno::agent::diskimage {
namespace {

using testutil::TempDir;

// Accepts every write and only counts its bytes. The counter is atomic because Convert may write
// from several workers at once.
class CountingTarget final : public Target {
 public:
  base::Status WriteAt(std::string_view data, uint64_t) override {
    bytes += data.size();
    return {};
  }
  std::atomic<uint64_t> bytes{0};
};

// Converting an image that is not readable fails with the same reason and writes nothing.
void NullTargetCheck(Image& img, const std::string& want) {
  // Runs with the default options, so the refusal is checked on the path that would use several
  // workers.
  CountingTarget t;
  auto st = img.Convert(t);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), want);
  EXPECT_EQ(t.bytes.load(), 0u);
}

class DiskImageTest : public ::testing::Test {
 protected:
  // A skip in SetUp keeps the test body from running, so machines without the QEMU tools report
  // skipped tests and not failed ones.
  void SetUp() override {
    if (std::string why = testutil::QemuMissing(); !why.empty()) GTEST_SKIP() << why;
  }

  // A raw disk of `size` bytes: noise, text and zero stretches, so that conversions give
  // plain, compressed and absent clusters.
  std::string MakeContent(uint64_t size) {
    // With q an eighth of the size, noise fills [0, q), text fills [2q, 3q), and 5000 bytes of
    // noise sit at 5q + 100, off any cluster boundary. Each replacement is as long as what it
    // replaces, so the size holds. The stretches must not overlap, which the callers' sizes of 1
    // MiB and more guarantee.
    std::string data(size, '\0');
    const uint64_t q = size / 8;
    data.replace(0, q, testutil::Noise(q, 1));
    data.replace(2 * q, q, testutil::Text(q));
    data.replace(5 * q + 100, 5000, testutil::Noise(5000, 2));
    data.replace(size - 4096, 4096, testutil::Text(4096));  // ends in data
    return data;
  }

  // Keeps the descriptor, the source and the image together, since each relies on the one before
  // it: the source reads through the descriptor, and the image needs its source for as long as it
  // lives.
  struct Opened {
    int fd = -1;
    std::unique_ptr<FileSource> src;
    std::unique_ptr<Image> img;
    ~Opened() {
      // The image goes while its source and descriptor are still usable. The source is destroyed
      // after this body, which is fine because it does not own the descriptor.
      img.reset();
      if (fd >= 0) ::close(fd);
    }
  };

  std::unique_ptr<Opened> OpenFile(const std::string& path) {
    auto o = std::make_unique<Opened>();
    o->fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    ::fstat(o->fd, &st);
    o->src = std::make_unique<FileSource>(o->fd, static_cast<uint64_t>(st.st_size));
    // A failed Open is recorded as a test failure and leaves img null, so callers assert on img
    // before using it.
    auto img = Open(*o->src);
    EXPECT_TRUE(img) << path << ": " << img.error().Text();
    if (img) o->img = std::move(*img);
    return o;
  }

  // Ours and qemu-img's conversions of `image` are the same bytes, of the virtual size, and
  // ours allocates no more than the blocks that hold data.
  void ExpectConvertsLikeQemu(const std::string& image, const std::string& label) {
    const std::string ours = dir_.Join(label + ".ours.raw");
    const std::string theirs = dir_.Join(label + ".qemu.raw");
    auto st = testutil::ConvertFile(image, ours);
    ASSERT_TRUE(st) << label << ": " << st.error().Text();
    ASSERT_OK(testutil::QemuImg({"convert", "-O", "raw", image, theirs})) << label;
    const std::string a = testutil::ReadAll(ours);
    const std::string b = testutil::ReadAll(theirs);
    // A wrong length is reported by itself before the contents are compared.
    ASSERT_EQ(a.size(), b.size()) << label;
    // Comparing inside EXPECT_TRUE keeps a failure down to the label, where EXPECT_EQ would print
    // megabytes of content.
    EXPECT_TRUE(a == b) << label << ": contents differ";
    // The limit allows 2 percent and 64 KiB on top of the real data. For 1 MiB of data that is
    // 1048576 + 20971 + 65536 = 1135083 bytes, and for an image without data just 65536.
    const uint64_t data = testutil::NonZeroBlockBytes(b);
    EXPECT_LE(testutil::AllocatedBytes(ours), data + data / 50 + 65536) << label << ": not sparse";
  }

  TempDir dir_;
};

TEST_F(DiskImageTest, ConvertsQcow2LikeQemu) {
  // 6 MiB is three clusters of 2 MiB but 12288 of 512 bytes. At 512 bytes an L2 table has 64
  // entries and maps 32 KiB, so that image needs 192 tables where the 2 MiB one needs a single
  // table.
  const uint64_t size = 6 << 20;
  const std::string raw = dir_.Join("content.raw");
  testutil::WriteAll(raw, MakeContent(size));
  struct Case {
    std::string label;
    std::vector<std::string> convert;  // qemu-img convert options besides the file names
  } cases[] = {
      {"v2-64k", {"-o", "compat=0.10"}},
      {"v3-64k", {"-o", "compat=1.1"}},
      {"v3-512", {"-o", "compat=1.1,cluster_size=512"}},
      {"v3-2m", {"-o", "compat=1.1,cluster_size=2M"}},
      {"v2-compressed-64k", {"-c", "-o", "compat=0.10"}},
      {"v3-compressed-512", {"-c", "-o", "cluster_size=512"}},
      {"v3-compressed-64k", {"-c"}},
      {"v3-compressed-2m", {"-c", "-o", "cluster_size=2M"}},
  };
  for (const Case& c : cases) {
    const std::string image = dir_.Join(c.label + ".qcow2");
    // The variant's options are inserted before the two file names, source first and destination
    // last.
    std::vector<std::string> args = {"convert", "-O", "qcow2"};
    args.insert(args.end(), c.convert.begin(), c.convert.end());
    args.push_back(raw);
    args.push_back(image);
    ASSERT_OK(testutil::QemuImg(args)) << c.label;
    auto o = OpenFile(image);
    ASSERT_TRUE(o->img) << c.label;
    EXPECT_EQ(o->img->Format(), "qcow2");
    EXPECT_EQ(o->img->VirtualSize(), size) << c.label;
    EXPECT_FALSE(o->img->HasBackingFile());
    EXPECT_TRUE(o->img->Readable()) << c.label;
    ExpectConvertsLikeQemu(image, c.label);
  }
}

TEST_F(DiskImageTest, ZeroFlaggedUnallocatedAndOddSizedImages) {
  // Each case creates an empty image and then applies its qemu-io commands in order. Zeroing a
  // range that was written before, such as 256k to 384k in the first case, checks that the old
  // bytes do not come back in the conversion.
  struct Case {
    std::string label;
    std::string create;  // -o of qemu-img create
    // The odd size is 3 MiB plus 256 bytes, so it ends inside a cluster. Its write starts 512
    // bytes before the 3 MiB mark and runs 768 bytes, to 3145984, exactly the size asked for. The
    // 9M image likewise ends halfway through its last 2 MiB cluster.
    std::string size;
    std::vector<std::string> io;
  } cases[] = {
      {"zero-clusters", "compat=1.1", "8M",
       {"write -P 0xab 0 1M", "write -z 256k 128k", "write -z 2M 64k", "write -P 0x11 3M 8k",
        "write -z -u 512k 64k"}},
      {"zero-512", "compat=1.1,cluster_size=512", "1M", {"write -P 0x5a 0 64k", "write -z 4k 2k"}},
      {"zero-2m", "compat=1.1,cluster_size=2M", "9M", {"write -P 0x77 1M 3M", "write -z 2M 2M"}},
      {"v2-discard", "compat=0.10", "4M", {"write -P 0x33 0 2M", "discard 64k 128k"}},
      {"odd-size", "compat=1.1", "3145984", {"write -P 0x42 3145216 768"}},
      {"empty", "compat=1.1", "0", {}},
      {"untouched", "compat=1.1,cluster_size=4k", "16M", {}},
  };
  for (const Case& c : cases) {
    const std::string image = dir_.Join(c.label + ".qcow2");
    ASSERT_OK(testutil::QemuImg({"create", "-q", "-f", "qcow2", "-o", c.create, image, c.size})) << c.label;
    // Two cases carry no commands: the zero-length image and the untouched one. Their conversions
    // hold no data at all.
    if (!c.io.empty()) {
      ASSERT_OK(testutil::QemuIo(image, c.io)) << c.label;
    }
    ExpectConvertsLikeQemu(image, c.label);
  }
}

TEST_F(DiskImageTest, OneWorkerOrManyGiveTheSameBytes) {
  const std::string raw = dir_.Join("content.raw");
  // 4 MiB in 4k clusters makes 1024 of them, enough to be shared out among eight workers.
  testutil::WriteAll(raw, MakeContent(4 << 20));
  const std::string image = dir_.Join("c.qcow2");
  ASSERT_OK(testutil::QemuImg({"convert", "-c", "-O", "qcow2", "-o", "cluster_size=4k", raw, image}));
  // 0 and 1 both convert on the calling thread, while 2 and 8 convert concurrently.
  for (int workers : {0, 1, 2, 8}) {
    auto o = OpenFile(image);
    ASSERT_TRUE(o->img);
    const std::string out = dir_.Join("w" + std::to_string(workers) + ".raw");
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FileTarget target(fd);
    auto st = o->img->Convert(target, ConvertOptions{workers});
    ASSERT_TRUE(st) << st.error().Text();
    // Convert leaves zero ranges unwritten and does not set the length, so that is the caller's
    // part.
    ASSERT_EQ(::ftruncate(fd, 4 << 20), 0);
    ::close(fd);
    // Compared with the content the image was made from, so every worker count is held to the same
    // bytes.
    EXPECT_TRUE(testutil::ReadAll(out) == testutil::ReadAll(raw)) << workers << " workers";
  }
}

TEST_F(DiskImageTest, RefusesWhatItCannotRead) {
  // Used only by the external-data case, which names it as the image's data file.
  const std::string data = dir_.Join("data.raw");
  struct Case {
    std::string label;
    std::vector<std::string> create;
    std::string want;  // Readable()'s error; empty: readable
  } cases[] = {
      {"external-data", {"-o", "data_file=" + data}, "an external data file is not supported"},
      {"extended-l2", {"-o", "extended_l2=on"}, "extended L2 entries are not supported"},
      {"zstd", {"-o", "compression_type=zstd"}, "zstd compression is not supported"},
      {"luks",
       {"--object", "secret,id=sec0,data=hunter2", "-o",
        "encrypt.format=luks,encrypt.key-secret=sec0,encrypt.iter-time=10"},
       "encrypted images (LUKS) are not supported"},
      {"lazy-refcounts", {"-o", "lazy_refcounts=on"}, ""},
  };
  for (const Case& c : cases) {
    const std::string image = dir_.Join(c.label + ".qcow2");
    std::vector<std::string> args = {"create", "-q", "-f", "qcow2"};
    args.insert(args.end(), c.create.begin(), c.create.end());
    args.push_back(image);
    args.push_back("1M");
    // LUKS creation times PBKDF2 on the thread's CPU clock first, whatever the iteration
    // time asked for; on a busy machine the probe may see no CPU time pass and give up.
    base::Status made = testutil::QemuImg(args);
    // At most five attempts in all, and only for this one message. Any other failure leaves the
    // loop at once and is reported by the assertion below.
    for (int attempt = 1; attempt < 5 && !made &&
                          made.error().Text().find("Unable to get accurate CPU usage") != std::string::npos;
         ++attempt) {
      made = testutil::QemuImg(args);
    }
    ASSERT_OK(made) << c.label;
    auto o = OpenFile(image);
    // An unsupported feature must not make Open fail: the image still gives its format and size,
    // and only Readable() refuses.
    ASSERT_TRUE(o->img) << c.label;
    EXPECT_EQ(o->img->Format(), "qcow2") << c.label;
    EXPECT_EQ(o->img->VirtualSize(), 1u << 20) << c.label;
    auto st = o->img->Readable();
    // Lazy refcounts are the counterexample, a feature that does not stand in the way of reading.
    if (c.want.empty()) {
      EXPECT_TRUE(st) << c.label << ": " << st.error().Text();
    } else {
      ASSERT_FALSE(st) << c.label;
      EXPECT_EQ(st.error().Text(), c.want) << c.label;
      // Convert has to refuse by itself too, with the same text, even when a caller has not heeded
      // Readable().
      NullTargetCheck(*o->img, c.want);
    }
  }
}

TEST_F(DiskImageTest, ReportsABackingFile) {
  const std::string base = dir_.Join("base.qcow2");
  const std::string over = dir_.Join("over.qcow2");
  ASSERT_OK(testutil::QemuImg({"create", "-q", "-f", "qcow2", base, "1M"}));
  // The overlay is created without a size and takes it from its base. The base is named relative
  // to the overlay's directory, and BackingFile() must return that name as stored, not the joined
  // path.
  ASSERT_OK(testutil::QemuImg({"create", "-q", "-f", "qcow2", "-b", "base.qcow2", "-F", "qcow2", over}));
  auto o = OpenFile(over);
  ASSERT_TRUE(o->img);
  EXPECT_TRUE(o->img->HasBackingFile());
  EXPECT_EQ(o->img->BackingFile(), "base.qcow2");
  // The base itself is the counterpart: the same format, but no backing file declared.
  auto b = OpenFile(base);
  EXPECT_FALSE(b->img->HasBackingFile());
}

TEST_F(DiskImageTest, NamesFormatsItDoesNotRead) {
  const std::string raw = dir_.Join("content.raw");
  testutil::WriteAll(raw, MakeContent(1 << 20));
  // The tool's name for a format and ours can differ: what qemu-img calls vpc is reported as vhd.
  struct Case {
    std::string qemu_format;
    std::vector<std::string> options;
    std::string name;
  } cases[] = {
      {"qcow", {}, "qcow"},          {"qed", {}, "qed"},   {"vmdk", {}, "vmdk"},
      {"vmdk", {"-o", "subformat=streamOptimized"}, "vmdk"},
      {"vdi", {}, "vdi"},            {"vhdx", {}, "vhdx"}, {"vpc", {}, "vhd"},
  };
  for (const Case& c : cases) {
    // The option count keeps the two vmdk cases apart, as img.vmdk0 and img.vmdk2.
    const std::string image = dir_.Join("img." + c.name + std::to_string(c.options.size()));
    std::vector<std::string> args = {"convert", "-O", c.qemu_format};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.push_back(raw);
    args.push_back(image);
    ASSERT_OK(testutil::QemuImg(args)) << c.qemu_format;
    auto o = OpenFile(image);
    ASSERT_TRUE(o->img) << c.qemu_format;
    EXPECT_EQ(o->img->Format(), c.name);
    // Open succeeds for these formats, so the refusal has to come from Readable().
    auto st = o->img->Readable();
    ASSERT_FALSE(st) << c.name;
    EXPECT_EQ(st.error().Text(), "only qcow2 and raw images can be read");
    NullTargetCheck(*o->img, "only qcow2 and raw images can be read");
  }
}

TEST_F(DiskImageTest, AnythingElseIsRaw) {
  // The contents cover the edges: two bytes, too short for a header, then nothing at all, then
  // noise without zero stretches, and last 1 MiB of zeros followed by one byte, where the only
  // data lies in a final partial block.
  for (std::string content : {std::string("ab"), std::string(), testutil::Noise(3 << 20, 9),
                              std::string(1 << 20, '\0') + "x"}) {
    // Every round uses the same two names, so the files of the round before are removed first.
    const std::string image = dir_.Join("plain.img");
    const std::string out = dir_.Join("plain.raw");
    ::unlink(image.c_str());
    ::unlink(out.c_str());
    testutil::WriteAll(image, content);
    auto o = OpenFile(image);
    ASSERT_TRUE(o->img);
    EXPECT_EQ(o->img->Format(), "raw");
    // A raw image has no header to state a size, so the file's length is the virtual size, down to
    // 0 for the empty one.
    EXPECT_EQ(o->img->VirtualSize(), content.size());
    ASSERT_TRUE(testutil::ConvertFile(image, out));
    EXPECT_TRUE(testutil::ReadAll(out) == content);
  }
}

}  // namespace
}  // namespace tarno::agent::diskimage
