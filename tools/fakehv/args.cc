/*
 * Turns the argument list into an Args, or into an error that says why it was refused. ParseArgs
 * gathers each option with the words after it up to the next "--", counts how often the option
 * came, and hands the values to small helpers that must match the whole text. A final pass checks
 * that no required option is missing, so a caller that gets an Args has every field set from the
 * command line.
 */
#include "tools/fakehv/args.h"

#include <charconv>
#include <map>
#include <string_view>

namespace tarno::tools::fakehv {
namespace {

// The number must fill the whole text: "2x" fails because parsing stops before the x, and "0",
// "-1" and "+4" fail too. On failure out may already have been written, as with "0".
bool ParsePositive(std::string_view s, long& out) {
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && end == s.data() + s.size() && out > 0;
}

// Empty pieces are kept, so "a,,b" gives three and an empty text gives one. parts[0] therefore
// exists for each caller. The pieces point into the text passed in.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  std::vector<std::string_view> parts;
  while (true) {
    size_t at = s.find(sep);
    parts.push_back(s.substr(0, at));
    if (at == std::string_view::npos) return parts;
    s.remove_prefix(at + 1);
  }
}

// An empty rest counts as a failure, so "path=" is refused and out keeps its old value.
bool After(std::string_view s, std::string_view prefix, std::string& out) {
  if (s.substr(0, prefix.size()) != prefix || s.size() == prefix.size()) return false;
  out = s.substr(prefix.size());
  return true;
}

bool IsMAC(std::string_view m) {
  if (m.size() != 17) return false;
  for (size_t i = 0; i < m.size(); i++) {
    char c = m[i];
    bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
    if (i % 3 == 2 ? c != ':' : !hex) return false;
  }
  return true;
}

base::Status ParseDisk(std::string_view v, Args& a) {
  auto parts = Split(v, ',');
  Disk d;
  if (parts.size() < 2 || parts.size() > 3 || !After(parts[0], "path=", d.path) ||
      parts[1] != "image_type=raw" || (parts.size() == 3 && parts[2] != "readonly=on")) {
    return base::Failf("bad --disk value {:?}", std::string(v));
  }
  d.readonly = parts.size() == 3;
  a.disks.push_back(d);
  return {};
}

base::Status ParseNet(std::string_view v, Args& a) {
  auto parts = Split(v, ',');
  Net n;
  if (parts.size() != 2 || !After(parts[0], "tap=", n.tap) || !After(parts[1], "mac=", n.mac) ||
      !IsMAC(n.mac)) {
    return base::Failf("bad --net value {:?}", std::string(v));
  }
  a.nets.push_back(n);
  return {};
}

}  // namespace

// "/run/vm1/ch.sock" gives "vm1". A relative "vm1/ch.sock" does too, since rfind then returns npos
// and npos + 1 wraps to 0.
std::string Args::VMID() const {
  std::string_view s = api_socket;
  size_t slash = s.rfind('/');
  if (slash == std::string_view::npos) return {};
  s = s.substr(0, slash);
  return std::string(s.substr(s.rfind('/') + 1));
}

base::Result<Args> ParseArgs(const std::vector<std::string>& argv) {
  Args a;
  std::map<std::string, int> seen;
  // Index 0 is the program name.
  size_t i = 1;
  while (i < argv.size()) {
    const std::string& opt = argv[i++];
    std::vector<std::string_view> values;
    while (i < argv.size() && argv[i].rfind("--", 0) != 0) values.push_back(argv[i++]);
    int count = ++seen[opt];
    // The limit is checked before the values are looked at, so a repeated option is reported as
    // such even when its values are bad.
    if (count > (opt == "--net" ? 2 : 1)) return base::Failf("{} given too often", opt);
    if (opt == "--disk") {
      if (values.empty()) return base::Fail("--disk needs at least one value");
      for (auto v : values) {
        if (auto st = ParseDisk(v, a); !st) return base::Fail(st.error());
      }
      continue;
    }
    if (values.size() != 1) return base::Failf("{} needs exactly one value", opt);
    std::string_view v = values[0];
    std::string text;
    long n = 0;
    if (opt == "--api-socket" && !v.empty()) {
      a.api_socket = v;
    } else if (opt == "--kernel" && !v.empty()) {
      a.kernel = v;
    } else if (opt == "--cpus" && After(v, "boot=", text) && ParsePositive(text, n) &&
               n <= 1024) {
      a.cpus = static_cast<int>(n);
    } else if (opt == "--memory" && After(v, "size=", text) && text.back() == 'M' &&
               ParsePositive(std::string_view(text).substr(0, text.size() - 1), n)) {
      a.memory_mib = n;
    } else if (opt == "--net") {
      if (auto st = ParseNet(v, a); !st) return base::Fail(st.error());
    } else if (opt == "--serial" && After(v, "socket=", a.serial_socket)) {
    } else if (opt == "--console" && v == "off") {
    } else {
      return base::Failf("unexpected {} {:?}", opt, std::string(v));
    }
  }
  for (const char* required :
       {"--api-socket", "--kernel", "--cpus", "--memory", "--disk", "--net", "--serial",
        "--console"}) {
    if (seen.count(required) == 0) return base::Failf("{} is required", required);
  }
  return a;
}

}  // namespace tarno::tools::fakehv
