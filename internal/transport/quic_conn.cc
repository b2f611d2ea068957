// One QUIC connection: ngtcp2 callbacks, the write pass, errors and the closing period.
#include <gnutls/crypto.h>
#include <gnutls/gnutls.h>
#include <ngtcp2/ngtcp2_crypto.h>
#include <ngtcp2/ngtcp2_crypto_gnutls.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "internal/transport/quic_internal.h"

namespace tarno::transport::detail {

ngtcp2_tstamp ToTstamp(Clock::time_point t) {
  return static_cast<ngtcp2_tstamp>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count());
}

ngtcp2_tstamp Now() { return ToTstamp(Clock::now()); }

CidKey CidKey::From(const uint8_t* p, size_t n) {
  CidKey k;
  k.len = static_cast<uint8_t>(std::min<size_t>(n, NGTCP2_MAX_CIDLEN));
  std::memcpy(k.data, p, k.len);
  return k;
}

bool CidKey::operator==(const CidKey& o) const {
  return len == o.len && std::memcmp(data, o.data, len) == 0;
}

size_t CidHash::operator()(const CidKey& k) const {
  return std::hash<std::string_view>()(
      std::string_view(reinterpret_cast<const char*>(k.data), k.len));
}

namespace {

void Random(uint8_t* p, size_t n) {
  // GnuTLS's generator does not fail once the library initialised.
  gnutls_rnd(GNUTLS_RND_RANDOM, p, n);
}

std::string TransportErrorName(uint64_t code) {
  static constexpr const char* kNames[] = {
      "NO_ERROR",          "INTERNAL_ERROR",          "CONNECTION_REFUSED",
      "FLOW_CONTROL_ERROR", "STREAM_LIMIT_ERROR",     "STREAM_STATE_ERROR",
      "FINAL_SIZE_ERROR",   "FRAME_ENCODING_ERROR",   "TRANSPORT_PARAMETER_ERROR",
      "CONNECTION_ID_LIMIT_ERROR", "PROTOCOL_VIOLATION", "INVALID_TOKEN",
      "APPLICATION_ERROR",  "CRYPTO_BUFFER_EXCEEDED", "KEY_UPDATE_ERROR",
      "AEAD_LIMIT_REACHED", "NO_VIABLE_PATH"};
  if (code < std::size(kNames)) return kNames[code];
  if (code >= NGTCP2_CRYPTO_ERROR && code <= NGTCP2_CRYPTO_ERROR + 0xff) {
    auto alert = static_cast<gnutls_alert_description_t>(code - NGTCP2_CRYPTO_ERROR);
    const char* name = gnutls_alert_get_name(alert);
    return fmt::format("CRYPTO_ERROR (tls alert: {})", name ? name : std::to_string(alert));
  }
  return fmt::format("0x{:x}", code);
}

base::Error AppCloseError(uint64_t code, std::string_view reason, bool remote) {
  std::string text = remote ? fmt::format("connection closed by peer with code {}", code)
                            : fmt::format("connection closed with code {}", code);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return base::Error::WithPayload(std::move(text),
                                  ApplicationError{code, std::string(reason), remote});
}

CloseInfo AppCloseInfo(uint64_t code, std::string_view reason, bool remote) {
  return CloseInfo{CloseInfo::Kind::kApplication, remote, code, std::string(reason),
                   AppCloseError(code, reason, remote)};
}

CloseInfo TransportCloseInfo(uint64_t code, std::string_view reason, bool remote) {
  std::string text = remote ? "connection closed by peer: " : "connection closed: ";
  text += TransportErrorName(code);
  if (!reason.empty()) text += fmt::format(": {}", reason);
  return CloseInfo{CloseInfo::Kind::kTransport, remote, code, std::string(reason),
                   base::Error(std::move(text))};
}

CloseInfo SentinelCloseInfo(CloseInfo::Kind kind, const base::Error& err) {
  return CloseInfo{kind, false, 0, "", err};
}

base::Error StreamErr(std::string text, int64_t id, uint64_t code, bool remote) {
  return base::Error::WithPayload(std::move(text), StreamError{id, code, remote});
}

ngtcp2_path PathOf(const Addr& local, const Addr& remote) {
  return ngtcp2_path{{const_cast<sockaddr*>(local.sa()), local.len},
                     {const_cast<sockaddr*>(remote.sa()), remote.len},
                     nullptr};
}

Addr AddrOf(const ngtcp2_addr& a) {
  Addr out;
  std::memcpy(&out.ss, a.addr, a.addrlen);
  out.len = a.addrlen;
  return out;
}

}  // namespace

// ---- TxQueue

TxQueue::TxQueue() { buf_.resize(64 * kMaxPacket); }

uint8_t* TxQueue::Reserve(size_t n) {
  if (buf_.size() < used_ + n) buf_.resize(std::max(buf_.size() * 2, used_ + n));
  return buf_.data() + used_;
}

void TxQueue::Append(const Addr& remote, const Addr& local, size_t n) {
  ++packets_;
  if (!batches_.empty()) {
    Batch& b = batches_.back();
    if (b.open && n <= b.segment && b.count < 64 && b.remote == remote && b.local == local &&
        b.len + n <= 65000) {
      b.len += n;
      b.count++;
      if (n < b.segment) b.open = false;  // a short packet ends a segmented batch
      used_ += n;
      return;
    }
  }
  batches_.push_back(Batch{remote, local, used_, n, n, 1, true});
  used_ += n;
}

