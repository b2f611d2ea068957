// Fuzz entry for reading requests: an input is the bytes a client sends on one connection,
// read as the server's connections read them (parse.h: the parser, the checks on a head,
// the answers to read errors, the read buffer's cap), once in one piece and once cut into
// small pieces. Besides crashes, sanitizer reports and exceptions it aborts when a property
// breaks:
//   - the server answers a request itself only with 301, 400, 413, 431 or 505;
//   - how the bytes arrive changes nothing: both readings serve the same requests and give
//     the same answers (but see refused_both below);
//   - a request handed on has a clean path (cleaning it again changes nothing; no empty,
//     "." or ".." segment) and a body within its limit, of its announced length.
// Then the same bytes, taken as a request target, go through target parsing and path
// cleaning on their own, with the same properties.
//
// Input: byte 0 is the piece size (1 to 16; more for long streams), byte 1 picks the limits (bits 0-1 the head's:
// the server's 1 MiB, 8 KiB, 256 or 64 bytes; bits 2-3 the body's: 8 MiB, 1000, 16 or 0
// bytes). The rest is the stream, where "\xfe\xfe" n c stands for (n + 1) * 1024 bytes c, so
// that small inputs reach the limits of 64 KiB fields and of the read buffer.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "internal/server/httpserver/parse.h"
#include "internal/server/httpserver/path.h"

namespace tarno::server::httpserver::detail {
namespace {

constexpr size_t kMaxExpanded = size_t{2} << 20;
constexpr size_t kMaxRequests = 8;
constexpr size_t kBeastReadSize = 64 << 10;  // the most Beast reads at a time

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "request reading property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

std::string Expand(std::string_view in) {
  std::string out;
  for (size_t i = 0; i < in.size() && out.size() < kMaxExpanded; ++i) {
    if (i + 3 < in.size() && in[i] == '\xfe' && in[i + 1] == '\xfe') {
      size_t n = (static_cast<unsigned char>(in[i + 2]) + size_t{1}) * 1024;
      out.append(std::min(n, kMaxExpanded - out.size()), in[i + 3]);
      i += 3;
      continue;
    }
    out.push_back(in[i]);
  }
  return out;
}

// What the server made of one request.
struct Outcome {
  int status = 0;  // the server's own answer; 0 when handed on; -1 closed without answer
  std::string method, path, escaped_path, query, body;

  bool operator==(const Outcome&) const = default;
  std::string Describe() const {
    return std::to_string(status) + " " + method + " " + escaped_path + " body=" +
           std::to_string(body.size());
  }
};

void CheckCleanPath(const std::string& clean, std::string_view from) {
  if (clean.empty() || clean.front() != '/') Broken("clean path is not absolute", clean);
  auto again = CleanPath(clean);
  if (!again || *again != clean) Broken("cleaning a clean path changed it", std::string(from));
  std::string_view rest(clean);
  rest.remove_prefix(1);
  while (!rest.empty()) {
    size_t slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    if (slash != std::string_view::npos && seg.empty()) Broken("empty segment", clean);
    if (seg == "." || seg == "..") Broken("dot segment", clean);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
  }
}

// The bytes of one connection as a client would send them, `piece` bytes at a time, read
// the way Conn reads them (async_read_header, then async_read for the body).
class Reading {
 public:
  Reading(std::string_view stream, size_t piece, const Options& opts)
      : stream_(stream), piece_(piece), opts_(opts) {}

  std::vector<Outcome> Run() {
    std::vector<Outcome> out;
    while (out.size() < kMaxRequests) {
      if (buf_.empty() && pos_ == stream_.size()) break;  // the client is done
      out.push_back(One());
      if (closed_) break;
    }
    return out;
  }

 private:
  // Feeds the parser until `done` holds, as Beast's read operations do, counting in
  // `used` what the parser took. The error of the read, none when `done` was reached.
  template <typename Done>
  error_code Feed(RequestParser& p, Done done, size_t* used_total = nullptr) {
    const size_t cap = ReadBufferLimit(opts_.max_header_bytes);
    for (;;) {
      if (done()) return {};
      error_code ec;
      if (!buf_.empty()) {
        size_t used = p.put(boost::asio::buffer(buf_), ec);
        buf_.erase(0, used);
        if (used_total) *used_total += used;
        if (ec != http::error::need_more) {
          if (ec) return ec;
          continue;
        }
      }
      if (buf_.size() >= cap) return http::error::buffer_overflow;
      if (pos_ == stream_.size()) {
        if (!p.got_some()) return http::error::end_of_stream;
        ec = {};
        p.put_eof(ec);
        return ec ? ec : error_code(http::error::partial_message);
      }
      size_t n = std::min({piece_, stream_.size() - pos_, cap - buf_.size(), kBeastReadSize});
      buf_.append(stream_.substr(pos_, n));
      pos_ += n;
    }
  }

