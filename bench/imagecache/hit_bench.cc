// The latency of a cache hit with 50 entries in the directory: one status query, one time
// update and one eviction pass over the directory per call. Prints p50 and p99 in
// microseconds. Usage: tarno_imagecache_hit_bench [calls]
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/imagecache/cache.h"
#include "internal/base/crypto.h"

namespace {

class NoNetwork final : public tarno::agent::imagecache::HTTPDoer {
 public:
  tarno::base::Result<tarno::httpget::Head> Get(const tarno::base::Context&, const std::string&,
                                                tarno::httpget::Sink&) override {
    std::fprintf(stderr, "hit bench: the network was used\n");
    std::abort();
  }
};

}  // namespace

int main(int argc, char** argv) {
  using namespace tarno;
  const int calls = argc > 1 ? std::atoi(argv[1]) : 5000;
  char tmpl[] = "/tmp/tarno-hit-bench-XXXXXX";
  if (::mkdtemp(tmpl) == nullptr) return 1;
  const std::string dir = tmpl;

  std::vector<std::string> shas;
  for (int i = 0; i < 50; ++i) {
    shas.push_back(base::Sha256Hex(std::to_string(i)));
    const std::string path = fmt::format("{}/{}.raw", dir, shas.back());
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    // 10 GiB each, sparse: the budget below is never exceeded, so every pass lists and
    // sorts all 50 without removing one.
    if (fd < 0 || ::ftruncate(fd, off_t{10} << 30) != 0) return 1;
    ::close(fd);
  }
  agent::imagecache::Options opts;
  opts.max_bytes = int64_t{1} << 40;
  opts.http = std::make_unique<NoNetwork>();
  agent::imagecache::Cache cache(dir, std::move(opts));

  std::vector<double> us;
  us.reserve(calls);
  for (int i = 0; i < calls; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    auto r = cache.Ensure(base::Context::Background(), "http://127.0.0.1:1/", shas[i % shas.size()]);
    const std::chrono::duration<double, std::micro> dt = std::chrono::steady_clock::now() - t0;
    if (!r) {
      std::fprintf(stderr, "hit bench: %s\n", r.error().c_str());
      return 1;
    }
    us.push_back(dt.count());
  }
  std::sort(us.begin(), us.end());
  std::printf("calls %d  p50 %.0f us  p99 %.0f us  max %.0f us\n", calls, us[us.size() / 2],
              us[us.size() * 99 / 100], us.back());
  std::filesystem::remove_all(dir);
  return 0;
}
