/*
 * Carries SSH messages over a socket for either role: identification lines, key exchange, packet
 * sealing and re-keying. One caller thread does the reading and runs each exchange in RunKex,
 * while a single writer thread drains two queues: kex_q_, which may go out at any time, and
 * data_q_, which waits while hold_data_ is set. mu_ guards the queues and state flags; the read
 * cipher and its counters belong to the reading thread, the write cipher and its counters to the
 * writer. Handshake must succeed before ReadMessage is used, and any fatal error shuts the socket
 * down so that both threads stop.
 */
#include "internal/server/sshserver/transport.h"

#include <openssl/crypto.h>

#include "internal/base/crypto.h"
#include "internal/base/quote.h"
#include "internal/sshkey/wire.h"

namespace tarno::server::sshserver {

using base::Error;
using base::Fail;
using base::Failf;
using base::Result;

namespace {

constexpr size_t kReadChunk = 64 * 1024;
// Messages the writer takes from the queue at once: one write() for many packets.
constexpr size_t kWriteBatch = 256 * 1024;
// How long Disconnect waits for its message to leave before aborting.
constexpr auto kDisconnectLinger = std::chrono::seconds(1);

// OPENSSL_cleanse is used because a plain memset on a buffer about to be dropped may be optimised
// away. The clear comes second, since afterwards size() would be 0 and nothing would be
// overwritten.
void Wipe(std::string& s) {
  OPENSSL_cleanse(s.data(), s.size());
  s.clear();
}

// Either result leads back to ErrPeerClosed, directly or as the cause, so callers can treat a
// polite goodbye like a closed socket. The peer's text is quoted before it enters the error.
Error PeerDisconnect(std::string_view payload) {
  auto d = DecodeDisconnect(payload);
  if (!d) return ErrPeerClosed;
  return Error::WithCause(
      fmt::format("ssh: disconnected by peer: {}", base::Quote(d->description)), ErrPeerClosed);
}

// Numbers 30 to 49 belong to the key exchange method in use; 50, where user authentication begins,
// is already outside.
bool IsKexMethodMessage(uint8_t t) { return t >= 30 && t <= 49; }

}  // namespace

Transport::Transport(Socket sock, Options opts)
    : sock_(std::move(sock)), opts_(std::move(opts)), rcipher_(NewPlainCipher()),
      wcipher_(NewPlainCipher()) {
  // Started in the body, after every member is initialised, because WriterLoop uses them at once.
  // Both directions use the plain cipher until their first NEWKEYS.
  writer_ = std::thread([this] { WriterLoop(); });
}

Transport::~Transport() {
  // Abort wakes the writer from its wait or a blocked write; without it the join could hang.
  Abort();
  if (writer_.joinable()) writer_.join();
  OPENSSL_cleanse(session_id_.data(), session_id_.size());
}

// ---- reading ----

base::Status Transport::Fill(size_t n) {
  // Makes at least n unread bytes available from rpos_ on. It may move or reallocate rbuf_, so
  // views into the buffer must be taken after the call.
  while (rbuf_.size() - rpos_ < n) {
    // Consumed bytes are dropped only when nothing is left or 64 KiB have piled up, which saves
    // moving the remainder for every small packet.
    if (rpos_ > 0 && (rpos_ == rbuf_.size() || rpos_ >= kReadChunk)) {
      rbuf_.erase(0, rpos_);
      rpos_ = 0;
    }
    const size_t have = rbuf_.size();
    rbuf_.resize(have + kReadChunk);
    auto got = sock_.Read(std::span<char>(rbuf_.data() + have, kReadChunk));
    rbuf_.resize(have + (got ? *got : 0));
    {
      std::lock_guard lk(mu_);
      // Checked before the read result, because Abort shuts the socket down and the read then ends
      // with an EOF or error that would hide the real reason.
      if (aborted_) return Fail(write_err_ ? *write_err_ : ErrAborted);
    }
    if (!got) {
      // A peer that closes with our last packets unread resets the connection: it left.
      if (got.error().Is(ErrConnReset)) {
        return Fail(Error::WithCause("ssh: connection reset by peer", ErrPeerClosed));
      }
      return Fail(Error::Wrap("ssh: read", got.error()));
    }
    if (*got == 0) return Fail(ErrPeerClosed);
  }
  return {};
}

Result<std::string> Transport::ReadVersion() {
  for (;;) {
    auto v = ParseVersionLine(std::string_view(rbuf_.data() + rpos_, rbuf_.size() - rpos_));
    if (!v) return Fail(v.error());
    if (v->has_value()) {
      rpos_ += (*v)->consumed;
      return std::move((*v)->line);
    }
    // Asking for one byte more than is buffered forces a fresh read. Bytes after the version line
    // stay in rbuf_ for ReadPacket.
    if (auto st = Fill(rbuf_.size() - rpos_ + 1); !st) return Fail(st.error());
  }
}

Result<std::string> Transport::ReadPacket() {
  if (auto st = Fill(4); !st) return Fail(st.error());
  const uint32_t len = rcipher_->PacketLength(rseq_, std::string_view(rbuf_.data() + rpos_, 4));
  // The length comes from the peer and is checked before it decides how much to buffer.
  if (auto st = CheckPacketLength(*rcipher_, len); !st) return Fail(st.error());
  // Length field, body and tag: a length of 32 with a 16-byte tag needs 4 + 32 + 16 = 52 bytes.
  const size_t need = 4 + size_t{len} + rcipher_->TagSize();
  if (auto st = Fill(need); !st) return Fail(st.error());
  auto body = rcipher_->Open(rseq_, std::string_view(rbuf_.data() + rpos_, need));
  if (!body) return Fail(body.error());
  rpos_ += need;
  auto payload = Unpad(std::move(*body));
  if (!payload) return Fail(payload.error());
  // last_seq_ keeps the number of the packet just returned; RunKex uses it to tell whether KEXINIT
  // was the very first.
  last_seq_ = rseq_++;
  rbytes_ += need;
  if (rbytes_ >= opts_.rekey_bytes) {
    std::lock_guard lk(mu_);
    // This only queues our KEXINIT. The peer may still send data until its own KEXINIT arrives,
    // and ReadMessage then enters RunKex.
    if (established_ && !kex_active_ && !hold_data_) StartKexLocked();
  }
  return payload;
}

// Ends the connection and hands back the same error for the caller to return. A nonzero code first
// tries to tell the peer, which can block for up to kDisconnectLinger; code 0 aborts silently.
Error Transport::Fatal(uint32_t code, const Error& err) {
  if (code != 0) {
    Disconnect(code, err.Text());
  } else {
    Abort();
  }
  return err;
}

base::Status Transport::Handshake() {
  {
    std::lock_guard lk(mu_);
    OutItem line;
    line.payload = opts_.version + "\r\n";
    // The identification line goes out as it is, without packet framing or a sequence number. It
    // is queued first, so a client's KEXINIT follows it.
    line.raw = true;
    kex_q_.push_back(std::move(line));
    // A server waits for the client's KEXINIT instead, because the ciphers it offers depend on
    // whether the client supports strict KEX.
    if (opts_.role == Role::kClient) StartKexLocked();
    writer_cv_.notify_one();
  }
  auto version = ReadVersion();
  if (!version) return Fail(Fatal(0, version.error()));
  peer_version_ = std::move(*version);
  for (;;) {
    auto p = ReadPacket();
    if (!p) return Fail(Fatal(0, p.error()));
    switch (MsgType(*p)) {
      case kMsgKexInit:
        return RunKex(std::move(*p));
      case kMsgIgnore:
      case kMsgDebug:
        continue;  // a peer that turns out to want strict KEX fails in RunKex
      case kMsgDisconnect:
        return Fail(Fatal(0, PeerDisconnect(*p)));
      default:
        return Fail(Fatal(0, Failf("ssh: unexpected message {} before key exchange",
                                   MsgType(*p)).error()));
    }
  }
}

// Returns only messages meant for the layers above. Re-keying happens inside this call, so the
// reader must keep calling it for an exchange to progress.
Result<std::string> Transport::ReadMessage() {
  for (;;) {
    auto p = ReadPacket();
    if (!p) return Fail(Fatal(0, p.error()));
    const uint8_t t = MsgType(*p);
    switch (t) {
      case kMsgKexInit:
        if (auto st = RunKex(std::move(*p)); !st) return Fail(st.error());
        continue;
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        continue;
      case kMsgDisconnect:
        return Fail(Fatal(0, PeerDisconnect(*p)));
      case kMsgExtInfo: {
        auto ext = DecodeExtInfo(*p);
        if (!ext) return Fail(Fatal(0, ext.error()));
        // A server checks that the message is well formed but keeps nothing from it.
        if (opts_.role == Role::kClient) {
          std::lock_guard lk(mu_);
          for (const auto& [name, value] : ext->extensions) {
            if (name == "server-sig-algs") server_sig_algs_ = value;
          }
        }
        continue;
      }
      case kMsgNewKeys:
        return Fail(Fatal(0, Error("ssh: NEWKEYS outside a key exchange")));
      default:
        if (IsKexMethodMessage(t)) {
          return Fail(Fatal(0, Error("ssh: key exchange message outside a key exchange")));
        }
        return p;
    }
  }
}

Result<std::string> Transport::ReadKexMessage(bool first, bool& skip_guess) {
  for (;;) {
    auto p = ReadPacket();
    if (!p) return Fail(Fatal(0, p.error()));
    const uint8_t t = MsgType(*p);
    if (t == kMsgNewKeys || IsKexMethodMessage(t)) {
      // Drops at most one message, the peer's wrong guess, and clears the caller's flag so that
      // the next one counts.
      if (skip_guess && IsKexMethodMessage(t)) {
        skip_guess = false;  // the peer's packet for algorithms that were not chosen
        continue;
      }
      return p;
    }
    // In a strict first exchange even IGNORE, DEBUG or DISCONNECT is an error, since an extra
    // packet would shift the sequence numbers unnoticed.
    if (strict_ && first) {
      return Fail(Fatal(0, Failf("ssh: strict KEX violation: message {} during the first key "
                                 "exchange", t).error()));
    }
    switch (t) {
      case kMsgIgnore:
      case kMsgDebug:
      case kMsgUnimplemented:
        continue;
      case kMsgDisconnect:
        return Fail(Fatal(0, PeerDisconnect(*p)));
      default:
        return Fail(Fatal(0, Failf("ssh: unexpected message {} during key exchange", t).error()));
    }
  }
}

base::Status Transport::RunKex(std::string peer_kexinit) {
  // The session id is set once, by the first exchange, so an empty one marks that exchange.
  const bool first = session_id_.empty();
  auto peer = DecodeKexInit(peer_kexinit);
  if (!peer) return Fail(Fatal(0, peer.error()));
  if (first) {
    peer_first_kexinit_ = *peer;
    if (opts_.role == Role::kServer) {
      strict_ = HasName(peer->kex, kStrictKexClient);
      peer_ext_info_ = HasName(peer->kex, kExtInfoClient);
    } else {
      strict_ = opts_.client_strict_kex && HasName(peer->kex, kStrictKexServer);
    }
    // Sequence numbers start at 0. An IGNORE sent ahead of KEXINIT was tolerated by Handshake, but
    // it makes last_seq_ 1 here and fails.
    if (strict_ && last_seq_ != 0) {
      return Fail(Fatal(0, Error("ssh: strict KEX violation: KEXINIT was not the first packet")));
    }
  }
  std::string ours;
  {
    std::lock_guard lk(mu_);
    // Our KEXINIT may already be out, if we began this exchange; then the stored one is used. If
    // none can be started, the reason comes from ClosedError.
    if (!kex_active_) StartKexLocked();
    if (!kex_active_) return Fail(ClosedError());
    // The exact bytes sent are needed, because both KEXINIT payloads go into the exchange hash.
    ours = our_kexinit_;
  }
  auto ours_m = DecodeKexInit(ours);
  if (!ours_m) return Fail(Fatal(0, ours_m.error()));
  const bool server = opts_.role == Role::kServer;
  // Negotiation is not symmetric: the client's order of preference decides, so the two lists must
  // be passed in their proper roles.
  const KexInit& client = server ? *peer : *ours_m;
  const KexInit& srv = server ? *ours_m : *peer;
  auto algs = Negotiate(client, srv);
  if (!algs) return Fail(Fatal(kDisconnectKeyExchangeFailed, algs.error()));
  const bool skip_guess = peer->first_kex_follows && !GuessedRight(client, srv);

  std::unique_ptr<DirectionKeys> in;
  base::Status st = server ? RunServerKex(peer_kexinit, ours, *algs, first, skip_guess, in)
                   : RunClientKex(peer_kexinit, ours, *algs, first, skip_guess, in);
  if (!st) return st;

  bool no_guess = false;
  auto nk = ReadKexMessage(first, no_guess);
  if (!nk) return Fail(nk.error());
  // NEWKEYS has no fields, so the payload must be exactly its one type byte.
  if (*nk != std::string(1, static_cast<char>(kMsgNewKeys))) {
    return Fail(Fatal(0, Error("ssh: expected NEWKEYS")));
  }
  auto cipher = NewPacketCipher(*in, false);
  if (!cipher) return Fail(Fatal(0, cipher.error()));
  // The peer's next packet is already under the new keys, so the read cipher changes before
  // anything else is read. The sequence number restarts only with strict KEX and otherwise runs
  // on.
  rcipher_ = std::move(*cipher);
  if (strict_) rseq_ = 0;
  rbytes_ = 0;
  std::lock_guard lk(mu_);
  algorithms_ = *algs;
  // This ends only the receiving half. hold_data_ is cleared separately by the writer once our own
  // NEWKEYS has been sealed, which may be earlier or later.
  kex_active_ = false;
  established_ = true;
  ++kex_count_;
  our_kexinit_.clear();
  rekey_at_ = std::chrono::steady_clock::now() +
              std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                  opts_.rekey_interval);
  // Wakes the writer so that it waits for the new rekey_at_.
  writer_cv_.notify_one();
  return {};
}

