// The server's command line: one flag, -config.
//
// Pure parsing; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarno::server::boot {

inline constexpr const char* kDefaultConfigPath = "/etc/tarno/server.json";

struct Flags {
  std::string config = kDefaultConfigPath;
};

// Parses `args` (without the program name) with the flag set "tarno-server": "-config" or
// "--config", its value after "=" or as the next argument; parsing stops at the first
// argument that is not a flag (and after "--"), and the rest is ignored. On an error the
// message and the usage (the usage alone for a help request, which fails with
// flags::ErrHelp) are appended to `usage_out` (standard error in the program) and the
// error is returned.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string* usage_out);

}  // namespace tarno::server::boot