void TxQueue::Commit(const ngtcp2_path& path, size_t n) {
  Append(AddrOf(path.remote), AddrOf(path.local), n);
}

void TxQueue::Add(const Addr& remote, const Addr& local, const uint8_t* data, size_t n) {
  std::memcpy(Reserve(n), data, n);
  Append(remote, local, n);
  batches_.back().open = false;
}

void TxQueue::Clear() {
  used_ = 0;
  packets_ = 0;
  batches_.clear();
}

// ---- Callbacks

struct Callbacks {
  static ConnCore* C(void* ud) { return static_cast<ConnCore*>(ud); }

  static StreamCore* S(ConnCore* c, int64_t id, void* sud) {
    if (sud) return static_cast<StreamCore*>(sud);
    auto it = c->streams.find(id);
    return it == c->streams.end() ? nullptr : it->second.get();
  }

  static int RecvStreamData(ngtcp2_conn* conn, uint32_t flags, int64_t id, uint64_t,
                            const uint8_t* data, size_t len, void* ud, void* sud) {
    ConnCore* c = C(ud);
    StreamCore* s = S(c, id, sud);
    if (s == nullptr) return 0;
    if (s->read_err) {
      // Nobody will read these bytes: give their credit back at once.
      ngtcp2_conn_extend_max_stream_offset(conn, id, len);
      ngtcp2_conn_extend_max_offset(conn, len);
    } else {
      c->Received(*s, std::string_view(reinterpret_cast<const char*>(data), len));
    }
    if (flags & NGTCP2_STREAM_DATA_FLAG_FIN) s->fin_received = true;
    // Woken once for the whole batch of datagrams, after the loop lets go of mu.
    if (s->rbuf.size() >= s->read_low_water || s->fin_received || s->read_err) {
      c->QueueReadNotify(*s);
    }
    return 0;
  }

  static int StreamOpen(ngtcp2_conn* conn, int64_t id, void* ud) {
    ConnCore* c = C(ud);
    if (!ngtcp2_is_bidi_stream(id)) return 0;  // the peer gets no unidirectional credit
    // A peer's stream implies all its lower ones: hand them out in order.
    for (int64_t sid = c->next_remote_stream_; sid <= id; sid += 4) {
      auto s = std::make_shared<StreamCore>(sid, false, c->pool);
      c->streams.emplace(sid, s);
      c->incoming.push_back(s);
    }
    c->next_remote_stream_ = std::max(c->next_remote_stream_, id + 4);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    StreamCore& s = *it->second;
    s.ng_known = true;
    ngtcp2_conn_set_stream_user_data(conn, id, &s);
    if (s.pending_stop) ngtcp2_conn_shutdown_stream_read(conn, id, *s.pending_stop);
    if (s.pending_reset) ngtcp2_conn_shutdown_stream_write(conn, id, *s.pending_reset);
    if (s.sbuf.Unsent() > 0 || (s.fin_wanted && !s.fin_sent)) c->QueueSend(it->second);
    c->cv.notify_all();
    return 0;
  }

  static int StreamClose(ngtcp2_conn*, uint32_t flags, int64_t id, uint64_t code, void* ud,
                         void* sud) {
    ConnCore* c = C(ud);
    auto it = c->streams.find(id);
    if (it == c->streams.end()) return 0;
    std::shared_ptr<StreamCore> keep = it->second;
    StreamCore& s = *keep;
    (void)sud;
    s.ng_open = false;
    bool has_code = flags & NGTCP2_STREAM_CLOSE_FLAG_APP_ERROR_CODE_SET;
    bool clean_write = s.fin_sent && s.sbuf.Acked() == s.sbuf.End();
    if (!clean_write && !s.write_err) {
      // Our side did not reset it, so the peer asked us to stop (STOP_SENDING).
      s.write_err = StreamErr(fmt::format("stream {}: peer stopped reading with code {}", id,
                                          has_code ? code : 0),
                              id, has_code ? code : 0, true);
      s.write_shut = true;
    }
    if (!s.fin_received && !s.read_err) {
      s.read_err = StreamErr(fmt::format("stream {} reset with code {}", id, code), id, code,
                             true);
    }
    s.sbuf.Ack(s.sbuf.End());
    c->streams.erase(it);
    if (!s.local && s.accepted) c->ReturnStreamLimit(s);
    s.read_cv.notify_all();
    s.write_cv.notify_all();
    return 0;
  }

  static int StreamReset(ngtcp2_conn*, int64_t id, uint64_t, uint64_t code, void* ud,
                         void* sud) {
    ConnCore* c = C(ud);
    StreamCore* s = S(c, id, sud);
    if (s == nullptr || s->read_err) return 0;
    // Bytes we hold but nobody will read: their connection credit comes back now.
    c->DroppedUnread(s->rbuf.Clear());
    s->read_err = StreamErr(fmt::format("stream {} reset by peer with code {}", id, code), id,
                            code, true);
    s->read_cv.notify_all();
    return 0;
  }

  static int AckedStreamData(ngtcp2_conn*, int64_t id, uint64_t offset, uint64_t len, void* ud,
                             void* sud) {
    StreamCore* s = S(C(ud), id, sud);
    if (s != nullptr) s->sbuf.Ack(offset + len);
    return 0;
  }

  static int ExtendMaxLocalStreams(ngtcp2_conn*, uint64_t, void* ud) {
    C(ud)->cv.notify_all();
    return 0;
  }