namespace {

// Keys of one direction for `cipher`; the IV letter picks the direction.
std::unique_ptr<DirectionKeys> Keys(std::string_view cipher, std::string_view k,
                                    std::string_view h, std::string_view session_id,
                                    char letter) {
  auto keys = std::make_unique<DirectionKeys>();
  keys->cipher = cipher;
  DeriveKeys(k, h, session_id, letter, *keys);
  return keys;
}

}  // namespace

base::Status Transport::RunServerKex(const std::string& peer_kexinit, const std::string& ours,
                                     const Algorithms& algs, bool first, bool skip_guess,
                                     std::unique_ptr<DirectionKeys>& in) {
  auto msg = ReadKexMessage(first, skip_guess);
  if (!msg) return Fail(msg.error());
  auto q_c = DecodeEcdhInit(*msg);
  if (!q_c) return Fail(Fatal(0, q_c.error()));
  auto eph = X25519Key::Generate();
  if (!eph) return Fail(Fatal(0, eph.error()));
  auto shared = eph->Shared(*q_c);
  if (!shared) return Fail(Fatal(0, shared.error()));
  std::string k = EncodeSharedSecret(*shared);
  Wipe(*shared);
  const std::string& k_s = opts_.host_key.Public().Blob();
  std::string h =
      ExchangeHash(peer_version_, opts_.version, peer_kexinit, ours, k_s, *q_c, eph->Public(), k);
  // Later exchanges produce a new h but keep the first session id, which key derivation continues
  // to use.
  if (first) session_id_ = h;
  auto sig = opts_.host_key.Sign(h);
  if (!sig) {
    Wipe(k);
    return Fail(Fatal(0, Error::Wrap("ssh: sign exchange hash", sig.error())));
  }
  auto out = Keys(algs.cipher_s2c, k, h, session_id_, 'B');
  in = Keys(algs.cipher_c2s, k, h, session_id_, 'A');
  Wipe(k);
  Wipe(h);
  std::lock_guard lk(mu_);
  PushKex(Encode(EcdhReply{k_s, eph->Public(), *sig}));
  // The new write keys travel with NEWKEYS, so the writer switches exactly after that packet. All
  // messages are pushed under one lock and keep this order.
  PushKex(std::string(1, static_cast<char>(kMsgNewKeys)), std::move(out));
  // Follows NEWKEYS, so it is already encrypted, and is sent once, only to a client that announced
  // support.
  if (first && peer_ext_info_) {
    PushKex(Encode(ExtInfo{{{"server-sig-algs", std::string(kServerSigAlgs)}}}));
  }
  return {};
}

