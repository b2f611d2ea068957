// The three ways Net runs a command (internal to the package).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "internal/agent/exec/exec.h"
#include "internal/base/context.h"
#include "internal/base/error.h"

namespace tarno::agent::netenv {

// "<name> <args joined by blanks>", as failures name a command.
std::string CommandText(const std::string& name, const std::vector<std::string>& args);

// True when any of `subs` occurs in the output or in the error's text.
bool Tolerated(const exec::Output& out, std::initializer_list<std::string_view> subs);

// Runs a command; a failure is "<name> <args>: <runner's error>".
base::Status Plain(const exec::Runner& run, const base::Context& ctx, const std::string& name,
                   const std::vector<std::string>& args);

// As Plain, but a failure that says "File exists" or "already exists" is success.
base::Status Best(const exec::Runner& run, const base::Context& ctx, const std::string& name,
                  const std::vector<std::string>& args);

// `ip link del <dev>`; a device that is already gone ("Cannot find device") is success,
// another failure "ip link del <dev>: <runner's error>".
base::Status DeleteLink(const exec::Runner& run, const base::Context& ctx, const std::string& dev);

}  // namespace tarno::agent::netenv
