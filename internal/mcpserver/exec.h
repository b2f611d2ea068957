// Package mcpserver: the MCP tools over the caller's own tenant. This part holds what the
// guest tools act through: the Executor interface (commands and single files in a guest),
// the VMDialer it dials guests with, and Runner, which meets Executor over SSH.
//
// Threads: Runner holds no state between calls; any number of threads may call it at once.
// Each call dials its own tunnel and SSH connection and closes everything before returning.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/vmssh/conn.h"

namespace tarno::mcpserver {

// The cap on each output of a guest command and on a file read: 1 MiB.
inline constexpr size_t kOutputCap = 1048576;

// A guest command's outcome.
struct ExecResult {
  std::string Stdout;
  std::string Stderr;
  int64_t ExitCode = 0;
  bool Truncated = false;  // one of the outputs was cut at kOutputCap

  bool operator==(const ExecResult&) const = default;
};

// A file read from a guest: at most kOutputCap bytes.
struct FileData {
  std::string Data;
  bool Truncated = false;  // the file is longer than kOutputCap
};

// Commands and file transfer in a guest, as the guest login user. Every operation takes the
// request's cancellation first and the VM's name (never its id).
class Executor {
 public:
  virtual ~Executor() = default;
  // The name under which the jump gate reaches the VM: the tenant, a dot and the VM name.
  virtual base::Result<std::string> ConnectName(const base::Context& ctx,
                                                std::string_view vm_name) = 0;
  // Runs `cmd` with the login user's shell. A command that ran is no error whatever its
  // exit status; an error means the dial, the session or the time-out failed.
  virtual base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view vm_name,
                                        std::string_view cmd, base::Duration timeout) = 0;
  virtual base::Result<FileData> ReadFile(const base::Context& ctx, std::string_view vm_name,
                                          std::string_view remote_path) = 0;
  // Creates missing parent directories, creates or truncates the file, sets `mode` exactly,
  // then writes `data`.
  virtual base::Status WriteFile(const base::Context& ctx, std::string_view vm_name,
                                 std::string_view remote_path, std::string_view data,
                                 uint32_t mode) = 0;
};

// How Runner reaches a guest: a logged-in SSH connection per call.
class VMDialer {
 public:
  virtual ~VMDialer() = default;
  virtual base::Result<std::string> ConnectName(const base::Context& ctx,
                                                std::string_view vm_name) = 0;
  // Failures carry texts meant for the user; Runner returns them unchanged.
  virtual base::Result<std::unique_ptr<server::vmssh::Conn>> Dial(const base::Context& ctx,
                                                                  std::string_view vm_name) = 0;
};

}  // namespace tarno::mcpserver
