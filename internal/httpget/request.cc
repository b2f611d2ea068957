/*
 * Collects a whole HTTP response in memory on top of the streaming call, and handles small pieces
 * of requests and responses. Do gives Stream a sink that appends each body piece to the reply
 * being built, then adds the head once Stream has succeeded. The other helpers keep no state
 * between calls.
 */
#include <cctype>

#include <fmt/format.h>

#include "internal/base/encoding.h"
#include "internal/httpget/httpget.h"

namespace tarno::httpget {
namespace {

class BufferSink final : public Sink {
 public:
  explicit BufferSink(std::string& out) : out_(out) {}
  base::Status Start(const Head&) override { return {}; }
  base::Status Write(std::string_view data) override {
    out_.append(data);
    return {};
  }

 private:
  std::string& out_;
};

void AppendFormEscaped(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Unsigned bytes keep the table index below between 0 and 15; byte 0xC3 becomes %C3.
  for (unsigned char c : s) {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out.push_back(static_cast<char>(c));
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
}

}  // namespace

// With duplicate names the first one wins. The view points into `headers` and lasts only as long
// as that value.
std::optional<std::string_view> FindHeader(const Headers& headers, std::string_view name) {
  for (const Header& h : headers) {
    if (h.name.size() != name.size()) continue;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) return std::string_view(h.value);
  }
  return std::nullopt;
}

base::Result<Reply> Do(const base::Context& ctx, const Request& req) {
  Reply reply;
  BufferSink sink(reply.body);
  auto head = Stream(ctx, req, sink);
  if (!head) return base::Fail(head.error());
  reply.head = std::move(*head);
  return reply;
}

std::string FormEncode(const std::vector<std::pair<std::string, std::string>>& fields) {
  std::string out;
  for (const auto& [k, v] : fields) {
    // Even an empty first pair has written "=", so an empty `out` means no field came before.
    if (!out.empty()) out.push_back('&');
    AppendFormEscaped(out, k);
    out.push_back('=');
    AppendFormEscaped(out, v);
  }
  return out;
}

std::string BasicAuth(std::string_view user, std::string_view password) {
  std::string plain;
  plain.reserve(user.size() + 1 + password.size());
  plain.append(user).append(":").append(password);
  return "Basic " + base::Base64Encode(plain, base::Base64Variant::kStandard);
}

}  // namespace tarno::httpget
