// The link's messages (proto/tarno/v1/sync/sync.proto) as generated C++ types.
//
// Include this header, not the generated one, and name the types as pb::Hello,
// pb::AgentMessage and so on. It pulls in the protobuf runtime headers, so include it only
// in .cc files and in headers that really need the message types; framing works on
// google::protobuf::MessageLite and needs only a forward declaration.
//
// The generated code registers the file's descriptor with the protobuf runtime when the
// program starts (a static initialiser of the generated .pb.cc, linked in by any use of a
// message type), so reflection and text forms work from then on.
//
// Thread-safety: as for any protobuf message: concurrent reads of one message are safe,
// a message being modified must not be touched by another thread.
#pragma once

#include "tarno/v1/sync/sync.pb.h"  // IWYU pragma: export

namespace tarno {
namespace pb = ::tarno::v1;
}  // namespace tarno
