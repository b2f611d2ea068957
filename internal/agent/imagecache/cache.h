// The base-image cache: one local raw disk image per base image that a VM names by URL and
// SHA-256.
//
// Ensure downloads the image once, however many VMs ask for it at once, checks the SHA-256
// of the downloaded bytes (the published file, compressed or qcow2, not the raw result),
// turns a gzip-compressed raw image or a qcow2 image into a sparse raw file, and keeps one
// entry per SHA-256 in the cache directory. Entries are evicted least recently used first
// when the directory exceeds its byte budget; temporaries left by a crash are swept at start.
//
// The directory holds only:
//   <sha256>.raw                    an entry (0644); its modification time is its last use
//   download-<unique>               a download under way (0600)
//   <sha256>.raw.converting-<unique> a conversion under way (0644)
//
// Errors that retrying cannot cure carry the permanent mark (package permanent): an image
// that does not decode, that declares a backing file, that is in a format the reader cannot
// read, or a gzip file that does not hold a raw image. The cache logs none of its failures.
//
// Thread-safety: Ensure may be called from any number of threads at once. A hit is answered
// on the caller's thread; otherwise calls for one SHA-256 share one flight (on a thread of
// its own) and flights for different SHA-256s run in parallel. SweepTemps must run before the first Ensure. The destructor waits for flights
// still under way.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/base/log.h"
#include "internal/httpget/httpget.h"
#include "internal/singleflight/singleflight.h"

namespace tarno::agent::imagecache {

// Bytes downloaded between two progress reports.
inline constexpr int64_t kDefaultProgressStep = 32 << 20;
// One download's whole time: connection, head and body.
inline constexpr base::Duration kDownloadTimeout = std::chrono::minutes(10);
// No root disk can be larger, so no download or decompressed image may be.
inline constexpr uint64_t kMaxImageBytes = uint64_t{1} << 50;

// The HTTP client as the cache uses it: one GET whose answer goes to `sink`.
class HTTPDoer {
 public:
  virtual ~HTTPDoer() = default;
  virtual base::Result<httpget::Head> Get(const base::Context& ctx, const std::string& url,
                                          httpget::Sink& sink) = 0;
};

// The real one: httpget with the ten-minute time-out, at most 10 redirects, http and https
// only, and a body of at most kMaxImageBytes.
std::unique_ptr<HTTPDoer> DefaultHTTP();

// (bytes received so far, the announced length or -1).
using Progress = std::function<void(int64_t done, int64_t total)>;

struct Options {
  int64_t max_bytes = 0;  // the directory's byte budget; 0 or less never evicts
  int64_t progress_step = kDefaultProgressStep;
  std::unique_ptr<HTTPDoer> http;  // default: DefaultHTTP()
  base::Logger* log = nullptr;     // default: the process's logger
};

// The budget for the start-up flag "image-cache-max-gb": gb × 2^30; a value outside 0 to
// 2^20 logs "image-cache-max-gb out of range [0, 2^20]; disabling eviction" (key "value") at
// warning level and gives 0.
int64_t BudgetFromGB(int64_t gb, base::Logger& log);

class Cache {
 public:
  // `dir` exists (the state directory's "images").
  explicit Cache(std::string dir, Options options = {});
  Cache(const Cache&) = delete;
  Cache& operator=(const Cache&) = delete;

  // The path of the raw entry for `sha256` (64 lowercase hex digits), downloading and
  // converting it from `url` first unless it is there. `progress`, when given and only for
  // the caller that starts the flight, is called on the flight's thread after every
  // progress step of downloaded bytes. A caller whose `ctx` ends returns its error at once;
  // the flight goes on under the context of the caller that started it.
  base::Result<std::string> Ensure(const base::Context& ctx, const std::string& url,
                                   const std::string& sha256, Progress progress = nullptr);

  // Removes temporaries of both kinds that an earlier run left behind, logging each.
  void SweepTemps();

  const std::string& dir() const { return dir_; }

  // Callers waiting on the flight for `sha256` now; 0 when none is under way. For
  // observers such as tests.
  size_t Waiting(const std::string& sha256) const { return fetching_.Waiting(sha256); }

 private:
  std::optional<std::string> Hit(const std::string& sha256);
  base::Result<std::string> Fill(const base::Context& ctx, const std::string& url,
                                 const std::string& sha256, const Progress& progress);
  base::Result<std::string> Download(const base::Context& ctx, const std::string& url,
                                     const std::string& sha256, const Progress& progress);
  void Evict(const std::string& keep);

  std::string dir_;
  std::unique_ptr<HTTPDoer> http_;
  int64_t max_bytes_;
  int64_t progress_step_;
  base::Logger& log_;
  singleflight::Group<std::string> fetching_;  // last: its destructor waits for flights
};

}  // namespace tarno::agent::imagecache