base::Status Transport::RunClientKex(const std::string& peer_kexinit, const std::string& ours,
                                     const Algorithms& algs, bool first, bool skip_guess,
                                     std::unique_ptr<DirectionKeys>& in) {
  auto eph = X25519Key::Generate();
  if (!eph) return Fail(Fatal(0, eph.error()));
  {
    std::lock_guard lk(mu_);
    PushKex(EncodeEcdhInit(eph->Public()));
  }
  auto msg = ReadKexMessage(first, skip_guess);
  if (!msg) return Fail(msg.error());
  auto reply = DecodeEcdhReply(*msg);
  if (!reply) return Fail(Fatal(0, reply.error()));
  auto key = sshkey::ParsePublicKey(reply->host_key);
  if (!key) return Fail(Fatal(0, Error::Wrap("ssh: server host key", key.error())));
  if (key->Type() != kHostKeyCertEd25519) {
    return Fail(Fatal(0, Error("ssh: server host key is not of the negotiated type")));
  }
  if (opts_.check_host_key) {
    // Runs before the signature is verified, so the callback must not take the call as proof that
    // the peer holds the key.
    if (auto st = opts_.check_host_key(*key); !st) return Fail(Fatal(0, st.error()));
  }
  auto shared = eph->Shared(reply->q_s);
  if (!shared) return Fail(Fatal(0, shared.error()));
  std::string k = EncodeSharedSecret(*shared);
  Wipe(*shared);
  // Client values come before server values in both roles; here ours are the client's, so the
  // arguments are the mirror image of RunServerKex.
  std::string h = ExchangeHash(opts_.version, peer_version_, ours, peer_kexinit, reply->host_key,
                               eph->Public(), reply->q_s, k);
  sshkey::WireReader sr(reply->signature);
  auto sig_alg = sr.String("signature algorithm");
  // The algorithm named inside the signature is checked as well as the signature itself.
  if (!sig_alg || *sig_alg != "ssh-ed25519" || !key->Verify(h, reply->signature)) {
    Wipe(k);
    return Fail(Fatal(0, Error("ssh: host key signature does not verify")));
  }
  // Stored only after the host key signature has verified.
  if (first) session_id_ = h;
  auto out = Keys(algs.cipher_c2s, k, h, session_id_, 'A');
  in = Keys(algs.cipher_s2c, k, h, session_id_, 'B');
  Wipe(k);
  Wipe(h);
  std::lock_guard lk(mu_);
  PushKex(std::string(1, static_cast<char>(kMsgNewKeys)), std::move(out));
  return {};
}

