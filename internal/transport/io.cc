#include "internal/transport/io.h"

namespace tarno::transport {

base::Status ReadFull(Reader& r, std::span<char> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = r.Read(buf.subspan(got));
    if (!n) {
      if (n.error().Is(ErrEOF)) {
        // The caller tells an orderly end from a truncated item by which of the two it gets.
        return base::Fail(got == 0 ? ErrEOF : ErrUnexpectedEOF);
      }
      return base::Fail(n.error());
    }
    // A reader that returns nothing without an error breaks its contract; failing here
    // beats spinning on it.
    if (*n == 0) return base::Fail("read returned no data and no error");
    if (*n > buf.size() - got) return base::Fail("read returned more data than asked for");
    got += *n;
  }
  return {};
}

}  // namespace tarno::transport