  // A server's transport parameters take effect with its handshake key (ngtcp2 sets the
  // connection window from them then), so its window is given right after that.
  static int RecvTxKey(ngtcp2_conn*, ngtcp2_crypto_level level, void* ud) {
    if (level == NGTCP2_CRYPTO_LEVEL_HANDSHAKE) C(ud)->GiveConnectionWindow();
    return 0;
  }

  static int HandshakeCompleted(ngtcp2_conn*, void* ud) {
    ConnCore* c = C(ud);
    if (!c->server) {
      // The certificate check also ran during the handshake; this catches a handshake that
      // completed without one (no certificate at all) and a server that chose no protocol.
      auto alpn = SelectedALPN(c->tls_);
      if (std::find(c->alpn_.begin(), c->alpn_.end(), alpn) == c->alpn_.end()) {
        c->callback_error_ = base::Error("server selected no application protocol we offered");
        c->callback_alert_ = GNUTLS_A_NO_APPLICATION_PROTOCOL;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
      if (auto st = CheckPin(PeerChain(c->tls_), c->link_.pin); !st) {
        c->callback_error_ = st.error();
        c->callback_alert_ = GNUTLS_A_BAD_CERTIFICATE;
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    }
    if (c->state == ConnCore::State::kHandshake) c->state = ConnCore::State::kOpen;
    c->opened = true;
    c->handshake_event_ = true;
    if (c->server) c->confirmed_ = true;  // a server's handshake is confirmed once complete
    c->cv.notify_all();
    return 0;
  }

  static int HandshakeConfirmed(ngtcp2_conn*, void* ud) {
    C(ud)->confirmed_ = true;
    return 0;
  }

  // A server's TLS session is gone once its handshake is done (ReleaseTLS): what a client
  // could still send in CRYPTO frames then (a TLS KeyUpdate, or anything else) has no place
  // in QUIC and ends the connection as a TLS stack would refuse it.
  static int RecvCryptoData(ngtcp2_conn* conn, ngtcp2_crypto_level level, uint64_t offset,
                            const uint8_t* data, size_t len, void* ud) {
    if (C(ud)->tls_ == nullptr) {
      ngtcp2_conn_set_tls_alert(conn, GNUTLS_A_UNEXPECTED_MESSAGE);
      return NGTCP2_ERR_CRYPTO;
    }
    return ngtcp2_crypto_recv_crypto_data_cb(conn, level, offset, data, len, ud);
  }

  static int RecvStatelessReset(ngtcp2_conn*, const ngtcp2_pkt_stateless_reset*, void* ud) {
    C(ud)->stateless_reset_ = true;
    return 0;
  }

  static void Rand(uint8_t* dest, size_t len, const ngtcp2_rand_ctx*) {
    gnutls_rnd(GNUTLS_RND_NONCE, dest, len);
  }

  static int GetNewConnectionId(ngtcp2_conn*, ngtcp2_cid* cid, uint8_t* token, size_t cidlen,
                                void* ud) {
    ConnCore* c = C(ud);
    Random(cid->data, cidlen);
    cid->datalen = cidlen;
    if (c->reset_secret_ != nullptr) {
      if (ngtcp2_crypto_generate_stateless_reset_token(token, c->reset_secret_, 32, cid) != 0) {
        return NGTCP2_ERR_CALLBACK_FAILURE;
      }
    } else {
      Random(token, NGTCP2_STATELESS_RESET_TOKENLEN);
    }
    c->cid_events_.emplace_back(true, CidKey::From(*cid));
    return 0;
  }

  static int RemoveConnectionId(ngtcp2_conn*, const ngtcp2_cid* cid, void* ud) {
    C(ud)->cid_events_.emplace_back(false, CidKey::From(*cid));
    return 0;
  }
};

// ---- ConnCore

ConnCore::ConnCore(bool server, const QUICConfig& cfg, std::shared_ptr<BlockPool> pool)
    : server(server),
      cfg(cfg),
      ctx(base::Context::Background().WithCancel()),
      pool(std::move(pool)),
      next_remote_stream_(server ? 0 : 1) {}

ConnCore::~ConnCore() {
  if (conn) ngtcp2_conn_del(conn);
  if (tls_) gnutls_deinit(tls_);
}

void ConnCore::FillSettings(ngtcp2_settings& s, ngtcp2_transport_params& p, ngtcp2_callbacks& cb,
                            size_t max_payload) {
  ngtcp2_settings_default(&s);
  s.initial_ts = Now();
  if (max_payload > s.max_tx_udp_payload_size) {
    // The path's size is known: packets take it from the start (the peer's transport
    // parameter still caps them), and probing for a smaller one would only cost packets.
    s.max_tx_udp_payload_size = max_payload;
    s.no_tx_udp_payload_size_shaping = 1;
    s.no_pmtud = 1;
    step_packets_ = kLoopbackStepPackets;
  }
  s.handshake_timeout = cfg.handshake_timeout.count() > 0
                            ? static_cast<ngtcp2_duration>(cfg.handshake_timeout.count())
                            : UINT64_MAX;
  ngtcp2_transport_params_default(&p);
  p.initial_max_stream_data_bidi_local = cfg.stream_receive_window;
  p.initial_max_stream_data_bidi_remote = cfg.stream_receive_window;
  p.initial_max_stream_data_uni = 0;
  // The connection window is given just after (GiveConnectionWindow): ngtcp2 announces new
  // connection credit only once more than half of this first window waits, a rule that
  // would keep credit back while other streams hold the rest of the window unread. A first
  // window of one byte makes it announce whatever ReleaseCredit hands it.
  p.initial_max_data = std::min<uint64_t>(kFirstConnectionWindow, cfg.connection_receive_window);
  p.initial_max_streams_bidi = cfg.max_incoming_streams;
  p.initial_max_streams_uni = 0;
  p.max_idle_timeout = static_cast<ngtcp2_duration>(cfg.max_idle_timeout.count());
  p.active_connection_id_limit = 4;

  std::memset(&cb, 0, sizeof cb);
  cb.recv_crypto_data = Callbacks::RecvCryptoData;
  cb.encrypt = ngtcp2_crypto_encrypt_cb;
  cb.decrypt = ngtcp2_crypto_decrypt_cb;
  cb.hp_mask = ngtcp2_crypto_hp_mask_cb;
  cb.update_key = ngtcp2_crypto_update_key_cb;
  cb.delete_crypto_aead_ctx = ngtcp2_crypto_delete_crypto_aead_ctx_cb;
  cb.delete_crypto_cipher_ctx = ngtcp2_crypto_delete_crypto_cipher_ctx_cb;
  cb.get_path_challenge_data = ngtcp2_crypto_get_path_challenge_data_cb;
  cb.version_negotiation = ngtcp2_crypto_version_negotiation_cb;
  if (server) {
    cb.recv_client_initial = ngtcp2_crypto_recv_client_initial_cb;
    cb.recv_tx_key = Callbacks::RecvTxKey;
  } else {
    cb.client_initial = ngtcp2_crypto_client_initial_cb;
    cb.recv_retry = ngtcp2_crypto_recv_retry_cb;
  }
  cb.handshake_completed = Callbacks::HandshakeCompleted;
  cb.handshake_confirmed = Callbacks::HandshakeConfirmed;
  cb.recv_stream_data = Callbacks::RecvStreamData;
  cb.acked_stream_data_offset = Callbacks::AckedStreamData;
  cb.stream_open = Callbacks::StreamOpen;
  cb.stream_close = Callbacks::StreamClose;
  cb.stream_reset = Callbacks::StreamReset;
  cb.recv_stateless_reset = Callbacks::RecvStatelessReset;
  cb.extend_max_local_streams_bidi = Callbacks::ExtendMaxLocalStreams;
  cb.rand = Callbacks::Rand;
  cb.get_new_connection_id = Callbacks::GetNewConnectionId;
  cb.remove_connection_id = Callbacks::RemoveConnectionId;
}

base::Status ConnCore::InitServer(const ngtcp2_pkt_hd& hd, const Addr& local, const Addr& remote,
                                  const ServerTLSConfig& tls, const uint8_t* reset_secret,
                                  const ngtcp2_cid* original_dcid, size_t max_payload) {
  local_addr = local;
  remote_addr = remote;
  reset_secret_ = reset_secret;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ngtcp2_callbacks cb;
  FillSettings(settings, params, cb, max_payload);
  ngtcp2_cid scid;
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  if (original_dcid != nullptr) {
    // After a Retry the client proves both ids; a token that verified marks its address as
    // validated, which lifts the limit on what we may send before the handshake is done.
    params.original_dcid = *original_dcid;
    params.retry_scid = hd.dcid;
    params.retry_scid_present = 1;
    settings.token = hd.token;
  } else {
    params.original_dcid = hd.dcid;
  }
  params.stateless_reset_token_present = 1;
  if (ngtcp2_crypto_generate_stateless_reset_token(params.stateless_reset_token, reset_secret,
                                                   32, &scid) != 0) {
    return base::Fail("quic: stateless reset token");
  }
  auto s = NewServerSession(tls, &link_);
  if (!s) return base::Fail(s.error());
  tls_ = *s;
  tls_shared_ = tls.credentials;
  ngtcp2_path path = PathOf(local_addr, remote_addr);
  if (int rv = ngtcp2_conn_server_new(&conn, &hd.scid, &scid, &path, hd.version, &cb, &settings,
                                      &params, nullptr, this);
      rv != 0) {
    return base::Failf("quic: new server connection: {}", ngtcp2_strerror(rv));
  }
  link_.conn = conn;
  ngtcp2_conn_set_tls_native_handle(conn, tls_);
  if (cfg.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, cfg.keep_alive_period.count());
  }
  // The client keeps addressing its first packets to the id it chose until it hears ours.
  cids.push_back(CidKey::From(scid));
  cids.push_back(CidKey::From(hd.dcid));
  return {};
}

base::Status ConnCore::InitClient(const Addr& local, const Addr& remote,
                                  const ClientTLSConfig& tls, size_t max_payload) {
  local_addr = local;
  remote_addr = remote;
  alpn_ = tls.alpn;
  ngtcp2_settings settings;
  ngtcp2_transport_params params;
  ngtcp2_callbacks cb;
  FillSettings(settings, params, cb, max_payload);
  ngtcp2_cid scid, dcid;
  scid.datalen = kCidLen;
  Random(scid.data, scid.datalen);
  dcid.datalen = kCidLen;
  Random(dcid.data, dcid.datalen);
  auto s = NewClientSession(tls, &link_);
  if (!s) return base::Fail(s.error());
  tls_ = *s;
  tls_shared_ = tls.credentials;
  ngtcp2_path path = PathOf(local_addr, remote_addr);
  if (int rv = ngtcp2_conn_client_new(&conn, &dcid, &scid, &path, NGTCP2_PROTO_VER_V1, &cb,
                                      &settings, &params, nullptr, this);
      rv != 0) {
    return base::Failf("quic: new client connection: {}", ngtcp2_strerror(rv));
  }
  link_.conn = conn;
  ngtcp2_conn_set_tls_native_handle(conn, tls_);
  GiveConnectionWindow();
  if (cfg.keep_alive_period.count() > 0) {
    ngtcp2_conn_set_keep_alive_timeout(conn, cfg.keep_alive_period.count());
  }
  cids.push_back(CidKey::From(scid));
  return {};
}

void ConnCore::OnDatagrams(const Addr& local, const Addr& remote,
                           std::span<const std::span<const uint8_t>> datagrams,
                           ngtcp2_tstamp now, TxQueue& tx) {
  std::unique_lock lk(mu);
  ngtcp2_path path = PathOf(local, remote);
  for (auto d : datagrams) {
    if (state == State::kDraining || state == State::kClosed) break;
    if (state == State::kClosing) {
      // Answer the peer's packets with our CONNECTION_CLOSE again, ever more rarely.
      if (++close_rx_ >= close_next_) {
        close_next_ *= 2;
        tx.Add(close_remote_, close_local_, close_pkt_.data(), close_pkt_.size());
      }
      continue;
    }
    ngtcp2_pkt_info pi{};
    if (int rv = ngtcp2_conn_read_pkt(conn, &path, &pi, d.data(), d.size(), now); rv != 0) {
      HandleError(rv, now, tx);
    }
  }
  ReleaseTLS();
  // What arrived may have left the peer short of credit that readers already freed; the
  // Step that follows announces it.
  ReleaseCredit();
  if (ShortOfCredit()) {
    // Readers waiting for more than the peer may still send must take what is here: the
    // credit their reads return is what lets the rest come.
    for (auto& [id, st] : streams) {
      if (!st->rbuf.empty() && st->read_low_water > 1) QueueReadNotify(*st);
    }
  }
  // Readers are woken once the loop has read its whole batch (WakeQueued), not per
  // datagram: fewer wake-ups, each with more bytes, and no reader blocking on mu while
  // the loop decrypts the next datagram.
}

void ConnCore::ReleaseTLS() {
  if (!server || tls_ == nullptr || conn == nullptr || !ngtcp2_conn_get_handshake_completed(conn)) {
    return;
  }
  ngtcp2_conn_set_tls_native_handle(conn, nullptr);
  gnutls_deinit(tls_);
  tls_ = nullptr;
  tls_shared_.reset();
}

void ConnCore::WakeQueued() {
  std::unique_lock lk(mu);
  NotifyQueued(lk);
}

void ConnCore::QueueReadNotify(StreamCore& s) {
  if (s.read_notify_queued) return;
  s.read_notify_queued = true;
  notify_read_.push_back(s.shared_from_this());
}

void ConnCore::NotifyQueued(std::unique_lock<std::mutex>& lk) {
  if (notify_read_.empty() && notify_write_.empty()) {
    lk.unlock();
    return;
  }
  std::vector<std::shared_ptr<StreamCore>> readers, writers;
  readers.swap(notify_read_);
  writers.swap(notify_write_);
  for (auto& s : readers) s->read_notify_queued = false;
  lk.unlock();
  for (auto& s : readers) s->read_cv.notify_all();
  for (auto& s : writers) s->write_cv.notify_all();
}

bool ConnCore::WantStep() {
  if (step_wanted) return false;
  step_wanted = true;
  return true;
}

void ConnCore::OnTimer(ngtcp2_tstamp now, TxQueue& tx) {
  std::lock_guard lk(mu);
  switch (state) {
    case State::kClosing:
    case State::kDraining:
      if (now >= period_end_) Finish();
      return;
    case State::kClosed:
      return;
    default:
      break;
  }
  if (int rv = ngtcp2_conn_handle_expiry(conn, now); rv != 0) HandleError(rv, now, tx);
}

ConnCore::StepResult ConnCore::Step(ngtcp2_tstamp now, TxQueue& tx) {
  std::unique_lock lk(mu);
  step_wanted = false;  // what users asked for until now is seen by this step
  StepResult r;
  if (close_pending) {
    close_pending = false;
    if (state == State::kHandshake || state == State::kOpen) {
      // What is due goes first (our Finished, when the handshake has only just completed,
      // and bytes already written): the close then ends a connection the peer knows.
      WritePackets(now, tx);
    }
    if (state == State::kHandshake || state == State::kOpen) {
      ngtcp2_connection_close_error ccerr;
      ngtcp2_connection_close_error_default(&ccerr);
      ngtcp2_connection_close_error_set_application_error(
          &ccerr, close_info->code, reinterpret_cast<const uint8_t*>(close_info->reason.data()),
          close_info->reason.size());
      StartClosing(ccerr, now, tx);
    }
  }
  if (state == State::kHandshake || state == State::kOpen) r.more = WritePackets(now, tx);
  credit_since_wake = 0;
  switch (state) {
    case State::kHandshake:
    case State::kOpen:
      r.expiry = ngtcp2_conn_get_expiry(conn);
      break;
    case State::kClosing:
    case State::kDraining:
      r.expiry = period_end_;
      break;
    case State::kClosed:
      r.finished = true;
      break;
  }
  r.handshake_done = std::exchange(handshake_event_, false);
  r.closed_now = std::exchange(closed_event_, false);
  r.cid_changes = std::move(cid_events_);
  cid_events_.clear();
  NotifyQueued(lk);
  return r;
}

void ConnCore::Abort() {
  std::lock_guard lk(mu);
  SetCloseInfo(AppCloseInfo(0, "", false));
  Finish();
}

void ConnCore::StopDraining() {
  std::lock_guard lk(mu);
  if (state == State::kDraining) Finish();
}

bool ConnCore::WritePackets(ngtcp2_tstamp now, TxQueue& tx) {
  size_t max_pkt = ngtcp2_conn_get_max_tx_udp_payload_size(conn);
  if (!confirmed_) max_pkt = std::min(max_pkt, kPaddedPayload);
  // The budget of one step: ngtcp2's send quantum in whole packets of the path's size (and
  // at least step_packets_ of them), and 64 packets of any size. Counted in bytes, so that
  // small packets (acknowledgements, short messages) do not end a step early where full ones
  // are few (loopback).
  constexpr size_t kMaxStepPackets = 64;
  const size_t max_bytes =
      std::clamp<size_t>(
          std::max(ngtcp2_conn_get_send_quantum(conn) / max_pkt, step_packets_), 1,
          kMaxStepPackets) *
      max_pkt;
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  std::vector<std::shared_ptr<StreamCore>> blocked;
  // A packet carries at most a block's worth, so its stream data spans at most two blocks;
  // views of the whole backlog would only be made and dropped again packet after packet.
  ngtcp2_vec vec[2];
  uint8_t* buf = nullptr;
  size_t npkts = 0;
  size_t nbytes = 0;
  auto at_budget = [&] { return npkts >= kMaxStepPackets || nbytes >= max_bytes; };

  auto has_work = [](const StreamCore& s) {
    return s.ng_open && !s.write_shut && (s.sbuf.Unsent() > 0 || (s.fin_wanted && !s.fin_sent));
  };

  while (!at_budget()) {
    if (buf == nullptr) buf = tx.Reserve(max_pkt);
    std::shared_ptr<StreamCore> s;
    while (!send_queue.empty()) {
      s = std::move(send_queue.front());
      send_queue.pop_front();
      if (has_work(*s)) break;
      s->queued = false;
      s.reset();
    }
    int64_t sid = -1;
    size_t nvec = 0;
    uint64_t total = 0;
    uint32_t flags = NGTCP2_WRITE_STREAM_FLAG_MORE;
    if (s) {
      sid = s->id;
      nvec = s->sbuf.PeekUnsent(std::span<ngtcp2_vec>(vec));
      for (size_t i = 0; i < nvec; ++i) total += vec[i].len;
      if (s->fin_wanted && total == s->sbuf.Unsent()) flags |= NGTCP2_WRITE_STREAM_FLAG_FIN;
    }
    ngtcp2_ssize ndatalen = -1;
    ngtcp2_ssize n = ngtcp2_conn_writev_stream(conn, &ps.path, &pi, buf, max_pkt, &ndatalen,
                                               flags, sid, vec, nvec, now);
    if (s && ndatalen >= 0) {
      s->sbuf.MarkSent(static_cast<uint64_t>(ndatalen));
      if ((flags & NGTCP2_WRITE_STREAM_FLAG_FIN) && static_cast<uint64_t>(ndatalen) == total) {
        s->fin_sent = true;
      }
      if (s->write_waiting && s->sbuf.Unsent() <= cfg.send_buffer / 2) {
        s->write_waiting = false;
        notify_write_.push_back(s);
      }
    }
    if (n < 0) {
      switch (n) {
        case NGTCP2_ERR_WRITE_MORE:  // the packet has room for more
          if (has_work(*s)) {
            send_queue.push_back(std::move(s));
          } else {
            s->queued = false;
          }
          continue;
        case NGTCP2_ERR_STREAM_DATA_BLOCKED:  // no flow credit: try again after the next read
          blocked.push_back(std::move(s));
          continue;
        case NGTCP2_ERR_STREAM_SHUT_WR:
          // The peer's STOP_SENDING shut the sending side (ours would have set write_shut).
          if (!s->write_err) {
            s->write_err =
                StreamErr(fmt::format("stream {}: peer stopped reading", s->id), s->id, 0, true);
          }
          s->write_shut = true;
          s->sbuf.DropUnsent();
          s->queued = false;
          s->write_cv.notify_all();
          continue;
        case NGTCP2_ERR_STREAM_NOT_FOUND:
          s->queued = false;
          continue;
        default:
          if (s) send_queue.push_front(std::move(s));
          for (auto& b : blocked) send_queue.push_back(std::move(b));
          HandleError(static_cast<int>(n), now, tx);
          return false;
      }
    }
    if (s) {
      if (has_work(*s)) {
        send_queue.push_back(std::move(s));
      } else {
        s->queued = false;
      }
    }
    if (n == 0) break;  // nothing left, or congestion- or pacing-limited
    tx.Commit(ps.path, static_cast<size_t>(n));
    buf = nullptr;
    ++npkts;
    nbytes += static_cast<size_t>(n);
  }
  for (auto& b : blocked) send_queue.push_back(std::move(b));
  ngtcp2_conn_update_pkt_tx_time(conn, now);
  return at_budget();
}

void ConnCore::HandleError(int rv, ngtcp2_tstamp now, TxQueue& tx) {
  switch (rv) {
    case NGTCP2_ERR_DRAINING:
      EnterDraining(now);
      return;
    case NGTCP2_ERR_IDLE_CLOSE:
      SetCloseInfo(SentinelCloseInfo(CloseInfo::Kind::kIdleTimeout, ErrIdleTimeout));
      Finish();
      return;
    case NGTCP2_ERR_HANDSHAKE_TIMEOUT:
      SetCloseInfo(SentinelCloseInfo(CloseInfo::Kind::kHandshakeTimeout, ErrHandshakeTimeout));
      Finish();
      return;
    case NGTCP2_ERR_RECV_VERSION_NEGOTIATION:
      SetCloseInfo(TransportCloseInfo(0, "the server speaks no QUIC version we do", false));
      Finish();
      return;
    case NGTCP2_ERR_DROP_CONN:
    case NGTCP2_ERR_RETRY:
      SetCloseInfo(TransportCloseInfo(NGTCP2_INTERNAL_ERROR, "connection dropped", false));
      Finish();
      return;
    default:
      break;
  }
  ngtcp2_connection_close_error ccerr;
  ngtcp2_connection_close_error_default(&ccerr);
  CloseInfo info;
  if (rv == NGTCP2_ERR_CRYPTO || (rv == NGTCP2_ERR_CALLBACK_FAILURE && callback_error_)) {
    uint8_t alert =
        rv == NGTCP2_ERR_CRYPTO ? ngtcp2_conn_get_tls_alert(conn) : callback_alert_;
    ngtcp2_connection_close_error_set_transport_error_tls_alert(&ccerr, alert, nullptr, 0);
    info = TransportCloseInfo(NGTCP2_CRYPTO_ERROR | alert, "", false);
    // The certificate check's own words, so that callers see exactly why.
    if (link_.verify_error) {
      info.error = *link_.verify_error;
    } else if (callback_error_) {
      info.error = *callback_error_;
    } else {
      info.error = base::Error(fmt::format("tls handshake failed: {}",
                                           TransportErrorName(NGTCP2_CRYPTO_ERROR | alert)));
    }
  } else {
    ngtcp2_connection_close_error_set_transport_error_liberr(&ccerr, rv, nullptr, 0);
    info = TransportCloseInfo(ccerr.error_code, ngtcp2_strerror(rv), false);
  }
  SetCloseInfo(std::move(info));
  StartClosing(ccerr, now, tx);
}

void ConnCore::StartClosing(const ngtcp2_connection_close_error& ccerr, ngtcp2_tstamp now,
                            TxQueue& tx) {
  if (state == State::kClosing || state == State::kDraining || state == State::kClosed) return;
  const size_t max_pkt = std::max<size_t>(
      confirmed_ ? ngtcp2_conn_get_max_tx_udp_payload_size(conn) : kPaddedPayload,
      NGTCP2_MAX_UDP_PAYLOAD_SIZE);
  std::vector<uint8_t> buf(max_pkt);
  ngtcp2_path_storage ps;
  ngtcp2_path_storage_zero(&ps);
  ngtcp2_pkt_info pi{};
  ngtcp2_ssize n = ngtcp2_conn_write_connection_close(conn, &ps.path, &pi, buf.data(),
                                                      buf.size(), &ccerr, now);
  if (n <= 0) {
    Finish();  // nothing can be sent in this state; just forget the connection
    return;
  }
  close_pkt_.assign(buf.begin(), buf.begin() + n);
  close_remote_ = AddrOf(ps.path.remote);
  close_local_ = AddrOf(ps.path.local);
  tx.Add(close_remote_, close_local_, close_pkt_.data(), close_pkt_.size());
  if (state == State::kHandshake) {
    // A refused handshake: one CONNECTION_CLOSE is enough; a peer that misses it gives up
    // at its own handshake time-out.
    Finish();
    return;
  }
  state = State::kClosing;
  period_end_ = now + ClosingPeriod();
  close_rx_ = 0;
  close_next_ = 1;
}

void ConnCore::EnterDraining(ngtcp2_tstamp now) {
  if (!close_info) {
    ngtcp2_connection_close_error cc;
    ngtcp2_conn_get_connection_close_error(conn, &cc);
    std::string_view reason(reinterpret_cast<const char*>(cc.reason), cc.reason ? cc.reasonlen : 0);
    if (stateless_reset_) {
      SetCloseInfo(SentinelCloseInfo(CloseInfo::Kind::kStatelessReset, ErrStatelessReset));
    } else if (cc.type == NGTCP2_CONNECTION_CLOSE_ERROR_CODE_TYPE_APPLICATION) {
      SetCloseInfo(AppCloseInfo(cc.error_code, reason, true));
    } else {
      SetCloseInfo(TransportCloseInfo(cc.error_code, reason, true));
    }
  }
  state = State::kDraining;
  period_end_ = now + ClosingPeriod();
}

ngtcp2_duration ConnCore::ClosingPeriod() const { return 3 * ngtcp2_conn_get_pto(conn); }

void ConnCore::Finish() {
  if (state == State::kClosed) return;
  if (!close_info) SetCloseInfo(AppCloseInfo(0, "", false));
  state = State::kClosed;
  if (conn) {
    ngtcp2_conn_del(conn);
    conn = nullptr;
    link_.conn = nullptr;
  }
  if (tls_) {
    gnutls_deinit(tls_);
    tls_ = nullptr;
  }
  FailStreams();
  streams.clear();
  incoming.clear();
  send_queue.clear();
}

bool ConnCore::SetCloseInfo(CloseInfo info) {
  if (close_info) return false;
  close_info = std::move(info);
  closed_event_ = true;
  FailStreams();
  return true;
}

void ConnCore::FailStreams() {
  for (auto& [id, s] : streams) {
    s->read_cv.notify_all();
    s->write_cv.notify_all();
  }
  cv.notify_all();
}

bool ConnCore::RequestClose(uint64_t code, std::string_view reason) {
  std::lock_guard lk(mu);
  if (!SetCloseInfo(AppCloseInfo(code, reason, false))) return false;
  close_pending = true;
  return true;
}

std::optional<CloseInfo> ConnCore::GetCloseInfo() const {
  std::lock_guard lk(mu);
  return close_info;
}

void ConnCore::GiveConnectionWindow() {
  uint64_t first = std::min<uint64_t>(kFirstConnectionWindow, cfg.connection_receive_window);
  ngtcp2_conn_extend_max_offset(conn, cfg.connection_receive_window - first);
}

bool ConnCore::ReturnCredit(StreamCore& s, uint64_t n) {
  unread -= n;
  if (conn != nullptr && (state == State::kOpen || state == State::kHandshake)) {
    if (s.ng_known && s.ng_open) ngtcp2_conn_extend_max_stream_offset(conn, s.id, n);
  }
  credit_held += n;
  credit_since_wake += n;
  bool released = ReleaseCredit();
  // ngtcp2 announces a stream's new credit once more than half its window is waiting;
  // every Step (a write pass) sends what is due. Waking the loop once a quarter window was
  // read since the last Step keeps a stream's peer above a quarter window whenever our
  // reader has caught up, so a sender can never wait on a reader that waits on it.
  uint64_t window = std::min(cfg.stream_receive_window, cfg.connection_receive_window);
  return released || credit_since_wake * 4 >= window;
}

void ConnCore::Received(StreamCore& s, std::string_view data) {
  s.rbuf.Append(data);
  unread += data.size();
}

uint64_t ConnCore::MaxLowWater() const {
  return std::max<uint64_t>(
      1, std::min(cfg.stream_receive_window, cfg.connection_receive_window) / 4);
}

bool ConnCore::ShortOfCredit() const {
  return (unread + credit_held) * 4 >= cfg.connection_receive_window * 3;
}

void ConnCore::DroppedUnread(size_t n) {
  if (n == 0) return;
  unread -= n;
  if (conn != nullptr && (state == State::kOpen || state == State::kHandshake)) {
    ngtcp2_conn_extend_max_offset(conn, n);
  }
}

bool ConnCore::ReleaseCredit() {
  if (credit_held == 0) return false;
  const uint64_t window = cfg.connection_receive_window;
  // While readers keep up, credit goes out in quarter windows: few MAX_DATA frames and
  // few wake-ups of the loop. Once unread bytes and held credit reach three quarters of
  // the window, the peer has less than a quarter left, perhaps nothing; then each read's
  // credit goes at once, so streams nobody reads cannot keep the others waiting on credit
  // that is already free. Arrivals count too (OnDatagrams asks again after them).
  if (credit_held * 4 < window && (unread + credit_held) * 4 < window * 3) return false;
  if (conn != nullptr && (state == State::kOpen || state == State::kHandshake)) {
    ngtcp2_conn_extend_max_offset(conn, credit_held);
  }
  credit_held = 0;
  return true;
}

void ConnCore::StopReading(StreamCore& s, uint64_t code) {
  if (s.read_err) return;
  DroppedUnread(s.rbuf.Clear());
  s.read_err = StreamErr(fmt::format("stream {}: reading canceled with code {}", s.id, code),
                         s.id, code, false);
  if (conn != nullptr && (state == State::kOpen || state == State::kHandshake)) {
    if (s.ng_known && s.ng_open) {
      ngtcp2_conn_shutdown_stream_read(conn, s.id, code);
    } else if (!s.ng_known) {
      s.pending_stop = code;
    }
  }
  s.read_cv.notify_all();
}

void ConnCore::ResetWriting(StreamCore& s, uint64_t code) {
  if (s.write_shut) return;
  s.write_shut = true;
  s.write_err = StreamErr(fmt::format("stream {}: writing canceled with code {}", s.id, code),
                          s.id, code, false);
  s.sbuf.DropUnsent();
  if (conn != nullptr && (state == State::kOpen || state == State::kHandshake)) {
    if (s.ng_known && s.ng_open) {
      ngtcp2_conn_shutdown_stream_write(conn, s.id, code);
    } else if (!s.ng_known) {
      s.pending_reset = code;
    }
  }
  s.write_cv.notify_all();
}

void ConnCore::QueueSend(const std::shared_ptr<StreamCore>& s) {
  if (s->queued || !s->ng_known) return;
  s->queued = true;
  send_queue.push_back(s);
}

void ConnCore::ReturnStreamLimit(StreamCore& s) {
  if (s.limit_returned || conn == nullptr) return;
  s.limit_returned = true;
  ngtcp2_conn_extend_max_streams_bidi(conn, 1);
}

}  // namespace tarno::transport::detail
