// Mail-style header blocks: the "Name: value" lines that open a MIME message and each part
// of a multipart archive.
//
// Lines end in a line feed, optionally preceded by a carriage return. A line that starts
// with a blank or a tab continues the field before it (folding); the pieces are joined by
// one blank. Field names are made canonical ("content-type" reads as "Content-Type"), so a
// Header is looked up by canonical name. Error texts give line numbers, never the line,
// because user data may hold secrets.
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <cstddef>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"

namespace tarno::cloudinit::mime {

// Canonical field name → its values in the order they appeared. std::map keeps the names
// in byte order, which is the order the multipart writer puts them in.
using Header = std::map<std::string, std::vector<std::string>>;

// The first letter and every letter after a hyphen in upper case, the other letters in
// lower case. A name holding a byte that may not stand in a field name is returned as it is.
std::string CanonicalHeaderKey(std::string_view name);

// The first value of field `canonical_name`, or "" when there is none.
std::string_view HeaderGet(const Header& header, std::string_view canonical_name);

// A header block read from the front of a text.
struct HeaderBlock {
  Header header;
  size_t body_offset = 0;  // where the text after the block (and its empty line) begins
};

enum class BlockEnd {
  kEmptyLine,       // only an empty line ends the block (a multipart part's header)
  kEmptyLineOrEnd,  // the end of the text ends it too (a whole message)
};

// Reads the header block at the front of `text`. Errors: a line without a colon, a field
// name that is empty or holds a byte a name may not hold, a continuation line before any
// field, and, with kEmptyLine, a text that ends inside the block.
base::Result<HeaderBlock> ReadHeaderBlock(std::string_view text, BlockEnd end);

// A mail-style message: a header block ended by an empty line or by the end of the text,
// then the body (a view into the text given to ReadMessage).
struct Message {
  Header header;
  std::string_view body;
};

base::Result<Message> ReadMessage(std::string_view text);

}  // namespace tarno::cloudinit::mime
