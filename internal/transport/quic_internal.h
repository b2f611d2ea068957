// Inside the QUIC layer: the per-stream and per-connection state shared between an
// endpoint's event-loop thread and the user threads, and the endpoint that runs the loop.
//
// Threads and locks:
//  - Each Endpoint has one loop thread. It alone touches the socket, the connection-ID map,
//    the timers, and calls the ngtcp2 functions that read or write packets.
//  - Each ConnCore has a mutex `mu` that guards its ngtcp2 connection, its TLS session, its
//    streams and every field marked "guarded by mu". The loop holds it while it feeds
//    packets in or takes packets out; user threads hold it briefly to move bytes, to change
//    stream state with cheap ngtcp2 calls (stream credit, shutdowns, opening a stream) and
//    to wait on condition variables. Nothing holds it across a system call or user code.
//  - Endpoint::wake_mu_, Endpoint::accept_mu_ and the endpoint's BlockPool lock are leaves:
//    taken with or without a connection's mu, never the other way round.
//  - The loop wakes user threads after releasing mu where it can (NotifyQueued), readers
//    once per batch of datagrams read (WakeQueued), and user threads wake the loop once per
//    batch (WantStep): each wake-up is a system call on both sides.
//  - Fields marked "loop only" are touched by the loop thread alone, without locks.
#pragma once

#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/transport/bytequeue.h"
#include "internal/transport/quic.h"
#include "internal/transport/ring.h"
#include "internal/transport/tls.h"
#include "internal/transport/tls_session.h"
#include "internal/transport/token_bucket.h"
#include "internal/transport/udp.h"

namespace tarno::transport::detail {

using Clock = std::chrono::steady_clock;

// ngtcp2 timestamps: steady-clock nanoseconds.
ngtcp2_tstamp Now();
ngtcp2_tstamp ToTstamp(Clock::time_point t);

inline constexpr size_t kCidLen = 16;
inline constexpr size_t kMaxPacket = 1500;
// The UDP payload of packets to a peer on this host (a loopback address), at most. The
// loopback device carries far larger packets than a network (MTU 64 KiB), known without
// probing, and most of what a packet costs does not grow with its size (framing, header
// protection, acknowledgements, system calls). Other paths keep ngtcp2's default size and
// its path MTU discovery. A packet's stream data still spans at most two send blocks, and
// a datagram fits a receive slot.
inline constexpr size_t kLoopbackPayload = 32000;
static_assert(kLoopbackPayload <= kBlockSize && kLoopbackPayload <= UdpSocket::kRecvSlot);
// Packets a step may write on such a path beyond ngtcp2's send quantum (its pacing burst, at
// most 64 KiB: two of these packets). Steps that small spend much of their time on what a
// step costs (a look at the socket between steps, an acknowledgement from the peer for each)
// rather than on the data; on this path no queue but the peer's socket buffer takes a burst,
// and the congestion window bounds what is in flight whatever the step.
inline constexpr size_t kLoopbackStepPackets = 8;
// The largest packet written until the handshake is confirmed, on every path: the size
// every QUIC path carries, and what ngtcp2 itself uses before it has probed one. ngtcp2
// pads handshake packets (and a CONNECTION_CLOSE sent then) to the whole buffer.
inline constexpr size_t kPaddedPayload = NGTCP2_MAX_UDP_PAYLOAD_SIZE;
// The connection window in our transport parameters; the configured one follows in the
// first MAX_DATA (see FillSettings).
inline constexpr uint64_t kFirstConnectionWindow = 1;

// Stateless resets a listener sends, at most: after a restart every agent's next packet
// meets a connection the server no longer knows, and the reset is how the agent learns of
// it at once instead of after its idle time-out. A fleet of thousands sends a packet each
// within a keep-alive period, so the budget is thousands a second; it still bounds what a
// spoofer can make us send to a victim, and no reset is larger than its trigger.
inline constexpr uint64_t kResetsPerSecond = 5000;
inline constexpr uint64_t kResetBurst = 5000;
// How long a Retry token is good for: one round trip is all a real client needs.
inline constexpr ngtcp2_duration kRetryTokenLifetime = 10 * NGTCP2_SECONDS;

struct CidKey {
  uint8_t len = 0;
  uint8_t data[NGTCP2_MAX_CIDLEN] = {};
  static CidKey From(const uint8_t* p, size_t n);
  static CidKey From(const ngtcp2_cid& c) { return From(c.data, c.datalen); }
  bool operator==(const CidKey& o) const;
};
struct CidHash {
  size_t operator()(const CidKey& k) const;
};

struct StreamCore : std::enable_shared_from_this<StreamCore> {
  StreamCore(int64_t id, bool local, const std::shared_ptr<BlockPool>& pool)
      : id(id), local(local), rbuf(pool), sbuf(pool) {}
  const int64_t id;
  const bool local;  // opened by this end

