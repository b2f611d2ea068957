// Test helpers for the image cache: a logger whose records tests read, gzip of bytes, and
// the directory's listing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"
#include "internal/base/log_testutil.h"

namespace tarno::agent::imagecache::testutil {

using base::testutil::LogCapture;

// One gzip member holding `data`.
std::string Gzip(std::string_view data);

// The names in `dir`, sorted.
std::vector<std::string> Listing(const std::string& dir);

std::string Sha256Hex(std::string_view data);

}  // namespace tarno::agent::imagecache::testutil
