// Apply: download, verify, keep ".prev", swap, exec.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "internal/agent/selfupdate/selfupdate.h"
#include "internal/base/file.h"

extern char** environ;

namespace tarno::agent::selfupdate {
namespace {

// The kernel's record of how this process was started: NUL-separated arguments.
std::vector<std::string> OwnArgs() {
  std::vector<std::string> out;
  auto text = base::ReadFile("/proc/self/cmdline");
  if (!text) return out;
  std::string_view rest = *text;
  while (!rest.empty()) {
    const size_t nul = rest.find('\0');
    out.emplace_back(rest.substr(0, nul));
    if (nul == std::string_view::npos) break;
    rest.remove_prefix(nul + 1);
  }
  return out;
}

std::vector<std::string> OwnEnviron() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

std::string DirOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Removes the extracted file on every way out unless it was renamed into place.
struct Removed {
  std::string path;
  ~Removed() {
    if (!path.empty()) ::unlink(path.c_str());
  }
};

}  // namespace

base::Result<std::string> SelfExe() {
  std::string buf(4096, '\0');
  const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
  if (n < 0) return base::Fail(base::ErrnoError("readlink /proc/self/exe", errno));
  buf.resize(static_cast<size_t>(n));
  return buf;
}

std::string StripDeleted(const std::string& path) {
  const std::string_view suffix = kDeletedSuffix;
  if (!std::string_view(path).ends_with(suffix)) return path;
  struct stat sb {};
  if (::stat(path.c_str(), &sb) == 0) return path;  // a file really has this name
  return path.substr(0, path.size() - suffix.size());
}

base::Status Applier::Apply(const base::Context& ctx, const Update& u) const {
  auto resolved = ExePath ? ExePath() : SelfExe();
  if (!resolved) return base::Fail(base::Error::Wrap("resolve executable", resolved.error()));
  // Once an earlier attempt renamed the new program over us and its exec failed, the link
  // names the old inode "<exe> (deleted)": without this every later attempt would miss the
  // shortcut and fail to make ".prev" until a restart.
  const std::string exe = StripDeleted(*resolved);
  const std::string dir = DirOf(exe);
  fetchfile::RemoveTemps(dir, kTempPrefix);

  auto exec = [&]() -> base::Status {
    const std::vector<std::string> args = Args.empty() ? OwnArgs() : Args;
    const std::vector<std::string> env = Environ.empty() ? OwnEnviron() : Environ;
    return Exec ? Exec(exe, args, env) : ExecProgram(exe, args, env);
  };

  // The file at the executable path already is the offered one (an earlier exec failed
  // after the swap): it only has to be started.
  if (!u.SHA256.empty()) {
    if (auto sum = Sha256File(exe); sum && *sum == u.SHA256) return exec();
  }

  auto tmp = fetchfile::CreateTemp(dir, kTempPrefix);
  if (!tmp) return base::Fail(base::Error::Wrap("create temp beside binary", tmp.error()));
  const fetchfile::Client http = HTTP ? HTTP : fetchfile::DefaultClient(kDownloadTimeout);
  auto got = fetchfile::Download(ctx, http, u.URL, tmp->Fd());
  if (!got) return base::Fail(got.error());
  if (auto st = tmp->Sync(); !st) return st;
  if (auto st = tmp->Close(); !st) return st;
  if (*got != u.SHA256) {
    return base::Failf("sha256 mismatch for {}: got {} want {}", u.URL, *got, u.SHA256);
  }

  std::string src = tmp->Path();
  Removed extracted;
  auto gz = IsGzip(src);
  if (!gz) return base::Fail(gz.error());
  if (*gz) {
    auto member = ExtractAgent(dir, src);
    if (!member) {
      return base::Fail(base::Error::Wrap(
          fmt::format("extract {} from {}", kAgentName, u.URL), member.error()));
    }
    src = extracted.path = *member;
    // The archive is spent: removed now, since a successful exec leaves no one to do it.
    tmp->Reset();
    // The program at the executable path already is this one (an earlier exec failed
    // after the swap): start it without swapping again, so ".prev" keeps the program
    // before it.
    if (auto same = SameFile(exe, src); same && *same) return exec();
  }

  if (::chmod(src.c_str(), 0755) != 0) return base::Fail(base::ErrnoError("chmod " + src, errno));
  if (auto st = CopyFile(exe, exe + ".prev"); !st) {
    return base::Fail(base::Error::Wrap("preserve .prev", st.error()));
  }
  if (::rename(src.c_str(), exe.c_str()) != 0) {
    return base::Fail(base::Error::Wrap("swap binary",
                                        base::ErrnoError("rename " + src + " " + exe, errno)));
  }
  // Moved into place: nothing of it is left to remove.
  if (!tmp->Path().empty() && src == tmp->Path()) tmp->Keep();
  extracted.path.clear();
  fetchfile::SyncDir(dir);
  return exec();
}

}  // namespace tarno::agent::selfupdate
