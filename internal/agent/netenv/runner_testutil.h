// A scripted exec::Runner for tests of Net: it records every command line and answers each
// from a table of canned results, success with no output for any line not in the table.
#pragma once

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "internal/agent/exec/exec.h"

namespace tarno::agent::netenv::testutil {

class ScriptedRunner {
 public:
  // The answer to the command line `line` ("ip link show dev tarno0"): `text` as its output,
  // failing with `err` unless that is empty.
  void On(const std::string& line, std::string text, std::string err = "");
  // Every command line run so far, in order.
  std::vector<std::string> Lines() const;
  void Clear();
  exec::Runner Runner();

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::pair<std::string, std::string>> answers_;
  std::vector<std::string> lines_;
};

}  // namespace tarno::agent::netenv::testutil
