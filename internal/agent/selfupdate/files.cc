// The file helpers of the self-update: gzip sniffing, the archive member, digests, copies.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <unistd.h>

#include <memory>

#include "internal/agent/selfupdate/selfupdate.h"

namespace tarno::agent::selfupdate {
namespace {

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

// Closes a descriptor on every way out.
struct Fd {
  // A negative value means there is nothing to close; CopyFile stores -1 here once it takes over
  // the close itself.
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Gives the bare cause without path or action, because Apply puts "extract ... from <url>" in
// front of it.
base::Error ArchiveError(archive* a) {
  const char* text = archive_error_string(a);
  return base::Error(text != nullptr ? text : "archive read failed");
}

}  // namespace

base::Result<bool> IsGzip(const std::string& path) {
  Fd f{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(base::ErrnoError("open " + path, errno));
  unsigned char magic[2];
  size_t have = 0;
  // read may return fewer bytes than asked for, so the loop goes on until both are there.
  while (have < sizeof magic) {
    const ssize_t n = ::read(f.fd, magic + have, sizeof magic - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + path, errno));
    }
    if (n == 0) return false;
    have += static_cast<size_t>(n);
  }
  return magic[0] == 0x1f && magic[1] == 0x8b;
}

bool IsAgentMember(std::string_view name) {
  if (name.starts_with('/')) return false;
  // Checks the name element by element: "a/../tarno-agent" splits into "a", ".." and "tarno-agent"
  // and is refused at the second. Without a slash left, substr takes the whole remainder, so the
  // last element is checked too.
  for (std::string_view rest = name;;) {
    const size_t slash = rest.find('/');
    if (rest.substr(0, slash) == "..") return false;
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  while (name.ends_with('/')) name.remove_suffix(1);
  if (name.empty()) return false;  // "." then, which is not the agent
  const size_t slash = name.rfind('/');
  const std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
  return last == kAgentName;
}

// Reads the archive as a stream and stops at the first accepted member; whatever follows it is
// neither read nor checked.
base::Result<std::string> ExtractAgent(const std::string& dir, const std::string& archive_path) {
  Fd f{::open(archive_path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (f.fd < 0) return base::Fail(base::ErrnoError("open " + archive_path, errno));
  // Declared after `f`, so the archive is freed before its descriptor is closed; libarchive does
  // not close a descriptor passed to archive_read_open_fd.
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return base::Fail("archive: out of memory");
  // Only what a release is: gzip around tar.
  archive_read_support_filter_gzip(a.get());
  archive_read_support_format_tar(a.get());
  if (archive_read_open_fd(a.get(), f.fd, 1 << 16) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get()));
  }
  for (;;) {
    archive_entry* entry = nullptr;
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) return base::Failf("no {} member in archive", kAgentName);
    // After ARCHIVE_WARN the entry is still usable, so the walk continues.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN) return base::Fail(ArchiveError(a.get()));
    const char* name = archive_entry_pathname(entry);
    // The type test is needed beside the name test: IsAgentMember ignores trailing slashes and so
    // accepts a directory called "tarno-agent/". The next header call skips the data of a refused
    // member.
    if (archive_entry_filetype(entry) != AE_IFREG || name == nullptr || !IsAgentMember(name)) {
      continue;
    }
    auto out = fetchfile::CreateTemp(dir, kTempPrefix);
    if (!out) return base::Fail(out.error());
    std::string buf(1 << 16, '\0');
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf.data(), buf.size());
      if (n < 0) return base::Fail(ArchiveError(a.get()));
      if (n == 0) break;
      // write may take only part of the buffer; `rest` shrinks by what was taken until nothing
      // remains.
      for (std::string_view rest(buf.data(), static_cast<size_t>(n)); !rest.empty();) {
        const ssize_t w = ::write(out->Fd(), rest.data(), rest.size());
        if (w < 0) {
          if (errno == EINTR) continue;
          return base::Fail(base::ErrnoError("write " + out->Path(), errno));
        }
        rest.remove_prefix(static_cast<size_t>(w));
      }
    }
    // The content has to be on disk before Apply renames the file over the executable, or a crash
    // could leave a truncated program there.
    if (::fsync(out->Fd()) != 0) return base::Fail(base::ErrnoError("fsync " + out->Path(), errno));
    if (auto st = out->Close(); !st) return base::Fail(st.error());
    std::string path = out->Path();
    // From here the file belongs to the caller, which must rename or remove it; Apply does so
    // through its Removed guard.
    out->Keep();
    return path;
  }
}

base::Result<std::string> Sha256File(const std::string& path) { return fetchfile::Sha256File(path); }

// Hashes both files in full. Apply needs this for archives, where the offered digest covers the
// archive and says nothing about the program inside.
base::Result<bool> SameFile(const std::string& a, const std::string& b) {
  auto x = Sha256File(a);
  if (!x) return base::Fail(x.error());
  auto y = Sha256File(b);
  if (!y) return base::Fail(y.error());
  return *x == *y;
}

base::Status CopyFile(const std::string& src, const std::string& dst) {
  Fd in{::open(src.c_str(), O_RDONLY | O_CLOEXEC)};
  if (in.fd < 0) return base::Fail(base::ErrnoError("open " + src, errno));
  // O_TRUNC empties `dst` before the first read, so the two paths must name different files and a
  // failure midway leaves `dst` incomplete. The mode counts only when the file is created, and the
  // umask is applied to it.
  Fd out{::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0755)};
  if (out.fd < 0) return base::Fail(base::ErrnoError("open " + dst, errno));
  std::string buf(1 << 16, '\0');
  for (;;) {
    const ssize_t n = ::read(in.fd, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return base::Fail(base::ErrnoError("read " + src, errno));
    }
    if (n == 0) break;
    for (std::string_view rest(buf.data(), static_cast<size_t>(n)); !rest.empty();) {
      const ssize_t w = ::write(out.fd, rest.data(), rest.size());
      if (w < 0) {
        if (errno == EINTR) continue;
        return base::Fail(base::ErrnoError("write " + dst, errno));
      }
      rest.remove_prefix(static_cast<size_t>(w));
    }
  }
  if (::fsync(out.fd) != 0) return base::Fail(base::ErrnoError("fsync " + dst, errno));
  // Taken out of the guard so that the descriptor is closed exactly once and the result can be
  // reported; a second close could hit a number another thread has since been given.
  const int fd = std::exchange(out.fd, -1);
  if (::close(fd) != 0) return base::Fail(base::ErrnoError("close " + dst, errno));
  return {};
}

}  // namespace tarno::agent::selfupdate
