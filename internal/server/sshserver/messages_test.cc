/*
 * Checks the SSH message encoders and decoders without any network: name-lists are split and
 * joined, messages are encoded and decoded again, and damaged payloads are fed to the decoders.
 * Most bad payloads start as the encoder's own output and are then cut, extended or altered in one
 * byte, so each differs from a valid message in a known place. The refusal tests compare the whole
 * error text, so rewording a decoder error means changing the table here too.
 */
#include "internal/server/sshserver/messages.h"

#include <gtest/gtest.h>

#include <functional>

#include "internal/server/sshserver/channel.h"

namespace tarno::server::sshserver {
namespace {

TEST(MessagesTest, NameLists) {
  auto ok = SplitNameList("a,b@c.d,e-f");
  ASSERT_TRUE(ok);
  EXPECT_EQ(*ok, (std::vector<std::string>{"a", "b@c.d", "e-f"}));
  // An empty string is a valid list of no names, unlike a stray comma, which leaves an empty name
  // and is refused below.
  EXPECT_TRUE(SplitNameList("")->empty());
  // The last entry passes its length of 3 because a view built from the bare literal would end at
  // the NUL and test just "a".
  for (std::string_view bad : {std::string_view(",a"), std::string_view("a,"),
                               std::string_view("a,,b"), std::string_view("a b"),
                               std::string_view("a\0b", 3)}) {
    EXPECT_FALSE(SplitNameList(bad)) << bad;
  }
  EXPECT_EQ(JoinNameList({"x", "y"}), "x,y");
}

TEST(MessagesTest, RoundTrips) {
  KexInit k;
  k.cookie = std::string(16, '\x01');
  k.kex = {"curve25519-sha256", "kex-strict-c-v00@openssh.com"};
  k.host_key = {"ssh-ed25519-cert-v01@openssh.com"};
  k.enc_c2s = k.enc_s2c = {"aes256-gcm@openssh.com"};
  k.comp_c2s = k.comp_s2c = {"none"};
  k.first_kex_follows = true;
  auto k2 = DecodeKexInit(Encode(k));
  ASSERT_TRUE(k2) << k2.error().Text();
  EXPECT_EQ(k2->kex, k.kex);
  EXPECT_EQ(k2->enc_s2c, k.enc_s2c);
  // Lists left unset must come back as empty vectors, not as a list holding one empty name.
  EXPECT_TRUE(k2->mac_c2s.empty());
  EXPECT_TRUE(k2->first_kex_follows);

  ChannelOpen o{"direct-tcpip", 5, 1 << 21, 32768,
                Encode(DirectTCPIP{"acme.web", 22, "10.0.0.1", 5555})};
  // The open decoder leaves the type-specific tail in extra as it came, so the direct-tcpip fields
  // need a second decode.
  auto o2 = DecodeChannelOpen(Encode(o));
  ASSERT_TRUE(o2);
  EXPECT_EQ(o2->type, "direct-tcpip");
  EXPECT_EQ(o2->sender, 5u);
  auto d = DecodeDirectTCPIP(o2->extra);
  ASSERT_TRUE(d);
  EXPECT_EQ(d->host_to_connect, "acme.web");
  EXPECT_EQ(d->port_to_connect, 22u);
  EXPECT_EQ(d->originator_ip, "10.0.0.1");
  EXPECT_EQ(d->originator_port, 5555u);

  std::string data;
  AppendChannelData(9, "abc", data);
  // The decoded data is a view into the encoded string, which therefore has to outlive cd.
  auto cd = DecodeChannelData(data);
  ASSERT_TRUE(cd);
  EXPECT_EQ(cd->recipient, 9u);
  EXPECT_EQ(cd->data, "abc");

  // The signature is nested two levels deep: inside the method data, which is itself the raw tail
  // of the request.
  PublickeyAuth pk{true, "ssh-ed25519", "blob", "sig"};
  UserauthRequest u{"alice", "ssh-connection", "publickey", EncodeMethodData(pk)};
  auto u2 = DecodeUserauthRequest(Encode(u));
  ASSERT_TRUE(u2);
  auto pk2 = DecodePublickeyAuth(u2->method_data);
  ASSERT_TRUE(pk2);
  EXPECT_EQ(pk2->signature, "sig");

  auto f = DecodeOpenFailure(Encode(OpenFailureMsg{3, 4, "too many open channels", ""}));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->code, 4u);
  EXPECT_EQ(f->description, "too many open channels");
}

// Drops the decoded value and keeps the error, so that decoders with different result types fit
// the one Decoder signature in the table.
template <typename T>
base::Status Outcome(const base::Result<T>& r) {
  if (!r) return base::Fail(r.error());
  return {};
}

TEST(MessagesTest, DecodersRefuseWhatDoesNotFit) {
  // Encoded as 1 byte of number, 4+7 for the type, then 4 each for sender, window and packet size.
  // Cutting it at 18 bytes keeps the sender, which ends at 16, and 2 bytes of the window, hence
  // the error naming that field.
  const std::string open = Encode(ChannelOpen{"session", 1, 2, 3, ""});
  std::string data;
  AppendChannelData(1, "xyz", data);
  KexInit bad_list;
  bad_list.cookie = std::string(16, 'c');
  // Joins to "a,", so the encoder lets the empty name through and the decoder has to catch it.
  bad_list.kex = {"a", ""};
  using Decoder = std::function<base::Status(std::string_view)>;
  const Decoder channel_open = [](std::string_view p) { return Outcome(DecodeChannelOpen(p)); };
  const Decoder channel_data = [](std::string_view p) { return Outcome(DecodeChannelData(p)); };
  const Decoder direct = [](std::string_view p) { return Outcome(DecodeDirectTCPIP(p)); };
  const Decoder kexinit = [](std::string_view p) { return Outcome(DecodeKexInit(p)); };
  const Decoder publickey = [](std::string_view p) { return Outcome(DecodePublickeyAuth(p)); };
  const Decoder adjust = [](std::string_view p) { return Outcome(DecodeWindowAdjust(p)); };
  const Decoder global = [](std::string_view p) { return Outcome(DecodeGlobalRequest(p)); };
  struct Case {
    std::string name;
    const Decoder& decode;
    std::string payload;
    std::string error;
  } cases[] = {
      {"wrong number", channel_open, "\x5b" + open.substr(1),
       "ssh: malformed CHANNEL_OPEN: wrong message number"},
      {"truncated open", channel_open, open.substr(0, 18),
       "ssh: malformed CHANNEL_OPEN: initial window size: truncated"},
      {"empty payload", channel_data, "", "ssh: malformed CHANNEL_DATA: wrong message number"},
      {"data trailing", channel_data, data + "!", "ssh: malformed CHANNEL_DATA: trailing bytes"},
      {"data longer than the packet", channel_data, data.substr(0, data.size() - 1),
       "ssh: malformed CHANNEL_DATA: data: length 3 exceeds the 2 bytes left"},
      {"direct-tcpip trailing", direct, Encode(DirectTCPIP{"h", 22, "o", 1}) + "x",
       "ssh: malformed direct-tcpip request: trailing bytes"},
      {"direct-tcpip truncated", direct, std::string("\0\0\0\x05" "ab", 6),
       "ssh: malformed direct-tcpip request: host to connect: length 5 exceeds the 2 bytes "
       "left"},
      {"kexinit short cookie", kexinit, std::string("\x14", 1) + "short",
       "ssh: malformed KEXINIT: cookie: truncated"},
      {"kexinit bad list", kexinit, Encode(bad_list),
       "ssh: malformed KEXINIT: empty name in name-list"},
      {"signature flag without a signature", publickey,
       "\x01" + EncodeMethodData(PublickeyAuth{false, "a", "b", ""}).substr(1),
       "ssh: malformed publickey request: signature: truncated"},
      {"window adjust trailing", adjust, Encode(WindowAdjust{1, 2}) + "z",
       "ssh: malformed CHANNEL_WINDOW_ADJUST: trailing bytes"},
      {"global request without flag", global, std::string("\x50\0\0\0\x01x", 6),
       "ssh: malformed GLOBAL_REQUEST: want reply: truncated"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto st = c.decode(c.payload);
    // Must stop the test on success, since the next line reads an error that would not exist.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), c.error);
  }
}

}  // namespace
}  // namespace tarno::server::sshserver
