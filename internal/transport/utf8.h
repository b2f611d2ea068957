// UTF-8 checks of whole link messages.
//
// proto3 `string` fields must hold well-formed UTF-8: the peer's decoder refuses a frame
// that breaks this, while the C++ encoder writes it anyway after only a log line. WriteMsg
// therefore checks every message before it encodes it, and code that fills messages from
// texts it does not control (command output, file contents, error texts of libraries)
// makes them valid first, field by field with base::ToValidUtf8 (internal/base/utf8.h) or
// all at once with MakeValidUtf8.
//
// Thread-safety: pure functions; the message functions follow protobuf's rules (a message
// being modified must not be touched by another thread).
#pragma once

#include <cstddef>
#include <optional>
#include <string>

#include "internal/base/error.h"

namespace google::protobuf {
class Message;
}  // namespace google::protobuf

namespace tarno::transport {

// Identity of the "string field holds invalid UTF-8" refusal, kept through "marshal: ".
inline const base::Error ErrInvalidUTF8 = base::Error::Sentinel("invalid UTF-8");

// The path of the first string field, searched through nested, repeated and oneof fields,
// whose value is not valid UTF-8, such as "report.vms[1].last_error"; nullopt when every
// string field is valid. Unknown fields are not looked at: they travel as opaque bytes.
std::optional<std::string> FindInvalidUtf8(const google::protobuf::Message& msg);

// Makes every string field of `msg` (nested, repeated and oneof ones included) valid with
// base::ToValidUtf8, which replaces each ill-formed sequence with U+FFFD. Returns how many
// values it changed.
size_t MakeValidUtf8(google::protobuf::Message& msg);

}  // namespace tarno::transport
