// The test client: the client half of the same transport, key exchange, authentication
// and channels, for what OpenSSH's client will not do (certificates with bad signatures,
// malformed messages, a client without strict KEX, chosen ciphers) and for load. SSH
// client libraries cannot connect to the server: they drop certificate host-key
// algorithms.
//
// Threads: Connect and Authenticate run on the caller's thread. After Start, a reader
// thread of the client's own dispatches the connection; channels and requests may then be
// used from any thread. The destructor closes the connection and joins the reader.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/error.h"
#include "internal/server/sshserver/channel.h"
#include "internal/server/sshserver/kex.h"
#include "internal/server/sshserver/transport.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::sshserver {
class Mux;
}

namespace tarno::server::sshserver::testutil {

struct ClientOptions {
  std::string version = "SSH-2.0-tarno_testclient";
  // The server's host certificate must come from this CA and name this principal; an
  // empty CA takes any host key.
  sshkey::PublicKey host_ca;
  std::string host_principal;
  std::vector<std::string> ciphers{std::string(kChaChaPoly), std::string(kAesGcm)};
  bool strict_kex = true;
  bool ext_info = true;
  uint64_t rekey_bytes = kDefaultRekeyBytes;
  base::Duration rekey_interval = kDefaultRekeyInterval;
  // Called with the server's host key (its certificate) once it has been checked.
  std::function<void(const sshkey::PublicKey&)> on_host_key;
  // Misbehaviour: messages sent right after our first KEXINIT, inside the exchange.
  std::vector<std::string> first_kex_extra;
};

// How one "publickey" attempt is made.
struct AuthAttempt {
  std::string user = "tester";
  bool query_first = true;         // ask with a query before signing
  bool corrupt_signature = false;  // flip a bit of our signature
  std::string algorithm{};         // the request's algorithm name; empty: the key's own
  std::string service = "ssh-connection";
};

// The server's answer to an attempt.
enum class AuthResult { kAccepted, kRefused };

class Client {
 public:
  // Connects and runs the identification lines and the first key exchange. `ctx` bounds
  // the connect and the handshake.
  static base::Result<std::unique_ptr<Client>> Connect(const base::Context& ctx,
                                                       std::string_view addr,
                                                       ClientOptions opts = {});
  // Connect, request the "ssh-userauth" service, authenticate with `key` and Start.
  static base::Result<std::unique_ptr<Client>> Login(const base::Context& ctx,
                                                     std::string_view addr,
                                                     const sshkey::Signer& key,
                                                     ClientOptions opts = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Asks for the "ssh-userauth" service (once, before Authenticate).
  base::Status RequestUserauth();
  // One "publickey" attempt. A DISCONNECT or the connection's end is an error.
  base::Result<AuthResult> Authenticate(const sshkey::Signer& key, const AuthAttempt& how = {});
  // Starts the reader thread (after a successful authentication).
  void Start();

  // With the reader running: channels and global requests.
  base::Result<std::shared_ptr<Channel>> Open(std::string_view type, std::string_view extra);
  base::Result<std::shared_ptr<Channel>> OpenDirectTCPIP(std::string_view host, uint32_t port);
  base::Result<bool> GlobalRequest(std::string_view name, bool want_reply);
  // Waits until the reader has ended and returns why.
  base::Status Wait();

  // Any time: a message as it is, sealed with the current keys.
  base::Status SendRaw(std::string payload);
  // Reads the next message before Start (tests of the handshake).
  base::Result<std::string> ReadMessage();
  void RequestRekey();
  void Close();

  Transport& transport() { return *t_; }

 private:
  Client() = default;

  std::unique_ptr<Transport> transport_;  // until Start
  std::shared_ptr<Mux> mux_;              // from Start
  Transport* t_ = nullptr;
  std::thread reader_;
  base::Status ended_;
  bool started_ = false;
};

}  // namespace tarno::server::sshserver::testutil