  // All below guarded by the connection's mu.
  RecvQueue rbuf;
  bool fin_received = false;           // the peer's FIN arrived: rbuf holds the rest
  std::optional<base::Error> read_err; // reset by the peer or reading cancelled here
  std::optional<Clock::time_point> read_deadline;
  std::condition_variable read_cv;
  // A sleeping reader is woken once this many bytes wait (or the stream ends, fails, or
  // the connection runs short of credit): a reader that takes a frame's body in large
  // pieces then wakes a few times per frame instead of once per batch of datagrams.
  uint64_t read_low_water = 1;

  SendBuffer sbuf;
  bool fin_wanted = false;             // CloseWrite called
  bool fin_sent = false;               // the FIN went into a packet
  bool write_shut = false;             // CancelWrite, or the peer's STOP_SENDING
  std::optional<base::Error> write_err;
  std::optional<Clock::time_point> write_deadline;
  std::condition_variable write_cv;
  bool queued = false;                 // in the connection's send queue
  // A writer sleeps on a full send buffer; the loop wakes it once half the buffer has gone
  // out, so that it comes back with a large batch instead of a packet's worth.
  bool write_waiting = false;
  // A writer is copying bytes it was granted into blocks of its own, with the lock
  // released; they join sbuf when it is done. Other writers and CloseWrite wait for that:
  // their bytes, and the FIN, come after.
  bool copying = false;
  bool copy_waiters = false;           // someone waits on write_cv for `copying` to end
  bool read_notify_queued = false;     // in the connection's list of readers to wake

  bool ng_known = false;               // ngtcp2 has opened it (a peer's stream may be
                                       // known to us first, implied by a higher id)
  bool ng_open = true;                 // ngtcp2 has not closed it
  bool accepted = false;               // a peer's stream handed to the application
  bool limit_returned = false;         // the peer's stream credit for it was given back
  // Shutdowns asked for before ngtcp2 knew the stream, applied once it does.
  std::optional<uint64_t> pending_stop;
  std::optional<uint64_t> pending_reset;
};

// Packets produced by the loop, grouped for one sendmsg each (same path, same size but the
// last), sent once the connection's lock is released.
class TxQueue {
 public:
  TxQueue();
  // Room for one packet of up to `n` bytes at the end; valid until Commit or Clear.
  uint8_t* Reserve(size_t n);
  void Commit(const ngtcp2_path& path, size_t n);
  void Add(const Addr& remote, const Addr& local, const uint8_t* data, size_t n);
  bool empty() const { return batches_.empty(); }
  size_t packets() const { return packets_; }
  size_t bytes() const { return used_; }
  void Clear();

  struct Batch {
    Addr remote;
    Addr local;
    size_t off = 0;
    size_t len = 0;
    size_t segment = 0;
    size_t count = 0;
    bool open = true;  // more packets of `segment` bytes may join
  };
  const std::vector<Batch>& batches() const { return batches_; }
  const uint8_t* data() const { return buf_.data(); }

