// Quoted-printable bodies (a MIME content transfer encoding).
//
// Thread-safety: pure functions, safe from any thread.
#pragma once

#include <string>
#include <string_view>

namespace tarno::cloudinit::mime {

// Decodes a quoted-printable body. "=" and two hexadecimal digits (either case) give that
// byte; "=" at the end of a line (after blanks that are dropped) joins the line to the next;
// blanks at the end of every line are dropped; line ends are kept as they are ("\n" or
// "\r\n"). Decoding is lenient, as mail readers are: a "=" that starts neither form and
// any other byte stand for themselves, so it never fails.
std::string DecodeQuotedPrintable(std::string_view body);

}  // namespace tarno::cloudinit::mime
