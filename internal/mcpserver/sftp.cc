// Runner's file transfer over SFTP.
#include <fcntl.h>
#include <libssh/libssh.h>
#include <libssh/sftp.h>

#include <algorithm>
#include <array>
#include <vector>

#include <fmt/format.h>

#include "internal/mcpserver/runner.h"

namespace tarno::mcpserver {

namespace {

// sftp-server drops a session that sends one very large write: chunks stay at 64 KiB.
constexpr size_t kWriteChunk = 64 * 1024;
constexpr size_t kSftpReadChunk = 32 * 1024;

std::string_view StatusName(int code) {
  switch (code) {
    case SSH_FX_EOF: return "end of file (SSH_FX_EOF)";
    case SSH_FX_NO_SUCH_FILE: return "no such file (SSH_FX_NO_SUCH_FILE)";
    case SSH_FX_PERMISSION_DENIED: return "permission denied (SSH_FX_PERMISSION_DENIED)";
    case SSH_FX_FAILURE: return "failure (SSH_FX_FAILURE)";
    case SSH_FX_BAD_MESSAGE: return "bad message (SSH_FX_BAD_MESSAGE)";
    case SSH_FX_NO_CONNECTION: return "no connection (SSH_FX_NO_CONNECTION)";
    case SSH_FX_CONNECTION_LOST: return "connection lost (SSH_FX_CONNECTION_LOST)";
    case SSH_FX_OP_UNSUPPORTED: return "operation unsupported (SSH_FX_OP_UNSUPPORTED)";
    case SSH_FX_INVALID_HANDLE: return "invalid handle (SSH_FX_INVALID_HANDLE)";
    case SSH_FX_NO_SUCH_PATH: return "no such path (SSH_FX_NO_SUCH_PATH)";
    case SSH_FX_FILE_ALREADY_EXISTS: return "file already exists (SSH_FX_FILE_ALREADY_EXISTS)";
    case SSH_FX_WRITE_PROTECT: return "write protected (SSH_FX_WRITE_PROTECT)";
    case SSH_FX_NO_MEDIA: return "no media (SSH_FX_NO_MEDIA)";
    default: return "";
  }
}

// Why the last SFTP call failed: the server's status when it answered with one, else what
// libssh saw (a lost connection, a malformed reply).
base::Error SFTPError(sftp_session sf, ssh_session s) {
  if (ssh_get_error_code(s) == SSH_REQUEST_DENIED) {
    const int code = sftp_get_error(sf);
    const std::string_view name = StatusName(code);
    if (!name.empty()) return base::Error(std::string(name));
    return base::Error(fmt::format("sftp status {}", code));
  }
  const char* text = ssh_get_error(s);
  return base::Error(text && *text ? text : "sftp failed");
}

// An SFTP client over a fresh connection; frees the client before the connection goes.
struct Transfer {
  std::unique_ptr<server::vmssh::Conn> conn;
  sftp_session sf = nullptr;
  Transfer() = default;
  Transfer(Transfer&& o) noexcept : conn(std::move(o.conn)), sf(std::exchange(o.sf, nullptr)) {}
  ~Transfer() {
    if (sf != nullptr) sftp_free(sf);
  }
  ssh_session session() const { return conn->Session(); }
  base::Error Error() const { return SFTPError(sf, session()); }
};

// Owns an open remote file.
struct File {
  sftp_file f = nullptr;
  ~File() {
    if (f != nullptr) (void)sftp_close(f);  // only after a failure that is reported already
  }
  // Closes it now; the closing error when there is one.
  int Close() { return sftp_close(std::exchange(f, nullptr)); }
};

base::Result<Transfer> StartSFTP(VMDialer& dial, const base::Context& ctx,
                                 std::string_view vm_name) {
  auto conn = dial.Dial(ctx, vm_name);
  if (!conn) return base::Fail(conn.error());
  Transfer t;
  t.conn = std::move(*conn);
  t.sf = sftp_new(t.session());
  if (t.sf == nullptr) {
    const char* text = ssh_get_error(t.session());
    return base::Failf("sftp: {}", text && *text ? text : "cannot open the subsystem");
  }
  if (sftp_init(t.sf) != SSH_OK) return base::Failw(t.Error(), "sftp");
  return t;
}

bool IsDir(Transfer& t, const std::string& path) {
  sftp_attributes a = sftp_stat(t.sf, path.c_str());
  if (a == nullptr) return false;
  const bool dir = a->type == SSH_FILEXFER_TYPE_DIRECTORY;
  sftp_attributes_free(a);
  return dir;
}

// Creates `dir` and each missing ancestor; directories that exist already are fine.
base::Status MkdirAll(Transfer& t, const std::string& dir) {
  if (IsDir(t, dir)) return {};
  std::string prefix = dir.front() == '/' ? "/" : "";
  size_t i = prefix.size();
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    if (!prefix.empty() && prefix.back() != '/') prefix += '/';
    prefix += dir.substr(i, j - i);
    i = j + 1;
    if (IsDir(t, prefix)) continue;
    if (sftp_mkdir(t.sf, prefix.c_str(), 0777) != SSH_OK) {
      base::Error cause = t.Error();
      if (IsDir(t, prefix)) continue;  // made meanwhile by someone else
      return base::Fail(cause);
    }
  }
  return {};
}

}  // namespace

