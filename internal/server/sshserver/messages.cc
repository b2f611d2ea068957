/*
 * Translates between SSH message payloads and plain structs, and parses the version line that
 * comes before any packet. A decoder opens the payload by checking its message number, reads the
 * fields in wire order with READ, and in most cases ends by refusing leftover bytes. Messages
 * whose tail depends on a name or type hand that tail back raw, for a second decoder such as
 * DecodePublickeyAuth or DecodeDirectTCPIP. Encoders write the same fields in the same order and
 * validate nothing. No state is kept between calls, so the order of messages is the caller's
 * concern.
 */
#include "internal/server/sshserver/messages.h"

#include "internal/server/sshserver/channel.h"
#include "internal/sshkey/wire.h"

namespace tarno::server::sshserver {

using base::Fail;
using base::Failf;
using base::Result;
using sshkey::WireReader;
using sshkey::WireWriter;

namespace {

// Reads one field; on failure returns "ssh: malformed <msg>: <field error>" from the
// enclosing decoder.
#define READ(var, expr, msg)                                               \
  auto var##_r = (expr);                                                   \
  if (!var##_r) return Failf("ssh: malformed {}: {}", msg, var##_r.error()); \
  auto var = *var##_r

// Returns a reader placed just after the message number. An empty payload fails the same way as a
// wrong number, so decoders need no length check of their own.
Result<WireReader> Open(std::string_view payload, uint8_t type, std::string_view msg) {
  WireReader r(payload);
  auto t = r.Byte("message number");
  if (!t || *t != type) return Failf("ssh: malformed {}: wrong message number", msg);
  return r;
}

// Called after the last field. Decoders that return Rest() must not call it, since their tail is
// meant to be left over.
base::Status End(const WireReader& r, std::string_view msg) {
  if (!r.Empty()) return Failf("ssh: malformed {}: trailing bytes", msg);
  return {};
}

WireWriter Start(uint8_t type) {
  WireWriter w;
  w.Byte(type);
  return w;
}

}  // namespace

// Returns nullopt while more bytes are needed, so the caller can read on and call again with the
// longer buffer. The limit of 255 counts the newline: 254 bytes without one still wait, 255
// without one fail.
Result<std::optional<VersionLine>> ParseVersionLine(std::string_view avail) {
  constexpr size_t kMaxLine = 255;
  const size_t nl = avail.substr(0, kMaxLine).find('\n');
  if (nl == std::string_view::npos) {
    if (avail.size() >= kMaxLine) return Fail("ssh: version line too long");
    return std::nullopt;
  }
  std::string line(avail.substr(0, nl));
  if (!line.empty() && line.back() == '\r') line.pop_back();
  if (!line.starts_with("SSH-2.0-")) return Fail("ssh: peer does not speak SSH-2.0");
  // Bytes from 0x80 up are refused whether char is signed or not: they are either negative, so
  // below 0x20, or above 0x7e.
  for (char c : line) {
    if (c < 0x20 || c > 0x7e) return Fail("ssh: bad character in the version line");
  }
  // The line comes back without CR LF, the form the exchange hash takes, while the count covers
  // them. "SSH-2.0-x\r\n" gives 9 characters of line and 11 bytes to drop from the buffer.
  return VersionLine{std::move(line), nl + 1};
}

// An empty payload gives 0, which is not a valid SSH message number, so a dispatcher can switch on
// the result without testing for empty first.
uint8_t MsgType(std::string_view payload) {
  return payload.empty() ? 0 : static_cast<uint8_t>(payload[0]);
}

// An empty list is valid and gives no names, but an empty name inside a list is an error. "a,b"
// yields a and b; "a," fails, because the text after the comma is empty. The errors carry no
// message name, which callers put in front.
Result<std::vector<std::string>> SplitNameList(std::string_view list) {
  std::vector<std::string> names;
  if (list.empty()) return names;
  size_t start = 0;
  for (;;) {
    const size_t comma = list.find(',', start);
    std::string_view name = list.substr(start, comma == std::string_view::npos
                                                   ? std::string_view::npos
                                                   : comma - start);
    if (name.empty()) return Fail("empty name in name-list");
    for (char c : name) {
      // Stricter than the version line, since a space is refused here as well.
      if (c <= 0x20 || c > 0x7e) return Fail("bad character in name-list");
    }
    names.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return names;
}

// The inverse of SplitNameList for names that are not empty and contain no comma. No names give an
// empty string.
std::string JoinNameList(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) {
    if (!out.empty()) out.push_back(',');
    out += n;
  }
  return out;
}

// ---- transport ----

Result<KexInit> DecodeKexInit(std::string_view payload) {
  constexpr std::string_view kName = "KEXINIT";
  auto r = Open(payload, kMsgKexInit, kName);
  if (!r) return Fail(r.error());
  KexInit m;
  // The cookie is 16 raw bytes with no length in front. The size is checked first because substr
  // throws when its start lies past the end.
  if (r->Rest().size() < 16) return Failf("ssh: malformed {}: cookie: truncated", kName);
  m.cookie = std::string(r->Rest().substr(0, 16));
  WireReader rest(r->Rest().substr(16));
  // This is the wire order, and Encode below lists the fields in the same one. Swapping two
  // entries would still parse, but would hand one direction's algorithms to the other.
  std::vector<std::string>* lists[] = {&m.kex,      &m.host_key, &m.enc_c2s,  &m.enc_s2c,
                                       &m.mac_c2s,  &m.mac_s2c,  &m.comp_c2s, &m.comp_s2c,
                                       &m.lang_c2s, &m.lang_s2c};
  for (auto* list : lists) {
    // The loop body is a fresh scope on each pass, so the variables READ declares do not clash.
    READ(text, rest.String("name-list"), kName);
    auto names = SplitNameList(text);
    if (!names) return Failf("ssh: malformed {}: {}", kName, names.error());
    *list = std::move(*names);
  }
  READ(follows, rest.Bool("first_kex_packet_follows"), kName);
  READ(reserved, rest.Uint32("reserved"), kName);
  m.first_kex_follows = follows;
  m.reserved = reserved;
  if (auto st = End(rest, kName); !st) return Fail(st.error());
  return m;
}

std::string Encode(const KexInit& m) {
  WireWriter w = Start(kMsgKexInit);
  // Written without a length, so it must hold exactly 16 bytes; with any other size the peer would
  // read the name-lists from the wrong offset.
  w.Raw(m.cookie);
  for (const auto* list : {&m.kex, &m.host_key, &m.enc_c2s, &m.enc_s2c, &m.mac_c2s,
                           &m.mac_s2c, &m.comp_c2s, &m.comp_s2c, &m.lang_c2s, &m.lang_s2c}) {
    w.String(JoinNameList(*list));
  }
  w.Bool(m.first_kex_follows);
  w.Uint32(m.reserved);
  return w.Take();
}

Result<Disconnect> DecodeDisconnect(std::string_view payload) {
  constexpr std::string_view kName = "DISCONNECT";
  auto r = Open(payload, kMsgDisconnect, kName);
  if (!r) return Fail(r.error());
  READ(code, r->Uint32("reason code"), kName);
  READ(desc, r->String("description"), kName);
  READ(lang, r->String("language tag"), kName);
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return Disconnect{code, std::string(desc), std::string(lang)};
}

std::string Encode(const Disconnect& m) {
  WireWriter w = Start(kMsgDisconnect);
  w.Uint32(m.code);
  w.String(m.description);
  w.String(m.language);
  return w.Take();
}

// Serves both service messages, which share one layout. The type selects the expected message
// number as well as the name used in errors.
Result<std::string> DecodeServiceName(std::string_view payload, uint8_t type) {
  const std::string_view name =
      type == kMsgServiceRequest ? "SERVICE_REQUEST" : "SERVICE_ACCEPT";
  auto r = Open(payload, type, name);
  if (!r) return Fail(r.error());
  READ(service, r->String("service name"), name);
  if (auto st = End(*r, name); !st) return Fail(st.error());
  return std::string(service);
}

std::string EncodeServiceName(uint8_t type, std::string_view name) {
  WireWriter w = Start(type);
  w.String(name);
  return w.Take();
}

Result<ExtInfo> DecodeExtInfo(std::string_view payload) {
  constexpr std::string_view kName = "EXT_INFO";
  auto r = Open(payload, kMsgExtInfo, kName);
  if (!r) return Fail(r.error());
  READ(count, r->Uint32("count"), kName);
  ExtInfo m;
  // The count comes from the peer and nothing is reserved for it, so an inflated one ends at the
  // first read past the payload. A count of 2 with one pair fails on the second name; a count of 1
  // with two pairs fails as trailing bytes.
  for (uint32_t i = 0; i < count; ++i) {
    READ(name, r->String("extension name"), kName);
    READ(value, r->String("extension value"), kName);
    m.extensions.emplace_back(name, value);
  }
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return m;
}

std::string Encode(const ExtInfo& m) {
  WireWriter w = Start(kMsgExtInfo);
  w.Uint32(static_cast<uint32_t>(m.extensions.size()));
  for (const auto& [name, value] : m.extensions) {
    w.String(name);
    w.String(value);
  }
  return w.Take();
}

// The length of the key is not checked here; X25519Key::Shared refuses anything but 32 bytes.
Result<std::string> DecodeEcdhInit(std::string_view payload) {
  constexpr std::string_view kName = "KEX_ECDH_INIT";
  auto r = Open(payload, kMsgKexEcdhInit, kName);
  if (!r) return Fail(r.error());
  READ(q, r->String("public key"), kName);
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return std::string(q);
}

std::string EncodeEcdhInit(std::string_view q_c) {
  WireWriter w = Start(kMsgKexEcdhInit);
  w.String(q_c);
  return w.Take();
}

// The host key and the signature come out as opaque blobs. Parsing and verifying them is left to
// the caller.
Result<EcdhReply> DecodeEcdhReply(std::string_view payload) {
  constexpr std::string_view kName = "KEX_ECDH_REPLY";
  auto r = Open(payload, kMsgKexEcdhReply, kName);
  if (!r) return Fail(r.error());
  READ(host_key, r->String("host key"), kName);
  READ(q, r->String("public key"), kName);
  READ(sig, r->String("signature"), kName);
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return EcdhReply{std::string(host_key), std::string(q), std::string(sig)};
}

std::string Encode(const EcdhReply& m) {
  WireWriter w = Start(kMsgKexEcdhReply);
  w.String(m.host_key);
  w.String(m.q_s);
  w.String(m.signature);
  return w.Take();
}

// The number is the sequence number of the packet being rejected, not that of this reply.
std::string EncodeUnimplemented(uint32_t seq) {
  WireWriter w = Start(kMsgUnimplemented);
  w.Uint32(seq);
  return w.Take();
}

// ---- authentication ----

Result<UserauthRequest> DecodeUserauthRequest(std::string_view payload) {
  constexpr std::string_view kName = "USERAUTH_REQUEST";
  auto r = Open(payload, kMsgUserauthRequest, kName);
  if (!r) return Fail(r.error());
  READ(user, r->String("user name"), kName);
  READ(service, r->String("service name"), kName);
  READ(method, r->String("method name"), kName);
  // What follows the method name depends on the method, so it is kept raw and not checked here.
  // For "publickey" it goes to DecodePublickeyAuth.
  return UserauthRequest{std::string(user), std::string(service), std::string(method),
                         std::string(r->Rest())};
}

std::string Encode(const UserauthRequest& m) {
  WireWriter w = Start(kMsgUserauthRequest);
  w.String(m.user);
  w.String(m.service);
  w.String(m.method);
  w.Raw(m.method_data);
  return w.Take();
}

// Takes the method data of a USERAUTH_REQUEST, which has no message number, so the reader starts
// directly at the flag.
Result<PublickeyAuth> DecodePublickeyAuth(std::string_view method_data) {
  constexpr std::string_view kName = "publickey request";
  WireReader r(method_data);
  PublickeyAuth m;
  READ(has_sig, r.Bool("signature flag"), kName);
  READ(alg, r.String("algorithm"), kName);
  READ(blob, r.String("public key"), kName);
  m.has_signature = has_sig;
  m.algorithm = alg;
  m.key_blob = blob;
  // Without the flag the client is only asking whether the key would be accepted. A signature sent
  // all the same is then refused as trailing bytes.
  if (m.has_signature) {
    READ(sig, r.String("signature"), kName);
    m.signature = sig;
  }
  if (auto st = End(r, kName); !st) return Fail(st.error());
  return m;
}

std::string EncodeMethodData(const PublickeyAuth& m) {
  WireWriter w;
  w.Bool(m.has_signature);
  w.String(m.algorithm);
  w.String(m.key_blob);
  // The flag decides, not the content: a signature stored with the flag off is left out, and an
  // empty one with the flag on is still written as an empty string.
  if (m.has_signature) w.String(m.signature);
  return w.Take();
}

// Builds the bytes a user key signs under RFC 4252 section 7: the session id, then the request as
// sent up to its signature. Client and server must produce them identically or verification fails.
// The session id ties the signature to one connection, so it is of no use on another.
std::string PublickeySignedData(std::string_view session_id, const UserauthRequest& req,
                                const PublickeyAuth& pk) {
  WireWriter w;
  w.String(session_id);
  w.Byte(kMsgUserauthRequest);
  w.String(req.user);
  w.String(req.service);
  // Method and flag are written as constants, so the result is the same whether or not pk already
  // has its signature and flag set.
  w.String("publickey");
  w.Bool(true);
  w.String(pk.algorithm);
  w.String(pk.key_blob);
  return w.Take();
}

Result<UserauthFailure> DecodeUserauthFailure(std::string_view payload) {
  constexpr std::string_view kName = "USERAUTH_FAILURE";
  auto r = Open(payload, kMsgUserauthFailure, kName);
  if (!r) return Fail(r.error());
  READ(methods, r->String("methods"), kName);
  READ(partial, r->Bool("partial success"), kName);
  // The list is split only after both fields have been read, so a payload cut short is reported as
  // such before any bad name in it.
  auto names = SplitNameList(methods);
  if (!names) return Failf("ssh: malformed {}: {}", kName, names.error());
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return UserauthFailure{std::move(*names), partial};
}

std::string Encode(const UserauthFailure& m) {
  WireWriter w = Start(kMsgUserauthFailure);
  w.String(JoinNameList(m.methods));
  w.Bool(m.partial_success);
  return w.Take();
}

// The algorithm and key repeat what the client asked about, which lets it match the answer to its
// query.
Result<PkOk> DecodePkOk(std::string_view payload) {
  constexpr std::string_view kName = "USERAUTH_PK_OK";
  auto r = Open(payload, kMsgUserauthPkOk, kName);
  if (!r) return Fail(r.error());
  READ(alg, r->String("algorithm"), kName);
  READ(blob, r->String("public key"), kName);
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return PkOk{std::string(alg), std::string(blob)};
}

std::string Encode(const PkOk& m) {
  WireWriter w = Start(kMsgUserauthPkOk);
  w.String(m.algorithm);
  w.String(m.key_blob);
  return w.Take();
}

// ---- connection ----

Result<GlobalRequest> DecodeGlobalRequest(std::string_view payload) {
  constexpr std::string_view kName = "GLOBAL_REQUEST";
  auto r = Open(payload, kMsgGlobalRequest, kName);
  if (!r) return Fail(r.error());
  READ(name, r->String("request name"), kName);
  READ(want, r->Bool("want reply"), kName);
  // The rest belongs to the named request and is passed on unchecked, so unknown requests decode
  // too and can still be answered when a reply is wanted.
  return GlobalRequest{std::string(name), want, std::string(r->Rest())};
}

std::string Encode(const GlobalRequest& m) {
  WireWriter w = Start(kMsgGlobalRequest);
  w.String(m.name);
  w.Bool(m.want_reply);
  w.Raw(m.data);
  return w.Take();
}

Result<ChannelOpen> DecodeChannelOpen(std::string_view payload) {
  constexpr std::string_view kName = "CHANNEL_OPEN";
  auto r = Open(payload, kMsgChannelOpen, kName);
  if (!r) return Fail(r.error());
  READ(type, r->String("channel type"), kName);
  READ(sender, r->Uint32("sender channel"), kName);
  READ(window, r->Uint32("initial window size"), kName);
  READ(max_packet, r->Uint32("maximum packet size"), kName);
  // Window and packet size are passed on as sent, so even 0 reaches the caller. The rest depends
  // on the channel type; for direct-tcpip it is the input of DecodeDirectTCPIP.
  return ChannelOpen{std::string(type), sender, window, max_packet, std::string(r->Rest())};
}

std::string Encode(const ChannelOpen& m) {
  WireWriter w = Start(kMsgChannelOpen);
  w.String(m.type);
  w.Uint32(m.sender);
  w.Uint32(m.window);
  w.Uint32(m.max_packet);
  w.Raw(m.extra);
  return w.Take();
}

Result<OpenConfirmation> DecodeOpenConfirmation(std::string_view payload) {
  constexpr std::string_view kName = "CHANNEL_OPEN_CONFIRMATION";
  auto r = Open(payload, kMsgChannelOpenConfirmation, kName);
  if (!r) return Fail(r.error());
  READ(recipient, r->Uint32("recipient channel"), kName);
  READ(sender, r->Uint32("sender channel"), kName);
  READ(window, r->Uint32("initial window size"), kName);
  READ(max_packet, r->Uint32("maximum packet size"), kName);
  // Type-specific data may follow; no channel type used here has any.
  return OpenConfirmation{recipient, sender, window, max_packet};
}

// Recipient is the number the opening side chose, and sender is the one this side assigns.
// Swapping them would address later messages to the wrong channel.
std::string Encode(const OpenConfirmation& m) {
  WireWriter w = Start(kMsgChannelOpenConfirmation);
  w.Uint32(m.recipient);
  w.Uint32(m.sender);
  w.Uint32(m.window);
  w.Uint32(m.max_packet);
  return w.Take();
}

Result<OpenFailureMsg> DecodeOpenFailure(std::string_view payload) {
  constexpr std::string_view kName = "CHANNEL_OPEN_FAILURE";
  auto r = Open(payload, kMsgChannelOpenFailure, kName);
  if (!r) return Fail(r.error());
  READ(recipient, r->Uint32("recipient channel"), kName);
  READ(code, r->Uint32("reason code"), kName);
  READ(desc, r->String("description"), kName);
  READ(lang, r->String("language tag"), kName);
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return OpenFailureMsg{recipient, code, std::string(desc), std::string(lang)};
}

std::string Encode(const OpenFailureMsg& m) {
  WireWriter w = Start(kMsgChannelOpenFailure);
  w.Uint32(m.recipient);
  w.Uint32(m.code);
  w.String(m.description);
  w.String(m.language);
  return w.Take();
}

// Any 32-bit amount decodes. The sum with the current window is not formed here, and under RFC
// 4254 it may not exceed 2^32 - 1.
Result<WindowAdjust> DecodeWindowAdjust(std::string_view payload) {
  constexpr std::string_view kName = "CHANNEL_WINDOW_ADJUST";
  auto r = Open(payload, kMsgChannelWindowAdjust, kName);
  if (!r) return Fail(r.error());
  READ(recipient, r->Uint32("recipient channel"), kName);
  READ(bytes, r->Uint32("bytes to add"), kName);
  if (auto st = End(*r, kName); !st) return Fail(st.error());
  return WindowAdjust{recipient, bytes};
}

std::string Encode(const WindowAdjust& m) {
  WireWriter w = Start(kMsgChannelWindowAdjust);
  w.Uint32(m.recipient);
  w.Uint32(m.bytes);
  return w.Take();
}

Result<ChannelData> DecodeChannelData(std::string_view payload) {
  // One decoder serves both data messages. A payload of some other type counts as plain data here
  // and is then refused by Open for its number.
  const bool extended = MsgType(payload) == kMsgChannelExtendedData;
  const std::string_view name = extended ? "CHANNEL_EXTENDED_DATA" : "CHANNEL_DATA";
  auto r = Open(payload, extended ? kMsgChannelExtendedData : kMsgChannelData, name);
  if (!r) return Fail(r.error());
  ChannelData m;
  READ(recipient, r->Uint32("recipient channel"), name);
  m.recipient = recipient;
  // Only extended data has a type code, and it stands before the data. For plain data, data_type
  // keeps its default.
  if (extended) {
    READ(code, r->Uint32("data type code"), name);
    m.data_type = code;
  }
  READ(data, r->String("data"), name);
  m.data = data;
  if (auto st = End(*r, name); !st) return Fail(st.error());
  return m;
}

// Appends to out without clearing it, so a caller can have something in front already. Only the 9
// header bytes (number, recipient, length) pass through the writer, and the data is copied once,
// straight into out: "hi" adds 11 bytes. The length field has 32 bits, so data must be shorter
// than 4 GiB.
void AppendChannelData(uint32_t recipient, std::string_view data, std::string& out) {
  WireWriter w = Start(kMsgChannelData);
  w.Uint32(recipient);
  w.Uint32(static_cast<uint32_t>(data.size()));
  out += w.Bytes();
  out.append(data);
}

// For messages whose whole body is a channel number. The switch only picks the name for errors,
// and a type it does not list is reported as CHANNEL_FAILURE.
Result<uint32_t> DecodeChannelRecipient(std::string_view payload, uint8_t type) {
  std::string_view name = "CHANNEL_FAILURE";
  switch (type) {
    case kMsgChannelEof: name = "CHANNEL_EOF"; break;
    case kMsgChannelClose: name = "CHANNEL_CLOSE"; break;
    case kMsgChannelSuccess: name = "CHANNEL_SUCCESS"; break;
    default: break;
  }
  auto r = Open(payload, type, name);
  if (!r) return Fail(r.error());
  READ(recipient, r->Uint32("recipient channel"), name);
  if (auto st = End(*r, name); !st) return Fail(st.error());
  return recipient;
}

std::string EncodeChannelRecipient(uint8_t type, uint32_t recipient) {
  WireWriter w = Start(type);
  w.Uint32(recipient);
  return w.Take();
}

Result<ChannelRequest> DecodeChannelRequest(std::string_view payload) {
  constexpr std::string_view kName = "CHANNEL_REQUEST";
  auto r = Open(payload, kMsgChannelRequest, kName);
  if (!r) return Fail(r.error());
  READ(recipient, r->Uint32("recipient channel"), kName);
  READ(type, r->String("request type"), kName);
  READ(want, r->Bool("want reply"), kName);
  // Type-specific data stays raw, so a request of unknown type still yields its recipient and
  // want-reply flag, which a refusal needs.
  return ChannelRequest{recipient, std::string(type), want, std::string(r->Rest())};
}

std::string Encode(const ChannelRequest& m) {
  WireWriter w = Start(kMsgChannelRequest);
  w.Uint32(m.recipient);
  w.String(m.type);
  w.Bool(m.want_reply);
  w.Raw(m.data);
  return w.Take();
}

// Takes the extra bytes of a CHANNEL_OPEN, so there is no message number to check. Nothing may
// follow the four fields. Ports are 32-bit on the wire and are not narrowed: 70000 comes out as
// 70000.
Result<DirectTCPIP> DecodeDirectTCPIP(std::string_view extra) {
  constexpr std::string_view kName = "direct-tcpip request";
  WireReader r(extra);
  READ(host, r.String("host to connect"), kName);
  READ(port, r.Uint32("port to connect"), kName);
  READ(orig_ip, r.String("originator address"), kName);
  READ(orig_port, r.Uint32("originator port"), kName);
  if (auto st = End(r, kName); !st) return Fail(st.error());
  return DirectTCPIP{std::string(host), port, std::string(orig_ip), orig_port};
}

// Yields only the type-specific tail, to be placed in ChannelOpen's extra before that message is
// encoded.
std::string Encode(const DirectTCPIP& m) {
  WireWriter w;
  w.String(m.host_to_connect);
  w.Uint32(m.port_to_connect);
  w.String(m.originator_ip);
  w.Uint32(m.originator_port);
  return w.Take();
}

#undef READ

}  // namespace tarno::server::sshserver
