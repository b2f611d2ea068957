/*
 * Turns a VM's fault file into settings and appends its event records to a log. LoadFaults starts
 * from the defaults, overlays the keys it finds and checks ranges, so a caller gets either usable
 * settings or an error naming the path. Journal keeps one descriptor for its lifetime; without
 * one, Write returns at once, so callers need not check whether logging is on.
 */
#include "tools/fakehv/journal.h"

#include <fcntl.h>
#include <unistd.h>

#include <charconv>
#include <filesystem>
#include <fstream>

namespace tarno::tools::fakehv {

base::Result<Faults> LoadFaults(const std::string& dir, const std::string& vm) {
  Faults f;
  if (dir.empty()) return f;
  std::string path = dir + "/" + vm + ".faults.json";
  std::error_code ec;
  // When the existence check itself fails, ec is set and control falls through: the file is then
  // reported as unreadable if it cannot be opened, not taken for missing.
  if (!std::filesystem::exists(path, ec) && !ec) return f;
  std::ifstream in(path);
  if (!in) return base::Failf("{}: cannot be read", path);
  try {
    auto j = nlohmann::json::parse(in);
    if (!j.is_object()) return base::Failf("{}: not an object", path);
    f.boot_error = j.value("boot_error", "");
    if (j.contains("crash_after_ms")) f.crash_after_ms = j.at("crash_after_ms").get<long>();
    if (j.contains("power_button")) {
      const auto& p = j.at("power_button");
      f.power_button = p.is_number() ? std::to_string(p.get<int>()) : p.get<std::string>();
    }
    f.ignore_sigterm = j.value("ignore_sigterm", false);
    f.guest_netns = j.value("guest_netns", "");
    f.serial_rate = j.value("serial_rate", kDefaultSerialRate);
  } catch (const nlohmann::json::exception& e) {
    return base::Failf("{}: {}", path, e.what());
  }
  if (f.serial_rate < 0) return base::Failf("{}: bad serial_rate {}", path, f.serial_rate);
  if (!f.power_button.empty() && f.power_button != "ignore" && f.power_button != "hang") {
    int status = 0;
    const std::string& s = f.power_button;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), status);
    // The end check refuses trailing text: "500x" parses as 500 but stops at the x. 100 and 599
    // pass, 99 and 600 do not.
    if (ec != std::errc() || end != s.data() + s.size() || status < 100 || status > 599) {
      return base::Failf("{}: bad power_button {:?}", path, s);
    }
  }
  return f;
}

Journal::Journal(const std::string& dir, const std::string& vm, long pid) : pid_(pid) {
  if (dir.empty()) return;
  std::string path = dir + "/" + vm + ".events.jsonl";
  fd_ = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
}

Journal::~Journal() {
  if (fd_ >= 0) ::close(fd_);
}

void Journal::Write(const std::string& name, nlohmann::json event) {
  if (fd_ < 0) return;
  event["event"] = name;
  event["pid"] = pid_;
  // dump escapes newlines inside strings, which keeps a record on one line. Bytes that are not
  // UTF-8 are replaced, where the default handler would throw.
  std::string line = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
  // One write per line: appends of a whole line are never interleaved with another's.
  [[maybe_unused]] ssize_t n = ::write(fd_, line.data(), line.size());
}

}  // namespace tarno::tools::fakehv
