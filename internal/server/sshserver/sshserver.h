// Package sshserver: a minimal SSH-2 server written on OpenSSL 3, for the SSH jump gate.
//
// It speaks just what the gate needs: "SSH-2.0-" clients only; curve25519-sha256 key
// exchange; an Ed25519 host certificate as the only host key
// ("ssh-ed25519-cert-v01@openssh.com"); strict KEX, with a client that lacks it offered
// AES-GCM only; chacha20-poly1305@openssh.com and aes256-gcm@openssh.com; key re-exchange
// at the client's request at any time and of its own after rekey_bytes or rekey_interval;
// EXT_INFO "server-sig-algs"; "publickey" authentication only; channels with flow control;
// every global and channel request that wants a reply is answered with failure. Packets
// larger than 35,000 bytes, malformed messages and packets whose tag does not verify end
// the connection without telling the peer which it was.
//
// Use, one thread per connection (the gate's):
//
//   auto conn = ServerConn::Handshake(ctx_with_grace, std::move(sock), cfg);  // blocking
//   if (!conn) audit(conn.error().Text());          // the last refusal, or why it failed
//   (*conn)->Serve(Context::Background(), handler);  // until the client leaves
//
// Authentication: for each "publickey" request with a signature, the signature over the
// session is verified first; only then is cfg.authenticate asked, with the key (a plain key
// or a certificate), the login name and the peer's address. Its error text is the refusal;
// after max_auth_tries refusals the connection is closed. A query without a signature is
// answered PK_OK when the key is of an accepted algorithm, without asking the callback.
// After acceptance a "source-address" critical option in the returned Permissions is
// enforced against the peer's address.
//
// Threads: Handshake and Serve block on the calling thread, which reads the connection;
// each connection also has a writer thread of its own. Deadlines and cancellation come
// through base::Context: when the context ends, the socket is shut down and the blocked call
// returns the context's error. A ChannelHandler's OnChannelOpen runs on the reading thread;
// Channels and NewChannels may be used from any thread. ServerConn is not copyable; its
// destructor closes the connection.
//
// Owns: the connection's socket, its keys and buffers. The package never logs: no key,
// shared secret, session id or data passes into a log, and errors never carry them.
//
// Files: listener.h (Listener, Socket, Dial), channel.h (Channel, NewChannel, the handler,
// direct-tcpip data).
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>

#include "internal/base/context.h"
#include "internal/base/duration.h"
#include "internal/base/error.h"
#include "internal/server/sshserver/channel.h"   // IWYU pragma: export
#include "internal/server/sshserver/listener.h"  // IWYU pragma: export
#include "internal/sshkey/sshkey.h"

namespace tarno::server::sshserver {

class Mux;

inline constexpr std::string_view kServerVersion = "SSH-2.0-tarno";
inline constexpr int kDefaultMaxAuthTries = 6;
inline constexpr size_t kDefaultMaxChannels = 64;

// What an accepted login carries for the connection's owner.
struct Permissions {
  // name -> value; "source-address" (a comma-separated list of addresses and networks) is
  // enforced by the server against the peer's address.
  std::map<std::string, std::string> critical_options;
  std::map<std::string, std::string> extensions;
};

// One login attempt whose signature has verified.
struct AuthRequest {
  std::string_view user;          // the login name the client asked for
  const sshkey::PublicKey& key;   // a plain key or a certificate; the client holds its key
  std::string_view remote_host;   // the peer's IP address
};

// Accepts the login with its permissions, or refuses it with an error whose text becomes
// the connection's last refusal. Called on the connection's thread, once per signed attempt.
using AuthCallback = std::function<base::Result<Permissions>(const AuthRequest&)>;

struct ServerConfig {
  // Presents an Ed25519 host certificate ("ssh-ed25519-cert-v01@openssh.com").
  sshkey::Signer host_key;
  AuthCallback authenticate;
  std::string version{kServerVersion};  // our identification line, without CR LF
  int max_auth_tries = kDefaultMaxAuthTries;
  uint64_t rekey_bytes = uint64_t{1} << 30;
  base::Duration rekey_interval = std::chrono::hours(1);
  // Channels the client may have open or waiting for an answer at once; further opens are
  // refused with code 4 (resource shortage) and "too many open channels".
  size_t max_channels = kDefaultMaxChannels;
};

// Checks that the host key presents an Ed25519 host certificate over itself and that the
// limits and the callback are set.
base::Status CheckConfig(const ServerConfig& cfg);

// Facts about an established connection, for tests and diagnostics.
struct ConnInfo {
  std::string client_version;
  std::string cipher_c2s;
  std::string cipher_s2c;
  bool strict_kex = false;
  uint64_t kex_count = 0;  // key exchanges completed, the first included
};

class ServerConn {
 public:
  // Runs the server side of a connection up to successful authentication: identification
  // lines, the first key exchange and "publickey" authentication. `ctx` bounds all of it.
  // The error's text is the last authentication refusal when there was one (the client
  // then gave up, was shut out after max_auth_tries, or ran out of time); otherwise it
  // says what failed, "ssh: handshake: " and the context's error when `ctx` ended.
  static base::Result<std::unique_ptr<ServerConn>> Handshake(const base::Context& ctx,
                                                             Socket sock,
                                                             const ServerConfig& cfg);
  ~ServerConn();
  ServerConn(const ServerConn&) = delete;
  ServerConn& operator=(const ServerConn&) = delete;

  const std::string& User() const { return user_; }
  const sshkey::PublicKey& Key() const { return key_; }
  const Permissions& Perms() const { return perms_; }
  // The peer: "ip:port" and the ip alone.
  const std::string& RemoteAddr() const { return remote_addr_; }
  const std::string& RemoteHost() const { return remote_host_; }

  // Serves the connection on the calling thread until the client leaves (no error) or
  // the connection fails (the error), or `ctx` ends (its error). Opens go to `handler`;
  // global requests and channel requests that want a reply are answered with failure.
  // Afterwards every channel fails. Call once.
  base::Status Serve(const base::Context& ctx, ChannelHandler& handler);
  // Ends the connection from any thread; Serve returns.
  void Close();

  ConnInfo Info() const;

 private:
  ServerConn() = default;
  std::shared_ptr<Mux> mux_;
  std::string user_;
  sshkey::PublicKey key_;
  Permissions perms_;
  std::string remote_addr_;
  std::string remote_host_;
};

}  // namespace tarno::server::sshserver
