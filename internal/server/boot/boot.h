// tarno-server's composition root: command line, start-up, the wait and the shutdown.
//
// RunCLI parses the arguments and runs the server from its configuration file. Start-up
// (the Server object, server.h) creates every long-lived object exactly once, in a fixed
// order, and hands each to the objects that need it; any failure ends start-up with an
// error prefixed by the step that failed. Then the server serves until SIGINT or SIGTERM
// (an orderly drain and shutdown, no error) or until an accept task fails (its error).
//
// Thread-safety: call RunCLI once, from main, after base::BlockSignals(); tests may call it
// from any one thread, with an Env of their own.
#pragma once

#include <string>
#include <vector>

#include "internal/base/error.h"
#include "internal/server/boot/server.h"

namespace tarno::server::boot {

// Runs the server for `args` (the arguments after the program name). Returns none after an
// orderly shutdown, else the error the program prints after "tarno-server: ".
base::Status RunCLI(const std::vector<std::string>& args, Env& env);

// Start-up, wait and shutdown for the configuration file at `config_path`.
base::Status Run(const std::string& config_path, Env& env);

}  // namespace tarno::server::boot
