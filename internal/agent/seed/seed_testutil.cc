/*
 * Lets tests examine a seed image from two sides: ReadISO walks its entries through libarchive,
 * while DescriptorTypes and VolumeSpaceSize index the raw bytes of an image already held in
 * memory. Both raw readers start from the same sector constants and check the length first, so a
 * short image gives an empty list or 0. ListDir is separate from these and looks at a directory of
 * the host.
 */
#include "internal/agent/seed/seed_testutil.h"

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>

#include <algorithm>
#include <memory>

#include <fmt/format.h>

namespace tarno::agent::seed::testutil {
namespace {

constexpr size_t kSector = 2048;
// ISO 9660 leaves sectors 0 to 15 to the system, so the descriptors start at byte 16 * 2048 =
// 32768.
constexpr size_t kFirstDescriptor = 16 * kSector;

struct ArchiveFree {
  void operator()(archive* a) const { archive_read_free(a); }
};

base::Error ArchiveError(archive* a, std::string_view doing) {
  const char* text = archive_error_string(a);
  return base::Error(fmt::format("{}: {}", doing, text != nullptr ? text : "unknown error"));
}

}  // namespace

void PrintTo(const ISOEntry& e, std::ostream* os) {
  *os << fmt::format("{{{} mode {:o}, {} bytes: {:?}}}", e.path, e.mode, e.content.size(),
                     e.content.substr(0, 200));
}

base::Result<std::vector<ISOEntry>> ReadISO(const std::string& path, bool rock_ridge) {
  std::unique_ptr<archive, ArchiveFree> a(archive_read_new());
  if (!a) return base::Fail("archive_read_new");
  if (archive_read_support_format_iso9660(a.get()) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "iso9660 support"));
  }
  // Options reach only formats already registered, so this follows the iso9660 call and comes
  // before the open.
  if (!rock_ridge && archive_read_set_options(a.get(), "iso9660:!rockridge") != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "set options"));
  }
  if (archive_read_open_filename(a.get(), path.c_str(), 10240) != ARCHIVE_OK) {
    return base::Fail(ArchiveError(a.get(), "open " + path));
  }
  std::vector<ISOEntry> out;
  archive_entry* entry = nullptr;
  for (;;) {
    const int r = archive_read_next_header(a.get(), &entry);
    if (r == ARCHIVE_EOF) break;
    // ARCHIVE_WARN fails here too, so an image libarchive merely finds odd is reported.
    if (r != ARCHIVE_OK) return base::Fail(ArchiveError(a.get(), "next header"));
    ISOEntry e;
    e.path = archive_entry_pathname(entry);
    if (e.path == "." || e.path == "./") continue;
    if (e.path.starts_with("./")) e.path.erase(0, 2);
    e.mode = archive_entry_perm(entry);
    char buf[8192];
    for (;;) {
      const la_ssize_t n = archive_read_data(a.get(), buf, sizeof buf);
      if (n < 0) return base::Fail(ArchiveError(a.get(), "read " + e.path));
      if (n == 0) break;
      e.content.append(buf, static_cast<size_t>(n));
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::vector<uint8_t> DescriptorTypes(const std::string& image) {
  std::vector<uint8_t> types;
  for (size_t at = kFirstDescriptor; at + kSector <= image.size(); at += kSector) {
    // Byte 0 of a descriptor is its type and bytes 1 to 5 are the standard identifier.
    if (image.compare(at + 1, 5, "CD001") != 0) break;
    types.push_back(static_cast<uint8_t>(image[at]));
    if (types.back() == 255) break;
  }
  return types;
}

uint32_t VolumeSpaceSize(const std::string& image) {
  const size_t at = kFirstDescriptor + 80;
  if (image.size() < at + 4) return 0;
  uint32_t v = 0;
  // The lowest byte comes first on disk, so the loop runs from the highest down: 00 02 00 00 gives
  // 0x200 = 512 sectors.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(image[at + i]);
  return v;
}

std::vector<std::string> ListDir(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = opendir(dir.c_str());
  // A directory that cannot be opened looks the same as an empty one.
  if (d == nullptr) return names;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(name);
  }
  closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace tarno::agent::seed::testutil
