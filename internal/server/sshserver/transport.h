// The SSH transport layer of one connection (RFC 4253) for either role: identification
// lines, the binary packet protocol, key exchanges and re-exchanges, strict KEX, EXT_INFO.
// Package-private; the server connection and the test client stand on it.
//
// Threads: the owner's thread reads (Handshake, ReadMessage); a writer thread owned by the
// Transport seals and sends everything queued, in order. A key exchange runs on the
// reading thread when the peer's KEXINIT arrives; from our KEXINIT until our NEWKEYS the
// writer holds back every message that is not part of the exchange, so channel writers
// wait. Send, SendControl, Disconnect, Abort and RequestRekey are safe from any thread.
//
// Nothing here logs. Keys, the shared secret and the session id stay in memory and are
// wiped where they are dropped; errors never carry them.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/sshserver/cipher.h"
#include "internal/server/sshserver/kex.h"
#include "internal/server/sshserver/listener.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::sshserver {

// The peer ended the connection: end of data, or a DISCONNECT (whose description the
// error's text carries).
inline const base::Error ErrPeerClosed = base::Error::Sentinel("ssh: connection closed by peer");
// Abort was called (a deadline, a cancellation, or the owner closing).
inline const base::Error ErrAborted = base::Error::Sentinel("ssh: connection aborted");

inline constexpr uint64_t kDefaultRekeyBytes = uint64_t{1} << 30;
inline constexpr base::Duration kDefaultRekeyInterval = std::chrono::hours(1);

class Transport {
 public:
  enum class Role { kServer, kClient };

  struct Options {
    Role role = Role::kServer;
    std::string version;  // our identification line, without CR LF
    // Server: presents an Ed25519 host certificate.
    sshkey::Signer host_key;
    // Client: judges the server's host key (a parsed K_S); an error ends the exchange.
    std::function<base::Status(const sshkey::PublicKey&)> check_host_key;
    // Client: the ciphers offered, in order of preference, and the capability markers.
    std::vector<std::string> client_ciphers{std::string(kChaChaPoly), std::string(kAesGcm)};
    bool client_strict_kex = true;
    bool client_ext_info = true;
    // Our own re-exchanges: after this many bytes either way, or this long.
    uint64_t rekey_bytes = kDefaultRekeyBytes;
    base::Duration rekey_interval = kDefaultRekeyInterval;
    // Bytes of queued messages beyond which Send waits.
    size_t send_queue_bytes = 1 << 20;
    // Test client only: payloads sent right after our first KEXINIT, inside the exchange.
    std::vector<std::string> first_kex_extra;
  };

  Transport(Socket sock, Options opts);
  // Aborts and joins the writer.
  ~Transport();
  Transport(const Transport&) = delete;
  Transport& operator=(const Transport&) = delete;

  // Identification lines and the first key exchange, on the calling thread.
  base::Status Handshake();

  // The next message that is not the transport's own: key exchanges, IGNORE, DEBUG,
  // UNIMPLEMENTED and EXT_INFO are handled inside. ErrPeerClosed when the peer leaves.
  base::Result<std::string> ReadMessage();
  // The sequence number of the packet ReadMessage returned last (for UNIMPLEMENTED).
  uint32_t LastSeq() const { return last_seq_; }

  // Queues a message, waiting while the queue is over its limit. Fails once the
  // connection is closing or has failed.
  base::Status Send(std::string payload);
  // Waits until the queue is under its limit (or the connection is gone).
  base::Status WaitForSpace();
  // Queues a message without waiting; false (and dropped) once the connection is closing.
  bool SendControl(std::string payload);
  // Sends DISCONNECT after what is queued, waits up to a second for it to leave, then
  // aborts.
  void Disconnect(uint32_t code, std::string_view text);
  // Shuts the socket: every blocked call returns, later ones fail with ErrAborted.
  void Abort();
  // Starts a key re-exchange now, unless one runs (tests, the test client).
  void RequestRekey();

  // Valid after Handshake.
  const std::string& SessionId() const { return session_id_; }
  const std::string& PeerVersion() const { return peer_version_; }
  bool StrictKex() const { return strict_; }
  // What the latest key exchange chose.
  Algorithms LastAlgorithms() const;
  // The peer's first KEXINIT (the test client checks what the server offered).
  const KexInit& PeerFirstKexInit() const { return peer_first_kexinit_; }
  // Client: the server-sig-algs of the server's EXT_INFO, empty without one.
  std::string ServerSigAlgs() const;
  // Key exchanges completed, the first included.
  uint64_t KexCount() const;

 private:
  struct OutItem {
    std::string payload;
    bool raw = false;                     // bytes as they are (the identification line)
    std::unique_ptr<DirectionKeys> keys;  // NEWKEYS: switch to these after it
  };

  // Reading side, on the owner's thread.
  base::Status Fill(size_t n);
  base::Result<std::string> ReadVersion();
  base::Result<std::string> ReadPacket();
  base::Result<std::string> ReadKexMessage(bool first, bool& skip_guess);
  base::Status RunKex(std::string peer_kexinit);
  base::Status RunServerKex(const std::string& peer_kexinit, const std::string& ours,
                            const Algorithms& algs, bool first, bool skip_guess,
                            std::unique_ptr<DirectionKeys>& in);
  base::Status RunClientKex(const std::string& peer_kexinit, const std::string& ours,
                            const Algorithms& algs, bool first, bool skip_guess,
                            std::unique_ptr<DirectionKeys>& in);
  base::Error Fatal(uint32_t code, const base::Error& err);

  // Shared with the writer, under mu_.
  void StartKexLocked();
  std::string MakeKexInit() const;
  void PushKex(std::string payload, std::unique_ptr<DirectionKeys> keys = nullptr);
  base::Error ClosedError() const;

  // The writer thread.
  void WriterLoop();
  bool Ready() const;

  Socket sock_;
  const Options opts_;

  std::string rbuf_;
  size_t rpos_ = 0;
  std::unique_ptr<PacketCipher> rcipher_;
  uint32_t rseq_ = 0;
  uint32_t last_seq_ = 0;
  uint64_t rbytes_ = 0;
  std::string peer_version_;
  std::string session_id_;
  bool strict_ = false;
  bool peer_ext_info_ = false;
  Algorithms algorithms_;
  KexInit peer_first_kexinit_;

  mutable std::mutex mu_;
  std::condition_variable writer_cv_;  // work for the writer
  std::condition_variable space_cv_;   // room in the queue; the writer's exit
  std::deque<OutItem> kex_q_, data_q_;
  size_t data_bytes_ = 0;
  bool hold_data_ = false;   // our KEXINIT is out, our NEWKEYS not yet
  bool kex_active_ = false;  // an exchange runs, until the peer's NEWKEYS
  bool established_ = false;
  bool closing_ = false;
  bool aborted_ = false;
  bool writer_done_ = false;
  std::optional<base::Error> write_err_;
  std::string our_kexinit_;
  std::chrono::steady_clock::time_point rekey_at_;
  uint64_t kex_count_ = 0;
  std::string server_sig_algs_;

  // Writer-only.
  std::unique_ptr<PacketCipher> wcipher_;
  uint32_t wseq_ = 0;
  uint64_t wbytes_ = 0;

  std::thread writer_;
};

}  // namespace tarno::server::sshserver
