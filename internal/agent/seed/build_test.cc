#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "internal/agent/seed/documents.h"
#include "internal/agent/seed/seed.h"
#include "internal/agent/seed/seed_testutil.h"
#include "internal/base/file.h"

namespace tarno::agent::seed {
namespace {

namespace fs = std::filesystem;
using testutil::ISOEntry;

std::string FixedHexB(size_t n) { return std::string(2 * n, 'b'); }

const Params kParams = {
    .Hostname = "vm1",
    .SSHAuthorizedKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIOMqqnkVzrm0SdG6UOoqKL alice",
    .InstanceID = "0123456789abcdef0123456789abcdef",
    .SSHUserCAAuthorizedKey = "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIFirstCA ca-one\n",
    .SSHHostKeyPEM = "-----BEGIN OPENSSH PRIVATE KEY-----\nb3BlbnNzaC1rZXktdjEAAAAA\n"
                     "-----END OPENSSH PRIVATE KEY-----\n",
    .SSHHostCert = "ssh-ed25519-cert-v01@openssh.com AAAAIHNzaC1lZDI1NTE5LWNlcnQ host\n",
    .MAC = "52:54:00:12:34:56",
    .NetworkMAC = "52:54:00:ab:cd:ef",
};

class BuildTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/tarno-seed-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    out_ = dir_ + "/seed.iso";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // The root files as libarchive reads them through Rock Ridge, sorted by name.
  std::vector<ISOEntry> ReadBack(bool rock_ridge = true) const {
    auto entries = testutil::ReadISO(out_, rock_ridge);
    EXPECT_TRUE(entries) << (entries ? "" : entries.error().Text());
    if (!entries) return {};
    std::sort(entries->begin(), entries->end(),
              [](const ISOEntry& a, const ISOEntry& b) { return a.path < b.path; });
    return *entries;
  }

  std::vector<ISOEntry> Want(const Params& p) const {
    auto docs = ComposeDocuments(p, FixedHexB);
    EXPECT_TRUE(docs) << (docs ? "" : docs.error().Text());
    if (!docs) return {};
    return {{"meta-data", docs->meta_data, 0444},
            {"network-config", docs->network_config, 0444},
            {"user-data", docs->user_data, 0444}};
  }

  std::string Image() const {
    auto bytes = base::ReadFile(out_);
    EXPECT_TRUE(bytes) << (bytes ? "" : bytes.error().Text());
    return bytes ? *bytes : std::string();
  }

  std::string dir_, out_;
};

TEST_F(BuildTest, ImageReadsBackExactly) {
  ASSERT_TRUE(base::WriteFileAtomic(out_ + ".partial", "leftover", 0600));
  auto st = Build(out_, kParams, FixedHexB);
  ASSERT_TRUE(st) << st.error().Text();

  EXPECT_EQ(ReadBack(), Want(kParams));
  EXPECT_EQ(testutil::ListDir(dir_), std::vector<std::string>{"seed.iso"});

  struct stat info {};
  ASSERT_EQ(stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
  const std::string image = Image();
  ASSERT_EQ(image.size(), kImageSize);
  // The primary volume descriptor at sector 16 names the volume, lowercase, space-padded.
  EXPECT_EQ(image.substr(32808, 32), std::string("cidata") + std::string(26, ' '));
  // The file system spans the whole image.
  EXPECT_EQ(testutil::VolumeSpaceSize(image) * 2048u, kImageSize);
  // Only the primary descriptor and the terminator: no El Torito, no Joliet.
  EXPECT_EQ(testutil::DescriptorTypes(image), (std::vector<uint8_t>{1, 255}));
  // No publisher.
  EXPECT_EQ(image.substr(32768 + 318, 128), std::string(128, ' '));
}

// Level 1 names cannot hold "user-data": the names are whole only through Rock Ridge, and
// there is no Joliet tree that libarchive could fall back to (its names would be lowercase).
TEST_F(BuildTest, NamesOnlyThroughRockRidge) {
  ASSERT_TRUE(Build(out_, kParams, FixedHexB));
  const auto plain = ReadBack(false);
  ASSERT_EQ(plain.size(), 3u);
  const auto want = Want(kParams);
  const std::regex level1("[A-Z0-9_]{1,8}(\\.[A-Z0-9_]{0,3})?");
  for (const ISOEntry& e : plain) {
    EXPECT_TRUE(std::regex_match(e.path, level1)) << e.path;
    EXPECT_TRUE(std::any_of(want.begin(), want.end(),
                            [&](const ISOEntry& w) { return w.content == e.content; }))
        << e.path;
  }
}

TEST_F(BuildTest, LargeDocumentsGrowTheImage) {
  Params p = kParams;
  p.UserData = "#cloud-config\n# " + std::string(3 << 20, 'x') + "\nhostname: big\n";
  auto st = Build(out_, p, FixedHexB);
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_EQ(ReadBack(), Want(p));
  const std::string image = Image();
  EXPECT_GT(image.size(), size_t{3} << 20);
  EXPECT_EQ(image.size() % 2048, 0u);
  EXPECT_EQ(testutil::VolumeSpaceSize(image) * size_t{2048}, image.size());
}

TEST_F(BuildTest, ReplacesAnEarlierImage) {
  ASSERT_TRUE(Build(out_, kParams, FixedHexB));
  Params p = kParams;
  p.Hostname = "vm2";
  p.NetworkMAC.clear();
  ASSERT_TRUE(Build(out_, p, FixedHexB));
  EXPECT_EQ(ReadBack(), Want(p));
}

// A umask that would take the owner's bits does not change the image's mode.
TEST_F(BuildTest, ModeIgnoresTheUmask) {
  const mode_t old = umask(0277);
  auto st = Build(out_, kParams, FixedHexB);
  umask(old);
  ASSERT_TRUE(st) << st.error().Text();
  struct stat info {};
  ASSERT_EQ(stat(out_.c_str(), &info), 0);
  EXPECT_EQ(info.st_mode & 07777, 0600u);
}

// Files larger than this fail to be written (EFBIG) while the limit is set.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    getrlimit(RLIMIT_FSIZE, &old_);
    old_handler_ = signal(SIGXFSZ, SIG_IGN);
    rlimit lim = old_;
    lim.rlim_cur = bytes;
    setrlimit(RLIMIT_FSIZE, &lim);
  }
  ~FileSizeLimit() {
    setrlimit(RLIMIT_FSIZE, &old_);
    signal(SIGXFSZ, old_handler_);
  }