// ---- sending ----

std::string Transport::MakeKexInit() const {
  KexInit m;
  m.cookie = base::RandomBytes(16);
  // The strict KEX and EXT_INFO markers are announced in the first KEXINIT alone. Reading
  // established_ here relies on the caller holding mu_.
  const bool first = !established_;
  m.kex = {std::string(kKexCurve25519)};
  m.host_key = {std::string(kHostKeyCertEd25519)};
  if (opts_.role == Role::kServer) {
    if (first) m.kex.emplace_back(kStrictKexServer);
    // A client without strict KEX could have the first packets after NEWKEYS cut off
    // unnoticed under ChaCha20-Poly1305 (its sequence numbers run on); AES-GCM's own
    // nonce counter is not affected, so only that is offered to such a client.
    if (strict_) {
      m.enc_c2s = {std::string(kChaChaPoly), std::string(kAesGcm)};
    } else {
      m.enc_c2s = {std::string(kAesGcm)};
    }
  } else {
    if (first && opts_.client_ext_info) m.kex.emplace_back(kExtInfoClient);
    if (first && opts_.client_strict_kex) m.kex.emplace_back(kStrictKexClient);
    m.enc_c2s = opts_.client_ciphers;
  }
  m.enc_s2c = m.enc_c2s;
  // Both ciphers authenticate themselves, so no MAC is ever negotiated.
  m.comp_c2s = m.comp_s2c = {"none"};
  return Encode(m);
}

