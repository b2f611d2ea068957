/*
 * Carries many channels over one SSH transport. Run reads messages in a loop and Dispatch applies
 * each to the channel it names, while Open and GlobalRequest, called from other threads, send a
 * message and sleep until Dispatch records the answer. mu_ guards the channel table, the id
 * counter, the global replies and dead_; each channel's own mu guards its state, and where both
 * are held mu_ comes first. An error from Dispatch ends the whole connection, whereas a refused
 * channel or request is answered and the loop goes on.
 */
#include "internal/server/sshserver/mux.h"

#include "internal/server/sshserver/messages.h"

namespace tarno::server::sshserver {

using base::Error;
using base::Fail;
using base::Failf;
using base::Result;

namespace {

constexpr std::string_view kTooManyChannels = "too many open channels";

}  // namespace

Mux::Mux(std::unique_ptr<Transport> transport, size_t max_channels)
    : transport_(std::move(transport)), max_channels_(max_channels) {}

// Blocks until reading or dispatching fails and returns that error. The transport is aborted here
// just for a dispatch error, as a read error already comes from the transport itself.
base::Status Mux::Run(ChannelHandler* handler) {
  for (;;) {
    auto msg = transport_->ReadMessage();
    base::Status st;
    if (!msg) {
      st = Fail(msg.error());
    } else {
      st = Dispatch(*msg, handler);
      if (!st) transport_->Abort();
    }
    if (!st) {
      FailAll();
      return st;
    }
  }
}

// Marks no channel dead itself; FailAll does that when Run leaves its loop.
void Mux::Close() { transport_->Abort(); }

// dead_ and the walk over the table share one hold of mu_. An Open that registered earlier is
// therefore woken here, and a later one sees dead_ and gives up, so neither waits for an answer
// that cannot come.
void Mux::FailAll() {
  std::lock_guard lk(mu_);
  dead_ = true;
  for (auto& [id, st] : channels_) {
    std::lock_guard slk(st->mu);
    st->dead = true;
    st->cv.notify_all();
  }
  global_cv_.notify_all();
}

// Null for an unknown id. The shared pointer keeps the state alive for its holder even after
// Erase.
std::shared_ptr<ChannelState> Mux::Find(uint32_t local_id) {
  std::lock_guard lk(mu_);
  auto it = channels_.find(local_id);
  return it == channels_.end() ? nullptr : it->second;
}

void Mux::Erase(uint32_t local_id) {
  std::lock_guard lk(mu_);
  channels_.erase(local_id);
}

// The caller holds st.mu. Credit is returned once half a window has gathered, which saves an
// adjust message for each small read, and not at all once either side has closed.
void Mux::MaybeAdjustLocked(ChannelState& st) {
  if (st.unacked < kChannelWindow / 2 || st.close_in || st.close_out || st.dead) return;
  st.local_window += st.unacked;
  (void)transport_->SendControl(Encode(WindowAdjust{st.remote_id, st.unacked}));
  st.unacked = 0;
}

base::Status Mux::HandleOpen(std::string_view msg, ChannelHandler* handler) {
  auto open = DecodeChannelOpen(msg);
  if (!open) return Fail(open.error());
  std::shared_ptr<ChannelState> st;
  {
    std::lock_guard lk(mu_);
    // The table also holds channels made by Open, so those count towards the cap although Open
    // itself does not check it.
    if (channels_.size() < max_channels_ && handler != nullptr) {
      st = std::make_shared<ChannelState>();
      st->local_id = next_id_++;
      st->remote_id = open->sender;
      st->type = open->type;
      st->extra = open->extra;
      st->remote_window = open->window;
      st->remote_max_packet = open->max_packet;
      // Until the phase becomes kOpen, Dispatch treats a channel message for this id as a protocol
      // error.
      st->phase = ChannelState::Phase::kPending;
      channels_[st->local_id] = st;
    }
  }
  if (st == nullptr) {
    // Each open channel costs its handler threads: the cap keeps one connection from
    // taking them without bound.
    const bool capped = handler != nullptr;
    const OpenFailure code =
        capped ? OpenFailure::kResourceShortage : OpenFailure::kAdministrativelyProhibited;
    const std::string_view text = capped ? kTooManyChannels : "no channels are accepted";
    // The owner hears of it first (it audits), then the peer.
    if (capped) handler->OnChannelRefused(open->type, open->extra, code, text);
    (void)transport_->SendControl(Encode(
        OpenFailureMsg{open->sender, static_cast<uint32_t>(code), std::string(text), ""}));
    return {};
  }
  // Called without mu_, so the handler may use the mux. shared_from_this requires the Mux to be
  // owned by a shared_ptr.
  handler->OnChannelOpen(std::make_unique<NewChannel>(shared_from_this(), st));
  return {};
}

base::Status Mux::Dispatch(std::string_view msg, ChannelHandler* handler) {
  const uint8_t t = MsgType(msg);
  switch (t) {
    case kMsgGlobalRequest: {
      auto req = DecodeGlobalRequest(msg);
      if (!req) return Fail(req.error());
      // No global request is acted on, whatever its name; one that wants a reply gets a failure.
      if (req->want_reply) {
        (void)transport_->SendControl(std::string(1, static_cast<char>(kMsgRequestFailure)));
      }
      return {};
    }
    case kMsgRequestSuccess:
    case kMsgRequestFailure: {
      if (msg.size() != 1 && t == kMsgRequestFailure) return Fail("ssh: malformed REQUEST_FAILURE");
      std::lock_guard lk(mu_);
      // Replies carry no request id, so they are queued in order of arrival.
      global_replies_.push_back(t == kMsgRequestSuccess);
      global_cv_.notify_all();
      return {};
    }
    case kMsgChannelOpen:
      return HandleOpen(msg, handler);
    case kMsgChannelOpenConfirmation: {
      auto m = DecodeOpenConfirmation(msg);
      if (!m) return Fail(m.error());
      auto st = Find(m->recipient);
      if (st == nullptr) return Failf("ssh: confirmation for unknown channel {}", m->recipient);
      std::lock_guard lk(st->mu);
      // A second confirmation is refused too, since the first has moved the phase to kOpen; the
      // peer cannot reset its window this way.
      if (st->phase != ChannelState::Phase::kOpening) {
        return Failf("ssh: unexpected confirmation for channel {}", m->recipient);
      }
      st->remote_id = m->sender;
      st->remote_window = m->window;
      st->remote_max_packet = m->max_packet;
      st->phase = ChannelState::Phase::kOpen;
      st->cv.notify_all();
      return {};
    }
    case kMsgChannelOpenFailure: {
      auto m = DecodeOpenFailure(msg);
      if (!m) return Fail(m.error());
      auto st = Find(m->recipient);
      if (st == nullptr) return Failf("ssh: open failure for unknown channel {}", m->recipient);
      {
        std::lock_guard lk(st->mu);
        if (st->phase != ChannelState::Phase::kOpening) {
          return Failf("ssh: unexpected open failure for channel {}", m->recipient);
        }
        st->refusal = OpenRefusal{static_cast<OpenFailure>(m->code), m->description};
        st->phase = ChannelState::Phase::kRefused;
        st->cv.notify_all();
      }
      // Done after st->mu is released, because FailAll locks mu_ first and the reverse order could
      // deadlock. Open still holds its own pointer to the refusal.
      Erase(m->recipient);
      return {};
    }
    default:
      break;
  }

  if (t < kMsgChannelWindowAdjust || t > kMsgChannelFailure) {
    // Authentication messages after success are ignored (RFC 4252 section 5.1); anything
    // else is unknown here.
    if (t >= 50 && t <= 79) return {};
    (void)transport_->SendControl(EncodeUnimplemented(transport_->LastSeq()));
    return {};
  }

  // Messages about one open channel.
  uint32_t id = 0;
  // Its data is a view into msg and must be used before Dispatch returns.
  ChannelData data;
  WindowAdjust adjust;
  ChannelRequest request;
  if (t == kMsgChannelData || t == kMsgChannelExtendedData) {
    auto m = DecodeChannelData(msg);
    if (!m) return Fail(m.error());
    data = *m;
    id = data.recipient;
  } else if (t == kMsgChannelWindowAdjust) {
    auto m = DecodeWindowAdjust(msg);
    if (!m) return Fail(m.error());
    adjust = *m;
    id = adjust.recipient;
  } else if (t == kMsgChannelRequest) {
    auto m = DecodeChannelRequest(msg);
    if (!m) return Fail(m.error());
    request = std::move(*m);
    id = request.recipient;
  } else {
    auto m = DecodeChannelRecipient(msg, t);
    if (!m) return Fail(m.error());
    id = *m;
  }
  auto st = Find(id);
  if (st == nullptr) return Failf("ssh: message {} for unknown channel {}", t, id);
  bool erase = false;
  {
    std::lock_guard lk(st->mu);
    if (st->phase != ChannelState::Phase::kOpen) {
      return Failf("ssh: message {} for channel {} before it was confirmed", t, id);
    }
    switch (t) {
      case kMsgChannelWindowAdjust:
        // This can only be true if remote_window is wider than 32 bits; in uint32_t the sum would
        // wrap first.
        if (st->remote_window + adjust.bytes > UINT32_MAX) {
          return Failf("ssh: window of channel {} grown past 2^32-1", id);
        }
        st->remote_window += adjust.bytes;
        break;
      case kMsgChannelData:
      case kMsgChannelExtendedData: {
        const size_t n = data.data.size();
        // Checked before the subtraction, which would otherwise wrap: with 100 bytes of window
        // left, 100 leaves 0 and 101 ends the connection.
        if (n > st->local_window || n > kChannelMaxPacket) {
          return Failf("ssh: data of channel {} exceeds its window or packet size", id);
        }
        st->local_window -= static_cast<uint32_t>(n);
        if (st->app_closed || st->eof_in) break;  // nobody reads it any more
        if (t == kMsgChannelExtendedData) {
          // Not read by anyone: granted back as if read.
          st->unacked += static_cast<uint32_t>(n);
          MaybeAdjustLocked(*st);
        } else {
          st->rbuf.append(data.data);
        }
        break;
      }
      case kMsgChannelEof:
        st->eof_in = true;
        break;
      case kMsgChannelClose:
        st->eof_in = true;
        st->close_in = true;
        // If our CLOSE went first, this one is the answer to it and must not be answered again.
        if (!st->close_out) {
          st->close_out = true;
          (void)transport_->SendControl(EncodeChannelRecipient(kMsgChannelClose, st->remote_id));
        }
        erase = true;
        break;
      case kMsgChannelRequest:
        // Nothing more may be sent on a channel after our CLOSE, not even a refusal.
        if (request.want_reply && !st->close_out) {
          (void)transport_->SendControl(
              EncodeChannelRecipient(kMsgChannelFailure, st->remote_id));
        }
        break;
      case kMsgChannelSuccess:
      case kMsgChannelFailure:
        st->replies.push_back(t == kMsgChannelSuccess);
        break;
    }
    st->cv.notify_all();
  }
  if (erase) Erase(id);
  return {};
}

// Must not be called on the thread that is in Run, because the answer it waits for is delivered
// there.
Result<std::shared_ptr<Channel>> Mux::Open(std::string_view type, std::string_view extra) {
  auto st = std::make_shared<ChannelState>();
  st->type = type;
  st->extra = extra;
  st->phase = ChannelState::Phase::kOpening;
  {
    std::lock_guard lk(mu_);
    if (dead_) return Fail(ErrChannelClosed);
    st->local_id = next_id_++;
    // Registered before sending: the confirmation can arrive before SendControl returns, and an
    // unknown id would end the connection.
    channels_[st->local_id] = st;
  }
  if (!transport_->SendControl(Encode(ChannelOpen{std::string(type), st->local_id,
                                                  kChannelWindow, kChannelMaxPacket,
                                                  std::string(extra)}))) {
    Erase(st->local_id);
    return Fail(ErrChannelClosed);
  }
  std::unique_lock lk(st->mu);
  st->cv.wait(lk, [&] { return st->phase != ChannelState::Phase::kOpening || st->dead; });
  if (st->phase == ChannelState::Phase::kOpen) {
    lk.unlock();
    return std::make_shared<Channel>(shared_from_this(), st);
  }
  // The refusal travels as the error's payload, so the caller can read the peer's code as well as
  // its text.
  if (st->refusal) {
    return Fail(Error::WithPayload(st->refusal->description, *st->refusal));
  }
  return Fail(ErrChannelClosed);
}

Result<bool> Mux::GlobalRequest(std::string_view name, bool want_reply, std::string_view data) {
  std::unique_lock lk(mu_);
  if (!transport_->SendControl(
          Encode(sshserver::GlobalRequest{std::string(name), want_reply, std::string(data)}))) {
    return Fail(ErrChannelClosed);
  }
  // Without a reply wanted, true means just that the request was sent.
  if (!want_reply) return true;
  global_cv_.wait(lk, [&] { return !global_replies_.empty() || dead_; });
  // Tested instead of dead_, so a reply queued before the connection died is still returned.
  if (global_replies_.empty()) return Fail(ErrChannelClosed);
  const bool ok = global_replies_.front();
  global_replies_.pop_front();
  return ok;
}

}  // namespace tarno::server::sshserver
