// The server's command line: one flag, -config.
//
// Pure parsing; safe from any thread.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"

namespace tarno::server::boot {

inline constexpr const char* kDefaultConfigPath = "/etc/tarno/server.json";

// Returned (wrapped by nothing) for -h, -help and --help; the usage has been printed.
inline const base::Error ErrHelp = base::Error::Sentinel("flag: help requested");

struct Flags {
  std::string config = kDefaultConfigPath;
};

// Parses `args` (without the program name). "-config" or "--config", its value after "=" or
// as the next argument; parsing stops at the first argument that is not a flag (and after
// "--"), and the rest is ignored. On an error the message and the usage are written to
// `usage_out` (standard error in the program) and the error is returned.
base::Result<Flags> ParseFlags(const std::vector<std::string>& args, std::string* usage_out);

// The usage summary: the flag set's name, the flag, its usage and its default.
std::string Usage();

}  // namespace tarno::server::boot
