// Test helpers for the image cache: a logger whose records tests read, gzip of bytes, and
// the directory's listing.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/log.h"

namespace tarno::agent::imagecache::testutil {

class LogCapture {
 public:
  LogCapture() : logger_([this](std::string_view line) { Add(line); }, base::Level::Debug, clock_) {}
  base::Logger& logger() { return logger_; }
  std::vector<std::string> Lines() {
    std::lock_guard lk(mu_);
    return lines_;
  }

 private:
  void Add(std::string_view line) {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  base::FakeClock clock_;
  std::mutex mu_;
  std::vector<std::string> lines_;
  base::Logger logger_;  // last: its sink uses the members above
};

// One gzip member holding `data`.
std::string Gzip(std::string_view data);

// The names in `dir`, sorted.
std::vector<std::string> Listing(const std::string& dir);

std::string Sha256Hex(std::string_view data);

}  // namespace tarno::agent::imagecache::testutil
