/*
 * Answers one HTTP request with at most one JSON-RPC exchange and keeps nothing between requests.
 * Serve refuses in a fixed order, by method, media type, protocol version and then message syntax,
 * so the first problem decides the status. Only a message of kind request gets a Server from
 * server_for, and the Accept header then picks between a single JSON body and an EventStream. The
 * stream doubles as the progress sink, so progress and the final response share one output path.
 */
#include "internal/mcp/http.h"

#include <mutex>
#include <string>
#include <string_view>

#include "internal/base/quote.h"
#include "internal/mcp/jsonrpc.h"
#include "internal/mcp/protocol.h"

namespace tarno::mcp {
namespace {

namespace http = server::httpserver;

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// The media type of a Content-Type or Accept element, without parameters.
std::string_view MediaType(std::string_view value) {
  return Trim(value.substr(0, value.find(';')));
}

// True when the parameters of one Accept element hold q=0 (not acceptable).
bool RefusedByQuality(std::string_view element) {
  size_t semi = element.find(';');
  while (semi != std::string_view::npos) {
    std::string_view rest = element.substr(semi + 1);
    const size_t next = rest.find(';');
    std::string_view param = Trim(rest.substr(0, next));
    // The first q parameter decides. Its value counts as zero when it holds nothing but '0' and
    // '.', so "0" and "0.000" refuse, while "0.5" and an empty value do not.
    if (param.size() >= 2 && (param[0] == 'q' || param[0] == 'Q') && param[1] == '=') {
      std::string_view q = Trim(param.substr(2));
      return q.find_first_not_of("0.") == std::string_view::npos && !q.empty();
    }
    // next is relative to rest, which begins at semi + 1. For "a;b;q=0" semi is 1 and next is 1,
    // giving 3, the second semicolon.
    semi = next == std::string_view::npos ? next : semi + 1 + next;
  }
  return false;
}

std::string SupportedList() {
  std::string out;
  for (std::string_view v : kSupportedProtocolVersions) {
    if (!out.empty()) out += ", ";
    out += v;
  }
  return out;
}

// The event stream of one answer. Flush failures mean the client left; its context ends
// too, so they are not reported here.
class EventStream final : public ProgressSink {
 public:
  explicit EventStream(http::ResponseWriter& w) : w_(w) {}

  // Must run once before any Send, because headers have to be in place when the status goes out.
  // The flush lets the client see the stream before the tool has produced anything.
  void Open() {
    w_.Headers().Set("Content-Type", "text/event-stream");
    w_.Headers().Set("Cache-Control", "no-cache");
    w_.WriteHeader(200);
    (void)w_.Flush();
  }

  void Send(std::string_view message) override {
    // JSON text from our dumps holds no line break, so one data line carries it whole.
    std::lock_guard lk(mu_);
    std::string event = "event: message\ndata: ";
    event += message;
    event += "\n\n";
    if (!w_.Write(event)) return;
    (void)w_.Flush();
  }

 private:
  http::ResponseWriter& w_;
  std::mutex mu_;
};

void Serve(const ServerFor& server_for, http::ResponseWriter& w, const http::Request& r) {
  if (r.Method() != "POST") {
    w.Headers().Set("Allow", "POST");
    http::WriteError(w, 405, "method not allowed: MCP messages are sent with POST");
    return;
  }
  if (!http::EqualFold(MediaType(r.Headers().Get("Content-Type")), "application/json")) {
    http::WriteError(w, 415, "unsupported media type: MCP messages are application/json");
    return;
  }
  // Has is asked first because an absent header is accepted, while a present but empty one is
  // refused like any unknown version.
  if (r.Headers().Has("MCP-Protocol-Version")) {
    std::string_view version = r.Headers().Get("MCP-Protocol-Version");
    if (!IsSupportedVersion(version)) {
      http::WriteError(w, 400,
                       "unsupported MCP-Protocol-Version " + base::Quote(version) +
                           " (supported: " + SupportedList() + ")");
      return;
    }
  }

  auto msg = ParseMessage(r.Body());
  if (!msg) {
    w.Headers().Set("Content-Type", "application/json");
    w.WriteHeader(400);
    (void)w.Write(ErrorText(msg.error()));
    return;
  }
  // Decided before Accept is read, so a notification gets a bare 202 even from a client that takes
  // event streams.
  if (msg->kind != MessageKind::kRequest) {
    w.WriteHeader(202);
    return;
  }

  std::shared_ptr<const Server> server = server_for(r);
  if (AcceptsEventStream(r)) {
    EventStream stream(w);
    stream.Open();
    // Answer finishes before Send is entered, so progress events come first and the lock is free
    // for them. The sink lives in this frame and must not be used after Answer returns.
    stream.Send(server->Answer(r.Ctx(), *msg, &stream));
    return;
  }
  w.Headers().Set("Content-Type", "application/json");
  (void)w.Write(server->Answer(r.Ctx(), *msg, nullptr));
}

}  // namespace

bool AcceptsEventStream(const http::Request& r) {
  for (std::string_view header : r.Headers().Values("Accept")) {
    while (!header.empty()) {
      const size_t comma = header.find(',');
      std::string_view element = header.substr(0, comma);
      if (http::EqualFold(MediaType(element), "text/event-stream") &&
          !RefusedByQuality(element)) {
        return true;
      }
      if (comma == std::string_view::npos) break;
      header.remove_prefix(comma + 1);
    }
  }
  return false;
}

http::Handler StreamableHandler(ServerFor server_for) {
  return [server_for = std::move(server_for)](http::ResponseWriter& w, const http::Request& r) {
    Serve(server_for, w, r);
  };
}

}  // namespace tarno::mcp
