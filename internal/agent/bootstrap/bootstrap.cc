/*
 * Installs a VM host's missing runtime files from a release manifest. Ensure checks both
 * destinations, fetches the manifest once if either is absent, and runs Install for each missing
 * file, hypervisor first. FetchManifest reads through a sink that stops the transfer at a size
 * cap, and what was kept is then parsed. Install writes to a temporary beside the destination and
 * renames it only after the digest matches, so the destination name never refers to a partial
 * download.
 */
#include "internal/agent/bootstrap/bootstrap.h"

#include <sys/stat.h>

#include <filesystem>

namespace tarno::agent::bootstrap {
namespace {

// Stops the transfer once this much has been kept; not an error of the fetch.
const base::Error kEnough = base::Error::Sentinel("manifest cap reached");

// The first manifestMaxBytes of the body.
class CappedSink final : public httpget::Sink {
 public:
  explicit CappedSink(const std::string& url) : url_(url) {}
  base::Status Start(const httpget::Head& head) override {
    if (head.status < 200 || head.status > 299) {
      // Tells FetchManifest that this error already names the URL and must not get a second "GET
      // <url>" prefix.
      refused_ = true;
      return base::Failf("GET {}: HTTP {}", url_, head.status);
    }
    return {};
  }
  base::Status Write(std::string_view data) override {
    // Cannot wrap, because the append below never takes the body past the cap. With 1048570 bytes
    // held, room is 6, and a piece of 10 bytes adds only its first 6.
    const size_t room = manifestMaxBytes - body_.size();
    body_.append(data.substr(0, room));
    if (body_.size() >= manifestMaxBytes) return base::Fail(kEnough);
    return {};
  }
  bool Refused() const { return refused_; }
  const std::string& Body() const { return body_; }

 private:
  // A reference, so the caller's string must outlive the sink; FetchManifest passes the
  // ManifestURL member.
  const std::string& url_;
  bool refused_ = false;
  std::string body_;
};

// Creates `dir` and its missing parents with mode 0755.
base::Status MakeDirs(const std::string& dir) {
  std::filesystem::path p(dir);
  std::filesystem::path built;
  // For "/opt/tarno/bin" this tries "/", "/opt", "/opt/tarno" and "/opt/tarno/bin" in turn. EEXIST
  // is the normal answer for the leading parts. The process umask can still remove bits from the
  // mode.
  for (const auto& part : p) {
    built /= part;
    if (::mkdir(built.c_str(), 0755) != 0 && errno != EEXIST) {
      return base::Fail(base::ErrnoError("mkdir " + built.string(), errno));
    }
  }
  return {};
}

}  // namespace

bool FileExists(const std::string& path) {
  struct stat sb {};
  // stat follows symbolic links, so a dangling link counts as missing, while a directory at the
  // path counts as present.
  return ::stat(path.c_str(), &sb) == 0;
}

base::Status Bootstrapper::Ensure(const base::Context& ctx) const {
  // Anything that keeps the status from being read counts as missing.
  const bool ch_missing = !FileExists(CHPath);
  const bool fw_missing = !FileExists(FirmwarePath);
  if (!ch_missing && !fw_missing) return {};
  if (ManifestURL.empty()) {
    Logger().Info(
        "bootstrap: runtime file(s) missing and no manifest URL configured — operator manages "
        "cloud-hypervisor/firmware by hand",
        {{"ch_missing", ch_missing}, {"firmware_missing", fw_missing}});
    return {};
  }
  // One manifest serves both installs, so both files come from the same release version.
  auto m = FetchManifest(ctx);
  if (!m) return base::Fail(base::Error::Wrap("bootstrap: fetch manifest", m.error()));

  if (ch_missing) {
    const relmanifest::Artifact* a = m->Find("cloud-hypervisor", kPlatform);
    if (a == nullptr) {
      return base::Failf(
          "bootstrap: manifest has no cloud-hypervisor artifact for platform {}; the agent "
          "cannot run without it",
          kPlatform);
    }
    // A failure here returns before the firmware is looked at; a later run of Ensure tries both
    // again.
    if (auto st = Install(ctx, *a, CHPath, 0755); !st) {
      return base::Fail(base::Error::Wrap("bootstrap: install cloud-hypervisor", st.error()));
    }
    Logger().Info("bootstrap: installed cloud-hypervisor", {{"path", CHPath}, {"version", m->version}});
  }
  if (fw_missing) {
    const relmanifest::Artifact* a = m->Find("firmware", kPlatform);
    if (a == nullptr) {
      Logger().Warn(
          "bootstrap: manifest has no firmware artifact for this platform; VM creates will "
          "fail until it is installed by hand",
          {{"platform", kPlatform}, {"path", FirmwarePath}});
      return {};
    }
    if (auto st = Install(ctx, *a, FirmwarePath, 0644); !st) {
      return base::Fail(base::Error::Wrap("bootstrap: install firmware", st.error()));
    }
    Logger().Info("bootstrap: installed firmware", {{"path", FirmwarePath}, {"version", m->version}});
  }
  return {};
}

base::Result<relmanifest::Manifest> Bootstrapper::FetchManifest(const base::Context& ctx) const {
  CappedSink sink(ManifestURL);
  auto head = Client()(ctx, ManifestURL, sink);
  // Reaching the cap arrives as an error but is treated as success: the kept bytes go to the
  // parser, which decides whether they form a whole document.
  if (!head && !base::Is(head.error(), kEnough)) {
    if (sink.Refused() || base::Is(head.error(), httpget::ErrInvalidURL)) {
      return base::Fail(head.error());
    }
    return base::Failw(head.error(), "GET {}", ManifestURL);
  }
  auto m = relmanifest::Parse(sink.Body());
  if (!m) return base::Failw(m.error(), "decode manifest from {}", ManifestURL);
  return m;
}

base::Status Bootstrapper::Install(const base::Context& ctx, const relmanifest::Artifact& a,
                                   const std::string& dest, mode_t mode) const {
  std::string dir = std::filesystem::path(dest).parent_path().string();
  if (dir.empty()) dir = ".";
  if (auto st = MakeDirs(dir); !st) return base::Failw(st.error(), "create parent dir {}", dir);
  // Must come before CreateTemp, whose file carries the same prefix.
  fetchfile::RemoveTemps(dir, kTempPrefix);
  // The same directory means the same filesystem, which rename needs in order to replace the name
  // in one step.
  auto tmp = fetchfile::CreateTemp(dir, kTempPrefix);
  if (!tmp) return base::Failw(tmp.error(), "create temp beside {}", dest);
  auto got = fetchfile::Download(ctx, Client(), a.url, tmp->Fd());
  if (!got) return base::Fail(got.error());
  // The contents must reach the disk before the rename, or a crash could leave the final name on
  // an incomplete file.
  if (auto st = tmp->Sync(); !st) return st;
  if (auto st = tmp->Close(); !st) return st;
  // The comparison is exact text, so a manifest digest written in upper case does not match.
  if (*got != a.sha256) return base::Failf("sha256 mismatch for {}: got {} want {}", a.url, *got, a.sha256);
  if (::chmod(tmp->Path().c_str(), mode) != 0) {
    return base::Fail(base::ErrnoError("chmod " + tmp->Path(), errno));
  }
  if (::rename(tmp->Path().c_str(), dest.c_str()) != 0) {
    return base::Failw(base::ErrnoError("rename " + tmp->Path(), errno), "install {}", dest);
  }
  // Only after the rename: every earlier return leaves the temporary to be cleaned up.
  tmp->Keep();
  fetchfile::SyncDir(dir);
  return {};
}

}  // namespace tarno::agent::bootstrap
