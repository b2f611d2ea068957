// Root disks from a base image with the real cp and truncate.
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "internal/agent/cloudhv/cloudhv_testutil.h"
#include "internal/agent/permanent/permanent.h"

namespace tarno::agent::cloudhv {
namespace {

using testutil::DriverTest;
using ::testing::StartsWith;

constexpr int64_t kGiB = int64_t{1} << 30;

bool IsPermanent(const base::Error& err) {
  return permanent::IsPermanent(err);
}

// The first `n` bytes of the file at `path`.
std::string Head(const std::string& path, size_t n) {
  // A file shorter than `n` gives just the bytes it has, and one that can't be opened gives "":
  // gcount is what was really read.
  std::ifstream in(path, std::ios::binary);
  std::string head(n, '\0');
  in.read(head.data(), static_cast<std::streamsize>(n));
  head.resize(static_cast<size_t>(in.gcount()));
  return head;
}

// A sparse file of `size` bytes.
std::string SparseFile(const std::string& path, int64_t size) {
  // The stream is a temporary, so the empty file exists and is closed before truncate gives it a
  // length without writing any data.
  std::ofstream(path) << "";
  EXPECT_EQ(::truncate(path.c_str(), size), 0);
  return path;
}

TEST_F(DriverTest, PrepareRootDiskChecksTheSize) {
  const std::string ten = SparseFile(dir_ + "/ten.raw", 10 * kGiB);
  const std::string ten_plus = SparseFile(dir_ + "/ten-plus.raw", 10 * kGiB + 1);
  const std::string missing = dir_ + "/missing.raw";
  // The edges: 10 GB is 10737418240 bytes, which exactly holds `ten` but is one byte short for
  // `ten_plus`. The missing image is paired with the invalid size 0 to pin the order of the
  // checks, since the stat error has to win.
  struct Case {
    std::string base;
    int64_t disk_gb;
    std::string want;  // "" success; else the whole error text
    bool permanent;
  } cases[] = {
      {missing, 0, "stat base image " + missing + ": No such file or directory", false},
      {ten, 0, "disk_gb 0 out of range [1, 1048576]", true},
      {ten, -1, "disk_gb -1 out of range [1, 1048576]", true},
      {ten, 1048577, "disk_gb 1048577 out of range [1, 1048576]", true},
      {ten, 9,
       "disk_gb 9 (9663676416 bytes) is smaller than base image " + ten +
           " (10737418240 bytes) — shrinking would corrupt the guest",
       true},
      {ten_plus, 10,
       "disk_gb 10 (10737418240 bytes) is smaller than base image " + ten_plus +
           " (10737418241 bytes) — shrinking would corrupt the guest",
       true},
      {ten, 10, "", false},
      {ten, 11, "", false},
  };
  auto d = NewDriver();
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.base << " disk_gb " << c.disk_gb);
    // A new VM id per case, so that the check for an absent directory can't be upset by an earlier
    // case.
    state::VMSpec spec = Spec(NewVMID());
    spec.DiskGB = c.disk_gb;
    auto st = d->PrepareRootDisk(base::Context::Background(), spec, c.base);
    if (c.want.empty()) {
      ASSERT_TRUE(st.has_value()) << st.error().Text();
      struct stat disk {};
      ASSERT_EQ(::stat(st_->DiskPath(spec.VMID).c_str(), &disk), 0);
      EXPECT_EQ(disk.st_size, c.disk_gb * kGiB);
      // st_blocks counts units of 512 bytes whatever the file system's block size. A disk of 10 or
      // 11 GiB must take up less than 1 MiB.
      EXPECT_LT(disk.st_blocks * 512, 1 << 20) << "not sparse";
    } else {
      ASSERT_FALSE(st.has_value());
      EXPECT_EQ(st.error().Text(), c.want);
      EXPECT_EQ(IsPermanent(st.error()), c.permanent);
      // The refusals come before MkdirAll, so not even the VM's directory may exist.
      EXPECT_FALSE(std::filesystem::exists(st_->VMDir(spec.VMID))) << "nothing made";
    }
  }

  // The largest size passes the range check; whether the file system takes a file that big
  // is another matter, and not a permanent one.
  state::VMSpec spec = Spec(NewVMID());
  spec.DiskGB = 1048576;
  auto st = d->PrepareRootDisk(base::Context::Background(), spec, base_image_);
  // 1048576 GiB is 2^50 bytes, more than some file systems allow in one file. Success and a
  // failure in truncate are both accepted; a range error or a permanent one is not.
  if (!st) {
    EXPECT_THAT(st.error().Text(), StartsWith("truncate -s 1048576G "));
    EXPECT_FALSE(IsPermanent(st.error()));
  }
  // Needed on failure too: the directory is made before truncate runs.
  std::filesystem::remove_all(st_->VMDir(spec.VMID));
}

