// The server's link certificate and key, kept as "server.crt" and "server.key" beside the
// database file.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "internal/base/file.h"
#include "internal/server/store/db.h"
#include "internal/server/store/store.h"
#include "internal/transport/cert.h"

namespace tarno::server::store {

using base::ErrnoError;
using base::Fail;
using base::Result;
using base::ReadFile;
using base::Status;

namespace {

// Both files are private: the key is a secret, and the pair is replaced as one.
Result<std::string> WriteTemp(const std::string& final_path, const std::string& data) {
  return base::WriteTemp(final_path, data, 0600, /*sync=*/true);
}

// Replaces the pair so that no crash or failure leaves two readable files that do not
// belong together: both are written in full to temporaries first, then the old key goes,
// then the certificate and last the key are renamed into place. Until the final rename
// the key is missing, and a missing file makes the next ServerCert start afresh.
Status WritePair(const std::string& dir, const std::string& crt_path, const std::string& crt,
                 const std::string& key_path, const std::string& key) {
  auto crt_tmp = WriteTemp(crt_path, crt);
  if (!crt_tmp) return Fail(crt_tmp.error());
  auto key_tmp = WriteTemp(key_path, key);
  if (!key_tmp) {
    ::unlink(crt_tmp->c_str());
    return Fail(key_tmp.error());
  }
  auto fail = [&](std::string_view doing, const std::string& path, bool crt_placed) {
    int err = errno;
    if (!crt_placed) ::unlink(crt_tmp->c_str());
    ::unlink(key_tmp->c_str());
    return Fail(ErrnoError(std::string(doing) + " " + path, err));
  };
  if (::unlink(key_path.c_str()) != 0 && errno != ENOENT) return fail("remove", key_path, false);
  if (::rename(crt_tmp->c_str(), crt_path.c_str()) != 0) return fail("rename", crt_path, false);
  if (::rename(key_tmp->c_str(), key_path.c_str()) != 0) return fail("rename", key_path, true);
  // The renames themselves reach the disk with the directory.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return Fail(ErrnoError("open " + dir, errno));
  int rc = ::fsync(dfd);
  int err = errno;
  ::close(dfd);
  if (rc != 0) return Fail(ErrnoError("sync " + dir, err));
  return {};
}

}  // namespace

Result<ServerCertificate> Store::ServerCert() {
  const std::string crt_path = db_dir_ + "/server.crt";
  const std::string key_path = db_dir_ + "/server.key";
  auto crt = ReadFile(crt_path);
  auto key = ReadFile(key_path);
  std::string pem;
  if (crt && key) {
    pem = std::move(*crt);
  } else {
    auto made = transport::GenerateServerCert(clock_.Now());
    if (!made) return Fail(made.error());
    if (auto st = WritePair(db_dir_, crt_path, made->cert_pem, key_path, made->key_pem); !st) {
      return Fail(st.error());
    }
    pem = std::move(made->cert_pem);
  }
  auto fp = transport::CertFingerprint(pem);
  if (!fp) return Fail(fp.error());
  return ServerCertificate{std::move(pem), std::move(*fp)};
}

Result<std::string> Store::ServerKeyPEM() { return ReadFile(db_dir_ + "/server.key"); }

}  // namespace tarno::server::store