void Transport::StartKexLocked() {
  // Needs mu_. hold_data_ is tested as well as kex_active_ because the peer's half can finish
  // while our NEWKEYS is still queued, and a new KEXINIT must not overtake that switch.
  if (kex_active_ || hold_data_ || closing_ || aborted_) return;
  our_kexinit_ = MakeKexInit();
  kex_q_.push_back(OutItem{our_kexinit_, false, nullptr});
  if (!established_) {
    for (const auto& extra : opts_.first_kex_extra) kex_q_.push_back(OutItem{extra, false, nullptr});
  }
  // After KEXINIT only key exchange messages may be sent, so queued data stays in data_q_ until
  // the writer has switched keys.
  hold_data_ = true;
  kex_active_ = true;
  writer_cv_.notify_one();
}

// Needs mu_ held by the caller. Non-null keys make the writer change cipher after this packet.
void Transport::PushKex(std::string payload, std::unique_ptr<DirectionKeys> keys) {
  kex_q_.push_back(OutItem{std::move(payload), false, std::move(keys)});
  writer_cv_.notify_one();
}

// Needs mu_. A write error is preferred, as it says why the connection was aborted.
Error Transport::ClosedError() const {
  if (write_err_) return *write_err_;
  if (aborted_) return ErrAborted;
  return Error("ssh: connection closing");
}

