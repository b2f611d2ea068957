/*
 * Builds a gzip-compressed tar in memory with libarchive, giving the entries fixed modes and a
 * zero modification time.
 */
#include "internal/agent/selfupdate/selfupdate_testutil.h"

#include <archive.h>
#include <archive_entry.h>

#include <cstdlib>
#include <stdexcept>

namespace tarno::agent::selfupdate::testutil {

std::string TarGz(const std::vector<Member>& members) {
  archive* a = archive_write_new();
  archive_write_add_filter_gzip(a);
  // No time stamp in the gzip header either, so that a digest taken once stays valid.
  archive_write_set_filter_option(a, "gzip", "timestamp", nullptr);
  archive_write_set_format_pax_restricted(a);
  // 1 MiB of slack for headers and padding, plus the contents uncompressed: members of 10 and 20
  // bytes give 1048606. The full size is needed before the open, since libarchive writes straight
  // into this buffer and a later resize could move it.
  std::string out(1 << 20, '\0');
  for (const Member& m : members) out.resize(out.size() + m.content.size());
  size_t used = 0;
  if (archive_write_open_memory(a, out.data(), out.size(), &used) != ARCHIVE_OK) {
    throw std::runtime_error(archive_error_string(a));
  }
  for (const Member& m : members) {
    archive_entry* e = archive_entry_new();
    archive_entry_set_pathname(e, m.name.c_str());
    archive_entry_set_filetype(e, m.dir ? AE_IFDIR : AE_IFREG);
    archive_entry_set_perm(e, m.dir ? 0755 : 0644);
    archive_entry_set_mtime(e, 0, 0);  // the same members give the same bytes
    // A tar header carries the size ahead of the data, so it has to be set before the header is
    // written.
    archive_entry_set_size(e, m.dir ? 0 : static_cast<la_int64_t>(m.content.size()));
    if (archive_write_header(a, e) != ARCHIVE_OK) throw std::runtime_error(archive_error_string(a));
    if (!m.dir && !m.content.empty()) archive_write_data(a, m.content.data(), m.content.size());
    archive_entry_free(e);
  }
  // Closing writes the end of the tar and of the gzip stream, so `used` is final from here on and
  // the cut to size must come after it.
  archive_write_close(a);
  archive_write_free(a);
  out.resize(used);
  return out;
}

}  // namespace tarno::agent::selfupdate::testutil