 private:
  void Append(const Addr& remote, const Addr& local, size_t n);
  std::vector<uint8_t> buf_;
  size_t used_ = 0;
  size_t packets_ = 0;
  std::vector<Batch> batches_;
};

class Endpoint;

class ConnCore : public std::enable_shared_from_this<ConnCore> {
 public:
  enum class State { kHandshake, kOpen, kClosing, kDraining, kClosed };

  // `pool`: the endpoint's spare buffer blocks, which the connection's streams share
  // (none: streams allocate their own).
  ConnCore(bool server, const QUICConfig& cfg, std::shared_ptr<BlockPool> pool = nullptr);
  ~ConnCore();
  ConnCore(const ConnCore&) = delete;
  ConnCore& operator=(const ConnCore&) = delete;

  // Set-up, before the connection is shared. `hd` is the client's first packet;
  // `original_dcid` is the connection id of the client's very first Initial when `hd`
  // carried a valid Retry token (the client's address is then proven), else null.
  // `max_payload`: the path's known packet size (UDP payload), used from the first packet
  // on without path MTU discovery; 0 for ngtcp2's default size and discovery.
  base::Status InitServer(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& remote,
                          const ServerTLSConfig& tls, const uint8_t* reset_secret,
                          const ngtcp2_cid* original_dcid, size_t max_payload = 0);
  base::Status InitClient(const Addr& local, const Addr& remote, const ClientTLSConfig& tls,
                          size_t max_payload = 0);

  // ---- Loop thread. Each takes mu itself; packets to send go to `tx`.
  // Datagrams of one path, in arrival order, fed in under one hold of the lock. The
  // readers they woke are told by WakeQueued, once per batch of datagrams.
  void OnDatagrams(const Addr& local, const Addr& remote,
                   std::span<const std::span<const uint8_t>> datagrams, ngtcp2_tstamp now,
                   TxQueue& tx);
  void OnTimer(ngtcp2_tstamp now, TxQueue& tx);
  // Wakes the readers and writers that datagrams queued for waking.
  void WakeQueued();
  // Applies requests from user threads, writes what can be sent, and reports what the
  // loop must do next.
  struct StepResult {
    ngtcp2_tstamp expiry = UINT64_MAX;
    bool more = false;            // stopped at the packet budget: step again soon
    bool handshake_done = false;  // first time: a listener queues the connection
    bool closed_now = false;      // the close error was just set: cancel the context
    bool finished = false;        // all state gone: forget the connection
    std::vector<std::pair<bool, CidKey>> cid_changes;  // (added?, cid)
  };
  StepResult Step(ngtcp2_tstamp now, TxQueue& tx);
  // The endpoint is going away: close without a closing period.
  void Abort();
  // The endpoint is going away: a connection that only drains is done.
  void StopDraining();

  // ---- Any thread.
  // Sets the close error (first close wins) and asks the loop to send CONNECTION_CLOSE.
  // Returns whether this call closed it.
  bool RequestClose(uint64_t code, std::string_view reason);
  std::optional<CloseInfo> GetCloseInfo() const;

  const bool server;
  const QUICConfig cfg;
  const base::Context ctx;  // cancelled with the close error once closed
  const std::shared_ptr<BlockPool> pool;
  Addr local_addr;          // the first path; fixed after Init
  Addr remote_addr;

  mutable std::mutex mu;
  std::condition_variable cv;  // state, incoming streams, stream credit

  // ---- Guarded by mu.
  State state = State::kHandshake;
  bool opened = false;  // the handshake completed, whatever the state became since
  ngtcp2_conn* conn = nullptr;
  std::optional<CloseInfo> close_info;
  bool close_pending = false;  // RequestClose set close_info; the loop has not sent it yet
  std::unordered_map<int64_t, std::shared_ptr<StreamCore>> streams;
  Ring<std::shared_ptr<StreamCore>> incoming;  // peer's streams, not yet accepted
  Ring<std::shared_ptr<StreamCore>> send_queue;
  uint64_t credit_since_wake = 0;  // read bytes whose credit the loop has not flushed
  uint64_t unread = 0;             // bytes in the streams' receive buffers, all together
  uint64_t credit_held = 0;        // consumed bytes whose connection credit is not released
  // A user thread asked the loop to step and the step has not started yet: later requests
  // ride on that one instead of waking the loop again (one wake-up per batch of writes or
  // reads, not per call).
  bool step_wanted = false;

