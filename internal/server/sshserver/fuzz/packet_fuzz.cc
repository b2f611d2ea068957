// Fuzz entry for what an SSH peer can send before any key protects it, and for the message
// decoders. One input is read
//   - as the front of a connection: the identification line, then unencrypted packets,
//     each payload handed to every decoder;
//   - as one message payload, handed to every decoder;
//   - by a real server connection over a socket pair, whose handshake must fail (nobody can
//     answer its key exchange) without crashing, hanging or leaking.
// Besides crashes and sanitizer reports it aborts when a property breaks:
//   - a version line that reads starts "SSH-2.0-" and took at most 255 bytes;
//   - a packet that reads took at most 4 + 35000 bytes and carries a shorter payload;
//   - a message that decodes encodes to bytes that decode to the same encoding;
//   - every error text is printable ASCII (peer bytes are quoted, never copied raw).
#include <sys/socket.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/server/sshserver/auth.h"
#include "internal/server/sshserver/cipher.h"
#include "internal/server/sshserver/keys_testutil.h"
#include "internal/server/sshserver/messages.h"
#include "internal/server/sshserver/sshserver.h"

namespace tarno::server::sshserver {
namespace {

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "sshserver property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

void CheckText(const base::Error& e) {
  for (char c : e.Text()) {
    if (c < 0x20 || c > 0x7e) Broken("raw byte in an error", "");
  }
}

// Decodes `payload`; when it decodes, its encoding must decode to the same encoding.
template <typename Decode>
void RoundTrip(std::string_view payload, Decode decode) {
  auto m = decode(payload);
  if (!m) {
    CheckText(m.error());
    return;
  }
  const std::string once = Encode(*m);
  auto again = decode(once);
  if (!again || Encode(*again) != once) Broken("re-encoded message changed", "");
}

void Decoders(std::string_view p) {
  RoundTrip(p, DecodeKexInit);
  RoundTrip(p, DecodeDisconnect);
  RoundTrip(p, DecodeExtInfo);
  RoundTrip(p, DecodeEcdhReply);
  RoundTrip(p, DecodeUserauthFailure);
  RoundTrip(p, DecodePkOk);
  RoundTrip(p, DecodeGlobalRequest);
  RoundTrip(p, DecodeOpenConfirmation);
  RoundTrip(p, DecodeOpenFailure);
  RoundTrip(p, DecodeWindowAdjust);
  RoundTrip(p, DecodeChannelRequest);
  RoundTrip(p, DecodeDirectTCPIP);
  (void)DecodeServiceName(p, kMsgServiceRequest).has_value();
  (void)DecodeEcdhInit(p).has_value();
  (void)DecodeChannelData(p).has_value();
  (void)DecodeChannelRecipient(p, MsgType(p)).has_value();
  if (auto open = DecodeChannelOpen(p)) {
    RoundTrip(std::string_view(open->extra), DecodeDirectTCPIP);
    if (Encode(*open) != p) Broken("CHANNEL_OPEN changed", "");
  }
  if (auto req = DecodeUserauthRequest(p)) {
    if (Encode(*req) != p) Broken("USERAUTH_REQUEST changed", "");
    auto pk = DecodePublickeyAuth(req->method_data);
    if (pk) {
      auto key = RequestKey(pk->algorithm, pk->key_blob);
      if (!key) CheckText(key.error());
      (void)PublickeySignedData("session", *req, *pk);
    }
  }
}

void Front(std::string_view input) {
  std::string_view rest = input;
  auto v = ParseVersionLine(input);
  if (!v) {
    CheckText(v.error());
  } else if (v->has_value()) {
    if (!(*v)->line.starts_with("SSH-2.0-") || (*v)->consumed > 255 ||
        (*v)->consumed < (*v)->line.size() + 1) {
      Broken("version line", (*v)->line);
    }
    rest.remove_prefix((*v)->consumed);
  }
  auto plain = NewPlainCipher();
  for (uint32_t seq = 0; !rest.empty(); ++seq) {
    auto p = ParsePacket(*plain, seq, rest);
    if (!p || !p->has_value()) break;
    if ((*p)->consumed > 4 + kMaxPacketLength || (*p)->payload.size() >= (*p)->consumed) {
      Broken("packet size", std::to_string((*p)->consumed));
    }
    Decoders((*p)->payload);
    rest.remove_prefix((*p)->consumed);
  }
}

const ServerConfig& Config() {
  static const ServerConfig cfg = [] {
    static const testutil::TestCA ca;
    ServerConfig c;
    c.host_key = ca.HostKey("fuzz");
    c.authenticate = [](const AuthRequest&) -> base::Result<Permissions> {
      return base::Fail("fuzz");
    };
    return c;
  }();
  return cfg;
}

void Server(std::string_view input) {
  int fds[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) Broken("socketpair", "");
  Socket peer(fds[0]);
  // The whole input (a few KiB fit the pair's buffer), then the end of data: the server
  // reads until it fails.
  if (!peer.WriteAll(input)) Broken("write to the socket pair", "");
  peer.ShutdownWrite();
  auto conn = ServerConn::Handshake(
      base::Context::Background().WithTimeout(std::chrono::seconds(5)), Socket(fds[1]),
      Config());
  if (conn) Broken("a handshake succeeded", "");
  CheckText(conn.error());
  if (conn.error().Is(base::ErrDeadlineExceeded)) Broken("handshake hung", "");
}

}  // namespace
}  // namespace tarno::server::sshserver

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno::server::sshserver;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  Front(input);
  Decoders(input);
  Server(input);
  return 0;
}
