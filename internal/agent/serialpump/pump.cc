/*
 * Moves a guest's console output from its connection to the ring, the log and the viewers' queues,
 * and viewers' input the other way. Run dials, and Drain hands what it reads to Publish, which
 * offers one shared chunk to the viewers; TakeAll collects it on the viewer's side. The pump's mu_
 * orders Publish, Subscribe and Stop against one another. Contexts are cancelled outside that
 * lock, because cancelling runs callbacks.
 */
#include "internal/agent/serialpump/pump.h"

#include <algorithm>
#include <array>
#include <vector>

namespace tarno::agent::serialpump {

bool Viewer::Offer(Chunk c) {
  bool kept = false;
  {
    std::lock_guard l(mu_);
    if (closed_) return false;
    if (queue_.size() >= viewerDepth) {
      closed_ = true;
      queue_.clear();
    } else {
      // The min keeps the unsigned count from wrapping: 3 unanswered bytes met by a chunk of 10
      // leave 0.
      unanswered_ -= std::min(unanswered_, c->size());
      moves_++;
      queue_.push_back(std::move(c));
      kept = true;
    }
  }
  // TakeAll and AdmitInput wait on the same condition variable, so waking just one waiter could
  // pick the wrong one.
  cv_.notify_all();
  return kept;
}

void Viewer::CloseQueue() {
  {
    std::lock_guard l(mu_);
    closed_ = true;
    queue_.clear();
  }
  cv_.notify_all();
}

bool Viewer::Closed() {
  std::lock_guard l(mu_);
  return closed_;
}

std::vector<Chunk> Viewer::TakeAll(const base::Context& ctx) {
  // The callback takes and drops mu_ before notifying. Without that, a cancellation landing
  // between the waiter's check and its sleep would be missed.
  auto reg = ctx.OnDone([this] {
    { std::lock_guard l(mu_); }
    cv_.notify_all();
  });
  std::unique_lock l(mu_);
  cv_.wait(l, [&] { return closed_ || !queue_.empty() || ctx.Done(); });
  if (closed_ || ctx.Done()) return {};
  std::vector<Chunk> out(std::make_move_iterator(queue_.begin()),
                         std::make_move_iterator(queue_.end()));
  queue_.clear();
  moves_++;
  l.unlock();
  cv_.notify_all();  // input waiting for room
  return out;
}

bool Viewer::AdmitInput(size_t n) {
  std::unique_lock l(mu_);
  // The division rounds up: with nothing unanswered, 1 byte counts as one piece; with kInputChunk
  // bytes unanswered, 1 more makes two.
  auto fits = [&] {
    return closed_ ||
           queue_.size() + (unanswered_ + n + kInputChunk - 1) / kInputChunk <= kInputPause;
  };
  while (!fits()) {
    const uint64_t seen = moves_;
    // A change of moves_ ends this wait and starts a new one, so the timeout measures silence and
    // not the total time spent waiting.
    if (!cv_.wait_for(l, kEchoWait, [&] { return fits() || moves_ != seen; })) {
      unanswered_ = 0;  // nothing came back: a guest that does not echo
    }
  }
  if (closed_) return false;
  unanswered_ += n;
  return true;
}

Pump::Pump(std::string vmID, const ConsoleSource& src, std::string logPath, Settings s,
           base::Logger& log)
    : vmID_(std::move(vmID)),
      src_(src),
      settings_(std::move(s)),
      ring_(settings_.ringMax),
      log_(std::move(logPath), settings_.logMax, log) {}

// Failed dials wait kFirstBackoff, then twice and four times that, doubling while below
// kBackoffCap. A poke or a finished connection starts the series again.
void Pump::Run() {
  base::Duration backoff = kFirstBackoff;
  while (!stop_ctx_.Done()) {
    auto opened = src_.Open(vmID_);
    if (!opened) {
      switch (Backoff(backoff)) {
        case Woken::kStopped:
          return;
        case Woken::kPoked:
          backoff = kFirstBackoff;
          break;
        case Woken::kElapsed:
          if (backoff < kBackoffCap) backoff *= 2;
          break;
      }
      continue;
    }
    std::shared_ptr<cloudhv::UnixConn> conn = std::move(*opened);
    bool stopped = false;
    {
      std::lock_guard l(mu_);
      // A stop during the dial found no connection to shut down. Checking and storing under one
      // lock means that either this task sees stopped_ or Stop sees conn_.
      stopped = stopped_;
      if (!stopped) conn_ = conn;
    }
    if (stopped) {
      conn->Close();
      return;
    }
    Drain(*conn);
    {
      std::lock_guard l(mu_);
      if (conn_ == conn) conn_.reset();
    }
    // Shut down only: a viewer's input task may still hold the connection, and the last
    // holder closes the descriptor.
    conn->Close();
    backoff = kFirstBackoff;
  }
}

Pump::Woken Pump::Backoff(base::Duration d) {
  // A child context, so that a poke can end this wait without ending the pump.
  base::Context wait = stop_ctx_.WithCancel();
  {
    std::lock_guard l(mu_);
    if (stopped_) return Woken::kStopped;
    // A poke that came before the wait is used up here. wait_ctx_ is set under the same lock, so a
    // later poke finds it and cancels it.
    if (poked_) {
      poked_ = false;
      return Woken::kPoked;
    }
    wait_ctx_ = wait;
  }
  if (settings_.sleep) {
    (void)settings_.sleep(wait, d);
  } else {
    (void)wait.WaitFor(d);
  }
  std::lock_guard l(mu_);
  wait_ctx_.reset();
  if (stopped_ || stop_ctx_.Done()) return Woken::kStopped;
  if (poked_) {
    poked_ = false;
    return Woken::kPoked;
  }
  return Woken::kElapsed;
}

void Pump::Poke() {
  std::optional<base::Context> wait;
  {
    std::lock_guard l(mu_);
    poked_ = true;
    wait = wait_ctx_;
  }
  if (wait) wait->Cancel();
}

void Pump::Stop() {
  stop_ctx_.Cancel();
  std::map<uint64_t, std::shared_ptr<Viewer>> viewers;
  {
    std::lock_guard l(mu_);
    if (stopped_) return;
    stopped_ = true;
    // The shutdown ends a read that Drain is blocked in, which lets Run return.
    if (conn_) conn_->Close();
    conn_.reset();
    viewers.swap(viewers_);
    for (auto& [id, v] : viewers) v->CloseQueue();
    log_.Close();
  }
  for (auto& [id, v] : viewers) v->Interrupt();
}

void Pump::Drain(cloudhv::UnixConn& conn) {
  std::array<char, kReadChunk> buf;
  for (;;) {
    auto n = conn.Read(buf);
    // An error and an end of stream (0 bytes) are treated alike: Run dials again unless stopped.
    if (!n || *n == 0) return;
    Publish(std::string_view(buf.data(), *n));
  }
}

void Pump::Publish(std::string_view data) {
  // Copied once: the read buffer is reused, and every viewer shares this copy.
  Chunk chunk = std::make_shared<const std::string>(data);
  std::vector<std::shared_ptr<Viewer>> dropped;
  {
    // Ring and queues change under one lock, so a new viewer gets this chunk in its backlog or in
    // its queue, not in both.
    std::lock_guard l(mu_);
    if (stopped_) return;
    ring_.Append(*chunk);
    log_.Append(*chunk);
    for (auto it = viewers_.begin(); it != viewers_.end();) {
      if (it->second->Offer(chunk)) {
        ++it;
      } else {
        dropped.push_back(std::move(it->second));
        it = viewers_.erase(it);
      }
    }
  }
  for (auto& v : dropped) v->Interrupt();
}

base::Result<Pump::Subscription> Pump::Subscribe(const base::Context& ctx) {
  std::lock_guard l(mu_);
  if (stopped_) return base::Fail(ErrPumpStopped);
  Subscription s{ring_.Copy(), std::make_shared<Viewer>(next_id_++, ctx)};
  viewers_.emplace(s.viewer->id(), s.viewer);
  return s;
}

void Pump::Unsubscribe(const std::shared_ptr<Viewer>& v) {
  {
    std::lock_guard l(mu_);
    // Publish or Stop may have removed the viewer already, and a viewer's two tasks may both call
    // this; the queue is closed and the context ended either way.
    if (auto it = viewers_.find(v->id()); it != viewers_.end() && it->second == v) {
      viewers_.erase(it);
    }
  }
  v->CloseQueue();
  v->Interrupt();
}

std::shared_ptr<cloudhv::UnixConn> Pump::Conn() {
  std::lock_guard l(mu_);
  return conn_;
}

void Pump::WriteInput(std::string_view data) {
  // Outside the lock: the guest may be slow to take input. Errors are the guest's end
  // going away, which the pump's own read notices.
  if (std::shared_ptr<cloudhv::UnixConn> conn = Conn()) (void)conn->Write(data);
}

}  // namespace tarno::agent::serialpump