base::Status Transport::Send(std::string payload) {
  std::unique_lock lk(mu_);
  space_cv_.wait(lk, [&] {
    // The limit is soft: one message is admitted whenever the queue is below it. With a limit of
    // 1000 and 999 bytes queued, a 500-byte message still enters and brings the total to 1499.
    return aborted_ || closing_ || data_bytes_ < opts_.send_queue_bytes;
  });
  if (aborted_ || closing_) return Fail(ClosedError());
  data_bytes_ += payload.size();
  data_q_.push_back(OutItem{std::move(payload), false, nullptr});
  writer_cv_.notify_one();
  // Success means queued, not written; a later write error shows up on a following call.
  return {};
}

// Reserves nothing: another sender may fill the queue again before the caller uses the space.
base::Status Transport::WaitForSpace() {
  std::unique_lock lk(mu_);
  space_cv_.wait(lk, [&] {
    return aborted_ || closing_ || data_bytes_ < opts_.send_queue_bytes;
  });
  if (aborted_ || closing_) return Fail(ClosedError());
  return {};
}

// Never blocks, whatever the queue size, so it suits a thread that must go on reading. Its bytes
// still count towards the limit that holds Send back.
bool Transport::SendControl(std::string payload) {
  std::lock_guard lk(mu_);
  if (aborted_ || closing_) return false;
  data_bytes_ += payload.size();
  data_q_.push_back(OutItem{std::move(payload), false, nullptr});
  writer_cv_.notify_one();
  return true;
}

void Transport::Disconnect(uint32_t code, std::string_view text) {
  {
    std::unique_lock lk(mu_);
    if (!closing_ && !aborted_) {
      closing_ = true;
      // Placed in kex_q_ so that it can leave even while data is held for an exchange.
      kex_q_.push_back(OutItem{Encode(sshserver::Disconnect{code, std::string(text), ""}),
                               false, nullptr});
      writer_cv_.notify_one();
      space_cv_.notify_all();
      // The wait releases mu_, which the writer needs to send the message and set writer_done_.
      space_cv_.wait_for(lk, kDisconnectLinger, [&] { return writer_done_; });
    }
  }
  Abort();
}

void Transport::Abort() {
  {
    std::lock_guard lk(mu_);
    aborted_ = true;
    writer_cv_.notify_all();
    space_cv_.notify_all();
  }
  // Shutting down the socket unblocks a read or write in progress. The flag is set first, so the
  // woken thread finds the reason. Repeated calls are harmless to the state.
  sock_.Shutdown();
}

