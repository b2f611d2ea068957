#include "internal/agent/imagecache/cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "internal/agent/imagecache/steps.h"
#include "internal/base/quote.h"
#include "internal/names/names.h"

namespace tarno::agent::imagecache {
namespace {

// Removes a temporary on every way out of a fill; after a successful rename it finds
// nothing.
class TempGuard {
 public:
  explicit TempGuard(std::string path) : path_(std::move(path)) {}
  ~TempGuard() { ::unlink(path_.c_str()); }
  TempGuard(const TempGuard&) = delete;
  TempGuard& operator=(const TempGuard&) = delete;

 private:
  std::string path_;
};

// The names in `dir`; empty when it cannot be listed.
std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view name = e->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(d);
  return names;
}

base::Status Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    return base::Fail(base::Error::Wrap("imagecache: rename to final",
                                        base::ErrnoError(fmt::format("rename {} {}", from, to), errno)));
  }
  return {};
}

}  // namespace

int64_t BudgetFromGB(int64_t gb, base::Logger& log) {
  if (gb < 0 || gb > (int64_t{1} << 20)) {
    log.Warn("image-cache-max-gb out of range [0, 2^20]; disabling eviction", {{"value", gb}});
    return 0;
  }
  return gb << 30;
}

Cache::Cache(std::string dir, Options options)
    : dir_(std::move(dir)),
      http_(options.http ? std::move(options.http) : DefaultHTTP()),
      max_bytes_(options.max_bytes),
      progress_step_(options.progress_step > 0 ? options.progress_step : kDefaultProgressStep),
      log_(options.log != nullptr ? *options.log : base::Log()) {}

base::Result<std::string> Cache::Ensure(const base::Context& ctx, const std::string& url,
                                        const std::string& sha256, Progress progress) {
  if (!names::IsSHA256Hex(sha256)) return base::Failf("invalid sha256: {}", base::Quote(sha256));
  // A hit needs no flight: answered on the caller's thread, it costs no thread start.
  if (auto entry = Hit(sha256)) return *entry;
  return fetching_.Do(ctx, sha256, [this, url, sha256, progress = std::move(progress)](
                                       const base::Context& flight) {
    return Fill(flight, url, sha256, progress);
  });
}

std::optional<std::string> Cache::Hit(const std::string& sha256) {
  std::string entry = fmt::format("{}/{}.raw", dir_, sha256);
  struct stat st {};
  if (::stat(entry.c_str(), &st) != 0) return std::nullopt;
  // Nothing is read or checked again; the use is recorded for eviction.
  (void)::utimensat(AT_FDCWD, entry.c_str(), nullptr, 0);
  Evict(entry);
  return entry;
}

base::Result<std::string> Cache::Fill(const base::Context& ctx, const std::string& url,
                                      const std::string& sha256, const Progress& progress) {
  // Another flight may have made the entry since this one was asked for.
  if (auto hit = Hit(sha256)) return *hit;
  const std::string entry = fmt::format("{}/{}.raw", dir_, sha256);

  auto download = Download(ctx, url, sha256, progress);
  if (!download) return base::Fail(download.error());
  TempGuard download_guard(*download);
  // Once the download is complete the flight runs to its end: nothing below watches ctx.

  auto format = detail::SniffFile(*download);
  if (!format) return base::Fail(base::Error::Wrap(fmt::format("imagecache: identify {}", url), format.error()));

  std::unique_ptr<detail::OpenedImage> image;
  if (*format != detail::Format::kGzip) {
    auto opened = detail::OpenImage(*download, url);
    if (!opened) return base::Fail(opened.error());
    if ((*opened)->image->Format() == "raw") {
      opened->reset();
      // The entry becomes the download itself. Hits are never checked again, so it must be
      // on disk before it has its final name.
      const int fd = ::open(download->c_str(), O_RDONLY | O_CLOEXEC);
      if (fd < 0 || ::fsync(fd) != 0) {
        const int err = errno;
        if (fd >= 0) ::close(fd);
        return base::Fail(base::Error::Wrap("imagecache: flush image", base::ErrnoError("fsync", err)));
      }
      ::close(fd);
      if (::chmod(download->c_str(), 0644) != 0) {
        return base::Fail(base::Error::Wrap("imagecache: chmod image",
                                            base::ErrnoError(fmt::format("chmod {}", *download), errno)));
      }
      if (auto st = Rename(*download, entry); !st) return base::Fail(st.error());
      Evict(entry);
      return entry;
    }
    image = std::move(*opened);
  }

  // Reserve a unique conversion name; only the name is kept.
  std::string converting = fmt::format("{}/{}.raw.converting-XXXXXX", dir_, sha256);
  const int fd = ::mkostemp(converting.data(), O_CLOEXEC);
  if (fd < 0) {
    return base::Fail(base::Error::Wrap(
        "imagecache: create temp",
        base::ErrnoError(fmt::format("open {}/{}.raw.converting-*", dir_, sha256), errno)));
  }
  ::close(fd);
  ::unlink(converting.c_str());
  TempGuard converting_guard(converting);

  const base::Status converted = image ? detail::Decode(*image, converting, url)
                                       : detail::Decompress(*download, converting, url);
  if (!converted) return base::Fail(converted.error());
  if (auto st = Rename(converting, entry); !st) return base::Fail(st.error());
  Evict(entry);
  return entry;
}

void Cache::Evict(const std::string& keep) {
  if (max_bytes_ <= 0) return;
  struct Img {
    std::string path;
    int64_t size;
    struct timespec mtime;
  };
  std::vector<Img> candidates;
  int64_t total = 0;
  DIR* d = ::opendir(dir_.c_str());
  if (d == nullptr) return;  // a listing error ends eviction silently
  const int dfd = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    const std::string_view name = e->d_name;
    if (!name.ends_with(".raw")) continue;  // entries only: never temporaries
    struct stat st {};
    if (::fstatat(dfd, e->d_name, &st, 0) != 0) continue;
    total += st.st_size;  // the length, not the allocated space
    std::string path = dir_ + "/" + std::string(name);
    if (path != keep) candidates.push_back({std::move(path), st.st_size, st.st_mtim});
  }
  ::closedir(d);
  if (total <= max_bytes_) return;
  std::sort(candidates.begin(), candidates.end(), [](const Img& a, const Img& b) {
    return a.mtime.tv_sec != b.mtime.tv_sec ? a.mtime.tv_sec < b.mtime.tv_sec
                                            : a.mtime.tv_nsec < b.mtime.tv_nsec;
  });
  for (const Img& c : candidates) {
    if (total <= max_bytes_) break;
    if (::unlink(c.path.c_str()) != 0) continue;
    log_.Info("imagecache: evicted", {{"path", c.path}, {"size", c.size}});
    total -= c.size;
  }
}

void Cache::SweepTemps() {
  for (const std::string& name : List(dir_)) {
    const bool temp = name.starts_with("download-") || name.find(".raw.converting-") != std::string::npos;
    if (!temp) continue;
    const std::string path = dir_ + "/" + name;
    if (::unlink(path.c_str()) == 0) log_.Info("imagecache: swept abandoned temp", {{"path", path}});
  }
}

}  // namespace tarno::agent::imagecache
