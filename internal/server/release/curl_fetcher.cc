/*
 * Performs one HTTP GET through libcurl's multi interface, so that waiting on the network can be
 * interrupted when the caller's context ends. Get checks the URL, creates the handles, sets the
 * options and then drives the transfer in a loop, while the write callback appends body bytes to
 * the response through a sink on Get's stack. Once the loop is over, the transfer's own result
 * code decides between a response, the context's error and a transport error. Handles belong to a
 * single call; the library's one-time initialisation is shared by the whole process.
 */
#include "internal/server/release/curl_fetcher.h"

#include <sys/socket.h>

#include <curl/curl.h>

#include <memory>
#include <mutex>

namespace tarno::server::release {
namespace {

void GlobalInit() {
  static std::once_flag once;
  // Concurrent first calls wait here until the initialisation has finished, so no handle is
  // created before it.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

struct Sink {
  Response* out;
  size_t max;
};

size_t OnData(char* data, size_t size, size_t n, void* user) {
  auto* sink = static_cast<Sink*>(user);
  size_t len = size * n;
  // The body never grows past max, so this cannot wrap. With max 10 and 8 bytes held, room is 2: a
  // chunk of 5 adds 2 bytes and sets truncated, while a chunk of 2 fits and leaves it false.
  size_t room = sink->max - sink->out->body.size();
  if (len > room) {
    // Keep what fits and stop the transfer: the rest is never read.
    sink->out->body.append(data, room);
    sink->out->truncated = true;
    // Ends the transfer with CURLE_WRITE_ERROR, which Get turns back into success when truncated
    // is set.
    return CURL_WRITEFUNC_ERROR;
  }
  sink->out->body.append(data, len);
  return len;
}

// One transfer's handles, released in the order libcurl requires.
struct Transfer {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  bool added = false;
  ~Transfer() {
    // An easy handle has to leave its multi handle before either is cleaned up; added stays false
    // on the early returns that come before it has joined.
    if (added) curl_multi_remove_handle(multi, easy);
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

base::Status CheckURL(const std::string& url) {
  std::unique_ptr<CURLU, decltype(&curl_url_cleanup)> u(curl_url(), curl_url_cleanup);
  if (!u) return base::Fail("build request: out of memory");
  // With no flags set, a scheme is required rather than guessed.
  CURLUcode rc = curl_url_set(u.get(), CURLUPART_URL, url.c_str(), 0);
  if (rc != CURLUE_OK) {
    // The URL itself is left out: it may carry credentials.
    return base::Fail(base::Error::WithCause(
        fmt::format("{}: {}", ErrInvalidURL.Text(), curl_url_strerror(rc)), ErrInvalidURL));
  }
  return {};
}

// Every descriptor of ours is close-on-exec; curl opens its sockets without the flag
// unless asked through this callback.
curl_socket_t OpenSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

}  // namespace

CurlFetcher::CurlFetcher(std::chrono::milliseconds timeout) : timeout_(timeout) {}

base::Result<Response> CurlFetcher::Get(const base::Context& ctx, const std::string& url,
                                        size_t max_body) {
  GlobalInit();
  if (auto st = CheckURL(url); !st) return base::Fail(st.error());

  Transfer t;
  t.multi = curl_multi_init();
  t.easy = curl_easy_init();
  if (t.multi == nullptr || t.easy == nullptr) {
    return base::Fail("build request: cannot create an HTTP handle");
  }
  Response resp;
  Sink sink{&resp, max_body};
  char errbuf[CURL_ERROR_SIZE] = {0};
  CURL* e = t.easy;
  // The chain stops at the first option that fails. The scheme list is set separately for
  // redirects, and NOSIGNAL keeps libcurl's time-outs from using signals, which do not suit a
  // threaded process.
  bool ok = curl_easy_setopt(e, CURLOPT_URL, url.c_str()) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https") == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(timeout_.count())) ==
                CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_HTTPGET, 1L) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_WRITEDATA, &sink) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf) == CURLE_OK &&
            curl_easy_setopt(e, CURLOPT_OPENSOCKETFUNCTION, OpenSocket) == CURLE_OK;
  if (!ok) return base::Fail("build request: cannot set HTTP options");
  if (curl_multi_add_handle(t.multi, e) != CURLM_OK) {
    return base::Fail("build request: cannot start the transfer");
  }
  t.added = true;

  // Wakes the wait below when ctx ends; removed (waiting for a running call) before the
  // handles are released, since it is declared after them.
  CURLM* multi = t.multi;
  // curl_multi_wakeup is the multi call that may be made from another thread while this one is
  // polling.
  auto reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });

  for (;;) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(t.multi, &running);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
    if (running == 0) break;
    // Tested after the perform step, so a transfer that has just completed is still judged by its
    // own result.
    if (auto err = ctx.Err()) return base::Fail(*err);
    // Returns on socket activity, on a wakeup or after at most 1000 ms; a wakeup sent just before
    // the call makes it return at once.
    mc = curl_multi_poll(t.multi, nullptr, 0, 1000, nullptr);
    if (mc != CURLM_OK) return base::Fail(curl_multi_strerror(mc));
  }

  CURLcode rc = CURLE_OK;
  int queued = 0;
  // The return value of curl_multi_perform covers the multi handle only; the transfer's own
  // outcome arrives as a queued message.
  while (CURLMsg* msg = curl_multi_info_read(t.multi, &queued)) {
    if (msg->msg == CURLMSG_DONE && msg->easy_handle == e) rc = msg->data.result;
  }
  if (rc == CURLE_WRITE_ERROR && resp.truncated) rc = CURLE_OK;  // stopped at the cap
  if (rc != CURLE_OK) {
    // A context that has ended takes precedence over whatever transport error came with it.
    if (auto err = ctx.Err()) return base::Fail(*err);
    return base::Fail(errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  }
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &resp.status);
  return resp;
}

}  // namespace tarno::server::release
