// The SSH-2 messages this server and its test client exchange: numbers, fields, encoders
// and strict decoders (RFC 4253, 4252, 4254, 8308, 8731). Package-private.
//
// A decoder refuses a wrong message number, a field that does not fit and trailing bytes;
// where a message carries type-specific data at its end (CHANNEL_OPEN, the requests) that
// data is kept raw. Decoder errors name the message and field, never the bytes.
//
// Pure functions; any thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"

namespace tarno::server::sshserver {

enum Msg : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  kMsgKexEcdhInit = 30,
  kMsgKexEcdhReply = 31,
  kMsgUserauthRequest = 50,
  kMsgUserauthFailure = 51,
  kMsgUserauthSuccess = 52,
  kMsgUserauthBanner = 53,
  kMsgUserauthPkOk = 60,
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEof = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// DISCONNECT reason codes used here.
inline constexpr uint32_t kDisconnectProtocolError = 2;
inline constexpr uint32_t kDisconnectKeyExchangeFailed = 3;
inline constexpr uint32_t kDisconnectServiceNotAvailable = 7;
inline constexpr uint32_t kDisconnectByApplication = 11;
inline constexpr uint32_t kDisconnectNoMoreAuthMethods = 14;

// The identification line at the front of `avail`: at most 255 bytes with its CR LF (a
// bare LF is taken too), "SSH-2.0-" and printable ASCII. Returns the line without CR LF
// and the bytes it took, or nullopt while `avail` holds less than a whole line.
struct VersionLine {
  std::string line;
  size_t consumed = 0;
};
base::Result<std::optional<VersionLine>> ParseVersionLine(std::string_view avail);

// The message number of a payload; 0 for an empty one.
uint8_t MsgType(std::string_view payload);

// A comma-separated name-list. Names are printable ASCII without commas and not empty.
base::Result<std::vector<std::string>> SplitNameList(std::string_view list);
std::string JoinNameList(const std::vector<std::string>& names);

struct KexInit {
  std::string cookie;  // 16 bytes
  std::vector<std::string> kex, host_key, enc_c2s, enc_s2c, mac_c2s, mac_s2c, comp_c2s,
      comp_s2c, lang_c2s, lang_s2c;
  bool first_kex_follows = false;
  uint32_t reserved = 0;
};
base::Result<KexInit> DecodeKexInit(std::string_view payload);
std::string Encode(const KexInit& m);

struct Disconnect {
  uint32_t code = 0;
  std::string description;
  std::string language;
};
base::Result<Disconnect> DecodeDisconnect(std::string_view payload);
std::string Encode(const Disconnect& m);

// SERVICE_REQUEST and SERVICE_ACCEPT carry only the service name.
base::Result<std::string> DecodeServiceName(std::string_view payload, uint8_t type);
std::string EncodeServiceName(uint8_t type, std::string_view name);

struct ExtInfo {
  std::vector<std::pair<std::string, std::string>> extensions;
};
base::Result<ExtInfo> DecodeExtInfo(std::string_view payload);
std::string Encode(const ExtInfo& m);

// KEX_ECDH_INIT: the client's ephemeral public key.
base::Result<std::string> DecodeEcdhInit(std::string_view payload);
std::string EncodeEcdhInit(std::string_view q_c);

struct EcdhReply {
  std::string host_key;  // K_S: the host key (here a host certificate) blob
  std::string q_s;
  std::string signature;  // of the exchange hash
};
base::Result<EcdhReply> DecodeEcdhReply(std::string_view payload);
std::string Encode(const EcdhReply& m);

struct UserauthRequest {
  std::string user, service, method;
  std::string method_data;  // raw: what follows the method name
};
base::Result<UserauthRequest> DecodeUserauthRequest(std::string_view payload);
std::string Encode(const UserauthRequest& m);

// The method data of a "publickey" request: with has_signature, a signature follows.
struct PublickeyAuth {
  bool has_signature = false;
  std::string algorithm;
  std::string key_blob;
  std::string signature;
};
base::Result<PublickeyAuth> DecodePublickeyAuth(std::string_view method_data);
std::string EncodeMethodData(const PublickeyAuth& m);
// What a "publickey" signature covers (RFC 4252 section 7).
std::string PublickeySignedData(std::string_view session_id, const UserauthRequest& req,
                                const PublickeyAuth& pk);

struct UserauthFailure {
  std::vector<std::string> methods;
  bool partial_success = false;
};
base::Result<UserauthFailure> DecodeUserauthFailure(std::string_view payload);
std::string Encode(const UserauthFailure& m);

struct PkOk {
  std::string algorithm;
  std::string key_blob;
};
base::Result<PkOk> DecodePkOk(std::string_view payload);
std::string Encode(const PkOk& m);

struct GlobalRequest {
  std::string name;
  bool want_reply = false;
  std::string data;  // raw
};
base::Result<GlobalRequest> DecodeGlobalRequest(std::string_view payload);
std::string Encode(const GlobalRequest& m);

struct ChannelOpen {
  std::string type;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t max_packet = 0;
  std::string extra;  // raw type-specific data
};
base::Result<ChannelOpen> DecodeChannelOpen(std::string_view payload);
std::string Encode(const ChannelOpen& m);

struct OpenConfirmation {
  uint32_t recipient = 0;
  uint32_t sender = 0;
  uint32_t window = 0;
  uint32_t max_packet = 0;
};
base::Result<OpenConfirmation> DecodeOpenConfirmation(std::string_view payload);
std::string Encode(const OpenConfirmation& m);

struct OpenFailureMsg {
  uint32_t recipient = 0;
  uint32_t code = 0;
  std::string description;
  std::string language;
};
base::Result<OpenFailureMsg> DecodeOpenFailure(std::string_view payload);
std::string Encode(const OpenFailureMsg& m);

// WINDOW_ADJUST: recipient and bytes to add.
struct WindowAdjust {
  uint32_t recipient = 0;
  uint32_t bytes = 0;
};
base::Result<WindowAdjust> DecodeWindowAdjust(std::string_view payload);
std::string Encode(const WindowAdjust& m);

// DATA and EXTENDED_DATA (the latter with its data type code).
struct ChannelData {
  uint32_t recipient = 0;
  uint32_t data_type = 0;  // EXTENDED_DATA only
  std::string_view data;   // points into the decoded payload
};
base::Result<ChannelData> DecodeChannelData(std::string_view payload);
// Appends a DATA message for `data` to `out`.
void AppendChannelData(uint32_t recipient, std::string_view data, std::string& out);

// EOF, CLOSE, SUCCESS and FAILURE of a channel carry only the recipient.
base::Result<uint32_t> DecodeChannelRecipient(std::string_view payload, uint8_t type);
std::string EncodeChannelRecipient(uint8_t type, uint32_t recipient);

struct ChannelRequest {
  uint32_t recipient = 0;
  std::string type;
  bool want_reply = false;
  std::string data;  // raw
};
base::Result<ChannelRequest> DecodeChannelRequest(std::string_view payload);
std::string Encode(const ChannelRequest& m);

// UNIMPLEMENTED: the sequence number of the packet not understood.
std::string EncodeUnimplemented(uint32_t seq);

}  // namespace tarno::server::sshserver
