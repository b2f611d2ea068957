// Stream: one request over a libcurl easy handle driven by a multi handle, so that the end
// of the caller's context wakes the wait at once (curl_multi_wakeup) instead of at the next
// progress tick.
#include <curl/curl.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "internal/base/ascii.h"
#include "internal/httpget/httpget.h"

namespace tarno::httpget {
namespace {

void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}


std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
    s.remove_suffix(1);
  }
  return s;
}

// One transfer's state, shared with the callbacks.
struct Transfer {
  const base::Context* ctx = nullptr;
  const Request* req = nullptr;
  Sink* sink = nullptr;
  CURL* easy = nullptr;

  // The head being received; reset by every status line (redirects, 1xx answers).
  Head head;
  bool location = false;    // the head being received carries a Location
  bool final_head = false;  // a complete head that is the answer, not a hop
  bool started = false;     // sink->Start has been called
  uint64_t received = 0;    // body bytes handed on (or kept, when truncating)

  std::optional<base::Error> stop;  // why a callback stopped the transfer
  bool too_large = false;

  base::Status StartSink() {
    started = true;
    curl_off_t len = -1;
    if (curl_easy_getinfo(easy, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T, &len) == CURLE_OK && len >= 0) {
      head.content_length = len;
    }
    curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &head.status);
    if (head.content_length >= 0 && static_cast<uint64_t>(head.content_length) > req->max_body &&
        !req->truncate) {
      too_large = true;
      return base::Fail(TooLarge());
    }
    return sink->Start(head);
  }

  base::Error TooLarge() const {
    return base::Error::WithCause(fmt::format("response body larger than {} bytes", req->max_body),
                                  ErrBodyTooLarge);
  }
};

size_t OnHeader(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  std::string_view line(data, len);
  if (line.starts_with("HTTP/")) {
    t->head = Head{};
    t->location = false;
    t->final_head = false;
    return len;
  }
  if (Trim(line).empty()) {
    // The end of one head. It is the answer unless it is informational or a redirect that
    // will be followed.
    long status = 0;
    curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &status);
    const bool hop = status < 200 || (status >= 300 && status < 400 && t->location &&
                                      t->req->max_redirects > 0);
    t->final_head = !hop;
    return len;
  }
  const size_t colon = line.find(':');
  if (colon == std::string_view::npos) return len;  // a folded or malformed line: ignored
  std::string_view name = Trim(line.substr(0, colon));
  std::string_view value = Trim(line.substr(colon + 1));
  if (base::EqualFoldASCII(name, "location")) t->location = true;
  t->head.headers.push_back(Header{std::string(name), std::string(value)});
  return len;
}

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* t = static_cast<Transfer*>(user);
  const size_t len = size * n;
  if (!t->started) {
    if (auto st = t->StartSink(); !st) {
      t->stop = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
  }
  std::string_view chunk(data, len);
  const uint64_t room = t->req->max_body - t->received;
  if (chunk.size() > room) {
    if (!t->req->truncate) {
      t->too_large = true;
      t->stop = t->TooLarge();
      return CURL_WRITEFUNC_ERROR;
    }
    chunk = chunk.substr(0, room);
    t->head.truncated = true;
  }
  if (!chunk.empty()) {
    if (auto st = t->sink->Write(chunk); !st) {
      t->stop = st.error();
      return CURL_WRITEFUNC_ERROR;
    }
    t->received += chunk.size();
  }
  return t->head.truncated ? CURL_WRITEFUNC_ERROR : len;
}

// Aborts from inside a transfer as soon as the context has ended; the multi wait below is
// woken separately.
int OnProgress(void* user, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Transfer*>(user)->ctx->Done() ? 1 : 0;
}

// Every descriptor of ours is close-on-exec, libcurl's sockets too.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

struct Handles {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  bool added = false;
  ~Handles() {
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }
};

base::Status CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail("build request: out of memory");
  const CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", ErrInvalidURL.Text(), curl_url_strerror(rc)), ErrInvalidURL));
  }
  return {};
}

bool BrokeOff(CURLcode rc) {
  return rc == CURLE_PARTIAL_FILE || rc == CURLE_RECV_ERROR || rc == CURLE_OPERATION_TIMEDOUT ||
         rc == CURLE_BAD_CONTENT_ENCODING;
}

}  // namespace