 private:
  rlimit old_{};
  sighandler_t old_handler_;
};

TEST_F(BuildTest, FailuresLeaveNothingAndKeepTheOldImage) {
  const std::string partial = out_ + ".partial";
  const struct {
    std::string name;
    Params p;
    std::function<void(const std::string& out)> setup;
    std::function<std::string()> want;
    bool limit_file_size = false;  // writes beyond 16 KiB fail
  } cases[] = {
      {"invalid hostname",
       [] { Params p = kParams; p.Hostname = "vm\r1"; return p; }(),
       nullptr,
       [] { return std::string("seed: Hostname must not contain newline or carriage return"); }},
      {"gzip user data",
       [] { Params p = kParams; p.UserData = std::string("\x1f\x8b\x08\x00", 4); return p; }(),
       nullptr,
       [] {
         return std::string(
             "seed: cannot compose tarno's cloud-config with gzip user-data: gzip payloads "
             "cannot be given a MIME part header");
       }},
      {"write fails", kParams, nullptr,
       [&] { return "seed: finalize iso: write " + partial + ": File too large"; }, true},
      {"rename onto a directory", kParams,
       [](const std::string& out) {
         fs::remove(out);
         fs::create_directory(out);
         ASSERT_TRUE(base::WriteFileAtomic(out + "/keep", "x", 0600));
       },
       [&] { return "seed: rename " + partial + " -> " + out_ + ": Is a directory"; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(out_);
    ASSERT_TRUE(base::WriteFileAtomic(out_, "old image", 0600));
    if (c.setup) c.setup(out_);
    base::Status st;
    {
      std::optional<FileSizeLimit> limit;
      if (c.limit_file_size) limit.emplace(16 << 10);
      st = Build(out_, c.p, FixedHexB);
    }
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.want());
    EXPECT_FALSE(fs::exists(partial));
    if (fs::is_directory(out_)) {
      EXPECT_EQ(testutil::ListDir(out_), std::vector<std::string>{"keep"});
    } else {
      auto kept = base::ReadFile(out_);
      ASSERT_TRUE(kept);
      EXPECT_EQ(*kept, "old image");
    }
  }
}

TEST_F(BuildTest, MissingDirectory) {
  const std::string out = dir_ + "/gone/seed.iso";
  auto st = Build(out, kParams, FixedHexB);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(),
            "seed: create disk image: open " + out + ".partial: No such file or directory");
  EXPECT_EQ(testutil::ListDir(dir_), std::vector<std::string>{});
}

// Seeds of different VMs are built at once; each image holds its own documents.
TEST_F(BuildTest, ConcurrentBuilds) {
  constexpr int kVMs = 8;
  std::vector<Params> params(kVMs, kParams);
  std::vector<base::Status> results(kVMs);
  {
    std::vector<std::jthread> threads;
    for (int i = 0; i < kVMs; ++i) {
      params[i].Hostname = "vm" + std::to_string(i);
      threads.emplace_back([&, i] {
        for (int round = 0; round < 5 && results[i].has_value(); ++round) {
          results[i] = Build(dir_ + "/seed" + std::to_string(i) + ".iso", params[i], FixedHexB);
        }
      });
    }
  }
  for (int i = 0; i < kVMs; ++i) {
    ASSERT_TRUE(results[i]) << results[i].error().Text();
    out_ = dir_ + "/seed" + std::to_string(i) + ".iso";
    EXPECT_EQ(ReadBack(), Want(params[i])) << i;
  }
  EXPECT_EQ(testutil::ListDir(dir_).size(), size_t{kVMs});
}

}  // namespace
}  // namespace tarno::agent::seed
