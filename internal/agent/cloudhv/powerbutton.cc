// libcurl over the hypervisor's API socket. The multi interface lets the context's end
// wake the transfer at once (curl_multi_wakeup) instead of at the next progress tick.
#include "internal/agent/cloudhv/powerbutton.h"

#include <curl/curl.h>

#include <algorithm>
#include <atomic>
#include <mutex>

#include <fmt/format.h>

namespace tarno::agent::cloudhv {
namespace {

// The host in the URL only fills the Host header; the connection itself goes to the Unix socket
// set below.
constexpr char kURL[] = "http://localhost/api/v1/vm.power-button";
// An answer body is never used; a hypervisor that sends more than this is cut off.
constexpr size_t kMaxBody = 64 * 1024;

struct Transfer {
  size_t body = 0;
};

// Counts over all calls for one transfer. A body of exactly 65536 bytes passes; one byte more ends
// the transfer with a write error, so the caller gets an error and not the status.
size_t Discard(char*, size_t size, size_t n, void* userdata) {
  auto* t = static_cast<Transfer*>(userdata);
  t->body += size * n;
  return t->body > kMaxBody ? 0 : size * n;  // 0 aborts the transfer
}

// Returning 0 tells curl the upload is at its end. Without a callback curl would read from stdin.
size_t NoBody(char*, size_t, size_t, void*) { return 0; }

void GlobalInit() {
  // Callers may come from several threads, and curl's global setup has to be finished before the
  // first handle is made.
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

}  // namespace

base::Result<long> PressPowerButton(const base::Context& ctx, const std::string& socket,
                                    base::Duration timeout) {
  GlobalInit();
  auto fail = [](const base::Error& cause) {
    return base::Fail(base::Error::Wrap(fmt::format("PUT {}", kURL), cause));
  };
  CURL* easy = curl_easy_init();
  CURLM* multi = curl_multi_init();
  if (easy == nullptr || multi == nullptr) {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
    return fail(base::Error("curl init failed"));
  }
  Transfer t;
  char errbuf[CURL_ERROR_SIZE] = {};
  // curl takes 0 as "no timeout", so a bound under a millisecond, such as 500us, is raised to 1
  // instead of becoming endless.
  long timeout_ms = std::max<long>(
      1, std::chrono::duration_cast<std::chrono::milliseconds>(timeout).count());
  curl_easy_setopt(easy, CURLOPT_URL, kURL);
  curl_easy_setopt(easy, CURLOPT_UNIX_SOCKET_PATH, socket.c_str());
  curl_easy_setopt(easy, CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_REDIR_PROTOCOLS_STR, "http");
  curl_easy_setopt(easy, CURLOPT_FOLLOWLOCATION, 0L);
  // Keeps curl from using signals for its timeouts, which would affect the whole multi-threaded
  // process.
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(easy, CURLOPT_TIMEOUT_MS, timeout_ms);
  // An upload of zero bytes is a PUT with "Content-Length: 0" and no content type.
  curl_easy_setopt(easy, CURLOPT_UPLOAD, 1L);
  curl_easy_setopt(easy, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(0));
  curl_easy_setopt(easy, CURLOPT_READFUNCTION, NoBody);
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, Discard);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, &t);
  curl_easy_setopt(easy, CURLOPT_ERRORBUFFER, errbuf);
  curl_multi_add_handle(multi, easy);

  std::atomic<bool> canceled{false};
  // The callback uses `canceled` and `multi` by reference, so each way out below resets the
  // registration before cleaning up `multi`. The flag is set before the wakeup so that the woken
  // loop sees it.
  auto reg = ctx.OnDone([&] {
    canceled = true;
    curl_multi_wakeup(multi);
  });
  CURLcode rc = CURLE_OK;
  bool done = false;
  while (!done && !canceled) {
    int running = 0;
    if (CURLMcode mc = curl_multi_perform(multi, &running); mc != CURLM_OK) {
      reg.Reset();
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
      curl_multi_cleanup(multi);
      return fail(base::Error(curl_multi_strerror(mc)));
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        rc = msg->data.result;
        done = true;
      }
    }
    // A wakeup that arrives between the check and the poll isn't lost: curl makes the next poll
    // return at once.
    if (!done && !canceled) curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
  }
  reg.Reset();
  long status = 0;
  // Has to be read before the cleanup below frees the handle.
  if (done && rc == CURLE_OK) curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &status);
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  curl_multi_cleanup(multi);

  // `done` is what counts, so an answer that completed just as the context ended is still
  // returned.
  if (!done) return fail(ctx.Err().value_or(base::ErrCanceled));
  if (rc != CURLE_OK) {
    // errbuf has the more specific text but may be left empty; then the general text for the code
    // is used.
    return fail(base::Error(errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc)));
  }
  // Any HTTP status is a success here, 404 and 500 included; judging it is up to the caller.
  return status;
}

}  // namespace tarno::agent::cloudhv
