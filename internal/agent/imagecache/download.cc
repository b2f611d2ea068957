// Download: one GET into a "download-*" temporary, hashed and counted as it is written.
#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "internal/agent/imagecache/cache.h"
#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::agent::imagecache {
namespace {

// The answer's body into the temporary, the digest and the progress reports.
class DownloadSink final : public httpget::Sink {
 public:
  // `progress` is held by reference, so the callback must outlive the sink; Download keeps both
  // within one call.
  DownloadSink(std::string dir, std::string url, const Progress& progress, int64_t step)
      : dir_(std::move(dir)), url_(std::move(url)), progress_(progress), step_(step) {}
  // A failed write or a failed Close leaves path_ set, so the partial temporary is removed here.
  // After a successful Close fd_ is -1 and path_ is empty, and nothing is left to do.
  ~DownloadSink() override {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  base::Status Start(const httpget::Head& head) override {
    if (head.status != 200) return base::Failf("download {}: HTTP {}", url_, head.status);
    std::string tmpl = dir_ + "/download-XXXXXX";
    // mkostemp writes the chosen name over the X's in place. path_ is set only after it succeeds,
    // so the destructor does not unlink a name that was never created.
    const int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd < 0) return base::Fail(base::ErrnoError(fmt::format("open {}/download-*", dir_), errno));
    fd_ = fd;
    path_ = tmpl;
    total_ = head.content_length;
    return {};
  }

  base::Status Write(std::string_view data) override {
    // write may take fewer bytes than asked, so the loop carries on with the remainder; a call
    // interrupted by a signal is simply repeated.
    for (std::string_view rest = data; !rest.empty();) {
      const ssize_t n = ::write(fd_, rest.data(), rest.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError(fmt::format("write {}", path_), errno));
      }
      rest.remove_prefix(static_cast<size_t>(n));
    }
    // The chunk is hashed once, after all of it has been written, so short writes cannot feed
    // bytes to the digest twice.
    sha_.Update(data);
    if (progress_) {
      done_ += static_cast<int64_t>(data.size());
      // Reports once at least step_ bytes have arrived since the last report: with a step of 100
      // and chunks of 60, at 120 and at 240. A shorter remainder at the end goes unreported.
      if (done_ - marked_ >= step_) {
        marked_ = done_;
        progress_(done_, total_);
      }
    }
    return {};
  }

  // Closes the finished temporary and hands over its name and digest; from here on the
  // caller removes it.
  base::Result<std::string> Close() {
    const int fd = fd_;
    // Cleared before the close, so the destructor cannot close the same descriptor again even when
    // this close fails.
    fd_ = -1;
    if (::close(fd) != 0) return base::Fail(base::ErrnoError(fmt::format("close {}", path_), errno));
    return std::exchange(path_, std::string());
  }

  std::string Digest() { return sha_.Hex(); }

 private:
  std::string dir_;
  std::string url_;
  const Progress& progress_;
  int64_t step_;
  int fd_ = -1;
  std::string path_;  // removed by the destructor unless handed over
  base::Sha256Stream sha_;
  int64_t total_ = -1;
  int64_t done_ = 0;
  int64_t marked_ = 0;
};

class HTTPGetDoer final : public HTTPDoer {
 public:
  base::Result<httpget::Head> Get(const base::Context& ctx, const std::string& url,
                                  httpget::Sink& sink) override {
    httpget::Request req;
    req.url = url;
    req.timeout = kDownloadTimeout;
    req.max_redirects = 10;
    req.max_body = kMaxImageBytes;
    return httpget::Stream(ctx, req, sink);
  }
};

}  // namespace

std::unique_ptr<HTTPDoer> DefaultHTTP() { return std::make_unique<HTTPGetDoer>(); }

base::Result<std::string> Cache::Download(const base::Context& ctx, const std::string& url,
                                          const std::string& sha256, const Progress& progress) {
  DownloadSink sink(dir_, url, progress, progress_step_);
  if (auto head = http_->Get(ctx, url, sink); !head) return base::Fail(head.error());
  // After this succeeds the sink no longer removes the file, which is why the mismatch branch
  // below unlinks it itself.
  auto path = sink.Close();
  if (!path) return base::Fail(path.error());
  const std::string got = sink.Digest();
  // The digests are compared as text, so `sha256` must be spelt exactly as Hex writes it.
  if (got != sha256) {
    ::unlink(path->c_str());
    return base::Failf("checksum mismatch for {}: got {} want {}", url, got, sha256);
  }
  return *path;
}

}  // namespace tarno::agent::imagecache