base::Result<Head> Stream(const base::Context& ctx, const Request& req, Sink& sink) {
  GlobalInit();
  if (auto err = ctx.Err()) return base::Fail(*err);
  const bool sends_body = req.method == "POST" || req.method == "PUT" || req.method == "PATCH";
  if (req.method != "GET" && req.method != "DELETE" && !sends_body) {
    return base::Failf("build request: unsupported method {}", req.method);
  }
  if (auto st = CheckURL(req.url); !st) return base::Fail(st.error());

  Handles h;
  h.multi = curl_multi_init();
  h.easy = curl_easy_init();
  if (h.multi == nullptr || h.easy == nullptr) {
    return base::Fail("build request: cannot create an HTTP handle");
  }
  for (const Header& hd : req.headers) {
    curl_slist* next = curl_slist_append(h.headers, fmt::format("{}: {}", hd.name, hd.value).c_str());
    if (next == nullptr) return base::Fail("build request: out of memory");
    h.headers = next;
  }
  if (sends_body) {
    // No "Expect: 100-continue" round trip before the body.
    curl_slist* next = curl_slist_append(h.headers, "Expect:");
    if (next == nullptr) return base::Fail("build request: out of memory");
    h.headers = next;
  }

  Transfer t;
  t.ctx = &ctx;
  t.req = &req;
  t.sink = &sink;
  t.easy = h.easy;
  char errbuf[CURL_ERROR_SIZE] = {0};
  const long timeout_ms = static_cast<long>(
      std::max<int64_t>(1, std::chrono::duration_cast<std::chrono::milliseconds>(req.timeout).count()));
  CURL* e = h.easy;
  bool ok = curl_easy_setopt(e, CURLOPT_URL, req.url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, req.max_redirects > 0 ? 1L : 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, static_cast<long>(req.max_redirects)) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, timeout_ms) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HEADERDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_XFERINFOFUNCTION, OnProgress) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_XFERINFODATA, &t) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOPROGRESS, 0L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            (h.headers == nullptr || curl_easy_setopt(e, CURLOPT_HTTPHEADER, h.headers) == CURLE_OK);
  if (ok && sends_body) {
    ok = curl_easy_setopt(e, CURLOPT_POST, 1L) == CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(req.body.size())) ==
             CURLE_OK &&
         curl_easy_setopt(e, CURLOPT_POSTFIELDS, req.body.data()) == CURLE_OK;
  } else if (ok) {
    ok = curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK;
  }
  // PUT, PATCH and DELETE go out as a POST or GET whose method line is replaced.
  if (ok && req.method != "GET" && req.method != "POST") {
    ok = curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str()) == CURLE_OK;
  }
  if (!ok) return base::Fail("build request: the HTTP library refused an option");
  if (curl_multi_add_handle(h.multi, e) != CURLM_OK) {
    return base::Fail("build request: cannot start the transfer");
  }
  h.added = true;

  // Wakes the wait below when ctx ends. Declared after the handles, so it is removed
  // (waiting for a running call) before they are released.
  CURLM* multi = h.multi;
  auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(h.multi, &running);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
    if (running == 0) break;
    if (auto err = ctx.Err()) return base::Fail(*err);
    mc = curl_multi_poll(h.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  while (CURLMsg* msg = curl_multi_info_read(h.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  if (rc == CURLE_WRITE_ERROR && t.head.truncated) rc = CURLE_OK;  // stopped at the cap
  if (rc != CURLE_OK) {
    if (auto err = ctx.Err()) return base::Fail(*err);
    if (t.stop) return base::Fail(*t.stop);
    std::string why = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
    if (t.final_head && BrokeOff(rc)) return base::Fail(base::Error::WithCause(why, ErrBodyCut));
    return base::Fail(std::move(why));
  }
  if (!t.started) {
    if (auto st = t.StartSink(); !st) return base::Fail(st.error());
  }
  if (!t.head.truncated && t.head.content_length >= 0 &&
      t.received != static_cast<uint64_t>(t.head.content_length)) {
    return base::Fail(base::Error::WithCause(
        fmt::format("response body of {} bytes ended after {}", t.head.content_length, t.received),
        ErrBodyCut));
  }
  return t.head;
}

}  // namespace tarno::httpget
