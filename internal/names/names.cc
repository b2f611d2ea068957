#include "internal/names/names.h"

namespace tarno::names {
namespace {

bool IsLowerAlnum(char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// 1..max_len characters of [a-z0-9-], first and last not "-". Hand-written rather than a
// regular expression: std::regex's "$" is not a whole-text anchor in every grammar, and
// this is both exact and cheap.
bool IsHyphenatedLabel(std::string_view s, size_t max_len) {
  if (s.empty() || s.size() > max_len) return false;
  if (s.front() == '-' || s.back() == '-') return false;
  for (char c : s) {
    if (!IsLowerAlnum(c) && c != '-') return false;
  }
  return true;
}

}  // namespace

bool IsRFC1123Label(std::string_view s) { return IsHyphenatedLabel(s, 63); }

bool IsSHA256Hex(std::string_view s) {
  if (s.size() != 64) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

bool IsNetworkName(std::string_view s) { return IsHyphenatedLabel(s, 32) && s != "nat"; }

bool OSServesNamedNetworks(std::string_view os) { return os == "linux"; }

std::string ConnectName(std::string_view tenant, std::string_view name) {
  std::string out;
  out.reserve(tenant.size() + 1 + name.size());
  out.append(tenant).append(".").append(name);
  return out;
}

}  // namespace tarno::names
