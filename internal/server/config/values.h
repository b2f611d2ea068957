// Checks of configuration values that cannot be what they say, whatever keys are required:
// a port that does not fit in 16 bits would be bound wrapped, a NUL would cut a path or
// host short where the system reads it, and a host or path longer than the system takes
// could only fail later, in an error line as long as the value.
//
// Thread-safety: pure functions.
#pragma once

#include "internal/base/error.h"
#include "internal/server/config/config.h"

namespace tarno::server::config {

// The first refusal, naming the key and quoting (at most 200 bytes of) the value:
//   listen addresses (http_listen, quic_listen, ssh_listen): empty, or host:port,
//     [v6]:port or :port with a decimal port;
//   every address, advertised ones included: a port of at most 65535 and a host of at
//     most 253 bytes; no NUL;
//   file paths (db_path, ssh_ca_key, ssh_host_key): no NUL, shorter than PATH_MAX.
base::Status CheckValues(const Config& c);

}  // namespace tarno::server::config
