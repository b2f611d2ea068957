/*
 * Answers commands from a table instead of running them. The function from Runner() builds the
 * command line, logs it and looks it up, all but the first step under the mutex that On, Lines and
 * Clear also take.
 */
#include "internal/agent/netenv/runner_testutil.h"

#include "internal/agent/netenv/commands.h"

namespace tarno::agent::netenv::testutil {

void ScriptedRunner::On(const std::string& line, std::string text, std::string err) {
  std::lock_guard lk(mu_);
  answers_[line] = {std::move(text), std::move(err)};
}

std::vector<std::string> ScriptedRunner::Lines() const {
  std::lock_guard lk(mu_);
  return lines_;
}

void ScriptedRunner::Clear() {
  std::lock_guard lk(mu_);
  // The scripted answers stay; only the log is emptied.
  lines_.clear();
}

exec::Runner ScriptedRunner::Runner() {
  return [this](const base::Context&, const std::string& name, const std::vector<std::string>& args) {
    const std::string line = CommandText(name, args);
    std::lock_guard lk(mu_);
    lines_.push_back(line);
    exec::Output out;
    if (auto it = answers_.find(line); it != answers_.end()) {
      out.text = it->second.first;
      if (!it->second.second.empty()) out.status = base::Fail(it->second.second);
    }
    return out;
  };
}

}  // namespace tarno::agent::netenv::testutil
