/*
 * Runs one HTTP GET on a background thread and turns the bytes of a 200 response into a queue of
 * events, while any other response is kept as plain text. Run drives curl's multi interface; curl
 * calls OnData from inside it, and OnData fills the buffers and lets Parse cut out complete
 * events. The waiting methods sleep on cv_ until that thread reports a status, an event or the
 * end. Queue, buffers, status_ and ended_ are guarded by mu_, while stop_ and paused_ are atomics
 * that the loop reads on each round.
 */
#include "test/e2e/sse.h"

#include <curl/curl.h>
#include <sys/socket.h>

namespace tarno::e2e {

namespace {

// curl calls this after creating the socket and before connecting, so the small buffer already
// applies when the connection is set up.
int SmallReceiveBuffer(void* clientp, curl_socket_t fd, curlsocktype) {
  int size = *static_cast<int*>(clientp);
  ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
  return CURL_SOCKOPT_OK;
}

}  // namespace

SseReader::SseReader(std::string url, int rcvbuf) {
  multi_ = curl_multi_init();
  // multi_ must exist before this line, since the new thread uses it at once.
  thread_ = std::thread([this, url = std::move(url), rcvbuf] { Run(url, rcvbuf); });
}

SseReader::~SseReader() {
  // The flag is set before the wakeup, so the loop finds it when its poll returns. The multi
  // handle is freed only after the join, when the thread no longer uses it.
  stop_.store(true);
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
  thread_.join();
  curl_multi_cleanup(static_cast<CURLM*>(multi_));
}

size_t SseReader::OnData(char* p, size_t size, size_t n, void* self_ptr) {
  auto* self = static_cast<SseReader*>(self_ptr);
  // Returning the pause code makes curl keep this chunk and deliver it again after the resume, so
  // nothing is lost.
  if (self->paused_.load()) return CURL_WRITEFUNC_PAUSE;
  long code = 0;
  curl_easy_getinfo(static_cast<CURL*>(self->easy_), CURLINFO_RESPONSE_CODE, &code);
  std::lock_guard lk(self->mu_);
  self->status_ = static_cast<int>(code);
  if (code != 200) {
    self->body_.append(p, size * n);
  } else {
    self->pending_.append(p, size * n);
    self->Parse();
  }
  self->cv_.notify_all();
  return size * n;
}

static size_t OnHeader(char*, size_t size, size_t n, void*) { return size * n; }

// Called with mu_ held. An event ends at an empty line; an incomplete one stays in pending_ for
// the next chunk. With "event: state\ndata: on\n\n" the separator is found at 21, 23 bytes are
// removed, and the event gets "state" and "on".
void SseReader::Parse() {
  for (;;) {
    auto end = pending_.find("\n\n");
    if (end == std::string::npos) return;
    std::string block = pending_.substr(0, end);
    pending_.erase(0, end + 2);
    SseEvent ev;
    size_t at = 0;
    while (at <= block.size()) {
      auto nl = block.find('\n', at);
      std::string line = block.substr(at, nl == std::string::npos ? std::string::npos : nl - at);
      if (line.starts_with(":")) {
        ev.data = line.substr(1);
      } else if (line.starts_with("event: ")) {
        ev.event = line.substr(7);
      } else if (line.starts_with("data: ")) {
        ev.data = line.substr(6);
      }
      if (nl == std::string::npos) break;
      at = nl + 1;
    }
    events_.push_back(std::move(ev));
  }
}

void SseReader::Run(std::string url, int rcvbuf) {
  CURL* easy = curl_easy_init();
  easy_ = easy;
  curl_easy_setopt(easy, CURLOPT_URL, url.c_str());
  curl_easy_setopt(easy, CURLOPT_WRITEFUNCTION, &SseReader::OnData);
  curl_easy_setopt(easy, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(easy, CURLOPT_HEADERFUNCTION, &OnHeader);
  curl_easy_setopt(easy, CURLOPT_NOSIGNAL, 1L);
  if (rcvbuf > 0) {
    curl_easy_setopt(easy, CURLOPT_SOCKOPTFUNCTION, &SmallReceiveBuffer);
    // curl keeps this pointer to Run's own parameter, which outlives the handle.
    curl_easy_setopt(easy, CURLOPT_SOCKOPTDATA, &rcvbuf);
    curl_easy_setopt(easy, CURLOPT_BUFFERSIZE, 1024L);
  }
  auto* multi = static_cast<CURLM*>(multi_);
  curl_multi_add_handle(multi, easy);
  bool was_paused = false;
  int running = 1;
  while (running > 0 && !stop_.load()) {
    curl_multi_perform(multi, &running);
    {
      long code = 0;
      curl_easy_getinfo(easy, CURLINFO_RESPONSE_CODE, &code);
      std::lock_guard lk(mu_);
      // Copies the status as soon as headers arrive, so Status need not wait for a first body
      // byte.
      if (code != 0 && status_ != code) {
        status_ = static_cast<int>(code);
        cv_.notify_all();
      }
    }
    const bool paused = paused_.load();
    // mu_ is not held here, because resuming may call OnData, which locks it.
    if (was_paused && !paused) curl_easy_pause(easy, CURLPAUSE_CONT);
    was_paused = paused;
    if (running > 0) curl_multi_poll(multi, nullptr, 0, 20, nullptr);
  }
  curl_multi_remove_handle(multi, easy);
  curl_easy_cleanup(easy);
  std::lock_guard lk(mu_);
  // Ending without any status means there was no response; 0 releases callers waiting in Status.
  if (status_ < 0) status_ = 0;
  ended_ = true;
  cv_.notify_all();
}

std::optional<SseEvent> SseReader::Next(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, within, [&] { return !events_.empty() || ended_; });
  // Events still queued after the end are handed out before nullopt.
  if (events_.empty()) return std::nullopt;
  SseEvent ev = std::move(events_.front());
  events_.pop_front();
  return ev;
}

std::optional<std::string> SseReader::NextState(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    // One deadline covers all calls to Next, so comments cannot extend the wait: with 1000 ms and
    // a comment after 400, 600 remain.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return std::nullopt;
    auto ev = Next(left);
    if (!ev) return std::nullopt;
    if (ev->event == "state") return ev->data;
  }
}

int SseReader::Status(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  cv_.wait_for(lk, within, [&] { return status_ >= 0; });
  return status_ < 0 ? 0 : status_;
}

bool SseReader::WaitEnded(std::chrono::milliseconds within) {
  std::unique_lock lk(mu_);
  return cv_.wait_for(lk, within, [&] { return ended_; });
}

std::string SseReader::Body() {
  std::lock_guard lk(mu_);
  return body_;
}

void SseReader::Pause(bool paused) {
  paused_.store(paused);
  curl_multi_wakeup(static_cast<CURLM*>(multi_));
}

}  // namespace tarno::e2e
