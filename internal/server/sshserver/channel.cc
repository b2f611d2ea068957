/*
 * Carries bytes, requests and open answers between application threads and the connection's
 * outgoing queue. Accept turns a pending open into a Channel over the same ChannelState, whose mu
 * guards the flags, window and buffer used here and whose cv wakes blocked calls. Messages are
 * queued while mu is held, so their order on the wire matches the order of the state changes.
 * Erase is called only after mu is released.
 */
#include "internal/server/sshserver/channel.h"

#include <algorithm>
#include <cstring>

#include "internal/server/sshserver/messages.h"
#include "internal/server/sshserver/mux.h"

namespace tarno::server::sshserver {

using base::Fail;
using base::Result;

namespace {

// A reader's buffer is compacted once this much of it has been read.
constexpr size_t kCompactAt = 256 * 1024;

}  // namespace

Channel::Channel(std::shared_ptr<Mux> mux, std::shared_ptr<ChannelState> st)
    : mux_(std::move(mux)), st_(std::move(st)) {}

Channel::~Channel() = default;

const std::string& Channel::Type() const { return st_->type; }
const std::string& Channel::ExtraData() const { return st_->extra; }

Result<size_t> Channel::Read(std::span<char> buf) {
  if (buf.empty()) return size_t{0};
  std::unique_lock lk(st_->mu);
  st_->cv.wait(lk, [&] {
    return st_->rpos < st_->rbuf.size() || st_->eof_in || st_->app_closed || st_->dead;
  });
  // The order of these tests matters: a local Close discards what is still buffered, while after
  // EOF or a lost connection the remaining bytes are delivered before the error.
  if (st_->app_closed) return Fail(ErrChannelClosed);
  if (st_->rpos < st_->rbuf.size()) {
    const size_t n = std::min(buf.size(), st_->rbuf.size() - st_->rpos);
    std::memcpy(buf.data(), st_->rbuf.data() + st_->rpos, n);
    st_->rpos += n;
    // A drained buffer is reset at no cost; otherwise the read prefix is erased only past
    // kCompactAt, so small reads do not shift the rest each time. With 300 KiB buffered and 32 KiB
    // reads, the eighth read erases 256 KiB and moves 44 KiB.
    if (st_->rpos == st_->rbuf.size()) {
      st_->rbuf.clear();
      st_->rpos = 0;
    } else if (st_->rpos >= kCompactAt) {
      st_->rbuf.erase(0, st_->rpos);
      st_->rpos = 0;
    }
    st_->unacked += static_cast<uint32_t>(n);
    mux_->MaybeAdjustLocked(*st_);
    return n;
  }
  if (st_->eof_in) return Fail(ErrChannelEOF);
  return Fail(ErrChannelClosed);
}

base::Status Channel::Write(std::string_view data) {
  while (!data.empty()) {
    // Wait for room in the connection's queue first, holding no channel lock, so that a
    // Close from another thread is never held up by a full queue.
    if (auto st = mux_->transport().WaitForSpace(); !st) return Fail(ErrChannelClosed);
    std::unique_lock lk(st_->mu);
    st_->cv.wait(lk, [&] {
      return st_->remote_window > 0 || st_->close_out || st_->close_in || st_->eof_out ||
             st_->app_closed || st_->dead;
    });
    // Checked again after the wait, and ahead of the window, so that a closed channel sends
    // nothing even with window left.
    if (st_->close_out || st_->close_in || st_->eof_out || st_->app_closed || st_->dead) {
      return Fail(ErrChannelClosed);
    }
    const size_t max_packet = std::min<size_t>(st_->remote_max_packet, kChannelMaxPacket);
    if (max_packet == 0) return Fail("ssh: the peer's maximum packet size is 0");
    // Never 0 here, so the loop always advances. With 100000 bytes to send, a window of 50000 and
    // 32 KiB packets, it sends 32768, then 17232, then waits for more window.
    const size_t n = std::min({data.size(), static_cast<size_t>(st_->remote_window), max_packet});
    st_->remote_window -= n;
    std::string payload;
    payload.reserve(n + 16);
    AppendChannelData(st_->remote_id, data.substr(0, n), payload);
    // Queued under the channel's lock: a CLOSE queued by Close comes after it, never before.
    if (!mux_->transport().SendControl(std::move(payload))) return Fail(ErrChannelClosed);
    data.remove_prefix(n);
  }
  return {};
}

base::Status Channel::CloseWrite() {
  std::lock_guard lk(st_->mu);
  if (st_->dead || st_->close_out || st_->app_closed) return Fail(ErrChannelClosed);
  // A repeated call succeeds without a second EOF. Setting eof_out also makes a Write waiting for
  // window fail once it is notified.
  if (!st_->eof_out) {
    st_->eof_out = true;
    (void)mux_->transport().SendControl(EncodeChannelRecipient(kMsgChannelEof, st_->remote_id));
    st_->cv.notify_all();
  }
  return {};
}

void Channel::Close() {
  bool both = false;
  {
    std::lock_guard lk(st_->mu);
    st_->app_closed = true;
    if (!st_->close_out) {
      st_->close_out = true;
      if (!st_->dead) {
        (void)mux_->transport().SendControl(
            EncodeChannelRecipient(kMsgChannelClose, st_->remote_id));
      }
    }
    st_->cv.notify_all();
    // Read under the lock, acted on after it. If the peer's CLOSE has not arrived yet, the channel
    // stays registered with the mux.
    both = st_->close_in;
  }
  if (both) mux_->Erase(st_->local_id);
}

Result<bool> Channel::SendRequest(std::string_view type, bool want_reply, std::string_view data) {
  std::unique_lock lk(st_->mu);
  if (st_->dead || st_->close_out) return Fail(ErrChannelClosed);
  // Counted before sending, with mu held until the wait, so a fast reply cannot be missed.
  const size_t before = st_->replies.size();
  if (!mux_->transport().SendControl(Encode(
          ChannelRequest{st_->remote_id, std::string(type), want_reply, std::string(data)}))) {
    return Fail(ErrChannelClosed);
  }
  if (!want_reply) return true;
  st_->cv.wait(lk, [&] { return st_->replies.size() > before || st_->dead || st_->close_in; });
  // A reply that arrived before the channel ended still counts; only its absence is an error.
  if (st_->replies.size() <= before) return Fail(ErrChannelClosed);
  const bool ok = st_->replies.front();
  st_->replies.pop_front();
  return ok;
}

NewChannel::NewChannel(std::shared_ptr<Mux> mux, std::shared_ptr<ChannelState> st)
    : mux_(std::move(mux)), st_(std::move(st)) {}

NewChannel::~NewChannel() {
  if (!answered_) Reject(OpenFailure::kConnectFailed, "channel not accepted");
}

const std::string& NewChannel::Type() const { return st_->type; }
const std::string& NewChannel::ExtraData() const { return st_->extra; }

Result<std::shared_ptr<Channel>> NewChannel::Accept() {
  if (answered_) return Fail("ssh: channel open answered already");
  // Set before anything can fail, so after a failed Accept neither Reject nor the destructor sends
  // a second answer.
  answered_ = true;
  {
    std::lock_guard lk(st_->mu);
    if (st_->dead) return Fail(ErrChannelClosed);
    // Changed under the same lock that queues the confirmation, so whoever takes mu after the
    // confirmation is queued finds the channel open.
    st_->phase = ChannelState::Phase::kOpen;
    if (!mux_->transport().SendControl(Encode(OpenConfirmation{
            st_->remote_id, st_->local_id, kChannelWindow, kChannelMaxPacket}))) {
      return Fail(ErrChannelClosed);
    }
  }
  return std::make_shared<Channel>(mux_, st_);
}

void NewChannel::Reject(OpenFailure code, std::string_view text) {
  if (answered_) return;
  answered_ = true;
  {
    std::lock_guard lk(st_->mu);
    st_->phase = ChannelState::Phase::kRefused;
    if (!st_->dead) {
      (void)mux_->transport().SendControl(Encode(OpenFailureMsg{
          st_->remote_id, static_cast<uint32_t>(code), std::string(text), ""}));
    }
  }
  // Runs even when the connection is dead and no refusal was sent, so the entry is given up either
  // way.
  mux_->Erase(st_->local_id);
}

}  // namespace tarno::server::sshserver
