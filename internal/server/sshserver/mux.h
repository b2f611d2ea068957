// The connection protocol over a Transport (RFC 4254): the channel table, the dispatch of
// channel and global messages, flow control. Package-private; shared by the server
// connection and the test client.
//
// Threads: Run reads and dispatches on the connection's reading thread. Channels,
// NewChannels, Open and GlobalRequest are used from any thread. Locks: the Mux's mu_ may be
// taken before a channel's mu, never after; the Transport's lock is the innermost (its
// queue calls never block while holding a channel lock).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/server/sshserver/channel.h"
#include "internal/server/sshserver/transport.h"

namespace tarno::server::sshserver {

struct ChannelState {
  enum class Phase { kPending, kOpening, kOpen, kRefused };

  uint32_t local_id = 0;
  uint32_t remote_id = 0;
  std::string type;
  std::string extra;

  std::mutex mu;
  std::condition_variable cv;
  Phase phase = Phase::kPending;
  // Receiving.
  std::string rbuf;
  size_t rpos = 0;
  uint32_t local_window = kChannelWindow;  // what the peer may still send
  uint32_t unacked = 0;                    // taken by the reader, not yet granted again
  bool eof_in = false;
  bool close_in = false;
  // Sending.
  uint64_t remote_window = 0;
  uint32_t remote_max_packet = 0;
  bool eof_out = false;
  bool close_out = false;  // CLOSE sent (by Close, or in answer to the peer's)
  // Close was called: reading and writing are over for the owner.
  bool app_closed = false;
  // The connection ended.
  bool dead = false;
  // Test client: the refusal of our open, and answers to our channel requests.
  std::optional<OpenRefusal> refusal;
  std::deque<bool> replies;
};

class Mux : public std::enable_shared_from_this<Mux> {
 public:
  // `max_channels` caps the channels the peer may have open or pending at once.
  Mux(std::unique_ptr<Transport> transport, size_t max_channels);
  Mux(const Mux&) = delete;
  Mux& operator=(const Mux&) = delete;

  Transport& transport() { return *transport_; }

  // Reads and dispatches until the connection ends, then fails every channel. The peer's
  // opens go to `handler` (refused when it is null). Returns why it ended: ErrPeerClosed
  // (unwrapped or with the peer's DISCONNECT text) when the peer left.
  base::Status Run(ChannelHandler* handler);
  // Ends the connection; Run returns.
  void Close();

  // Test client: opens a channel and waits for the answer; a refusal is an error with an
  // OpenRefusal payload whose text is the peer's description.
  base::Result<std::shared_ptr<Channel>> Open(std::string_view type, std::string_view extra);
  // Test client: a global request; with want_reply, waits for the answer (true: success).
  base::Result<bool> GlobalRequest(std::string_view name, bool want_reply,
                                   std::string_view data);

  // For Channel and NewChannel.
  void Erase(uint32_t local_id);
  // Grants the peer more window when the reader has taken half of it. REQUIRES st.mu.
  void MaybeAdjustLocked(ChannelState& st);

 private:
  base::Status Dispatch(std::string_view msg, ChannelHandler* handler);
  base::Status HandleOpen(std::string_view msg, ChannelHandler* handler);
  std::shared_ptr<ChannelState> Find(uint32_t local_id);
  void FailAll();

  std::unique_ptr<Transport> transport_;
  const size_t max_channels_;

  std::mutex mu_;
  std::condition_variable global_cv_;
  std::map<uint32_t, std::shared_ptr<ChannelState>> channels_;
  uint32_t next_id_ = 0;
  bool dead_ = false;
  std::deque<bool> global_replies_;
};

}  // namespace tarno::server::sshserver
