// The guest SSH dialer as Runner's VMDialer. Part of package mcpserver.
#pragma once

#include <memory>

#include "internal/mcpserver/exec.h"
#include "internal/server/vmssh/vmssh.h"

namespace tarno::mcpserver {

// Dials through `d`, which is copied; its collaborators must outlive the result.
std::shared_ptr<VMDialer> SSHDialer(server::vmssh::Dialer d);

}  // namespace tarno::mcpserver