  // The caller (mu held) changed something the loop must act on; true when it must also
  // wake the loop, false when a wake-up is already on its way.
  bool WantStep();

  // Streams and credit (mu held).
  // The application consumed n bytes of `s`; true when the loop should run soon to pass
  // the new credit on.
  bool ReturnCredit(StreamCore& s, uint64_t n);
  // Bytes that arrived, or that were dropped unread (their connection credit goes back at
  // once: nobody will read them).
  void Received(StreamCore& s, std::string_view data);
  void DroppedUnread(size_t n);
  // The most a reader may wait for before it is woken (read_low_water): a quarter of either
  // window, so that the peer can always send that much more while readers keep up.
  uint64_t MaxLowWater() const;
  // Whether the peer may have too little connection credit left to fill a waiting
  // reader's low water: then every reader with bytes is woken.
  bool ShortOfCredit() const;
  // Hands held connection credit to ngtcp2 when it is due; true when it did (the next
  // write pass announces it).
  bool ReleaseCredit();
  void GiveConnectionWindow();  // right after the ngtcp2 connection is made
  // Local shutdowns of a stream's sides (CancelRead, CancelWrite).
  void StopReading(StreamCore& s, uint64_t code);
  void ResetWriting(StreamCore& s, uint64_t code);
  void QueueSend(const std::shared_ptr<StreamCore>& s);
  void ReturnStreamLimit(StreamCore& s);  // a finished peer stream frees a slot
  void FailStreams();                     // wakes everything once the connection closes
  const base::Error& CloseError() const { return close_info->error; }

  // ---- Loop only.
  ngtcp2_tstamp timer_key = UINT64_MAX;
  // Its place in the listener's list of handshakes in progress, while it is in it.
  std::optional<std::list<std::shared_ptr<ConnCore>>::iterator> handshake_pos;
  bool dirty = false;
  bool fed = false;  // given datagrams in this read batch: its readers are to be woken
  std::vector<CidKey> cids;  // this connection's keys in the endpoint's map

  // ---- Guarded by Endpoint::wake_mu_.
  bool wake_queued = false;

 private:
  friend struct Callbacks;
  bool SetCloseInfo(CloseInfo info);  // mu held
  void HandleError(int rv, ngtcp2_tstamp now, TxQueue& tx);
  // A server whose handshake is done frees its TLS session (mu held, not inside a TLS
  // call): from then on the QUIC library's own key material does everything (packet
  // protection, key updates), and the session's ~10 KiB, kept for the connection's life,
  // were most of what an idle connection costs beside the library's own state. A client
  // keeps its session: it has one connection, and the server may still send it TLS
  // messages.
  void ReleaseTLS();
  void StartClosing(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now,
                    TxQueue& tx);
  void EnterDraining(ngtcp2_tstamp now);
  void Finish();
  // Returns whether it stopped at its packet budget with more to send.
  bool WritePackets(ngtcp2_tstamp now, TxQueue& tx);
  // Releases mu (held through `lk`), then wakes the readers and writers the loop queued
  // while it held it: woken under mu, they would only block on it. Loop thread.
  void NotifyQueued(std::unique_lock<std::mutex>& lk);
  void QueueReadNotify(StreamCore& s);
  ngtcp2_duration ClosingPeriod() const;
  void FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_callbacks& cb,
                    size_t max_payload);

