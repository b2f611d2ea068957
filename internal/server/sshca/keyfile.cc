// The key files: loading, creating and resealing, each write through a flushed temporary.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"
#include "internal/base/file.h"
#include "internal/base/quote.h"
#include "internal/server/seal/seal.h"
#include "internal/server/sshca/sshca.h"

namespace tarno::server::sshca {
namespace {

using base::Error;
using base::Fail;
using base::Failw;
using base::Result;
using base::Status;

Error Errno(int err) { return Error(std::strerror(err)); }

std::string Dir(const std::string& path) {
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return slash == 0 ? "/" : path.substr(0, slash);
}

// Which step of writing a temporary failed, so that each caller can say it in its words.
enum class TempStep { kCreate, kChmod, kWrite, kSync, kClose };
struct TempFailure {
  TempStep step;
  Error cause;
};

// A new file "<path><infix><random hex>" holding `data`, mode 0600, flushed to disk and
// closed; its name. On failure it has been removed.
std::expected<std::string, TempFailure> WriteTemp(const std::string& path,
                                                  std::string_view infix,
                                                  std::string_view data) {
  const std::string tmp = path + std::string(infix) + base::HexEncode(base::RandomBytes(8));
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (fd < 0) return std::unexpected(TempFailure{TempStep::kCreate, Errno(errno)});
  auto fail = [&](TempStep step, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return std::unexpected(TempFailure{step, Errno(err)});
  };
  // fchmod, not only the open mode: the umask must not change what the file gets.
  if (::fchmod(fd, 0600) != 0) return fail(TempStep::kChmod, errno);
  for (size_t off = 0; off < data.size();) {
    const ssize_t n = ::write(fd, data.data() + off, data.size() - off);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(TempStep::kWrite, errno);
    }
    off += static_cast<size_t>(n);
  }
  if (::fsync(fd) != 0) return fail(TempStep::kSync, errno);
  if (::close(fd) != 0) {
    const int err = errno;
    ::unlink(tmp.c_str());
    return std::unexpected(TempFailure{TempStep::kClose, Errno(err)});
  }
  return tmp;
}

Status SyncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(Errno(errno));
  const int rc = ::fsync(fd);
  const int err = errno;
  ::close(fd);
  if (rc != 0) return Fail(Errno(err));
  return {};
}

Result<sshkey::Signer> Parse(const std::string& path, std::string_view text) {
  auto signer = sshkey::ParsePrivateKey(text);
  // The parser's own text stays out: the path is all an operator needs, and nothing of the
  // key may reach the log.
  if (!signer) return base::Failf("parse ssh key {}: unusable key material", base::Quote(path));
  return signer;
}

// Replaces a plaintext key file with its sealed form.
Status Reseal(const std::string& path, std::string_view plaintext, std::string_view kek,
              base::Logger& log) {
  const std::string q = base::Quote(path);
  auto sealed = seal::Seal(kek, plaintext);
  if (!sealed) return Failw(sealed.error(), "seal ssh key {}", q);
  auto tmp = WriteTemp(path, ".sealing-", *sealed);
  if (!tmp) {
    static constexpr const char* kStep[] = {"create temp", "chmod temp", "write temp",
                                            "sync temp", "close temp"};
    return Failw(tmp.error().cause, "seal ssh key {}: {}", q,
                 kStep[static_cast<int>(tmp.error().step)]);
  }
  if (::rename(tmp->c_str(), path.c_str()) != 0) {
    const int err = errno;
    ::unlink(tmp->c_str());
    return Failw(Errno(err), "seal ssh key {}: rename", q);
  }
  log.Info("ssh key sealed at rest", {{"path", path}});
  return {};
}

}  // namespace

namespace detail {

Status CreateKeyFile(const std::string& path, std::string_view data) {
  const std::string q = base::Quote(path);
  auto tmp = WriteTemp(path, ".creating-", data);
  if (!tmp) {
    static constexpr const char* kVerb[] = {"create", "create", "write", "sync", "close"};
    return Failw(tmp.error().cause, "{} ssh key {}", kVerb[static_cast<int>(tmp.error().step)],
                 q);
  }
  // link() creates the final name only when nothing holds it, as an exclusive create would,
  // but with the whole, flushed content already behind it.
  const int rc = ::link(tmp->c_str(), path.c_str());
  const int err = errno;
  ::unlink(tmp->c_str());
  if (rc != 0) return Failw(Errno(err), "create ssh key {}", q);
  if (auto st = SyncDir(Dir(path)); !st) return Failw(st.error(), "sync ssh key {}", q);
  return {};
}

}  // namespace detail

Result<sshkey::Signer> LoadOrCreate(const std::string& path, std::string_view kek,
                                    base::Logger& log) {
  const std::string q = base::Quote(path);
  auto text = base::ReadFile(path);
  if (!text) {
    if (!base::Is(text.error(), base::ErrNotExist)) {
      return Failw(text.error(), "read ssh key {}", q);
    }
    auto key = GenerateHostKey();
    if (!key) return Fail(key.error());
    auto sealed = seal::Seal(kek, key->pem);
    if (!sealed) return Failw(sealed.error(), "seal ssh key {}", q);
    if (auto st = detail::CreateKeyFile(path, *sealed); !st) return Fail(st.error());
    return key->signer;
  }
  if (seal::IsSealed(*text)) {
    auto plain = seal::Open(kek, *text);
    if (!plain) {
      return Failw(plain.error(),
                   "ssh key {} is sealed and this server cannot open it (key_encryption_key "
                   "must be the one it was sealed with; the key is NOT regenerated)",
                   q);
    }
    return Parse(path, *plain);
  }
  auto signer = Parse(path, *text);
  if (!signer) return signer;
  if (auto st = Reseal(path, *text, kek, log); !st) return Fail(st.error());
  return signer;
}

}  // namespace tarno::server::sshca
