// Converts one disk image into a new sparse raw file with the agent's image reader, the way
// the image cache does: tarno_diskimage_convert <image> <raw>. Prints the elapsed seconds
// of the conversion (open, convert, set the length) on standard output. Like
// `qemu-img convert`, whose default cache mode for the output is "unsafe", it does not flush
// the result to disk; the cache itself does.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "internal/agent/diskimage/diskimage.h"

int main(int argc, char** argv) {
  using namespace tarno::agent;
  if (argc != 3) {
    std::fprintf(stderr, "usage: %s <image> <raw>\n", argv[0]);
    return 2;
  }
  const auto t0 = std::chrono::steady_clock::now();
  const int in = ::open(argv[1], O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in < 0 || ::fstat(in, &st) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  diskimage::FileSource src(in, static_cast<uint64_t>(st.st_size));
  auto img = diskimage::Open(src);
  if (!img) {
    std::fprintf(stderr, "open: %s\n", img.error().c_str());
    return 1;
  }
  if (auto ok = (*img)->Readable(); !ok) {
    std::fprintf(stderr, "%s image: %s\n", std::string((*img)->Format()).c_str(), ok.error().c_str());
    return 1;
  }
  const int out = ::open(argv[2], O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) {
    std::perror(argv[2]);
    return 1;
  }
  diskimage::FileTarget target(out);
  if (auto ok = (*img)->Convert(target); !ok) {
    std::fprintf(stderr, "convert: %s\n", ok.error().c_str());
    return 1;
  }
  if (::ftruncate(out, static_cast<off_t>((*img)->VirtualSize())) != 0 || ::close(out) != 0) {
    std::perror(argv[2]);
    return 1;
  }
  const std::chrono::duration<double> dt = std::chrono::steady_clock::now() - t0;
  std::printf("%.3f\n", dt.count());
  return 0;
}