  gnutls_session_t tls_ = nullptr;  // null once released (ReleaseTLS) or finished
  // The credentials and priorities tls_ uses, kept until it is deinitialised.
  std::shared_ptr<const void> tls_shared_;
  SessionLink link_;
  int64_t next_remote_stream_;            // the lowest peer stream id not yet seen
  std::vector<std::string> alpn_;               // what the client accepts from the server
  std::optional<base::Error> callback_error_;  // why one of our callbacks refused
  uint8_t callback_alert_ = 0;                  // the TLS alert to close with then
  size_t step_packets_ = 1;  // at least this many per step (kLoopbackStepPackets)
  bool stateless_reset_ = false;
  bool handshake_event_ = false;
  bool confirmed_ = false;  // the handshake is confirmed
  bool closed_event_ = false;
  std::vector<std::pair<bool, CidKey>> cid_events_;
  const uint8_t* reset_secret_ = nullptr;  // the endpoint's, for reset tokens (server)
  // Closing period: the CONNECTION_CLOSE packet, sent again as packets keep arriving.
  std::vector<uint8_t> close_pkt_;
  Addr close_remote_, close_local_;
  ngtcp2_tstamp period_end_ = UINT64_MAX;
  uint64_t close_rx_ = 0, close_next_ = 1;
  // Guarded by mu; filled by the loop, emptied by NotifyQueued.
  std::vector<std::shared_ptr<StreamCore>> notify_read_, notify_write_;
};

// Runs functions on a thread of its own, in order; for work that must not run on an event
// loop (user callbacks registered on a connection's Context). One per process.
class CallbackRunner {
 public:
  static CallbackRunner& Get();
  void Post(std::function<void()> fn);

 private:
  CallbackRunner();
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> q_;
};

// Takes endpoints whose last handle is gone and deletes them once their loops have let the
// connections' closing periods run out, so that dropping a connection never waits for that.
// One per process; at exit it waits for what it holds.
class EndpointReaper {
 public:
  static EndpointReaper& Get();
  void Add(Endpoint* ep);
  ~EndpointReaper();

 private:
  EndpointReaper();
  void Run();
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Endpoint*> q_;
  bool done_ = false;
  std::thread thread_;
};

class Endpoint {
 public:
  // A listener bound to `local`.
  static base::Result<std::shared_ptr<Endpoint>> NewListener(const Addr& local,
                                                             const ServerTLSConfig& tls,
                                                             const QUICConfig& cfg);
  // A dialing endpoint with its one connection, handshake under way.
  static base::Result<std::pair<std::shared_ptr<Endpoint>, std::shared_ptr<ConnCore>>> NewDialer(
      const Addr& remote, const ClientTLSConfig& tls, const QUICConfig& cfg);
  // Closes what is left (giving closing periods a short while), stops and joins the loop.
  // Never runs on the loop thread: the loop holds no handle.
  ~Endpoint();
  // The deleter of the handles' shared_ptr: asks the loop to close down at once and leaves
  // the rest to the EndpointReaper.
  static void Retire(Endpoint* ep);

  // Any thread: asks the loop to look at `c` (it has something to send or to apply).
  void Wake(const std::shared_ptr<ConnCore>& c);

  // Listener side, any thread.
  base::Result<std::shared_ptr<ConnCore>> Accept(const base::Context* ctx);
  void CloseListener();

  const QUICConfig& config() const { return cfg_; }
  const Addr& bound() const { return sock_.bound(); }