void Transport::RequestRekey() {
  std::lock_guard lk(mu_);
  if (established_) StartKexLocked();
}

std::string Transport::ServerSigAlgs() const {
  std::lock_guard lk(mu_);
  return server_sig_algs_;
}

Algorithms Transport::LastAlgorithms() const {
  std::lock_guard lk(mu_);
  return algorithms_;
}

uint64_t Transport::KexCount() const {
  std::lock_guard lk(mu_);
  return kex_count_;
}

// Needs mu_. Held data does not count, so a closing connection in mid-exchange ends without
// sending it.
bool Transport::Ready() const {
  return !kex_q_.empty() || (!hold_data_ && !data_q_.empty());
}

void Transport::WriterLoop() {
  std::string out;
  std::vector<OutItem> batch;
  for (;;) {
    batch.clear();
    {
      std::unique_lock lk(mu_);
      for (;;) {
        // An abort stops at once, while closing first drains what may still be sent.
        if (aborted_ || (closing_ && !Ready())) {
          writer_done_ = true;
          space_cv_.notify_all();
          return;
        }
        // Re-keying comes before more data, so a steady stream cannot put it off.
        const bool may_rekey = established_ && !kex_active_ && !hold_data_ && !closing_;
        if (may_rekey && (wbytes_ >= opts_.rekey_bytes ||
                          std::chrono::steady_clock::now() >= rekey_at_)) {
          StartKexLocked();
        }
        if (Ready()) break;
        if (may_rekey) {
          // Wakes at the re-key deadline even when idle; the loop then tests every condition
          // again, which also covers spurious wakeups.
          writer_cv_.wait_until(lk, rekey_at_);
        } else {
          writer_cv_.wait(lk);
        }
      }
      if (!kex_q_.empty()) {
        while (!kex_q_.empty()) {
          const bool switches = kex_q_.front().keys != nullptr;
          batch.push_back(std::move(kex_q_.front()));
          kex_q_.pop_front();
          // A batch ends at a key switch, so what follows NEWKEYS is taken in the next round.
          if (switches) break;
        }
      } else {
        // No further than the re-key budget, so an exchange starts near the limit.
        const size_t budget = static_cast<size_t>(std::min<uint64_t>(
            kWriteBatch, wbytes_ < opts_.rekey_bytes ? opts_.rekey_bytes - wbytes_ : 1));
        size_t n = 0;
        while (!data_q_.empty() && n < budget) {
          n += data_q_.front().payload.size();
          data_bytes_ -= data_q_.front().payload.size();
          batch.push_back(std::move(data_q_.front()));
          data_q_.pop_front();
        }
        space_cv_.notify_all();
      }
    }
    out.clear();
    for (auto& item : batch) {
      if (item.raw) {
        out += item.payload;
        continue;
      }
      // Sealing comes before the switch below, so NEWKEYS itself still goes out under the old
      // keys.
      wcipher_->Seal(wseq_++, item.payload, out);
      if (item.keys) {
        auto c = NewPacketCipher(*item.keys, true);
        if (!c) {
          std::lock_guard lk(mu_);
          write_err_ = c.error();
          aborted_ = true;
          continue;
        }
        wcipher_ = std::move(*c);
        if (strict_) wseq_ = 0;
        wbytes_ = 0;
        std::lock_guard lk(mu_);
        // Data may flow once NEWKEYS is sealed, even before it is written, because this thread
        // alone writes and keeps the order.
        hold_data_ = false;
      }
    }
    auto st = sock_.WriteAll(out);
    if (!st) {
      {
        std::lock_guard lk(mu_);
        if (!write_err_) {
          // After an abort the failed write is just the result of the socket shutdown, so
          // ErrAborted is recorded in its place.
          write_err_ = aborted_ ? ErrAborted : Error::Wrap("ssh: write", st.error());
        }
        aborted_ = true;
        writer_done_ = true;
        space_cv_.notify_all();
      }
      // Wakes the reading thread, whose Fill then reports write_err_.
      sock_.Shutdown();
      return;
    }
    wbytes_ += out.size();
  }
}

}  // namespace tarno::server::sshserver
