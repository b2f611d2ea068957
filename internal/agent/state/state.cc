/*
 * Keeps the agent's records, epoch and identity as files below one directory and derives VM MAC
 * addresses from ids. Store::Open creates the layout that the other calls build on. A record goes
 * from SaveVM through EncodeRecord into an atomic replacement, and comes back through ReadFile and
 * DecodeRecord. The readers treat damage differently: Get reports it, LoadVMs skips the record,
 * and Epoch and Identity fall back to 0 and nullopt.
 */
#include "internal/agent/state/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>

#include "internal/agent/state/files.h"
#include "internal/base/crypto.h"
#include "internal/base/quote.h"
#include "internal/names/names.h"

namespace tarno::agent::state {
namespace fs = std::filesystem;

namespace {

constexpr mode_t kDirMode = 0700;
constexpr mode_t kFileMode = 0600;

// The joined text is cleaned, so ".." in `b` removes the end of `a`: "/s/vms" and ".." give "/s".
// SaveVM, Get and DeleteVM therefore run CheckID before they build a path.
std::string Join(std::string_view a, std::string_view b) {
  return CleanPath(std::string(a) + "/" + std::string(b));
}

base::Status CheckID(std::string_view id) {
  if (IsID(id)) return {};
  return base::Fail(base::Error::WithCause(
      fmt::format("invalid id {}: want 32 lowercase hex characters", base::Quote(id)),
      ErrInvalidID));
}

// Returns a view into the caller's text, which must outlive it.
std::string_view TrimSpace(std::string_view s) {
  auto ws = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f'; };
  while (!s.empty() && ws(s.front())) s.remove_prefix(1);
  while (!s.empty() && ws(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace

// Refusing upper case gives an id one spelling and so one directory; the allowed characters leave
// no room for slashes or dots.
bool IsID(std::string_view id) {
  return id.size() == 32 && std::all_of(id.begin(), id.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool VMSpec::Equal(const VMSpec& o) const {
  // Gives the references below something to bind to when a list is absent, which makes absent and
  // empty compare equal.
  static const std::vector<std::string> kNone;
  const auto& a = VolumeIDs ? *VolumeIDs : kNone;
  const auto& b = o.VolumeIDs ? *o.VolumeIDs : kNone;
  return VMID == o.VMID && Name == o.Name && ImageURL == o.ImageURL &&
         ImageSHA256 == o.ImageSHA256 && CloudInit == o.CloudInit &&
         SSHAuthorizedKey == o.SSHAuthorizedKey && Network == o.Network && a == b &&
         VCPUs == o.VCPUs && MemMB == o.MemMB && DiskGB == o.DiskGB;
}

base::Result<Store> Store::Open(std::string dir) {
  if (auto st = MakeDirs(dir, kDirMode); !st) return base::Fail(st.error());
  for (const char* sub : {"vms", "images", "volumes"}) {
    // MakeDir is enough here, as MakeDirs has just ensured the parent. Directories that exist keep
    // their mode.
    if (auto st = MakeDir(Join(dir, sub), kDirMode); !st) return base::Fail(st.error());
  }
  return Store(std::move(dir));
}

std::string Store::ImagesDir() const { return Join(dir_, "images"); }
std::string Store::VolumesDir() const { return Join(dir_, "volumes"); }
std::string Store::VolumeDir(std::string_view id) const { return Join(VolumesDir(), id); }
std::string Store::VolumePath(std::string_view id) const { return Join(VolumeDir(id), "disk.raw"); }
std::string Store::VolumeTombstonePath(std::string_view id) const {
  return Join(VolumeDir(id), "tombstoned");
}
std::string Store::VMDir(std::string_view id) const { return Join(Join(dir_, "vms"), id); }
std::string Store::DiskPath(std::string_view id) const { return Join(VMDir(id), "disk.raw"); }
std::string Store::SeedPath(std::string_view id) const { return Join(VMDir(id), "seed.iso"); }
std::string Store::HostKeyPath(std::string_view id) const {
  return Join(VMDir(id), "ssh_host_ed25519_key");
}
std::string Store::SocketPath(std::string_view id) const { return Join(VMDir(id), "ch.sock"); }
std::string Store::SerialSocketPath(std::string_view id) const {
  return Join(VMDir(id), "serial.sock");
}
std::string Store::SerialLogPath(std::string_view id) const {
  return Join(VMDir(id), "serial.log");
}

base::Status Store::SaveVM(const Record& rec) const {
  if (auto st = CheckID(rec.Spec.VMID); !st) return st;
  std::string dir = VMDir(rec.Spec.VMID);
  // Must come before the write, whose temporary file is placed beside the target.
  if (auto st = MakeDirs(dir, kDirMode); !st) return st;
  return WriteFileAtomic(Join(dir, "record.json"), EncodeRecord(rec), kFileMode, /*sync=*/true);
}

base::Result<std::map<std::string, Record>> Store::LoadVMs() const {
  std::string vms = Join(dir_, "vms");
  std::error_code ec;
  fs::directory_iterator it(vms, ec);
  if (ec) return base::Failf("open {}: {}", vms, ec.message());
  std::vector<std::string> names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Failf("readdir {}: {}", vms, ec.message());
    std::error_code sec;
    // Does not follow symbolic links, so a link to a directory is skipped. An entry whose status
    // cannot be read has another type and is skipped too.
    if (it->symlink_status(sec).type() != fs::file_type::directory) continue;
    names.push_back(it->path().filename().string());
  }
  // An iterator that fails to advance becomes the end iterator, so the loop stops as if finished.
  // This check keeps a listing cut short from passing as complete.
  if (ec) return base::Failf("readdir {}: {}", vms, ec.message());
  // Directory order is unspecified; sorting makes the winner among records with the same VMID the
  // same on each load.
  std::sort(names.begin(), names.end());
  std::map<std::string, Record> out;
  for (const std::string& name : names) {
    auto text = ReadFile(Join(Join(vms, name), "record.json"));
    if (!text || !*text) continue;
    auto rec = DecodeRecord(**text);
    if (!rec || !IsID(rec->Spec.VMID)) continue;
    // Copied first, because the call below moves the record that holds it.
    std::string id = rec->Spec.VMID;
    out.insert_or_assign(std::move(id), std::move(*rec));
  }
  return out;
}

base::Result<std::optional<Record>> Store::Get(std::string_view vm_id) const {
  if (auto st = CheckID(vm_id); !st) return base::Fail(st.error());
  std::string path = Join(VMDir(vm_id), "record.json");
  auto text = ReadFile(path);
  if (!text) return base::Fail(text.error());
  if (!*text) return std::optional<Record>();
  auto rec = DecodeRecord(**text);
  // Unlike LoadVMs, a damaged record is an error here, so the caller can tell it from a VM that
  // has none.
  if (!rec) return base::Failw(rec.error(), "decode {}", path);
  return std::optional<Record>(std::move(*rec));
}

base::Status Store::DeleteVM(std::string_view vm_id) const {
  // Guards a recursive removal: an empty id would join to the "vms" directory itself.
  if (auto st = CheckID(vm_id); !st) return st;
  std::error_code ec;
  fs::remove_all(VMDir(vm_id), ec);
  if (ec) return base::Failf("remove {}: {}", VMDir(vm_id), ec.message());
  return {};
}

uint64_t Store::Epoch() const {
  auto text = ReadFile(Join(dir_, "epoch"));
  if (!text || !*text) return 0;
  std::string_view s = TrimSpace(**text);
  uint64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // The whole trimmed text must be the number: "12\n" gives 12, while "12x" stops early, "-1" does
  // not parse and a value above 64 bits overflows, each giving 0.
  if (s.empty() || ec != std::errc() || p != s.data() + s.size()) return 0;
  return v;
}

base::Status Store::SaveEpoch(uint64_t epoch) const {
  return WriteFileAtomic(Join(dir_, "epoch"), std::to_string(epoch), kFileMode);
}

// The return type is written state::Identity because inside Store the plain name means this
// method.
std::optional<state::Identity> Store::Identity() const {
  auto text = ReadFile(Join(dir_, "identity.json"));
  if (!text || !*text) return std::nullopt;
  auto id = DecodeIdentity(**text);
  if (!id) return std::nullopt;
  return *id;
}

base::Status Store::SaveIdentity(const state::Identity& id) const {
  // Checked before the write, so a refusal leaves the earlier identity.json in place.
  if (!names::IsSHA256Hex(id.ServerCertSHA256)) {
    return base::Failf(
        "refusing to persist server cert fingerprint {}: it must be 64 lowercase hex, because "
        "it is the agent's only means of authenticating the control plane — an unusable one "
        "enrolls cleanly and then refuses every server this host ever dials",
        base::Quote(id.ServerCertSHA256));
  }
  return WriteFileAtomic(Join(dir_, "identity.json"), EncodeIdentity(id), kFileMode,
                         /*sync=*/true);
}

// Computed from the id alone, so a VM keeps its address across restarts with nothing stored. Three
// bytes allow 16777216 addresses, so two ids can share one.
std::string MAC(std::string_view vm_id) {
  std::string h = base::Sha256(vm_id);
  // The step through unsigned char matters where char is signed: byte 0xff would otherwise widen
  // to 0xffffffff and print as eight digits.
  auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(h[i])); };
  return fmt::format("52:54:00:{:02x}:{:02x}:{:02x}", b(0), b(1), b(2));
}

// The first octet differs from MAC's, so a VM's two NICs cannot get the same address. Both 52 and
// 56 have the locally administered bit set and the multicast bit clear. Digest bytes 0a 1b 2c 3d
// 4e give 56:0a:1b:2c:3d:4e.
std::string NetMAC(std::string_view vm_id) {
  std::string h = base::Sha256("net1:" + std::string(vm_id));
  auto b = [&](int i) { return static_cast<unsigned>(static_cast<unsigned char>(h[i])); };
  return fmt::format("56:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}", b(0), b(1), b(2), b(3), b(4));
}

}  // namespace tarno::agent::state