base::Result<FileData> Runner::ReadFile(const base::Context& ctx, std::string_view vm_name,
                                        std::string_view remote_path) {
  auto t = StartSFTP(*dial_, ctx, vm_name);
  if (!t) return base::Fail(t.error());
  const std::string path(remote_path);
  File file{sftp_open(t->sf, path.c_str(), O_RDONLY, 0)};
  if (file.f == nullptr) return base::Failw(t->Error(), "open {}", path);
  FileData out;
  std::array<char, kSftpReadChunk> buf;
  while (out.Data.size() <= kOutputCap) {
    const size_t want = std::min(buf.size(), kOutputCap + 1 - out.Data.size());
    const ssize_t n = sftp_read(file.f, buf.data(), want);
    if (n < 0) return base::Failw(t->Error(), "read {}", path);
    if (n == 0) break;
    out.Data.append(buf.data(), static_cast<size_t>(n));
  }
  if (out.Data.size() > kOutputCap) {
    out.Data.resize(kOutputCap);
    out.Truncated = true;
  }
  return out;
}

base::Status Runner::WriteFile(const base::Context& ctx, std::string_view vm_name,
                               std::string_view remote_path, std::string_view data,
                               uint32_t mode) {
  auto t = StartSFTP(*dial_, ctx, vm_name);
  if (!t) return base::Fail(t.error());
  const std::string path(remote_path);
  const std::string dir = ParentDir(path);
  if (dir != "." && dir != "/") {
    if (auto st = MkdirAll(*t, dir); !st) return base::Failw(st.error(), "mkdir {}", dir);
  }
  // Created with no more than the wanted permissions, so the file is never more open than
  // asked even before the exact mode is set.
  File file{sftp_open(t->sf, path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, mode & 0777)};
  if (file.f == nullptr) return base::Failw(t->Error(), "create {}", path);
  // By path, before any byte: the mode is exact whatever the guest's umask.
  if (sftp_chmod(t->sf, path.c_str(), mode) != SSH_OK) {
    return base::Failw(t->Error(), "chmod {}", path);
  }
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(kWriteChunk, data.size() - off);
    const ssize_t w = sftp_write(file.f, data.data() + off, n);
    if (w <= 0) return base::Failw(t->Error(), "write {}", path);
    off += static_cast<size_t>(w);
  }
  if (file.Close() != SSH_OK) return base::Fail(t->Error());
  return {};
}

}  // namespace tarno::mcpserver