  Outcome One() {
    Outcome o;
    closed_ = true;
    RequestParser p;
    p.header_limit(static_cast<std::uint32_t>(opts_.max_header_bytes));
    p.body_limit(boost::none);
    p.eager(false);
    size_t head_bytes = 0;
    if (auto ec = Feed(p, [&] { return p.is_header_done(); }, &head_bytes)) return Answer(ec);
    HeadOutcome head = InspectHead(p, head_bytes, opts_, "192.0.2.1:1234");
    if (head.status != 0) {
      if (head.status != 301 && head.status != 400 && head.status != 413 &&
          head.status != 431 && head.status != 505) {
        Broken("unexpected answer to a head", std::to_string(head.status));
      }
      if (head.status == 301) {
        // A redirect stays on this site ("//host" would leave it) and is not redirected again.
        std::string_view loc = head.extra.Get("Location");
        if (loc.starts_with("//")) Broken("redirect leaves the site", std::string(loc));
        CheckCleanPath(std::string(loc.substr(0, loc.find('?'))), loc);
      }
      o.status = head.status;
      closed_ = head.close;
      return o;
    }
    p.body_limit(static_cast<std::uint64_t>(head.body_limit));
    p.eager(true);
    if (auto ec = Feed(p, [&] { return p.is_done(); })) return Answer(ec);

    const Request& r = *head.request;
    CheckCleanPath(r.EscapedPath(), r.Target());
    const std::string& body = p.get().body();
    if (body.size() > head.body_limit) Broken("body over its limit", std::to_string(body.size()));
    if (auto cl = p.content_length(); cl && *cl != body.size()) {
      Broken("body not of its announced length", std::to_string(body.size()));
    }
    o.method = r.Method();
    o.path = r.Path();
    o.escaped_path = r.EscapedPath();
    o.query = r.RawQuery();
    o.body = body;
    closed_ = !p.keep_alive();
    return o;
  }

  Outcome Answer(error_code ec) {
    Outcome o;
    auto answer = AnswerForReadError(ec);
    if (!answer) {
      o.status = -1;
      return o;
    }
    if (answer->status != 400 && answer->status != 413 && answer->status != 431) {
      Broken("unexpected answer to a read error", std::to_string(answer->status));
    }
    o.status = answer->status;
    return o;
  }

  std::string_view stream_;
  size_t piece_;
  const Options& opts_;
  size_t pos_ = 0;
  std::string buf_;
  bool closed_ = true;
};

// The same bytes as a request target: target parsing and cleaning on their own.
void CheckTarget(std::string_view target) {
  auto t = ParseTarget(target);
  if (!t) return;
  auto clean = CleanPath(t->escaped_path);
  if (!clean) return;
  CheckCleanPath(*clean, target);
  auto made = Request::Make("GET", target);
  if (!made) Broken("a target that cleans makes no request", std::string(target));
  if (made->EscapedPath() != *clean) Broken("request cleaned differently", std::string(target));
}

}  // namespace
}  // namespace tarno::server::httpserver::detail

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno::server::httpserver;
  using namespace tarno::server::httpserver::detail;
  if (size < 2) return 0;
  size_t piece = data[0] % 16 + 1;
  static constexpr size_t kHeadLimits[] = {size_t{1} << 20, 8192, 256, 64};
  static constexpr size_t kBodyLimits[] = {size_t{8} << 20, 1000, 16, 0};
  Options opts;
  opts.max_header_bytes = kHeadLimits[data[1] & 3];
  opts.max_body_bytes = kBodyLimits[(data[1] >> 2) & 3];
  const std::string stream = Expand(std::string_view(reinterpret_cast<const char*>(data) + 2, size - 2));
  // Expanded streams are cut into at most a few thousand pieces, which keeps them fast.
  piece = std::max(piece, stream.size() / 4096);

  auto whole = Reading(stream, stream.size() + 1, opts).Run();
  auto cut = Reading(stream, piece, opts).Run();
  // Beast parses a head that has arrived whole at once, but one that came in pieces only
  // once its end ("\r\n\r\n") is there: a head it refuses as a whole (a bad version,
  // lines ending in a bare "\n") it may instead refuse as too large, or wait on until the
  // client ends. Any refusal ends the connection, so only the kind of the last may differ.
  auto refused = [](const Outcome& o) { return o.status != 0 && o.status != 301; };
  const bool refused_both = whole.size() == cut.size() && !whole.empty() &&
                            refused(whole.back()) && refused(cut.back()) &&
                            std::equal(whole.begin(), whole.end() - 1, cut.begin());
  if (whole != cut && !refused_both) {
    std::string detail;
    for (const auto& o : whole) detail += "[" + o.Describe() + "]";
    detail += " vs ";
    for (const auto& o : cut) detail += "[" + o.Describe() + "]";
    Broken("answers depend on how the bytes arrive", detail);
  }
  CheckTarget(std::string_view(stream).substr(0, 4096));
  return 0;
}