 private:
  Endpoint(int fd, bool server, const QUICConfig& cfg);
  base::Status Start();
  void RequestStop();
  void Run();
  void ReadPackets(uint8_t* buf);
  // A connection that got datagrams; its readers are woken at the end of the batch.
  void Fed(ConnCore& c);
  void WakeFed();
  // Routes one received datagram, or the segments of a coalesced one, to connections.
  void Dispatch(const Datagram& dg, const uint8_t* data, ngtcp2_tstamp now);
  ConnCore* Route(const uint8_t* data, size_t len, const Addr& local, const Addr& remote,
                  ngtcp2_tstamp now);
  void NewServerConn(const uint8_t* data, size_t len, const Addr& local, const Addr& remote,
                     ngtcp2_tstamp now);
  // Answers an Initial with a Retry that carries a token bound to the sender's address.
  void SendRetry(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& remote,
                 ngtcp2_tstamp now);
  // Answers an Initial with a CONNECTION_CLOSE of `code`, keeping no state.
  void RefuseInitial(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& remote,
                     uint64_t code);
  // Drops the handshake in progress that started first, to make room for a new one.
  void ShedOldestHandshake();
  void EndHandshake(ConnCore& c);  // c leaves the list of handshakes in progress
  void SendVersionNegotiation(const ngtcp2_version_cid& vc, const Addr& local,
                              const Addr& remote);
  void SendStatelessReset(const ngtcp2_version_cid& vc, size_t len, const Addr& local,
                          const Addr& remote, ngtcp2_tstamp now);
  void TakeWakes();
  void HandleTimers();
  void ProcessDirty();
  // Steps `c`; true when it stopped at its packet budget and should step again soon.
  bool Process(const std::shared_ptr<ConnCore>& c);
  void MarkDirty(const std::shared_ptr<ConnCore>& c);
  void Register(const std::shared_ptr<ConnCore>& c);  // adds its keys; loop only
  void Forget(const std::shared_ptr<ConnCore>& c);
  void SetTimer(ConnCore& c, ngtcp2_tstamp t);
  // The time until the earliest timer (or the end of the closing-down grace) in `ts`, and
  // `ts` itself; null when there is none: the loop then waits for its descriptors alone.
  const timespec* UntilNextTimer(timespec& ts) const;
  // The packet size for a connection to `remote` (see ConnCore::InitClient).
  size_t MaxPayloadTo(const Addr& remote) const;
  void SendTx();
  void FlushBlocked();
  void QueueAccepted(const std::shared_ptr<ConnCore>& c);

  const bool server_;
  const QUICConfig cfg_;
  std::optional<ServerTLSConfig> server_tls_;
  UdpSocket sock_;
  // Packet size to peers on this host: kLoopbackPayload, or less where the loopback
  // device's MTU is smaller (ngtcp2's default wins over a smaller one); 0 when unknown.
  const size_t loopback_payload_;
  int epfd_ = -1;
  int evfd_ = -1;
  uint8_t reset_secret_[32];
  uint8_t retry_secret_[32];  // keys this listener's Retry tokens; never leaves the process
  std::thread thread_;

  // Loop only.
  std::unordered_map<CidKey, std::shared_ptr<ConnCore>, CidHash> by_cid_;
  std::set<std::pair<ngtcp2_tstamp, ConnCore*>> timers_;
  std::vector<std::shared_ptr<ConnCore>> dirty_;
  std::vector<std::shared_ptr<ConnCore>> fed_;  // in this read batch
  TxQueue tx_;
  std::vector<OutDatagram> out_;  // tx_'s batches as SendMany takes them
  // Packets the socket did not take yet, in order, with where they go.
  std::deque<std::pair<TxQueue::Batch, std::vector<uint8_t>>> pending_;
  bool tx_blocked_ = false;
  ngtcp2_tstamp stop_deadline_ = UINT64_MAX;  // set once the endpoint is closing down
  // Server connections not yet handshaken, oldest first.
  std::list<std::shared_ptr<ConnCore>> handshakes_;
  TokenBucket resets_{kResetsPerSecond, kResetBurst};
  // Spare stream buffer blocks of this endpoint's connections: a listener serves many
  // (4 MiB at most), a dialer one (512 KiB).
  std::shared_ptr<BlockPool> pool_;

  // Guarded by wake_mu_.
  std::mutex wake_mu_;
  std::vector<std::shared_ptr<ConnCore>> woken_;
  bool signalled_ = false;
  bool stop_ = false;

  // Guarded by accept_mu_.
  std::mutex accept_mu_;
  std::condition_variable accept_cv_;
  std::deque<std::shared_ptr<ConnCore>> accept_q_;
  bool listener_closed_ = false;
};

}  // namespace tarno::transport::detail
