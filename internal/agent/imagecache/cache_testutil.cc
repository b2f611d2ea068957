/*
 * Builds inputs for the cache tests and inspects the directory they leave behind, keeping no state
 * between calls.
 */
#include "internal/agent/imagecache/cache_testutil.h"

#include <zlib.h>

#include <algorithm>
#include <filesystem>

#include "internal/base/crypto.h"

namespace tarno::agent::imagecache::testutil {

std::string Gzip(std::string_view data) {
  z_stream z{};
  // Adding 16 to the 15 window bits selects a gzip wrapper in place of zlib's own.
  deflateInit2(&z, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY);
  // Sized for the worst case, so that one deflate call with Z_FINISH completes the member.
  std::string out(deflateBound(&z, data.size()) + 64, '\0');
  z.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  z.avail_in = static_cast<uInt>(data.size());
  z.next_out = reinterpret_cast<Bytef*>(out.data());
  z.avail_out = static_cast<uInt>(out.size());
  deflate(&z, Z_FINISH);
  out.resize(z.total_out);
  deflateEnd(&z);
  return out;
}

std::vector<std::string> Listing(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) names.push_back(e.path().filename());
  // Directory order is unspecified; sorting lets tests compare whole listings.
  std::sort(names.begin(), names.end());
  return names;
}

std::string Sha256Hex(std::string_view data) { return base::Sha256Hex(data); }

}  // namespace tarno::agent::imagecache::testutil
