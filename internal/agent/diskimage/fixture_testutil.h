// Test helpers for disk images: a temporary directory, qemu-img and qemu-io as fixture
// makers, deterministic content and file checks. The image cache's tests use them too.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/error.h"

// Asserts that a Status succeeded, printing its error's text when it did not.
#define ASSERT_OK(expr) ASSERT_TRUE(::tarno::agent::diskimage::testutil::Ok(expr))

namespace tarno::agent::diskimage::testutil {

::testing::AssertionResult Ok(const base::Status& st);

// A fresh directory under $TMPDIR (or /tmp), removed with its content on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string Join(std::string_view name) const { return path_ + "/" + std::string(name); }

 private:
  std::string path_;
};

// Why fixtures cannot be made here (qemu-img or qemu-io missing); empty when they can.
std::string QemuMissing();

// Runs a program found on PATH; the error carries its output.
base::Status Run(const std::vector<std::string>& argv);
base::Status QemuImg(const std::vector<std::string>& args);
// qemu-io on a qcow2 file, one -c per command ("write -P 0xab 0 64k", "write -z 1M 64k").
base::Status QemuIo(const std::string& path, const std::vector<std::string>& commands);

// Incompressible bytes from a fixed seed.
std::string Noise(size_t n, uint32_t seed);
// Compressible text-like bytes.
std::string Text(size_t n);

std::string ReadAll(const std::string& path);
void WriteAll(const std::string& path, std::string_view data);
// Bytes the file system has allocated for the file.
uint64_t AllocatedBytes(const std::string& path);
// 4096-byte blocks of `data` holding a non-zero byte, times 4096.
uint64_t NonZeroBlockBytes(std::string_view data);

// Runs our reader on `image` into a new raw file `out` of the image's virtual size, as the
// image cache does (without its checks).
base::Status ConvertFile(const std::string& image, const std::string& out);

}  // namespace tarno::agent::diskimage::testutil
