// Channels of an SSH connection (RFC 4254): an open request waiting for its answer
// (NewChannel), an open channel (Channel) with flow control, and the direct-tcpip request
// data. Part of package sshserver; see sshserver.h.
//
// Flow control: this side advertises a 2 MiB window and 32 KiB packets and grants more
// window only as the reader takes data out, so a reader that stops stops the peer. Writes
// go out in packets no larger than the peer's maximum (and 32 KiB) and wait while the
// peer's window is spent, so a peer that stops reading stops the writer.
//
// Thread-safety: a Channel may be used from any threads, one reader and one writer at a
// time; Close and CloseWrite may come from any thread and unblock a waiting Read or Write.
// A NewChannel is answered once, from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "internal/base/error.h"

namespace tarno::server::sshserver {

class Mux;
struct ChannelState;

// The peer sent EOF or CLOSE and every byte before it has been read. Returned unwrapped.
inline const base::Error ErrChannelEOF = base::Error::Sentinel("EOF");
// The channel was closed on this side, or its connection ended.
inline const base::Error ErrChannelClosed = base::Error::Sentinel("ssh: channel closed");

// Reason codes of CHANNEL_OPEN_FAILURE (RFC 4254 section 5.1).
enum class OpenFailure : uint32_t {
  kAdministrativelyProhibited = 1,
  kConnectFailed = 2,
  kUnknownChannelType = 3,
  kResourceShortage = 4,
};

// The payload of an open refusal that a client receives: the error's text is the
// description.
struct OpenRefusal {
  OpenFailure code;
  std::string description;
};

// Window and packet size this side advertises for every channel.
inline constexpr uint32_t kChannelWindow = 2 * 1024 * 1024;
inline constexpr uint32_t kChannelMaxPacket = 32 * 1024;

class Channel {
 public:
  Channel(std::shared_ptr<Mux> mux, std::shared_ptr<ChannelState> st);
  // Does not close: a Channel dropped unclosed stays open until its connection ends.
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Reads at least one and at most buf.size() bytes, blocking until some arrive.
  // ErrChannelEOF once the peer's data has ended; ErrChannelClosed after Close or when the
  // connection has ended.
  base::Result<size_t> Read(std::span<char> buf);
  // Writes all of `data`, waiting for the peer's window. ErrChannelClosed when the channel
  // was closed (by either side) or the connection ended first; then an unknown part of
  // `data` has been sent.
  base::Status Write(std::string_view data);
  // Sends EOF: this side sends no more data. Reading goes on.
  base::Status CloseWrite();
  // Sends CLOSE, once; pending and later reads and writes fail with ErrChannelClosed.
  void Close();

  // The open request's channel type and type-specific data.
  const std::string& Type() const;
  const std::string& ExtraData() const;

  // Test client only: sends a channel request and, with want_reply, waits for the answer
  // (true for CHANNEL_SUCCESS).
  base::Result<bool> SendRequest(std::string_view type, bool want_reply, std::string_view data);

 private:
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<ChannelState> st_;
};

// A CHANNEL_OPEN from the peer that waits for its answer. Until answered it counts against
// the connection's channel cap.
class NewChannel {
 public:
  NewChannel(std::shared_ptr<Mux> mux, std::shared_ptr<ChannelState> st);
  // An unanswered request is refused with kConnectFailed, "channel not accepted".
  ~NewChannel();
  NewChannel(const NewChannel&) = delete;
  NewChannel& operator=(const NewChannel&) = delete;

  const std::string& Type() const;
  const std::string& ExtraData() const;

  // Confirms the channel. Fails when it was answered already or the connection has ended.
  base::Result<std::shared_ptr<Channel>> Accept();
  // Refuses it with `code` and `text` (the client shows the text). No effect when
  // answered already.
  void Reject(OpenFailure code, std::string_view text);

 private:
  std::shared_ptr<Mux> mux_;
  std::shared_ptr<ChannelState> st_;
  bool answered_ = false;
};

// What the owner of a connection does with the channels its peer opens.
class ChannelHandler {
 public:
  virtual ~ChannelHandler() = default;
  // The peer asked to open a channel. Runs on the connection's reading thread, which reads
  // nothing else meanwhile: answer at once, or hand `ch` to a thread of your own that
  // answers it later.
  virtual void OnChannelOpen(std::unique_ptr<NewChannel> ch) = 0;
  // The connection refuses an open by itself (its channel cap) with this code and text;
  // `extra` is the request's type-specific data. Called before the refusal is sent, on the
  // reading thread; must not block.
  virtual void OnChannelRefused(std::string_view type, std::string_view extra,
                                OpenFailure code, std::string_view text) {
    (void)type, (void)extra, (void)code, (void)text;
  }
};

// The type-specific data of a "direct-tcpip" CHANNEL_OPEN (RFC 4254 section 7.2).
struct DirectTCPIP {
  std::string host_to_connect;
  uint32_t port_to_connect = 0;
  std::string originator_ip;
  uint32_t originator_port = 0;
};

// Decodes the data of a direct-tcpip open; fails on a field that does not fit or trailing
// bytes ("ssh: malformed direct-tcpip request: ...").
base::Result<DirectTCPIP> DecodeDirectTCPIP(std::string_view extra);
std::string Encode(const DirectTCPIP& m);

}  // namespace tarno::server::sshserver