TEST_F(DriverTest, PrepareRootDiskClonesTheImageSparsely) {
  state::VMSpec spec = Spec(NewVMID());
  spec.DiskGB = 2;
  auto d = NewDriver();
  ASSERT_TRUE(d->PrepareRootDisk(base::Context::Background(), spec, base_image_).has_value());
  const std::string disk = st_->DiskPath(spec.VMID);
  struct stat st {};
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 2 * kGiB);
  EXPECT_LT(st.st_blocks * 512, 1 << 20);
  // Reads 16 bytes beyond the first 64 KiB, to see both the image's 'b' bytes copied and the zeros
  // that follow them.
  EXPECT_EQ(Head(disk, 64 * 1024 + 16), std::string(64 * 1024, 'b') + std::string(16, '\0'));
  struct stat dir {};
  ASSERT_EQ(::stat(st_->VMDir(spec.VMID).c_str(), &dir), 0);
  // The mask drops the file type bits and leaves the permissions.
  EXPECT_EQ(dir.st_mode & 0777, 0700u);
  EXPECT_FALSE(std::filesystem::exists(disk + ".partial"));

  // Again, over the existing disk and a leftover partial file.
  std::ofstream(disk + ".partial") << "leftover";
  // A size other than the first run's 2 GB shows that the disk was really replaced and not just
  // found and kept.
  spec.DiskGB = 3;
  ASSERT_TRUE(d->PrepareRootDisk(base::Context::Background(), spec, base_image_).has_value());
  ASSERT_EQ(::stat(disk.c_str(), &st), 0);
  EXPECT_EQ(st.st_size, 3 * kGiB);
  EXPECT_FALSE(std::filesystem::exists(disk + ".partial"));
}

// Lowers the file size limit for this process and its children; restored at the end.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &old_);
    rlimit lower = old_;
    // Only the soft limit goes down. The hard limit stays as it was, so the destructor can raise
    // the soft one again without privileges.
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &old_); }

 private:
  rlimit old_;
};

// Makes the steps of PrepareRootDisk fail one at a time: truncate, cp, rename, then the directory.
// The first two must keep the old disk's content, and the first three must remove the partial
// file.
TEST_F(DriverTest, FailedPrepareLeavesTheOldDiskAndNoPartial) {
  state::VMSpec spec = Spec(NewVMID());
  auto d = NewDriver();
  ASSERT_TRUE(d->PrepareRootDisk(base::Context::Background(), spec, base_image_).has_value());
  const std::string disk = st_->DiskPath(spec.VMID);
  const std::string partial = disk + ".partial";
  {
    // Opening for both reading and writing doesn't empty the file, so the marker overwrites the
    // first 8 bytes and the size stays 1 GiB.
    std::fstream f(disk, std::ios::in | std::ios::out | std::ios::binary);
    f << "old disk";
  }

  // truncate itself fails: the file size limit ends it with SIGXFSZ.
  spec.DiskGB = 2;
  base::Status st;
  {
    // 1 GiB is enough for cp, as the image fitted a disk of that size above, but not for growing
    // the copy to 2 GiB. The inner scope lifts the limit before anything is checked.
    FileSizeLimit limit(kGiB);
    st = d->PrepareRootDisk(base::Context::Background(), spec, base_image_);
  }
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(),
            "truncate -s 2G " + partial + ": signal: file size limit exceeded");
  EXPECT_FALSE(IsPermanent(st.error()));
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(std::filesystem::file_size(disk), static_cast<uintmax_t>(kGiB));
  EXPECT_EQ(Head(disk, 8), "old disk");

  // cp fails: the base image is a directory.
  st = d->PrepareRootDisk(base::Context::Background(), spec, dir_);
  // A directory passes stat and the size check, so the first step to refuse it is cp, which
  // doesn't copy directories without a recursive option.
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "cp --reflink=auto " + dir_ + " " + partial + ": exit status 1");
  EXPECT_FALSE(std::filesystem::exists(partial));
  EXPECT_EQ(Head(disk, 8), "old disk");

  // The disk's place is taken by a directory that is not empty.
  std::filesystem::remove(disk);
  // cp and truncate work on the partial name and succeed here, which leaves the rename as the step
  // that fails.
  std::filesystem::create_directories(disk + "/x");
  st = d->PrepareRootDisk(base::Context::Background(), spec, base_image_);
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().Text(), StartsWith("rename " + partial + " -> " + disk + ": "));
  EXPECT_FALSE(std::filesystem::exists(partial));

  // The VM's directory cannot be made.
  state::VMSpec other = Spec(NewVMID());
  // mkdir answers EEXIST for this file, which MkdirAll lets pass; its final S_ISDIR check turns
  // that into "Not a directory".
  std::ofstream(st_->VMDir(other.VMID)) << "a file";
  st = d->PrepareRootDisk(base::Context::Background(), other, base_image_);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "mkdir " + st_->VMDir(other.VMID) + ": Not a directory");
}

}  // namespace
}  // namespace tarno::agent::cloudhv
