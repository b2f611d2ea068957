// Runner: commands and single files in a guest over SSH. Part of package mcpserver.
//
// Every operation dials a fresh connection through its VMDialer (the agent tunnel, the
// guest login user, the tenant's delegated certificate), does one thing and closes
// everything again, on success and on failure alike.
//
// Exec runs on the caller's thread: it reads both outputs in short slices, and its
// time-out or the caller's cancellation ends the connection's socket, which is what stops
// a command libssh is waiting on. ReadFile and WriteFile are bounded by the caller's
// cancellation only while dialling; the transfer itself runs to its end.
#pragma once

#include <memory>

#include "internal/mcpserver/exec.h"

namespace tarno::mcpserver {

class Runner final : public Executor {
 public:
  explicit Runner(std::shared_ptr<VMDialer> dial) : dial_(std::move(dial)) {}

  base::Result<std::string> ConnectName(const base::Context& ctx,
                                        std::string_view vm_name) override;
  // Errors: the dial's own texts unchanged; "ssh session: <cause>"; "exec timed out after
  // <timeout>" (compact form, 2m0s) with no output; "exec: <cause>" when the session ended
  // without an exit status, the output gathered so far on the error (As<ExecResult>()).
  // A signal's end is 128 plus its number (KILL gives 137).
  base::Result<ExecResult> Exec(const base::Context& ctx, std::string_view vm_name,
                                std::string_view cmd, base::Duration timeout) override;
  // Errors: the dial's; "sftp: <cause>"; "open <path>: <cause>"; "read <path>: <cause>".
  base::Result<FileData> ReadFile(const base::Context& ctx, std::string_view vm_name,
                                  std::string_view remote_path) override;
  // Errors: the dial's; "sftp: <cause>"; "mkdir <parent>: <cause>"; "create <path>: <cause>";
  // "chmod <path>: <cause>"; "write <path>: <cause>"; the closing error unwrapped. New
  // directories get the guest's default mode.
  base::Status WriteFile(const base::Context& ctx, std::string_view vm_name,
                         std::string_view remote_path, std::string_view data,
                         uint32_t mode) override;

 private:
  std::shared_ptr<VMDialer> dial_;
};

std::shared_ptr<Runner> NewRunner(std::shared_ptr<VMDialer> d);

// Slash-separated path rules: the shortest equivalent path ("" gives "."), and the parent
// of a cleaned path ("." for a bare name, "/" for a name in the root).
std::string CleanPath(std::string_view p);
std::string ParentDir(std::string_view p);

}  // namespace tarno::mcpserver
