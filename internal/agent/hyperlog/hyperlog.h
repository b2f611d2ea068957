// The failure reason in a hypervisor's log.
//
// The hypervisor writes its diagnostics to "ch.log" in the VM's directory. Reason reads the
// log's end and returns its last meaningful line, cleaned to one short printable line that
// the engine can append to a VM's last error and send to the server: colour sequences and
// everything after them dropped, white space collapsed, controls removed, invalid UTF-8
// replaced, and at most maxLen bytes before the "…" mark.
//
// Thread-safety: plain functions; the hypervisor may append while Reason reads, which then
// sees whatever had been written.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace tarno::agent::hyperlog {

// How much of the log's end is read.
inline constexpr size_t tailBytes = 8192;
// The longest cleaned line, in bytes, before it is shortened.
inline constexpr size_t maxLen = 240;

// The last line of the log at `path` that is not empty once cleaned; empty when there is
// none or the file cannot be read. When the log is longer than tailBytes, the first line of
// the part read is incomplete and skipped. Never fails.
std::string Reason(const std::string& path);

}  // namespace tarno::agent::hyperlog
