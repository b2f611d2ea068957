// Helpers for tests that run tarno-fakehv: where the program is, its faults and events, a
// raw HTTP request to its API socket, and waiting for a process to end.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tarno::tools::fakehv::testutil {

// The tarno-fakehv of this build tree (from TARNO_BUILD_DIR).
std::string Program();

// Writes "<dir>/<vm>.faults.json".
void WriteFaults(const std::string& dir, const std::string& vm, const nlohmann::json& faults);

// The events of one VM in a FAKEHV_DIR.
class Events {
 public:
  Events(std::string dir, std::string vm) : dir_(std::move(dir)), vm_(std::move(vm)) {}

  // Every event written so far, in order.
  std::vector<nlohmann::json> All() const;
  // The first event for which `pred` holds, waiting for new lines (inotify) until `within`
  // has passed; nullopt then.
  std::optional<nlohmann::json> WaitFor(const std::function<bool(const nlohmann::json&)>& pred,
                                        std::chrono::milliseconds within) const;
  // The `n`-th (from 0) event named `name` of any process.
  std::optional<nlohmann::json> WaitFor(const std::string& name, std::chrono::milliseconds within,
                                        int n = 0) const;
  // How many events named `name` there are now.
  int Count(const std::string& name) const;

 private:
  std::optional<nlohmann::json> WaitUntil(
      const std::function<std::optional<nlohmann::json>(std::vector<nlohmann::json>)>& look,
      std::chrono::milliseconds within) const;
  std::string dir_, vm_;
};

// Sends one HTTP/1.1 request without a body over the Unix socket `socket`; the answer's
// status, or 0 when none came.
int Request(const std::string& socket, const std::string& method, const std::string& path);

// Waits until process `pid` has ended (a pidfd becomes readable); false at the deadline.
bool WaitExit(pid_t pid, std::chrono::milliseconds within);

}  // namespace tarno::tools::fakehv::testutil
