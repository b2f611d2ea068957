/*
 * Builds fixtures for disk image tests and measures what a conversion wrote. The qemu helpers
 * assemble an argument list and pass it to one shared host runner, so failures come back as a
 * Status with the command line and its output. The content generators are deterministic, which
 * lets a test recompute the expected bytes instead of storing them. ConvertFile drives the reader
 * under test from file to file: open, check Readable, convert, then set the final length.
 */
#include "internal/agent/diskimage/fixture_testutil.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include "internal/agent/diskimage/diskimage.h"
#include "internal/agent/exec/exec.h"

namespace tarno::agent::diskimage::testutil {

::testing::AssertionResult Ok(const base::Status& st) {
  if (st) return ::testing::AssertionSuccess();
  return ::testing::AssertionFailure() << st.error().Text();
}

TempDir::TempDir() {
  const char* tmp = std::getenv("TMPDIR");
  // An empty TMPDIR counts as unset; otherwise the template would begin at the root directory.
  std::string tmpl = std::string(tmp != nullptr && *tmp != '\0' ? tmp : "/tmp") + "/tarno-img-XXXXXX";
  // mkdtemp replaces the X's inside tmpl itself, so path_ may be taken from it only afterwards.
  if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
  path_ = tmpl;
}

TempDir::~TempDir() {
  // The error_code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
}

namespace {

bool OnPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (path == nullptr) return false;
  std::string_view rest(path);
  while (!rest.empty()) {
    const size_t colon = rest.find(':');
    // Without a colon the length is npos, so substr takes the whole remaining entry.
    std::string dir(rest.substr(0, colon));
    rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
    if (!dir.empty() && ::access((dir + "/" + name).c_str(), X_OK) == 0) return true;
  }
  return false;
}

}  // namespace

std::string QemuMissing() {
  for (const char* tool : {"qemu-img", "qemu-io"}) {
    if (!OnPath(tool)) return fmt::format("{} is not installed (scripts/setup.sh installs qemu-utils)", tool);
  }
  return "";
}

base::Status Run(const std::vector<std::string>& argv) {
  static const exec::Runner runner = exec::HostRunner();
  // argv[0] is the program, so argv must hold at least one element.
  std::vector<std::string> args(argv.begin() + 1, argv.end());
  exec::Output out = runner(base::Context::Background(), argv[0], args);
  if (!out.status) {
    return base::Failf("{}: {}: {}", fmt::join(argv, " "), out.status.error().Text(), out.text);
  }
  return {};
}

base::Status QemuImg(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"qemu-img"};
  argv.insert(argv.end(), args.begin(), args.end());
  return Run(argv);
}

base::Status QemuIo(const std::string& path, const std::vector<std::string>& commands) {
  std::vector<std::string> argv = {"qemu-io", "-f", "qcow2"};
  for (const std::string& c : commands) {
    argv.push_back("-c");
    argv.push_back(c);
  }
  argv.push_back(path);
  return Run(argv);
}

std::string Noise(size_t n, uint32_t seed) {
  std::mt19937_64 rng(seed);
  std::string out(n, '\0');
  // Each draw supplies eight bytes, low byte first. With n = 10 the second draw fills only bytes 8
  // and 9.
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = rng();
    for (size_t k = 0; k < 8 && i + k < n; ++k) out[i + k] = static_cast<char>(v >> (8 * k));
  }
  return out;
}

std::string Text(size_t n) {
  static constexpr std::string_view kWords[] = {"disk ", "image ", "cluster ", "guest ", "table ",
                                               "sector ", "boot ", "kernel\n", "root ", "zero "};
  std::string out;
  out.reserve(n);
  // The i / 13 term shifts the word choice by one after every 13 words, since i * 7 alone would
  // repeat after ten. Word 13 is (91 + 1) % 10 = 2, not 1.
  for (uint64_t i = 0; out.size() < n; ++i) out.append(kWords[(i * 7 + i / 13) % 10]);
  out.resize(n);
  return out;
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteAll(const std::string& path, std::string_view data) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(data.data(), static_cast<std::streamsize>(data.size()));
}

uint64_t AllocatedBytes(const std::string& path) {
  struct stat st {};
  // A failed stat gives the largest value, so a test for an upper bound fails rather than passes.
  if (::stat(path.c_str(), &st) != 0) return UINT64_MAX;
  return static_cast<uint64_t>(st.st_blocks) * 512;
}

uint64_t NonZeroBlockBytes(std::string_view data) {
  uint64_t n = 0;
  for (size_t off = 0; off < data.size(); off += 4096) {
    // A short last block counts in full: 4097 non-zero bytes give 8192.
    if (!AllZero(data.substr(off, 4096))) n += 4096;
  }
  return n;
}

base::Status ConvertFile(const std::string& image, const std::string& out) {
  const int in = ::open(image.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return base::Fail(base::ErrnoError("open " + image, errno));
  struct stat st {};
  ::fstat(in, &st);
  FileSource src(in, static_cast<uint64_t>(st.st_size));
  base::Status result;
  auto img = Open(src);
  if (!img) {
    result = base::Fail(img.error());
  } else if (auto ok = (*img)->Readable(); !ok) {
    result = ok;
  } else {
    // O_EXCL insists on a new file, because Convert skips zero blocks and old content would show
    // through there.
    const int fd = ::open(out.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    FileTarget target(fd);
    result = (*img)->Convert(target);
    // Trailing zeros are not written, so without this the file would end at its last data block.
    if (result && ::ftruncate(fd, static_cast<off_t>((*img)->VirtualSize())) != 0) {
      result = base::Fail(base::ErrnoError("truncate", errno));
    }
    ::close(fd);
  }
  ::close(in);
  return result;
}

}  // namespace tarno::agent::diskimage::testutil
