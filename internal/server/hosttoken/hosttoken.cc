#include "internal/server/hosttoken/hosttoken.h"

#include <charconv>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::server::hosttoken {
namespace {

// Lowercase hex HMAC-SHA256 of `payload` under `secret`.
std::string sign(std::string_view secret, std::string_view payload) {
  return base::HexEncode(base::HmacSha256(secret, payload));
}

// A base-10 signed 64-bit integer: an optional "+" or "-", then one or more digits and
// nothing else; overflow fails.
std::optional<int64_t> ParseInt64(std::string_view s) {
  std::string_view digits = s;
  if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
    digits.remove_prefix(1);
  }
  if (digits.empty()) return std::nullopt;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  // from_chars takes a leading "-" but not "+".
  std::string_view num = s.front() == '+' ? digits : s;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(num.data(), num.data() + num.size(), v);
  if (ec != std::errc() || end != num.data() + num.size()) return std::nullopt;
  return v;
}

std::vector<std::string_view> SplitDots(std::string_view s) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t dot = s.find('.', start);
    if (dot == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, dot - start));
    start = dot + 1;
  }
}

// Unix seconds as a time point; values beyond the clock's range (about the years 1678 to
// 2261) saturate rather than overflow.
base::TimePoint FromUnixSeconds(int64_t secs) {
  using std::chrono::duration_cast;
  using std::chrono::seconds;
  constexpr int64_t kMax = duration_cast<seconds>(base::TimePoint::duration::max()).count();
  constexpr int64_t kMin = duration_cast<seconds>(base::TimePoint::duration::min()).count();
  if (secs >= kMax) return base::TimePoint::max();
  if (secs <= kMin) return base::TimePoint::min();
  return base::TimePoint(seconds(secs));
}

}  // namespace

std::string Mint(std::string_view secret, std::string_view host_id, int64_t generation,
                 base::TimePoint issued) {
  auto secs = std::chrono::floor<std::chrono::seconds>(issued.time_since_epoch()).count();
  std::string payload = fmt::format("{}.{}.{}", host_id, generation, secs);
  std::string mac = sign(secret, payload);
  return payload + "." + mac;
}

Verified Verify(std::string_view secret, std::string_view credential) {
  auto fields = SplitDots(credential);
  if (fields.size() != 4 || fields[0].empty()) return {};
  auto generation = ParseInt64(fields[1]);
  if (!generation) return {};
  auto issued = ParseInt64(fields[2]);
  if (!issued) return {};
  // The MAC covers the fields exactly as received, not their numeric values.
  std::string_view payload = credential.substr(0, credential.size() - fields[3].size() - 1);
  if (!base::ConstantTimeEqual(fields[3], sign(secret, payload))) return {};
  Verified v;
  v.ok = true;
  v.claims.HostID = std::string(fields[0]);
  v.claims.Generation = *generation;
  v.claims.IssuedAt = FromUnixSeconds(*issued);
  return v;
}

}  // namespace tarno::server::hosttoken
