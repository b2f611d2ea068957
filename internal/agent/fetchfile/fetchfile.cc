/*
 * Downloads a URL into an exclusively created temporary and reports the SHA-256 of the bytes
 * written. The caller makes the TempFile first and passes its descriptor to Download, which runs
 * the client over a sink that checks the status, then writes and hashes each piece. The TempFile
 * owns descriptor and path, and an empty path means there is no file to remove. To install the
 * file, sync and close it, rename it, call Keep, then flush the directory.
 */
#include "internal/agent/fetchfile/fetchfile.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::agent::fetchfile {
namespace {

// write(2) may take only part of the buffer: the loop drops what was taken and goes on with the
// rest.
base::Status WriteAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("write", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

// The body into the descriptor, hashed as it goes; a status outside 2xx stops the transfer.
class FileSink final : public httpget::Sink {
 public:
  FileSink(const std::string& url, int fd) : url_(url), fd_(fd) {}

  base::Status Start(const httpget::Head& head) override {
    if (head.status < 200 || head.status > 299) {
      // Lets Download tell this refusal, whose text already names the URL, from a failure that
      // still needs the prefix.
      refused_ = true;
      return base::Failf("download {}: HTTP {}", url_, head.status);
    }
    return {};
  }
  base::Status Write(std::string_view data) override {
    if (auto st = WriteAll(fd_, data); !st) return st;
    // Hashed only after the write succeeded, so the digest covers bytes the file received.
    sha_.Update(data);
    return {};
  }
  bool Refused() const { return refused_; }
  std::string Hex() { return sha_.Hex(); }

 private:
  // A reference, not a copy: the string must outlive the sink.
  const std::string& url_;
  int fd_;
  bool refused_ = false;
  base::Sha256Stream sha_;
};

}  // namespace

Client DefaultClient(base::Duration timeout) {
  return [timeout](const base::Context& ctx, const std::string& url, httpget::Sink& sink) {
    httpget::Request req;
    req.url = url;
    req.timeout = timeout;
    req.max_redirects = 10;
    req.max_body = std::numeric_limits<uint64_t>::max();
    return httpget::Stream(ctx, req, sink);
  };
}

// The source is left with no path and descriptor -1, so its destructor does nothing.
TempFile::TempFile(TempFile&& o) noexcept
    : path_(std::exchange(o.path_, std::string())), fd_(std::exchange(o.fd_, -1)) {}

TempFile& TempFile::operator=(TempFile&& o) noexcept {
  if (this != &o) {
    // The file held until now is closed and removed before the new one is taken over.
    Reset();
    path_ = std::exchange(o.path_, std::string());
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

TempFile::~TempFile() { Reset(); }

void TempFile::Reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  if (!path_.empty()) ::unlink(path_.c_str());
  path_.clear();
}

base::Status TempFile::Sync() {
  if (::fsync(fd_) != 0) {
    return base::Fail(base::Error::Wrap("sync downloaded temp", base::ErrnoError("fsync " + path_, errno)));
  }
  return {};
}

base::Status TempFile::Close() {
  // Given up before close is called, so Reset cannot close it again after a failure: Linux frees
  // the number either way, and another thread may already have it.
  const int fd = std::exchange(fd_, -1);
  if (fd >= 0 && ::close(fd) != 0) return base::Fail(base::ErrnoError("close " + path_, errno));
  return {};
}

base::Result<TempFile> CreateTemp(const std::string& dir, std::string_view prefix) {
  for (int attempt = 0;; ++attempt) {
    uint64_t n = 0;
    const std::string r = base::RandomBytes(sizeof n);
    std::memcpy(&n, r.data(), sizeof n);
    std::string path = fmt::format("{}/{}{}", dir, prefix, n);
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    // Attempts run from 0 to 16, so the seventeenth taken name ends the loop with EEXIST.
    if (fd >= 0) return TempFile(std::move(path), fd);
    // A name already taken is drawn again; anything else is the answer.
    if (errno != EEXIST || attempt >= 16) return base::Fail(base::ErrnoError("open " + path, errno));
  }
}

void RemoveTemps(const std::string& dir, std::string_view prefix) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return;
  while (const dirent* e = ::readdir(d)) {
    std::string_view name(e->d_name);
    // Flags of 0 leave a matching subdirectory in place. An empty prefix would match every name.
    if (name.starts_with(prefix)) ::unlinkat(::dirfd(d), e->d_name, 0);
  }
  ::closedir(d);
}

base::Result<std::string> Download(const base::Context& ctx, const Client& client,
                                   const std::string& url, int fd) {
  FileSink sink(url, fd);
  auto head = client(ctx, url, sink);
  if (!head) {
    if (sink.Refused() || base::Is(head.error(), httpget::ErrInvalidURL)) {
      return base::Fail(head.error());
    }
    return base::Failw(head.error(), "download {}", url);
  }
  return sink.Hex();
}

base::Result<std::string> Sha256File(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  base::Sha256Stream sha;
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may overwrite errno.
      const int err = errno;
      ::close(fd);
      return base::Fail(base::ErrnoError("read " + path, err));
    }
    if (n == 0) break;
    sha.Update(std::string_view(buf.data(), static_cast<size_t>(n)));
  }
  ::close(fd);
  return sha.Hex();
}

void SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // best effort: the rename already happened
  ::close(fd);
}

}  // namespace tarno::agent::fetchfile
