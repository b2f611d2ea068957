// Private-key files: the OpenSSH format (read for every key type, written for Ed25519) and
// PEM (PKCS#8, PKCS#1, SEC1) through OpenSSL's decoders. Encrypted keys are recognised and
// refused, never opened.
#include <openssl/crypto.h>

#include <vector>

#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/sshkey/internal.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

using base::Fail;
using base::Failf;
using base::Failw;
using base::Result;

constexpr std::string_view kOpenSSHLabel = "OPENSSH PRIVATE KEY";
constexpr std::string_view kMagic{"openssh-key-v1\0", 15};
constexpr size_t kBlockSize = 8;  // of the "none" cipher
constexpr size_t kLineWidth = 70;

// Private bytes are wiped from the buffers this file fills before they are freed.
struct Wiped {
  std::string bytes;
  ~Wiped() { OPENSSL_cleanse(bytes.data(), bytes.size()); }
};

struct Armour {
  std::string label;
  std::vector<std::string> headers;  // "Name: value" lines before the body
  std::string body;                  // Base64 with line breaks removed
};

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

// "-----BEGIN <label>-----", optional header lines and a blank line, Base64 lines,
// "-----END <label>-----", with only white space around.
Result<Armour> ReadArmour(std::string_view text) {
  text = Trim(text);
  constexpr std::string_view kBegin = "-----BEGIN ", kEnd = "-----END ", kDashes = "-----";
  auto first_nl = text.find('\n');
  std::string_view first = Trim(text.substr(0, first_nl));
  if (!first.starts_with(kBegin) || !first.ends_with(kDashes) ||
      first.size() < kBegin.size() + kDashes.size()) {
    return Fail("not a PEM private key");
  }
  Armour a;
  a.label = first.substr(kBegin.size(), first.size() - kBegin.size() - kDashes.size());
  const std::string end_line = std::string(kEnd) + a.label + std::string(kDashes);
  bool ended = false, in_body = false;
  std::string_view rest = first_nl == std::string_view::npos ? "" : text.substr(first_nl + 1);
  while (!rest.empty() && !ended) {
    const size_t nl = rest.find('\n');
    std::string_view line = Trim(rest.substr(0, nl));
    rest = nl == std::string_view::npos ? "" : rest.substr(nl + 1);
    if (line == end_line) {
      ended = true;
    } else if (!in_body && line.find(':') != std::string_view::npos) {
      a.headers.emplace_back(line);
    } else if (!in_body && line.empty()) {
      in_body = true;  // the blank line after the headers
    } else {
      in_body = true;
      a.body.append(line);
    }
  }
  if (!ended || !Trim(rest).empty()) return Fail("PEM armour is not closed");
  return a;
}

Result<Signer> ParseOpenSSH(std::string_view bin) {
  if (!bin.starts_with(kMagic)) return Fail("not an OpenSSH private key");
  WireReader r(bin.substr(kMagic.size()));
  auto cipher = r.String("cipher name");
  if (!cipher) return Fail(cipher.error());
  auto kdf = r.String("kdf name");
  if (!kdf) return Fail(kdf.error());
  auto kdf_options = r.String("kdf options");
  if (!kdf_options) return Fail(kdf_options.error());
  if (*cipher != "none") return Fail(ErrEncryptedKey);
  if (*kdf != "none" || !kdf_options->empty()) {
    return Fail("an unencrypted key names a key derivation");
  }
  auto count = r.Uint32("key count");
  if (!count) return Fail(count.error());
  if (*count != 1) return Failf("the file holds {} keys; exactly one is read", *count);
  auto pub = r.String("public key");
  if (!pub) return Fail(pub.error());
  auto priv = r.String("private section");
  if (!priv) return Fail(priv.error());
  if (auto st = r.End("private key file"); !st) return Fail(st.error());
  if (priv->size() % kBlockSize != 0) return Fail("private section is not whole blocks");

  WireReader p(*priv);
  auto check1 = p.Uint32("check word");
  if (!check1) return Fail(check1.error());
  auto check2 = p.Uint32("check word");
  if (!check2) return Fail(check2.error());
  if (*check1 != *check2) return Fail("check words differ");
  auto type = p.String("key type");
  if (!type) return Fail(type.error());
  auto lookup = LookupType(*type);
  if (!lookup) return Fail(lookup.error());
  if (lookup->cert) return Fail("a certificate in a private key file is not read");
  const AlgoInfo& info = *lookup->info;
  Pkey pkey;
  std::string blob;
  switch (info.algo) {
    case KeyAlgo::kEd25519: {
      auto pk = p.String("Ed25519 key");
      if (!pk) return Fail(pk.error());
      auto sk = p.String("Ed25519 private key");
      if (!sk) return Fail(sk.error());
      // The private field is the 32-byte seed followed by the public key again.
      if (pk->size() != 32 || sk->size() != 64 || sk->substr(32) != *pk) {
        return Fail("Ed25519 private key has the wrong shape");
      }
      auto made = Ed25519PrivateKey(sk->substr(0, 32));
      if (!made) return Fail(made.error());
      auto derived = PublicBlobOf(made->get());
      if (!derived) return Fail(derived.error());
      blob = Ed25519Blob(*pk);
      if (*derived != blob) return Fail("private key does not match its public key");
      pkey = std::move(*made);
      break;
    }
    case KeyAlgo::kEcdsaP256:
    case KeyAlgo::kEcdsaP384:
    case KeyAlgo::kEcdsaP521: {
      auto curve = p.String("ECDSA curve");
      if (!curve) return Fail(curve.error());
      if (*curve != info.curve) {
        return Failf("ECDSA curve {} does not match key type {}", QuoteType(*curve), info.name);
      }
      auto q = p.String("ECDSA point");
      if (!q) return Fail(q.error());
      auto d = p.Mpint("ECDSA private key");
      if (!d) return Fail(d.error());
      auto made = EcdsaPrivateKey(info, *q, *d);
      if (!made) return Fail(made.error());
      pkey = std::move(*made);
      blob = EcdsaBlob(info, *q);
      break;
    }
    case KeyAlgo::kRsa: {
      std::string_view parts[6];  // n, e, d, iqmp, p, q
      static constexpr std::string_view kNames[6] = {"RSA modulus", "RSA exponent",
                                                     "RSA private exponent", "RSA iqmp",
                                                     "RSA p", "RSA q"};
      for (int i = 0; i < 6; ++i) {
        auto m = p.Mpint(kNames[i]);
        if (!m) return Fail(m.error());
        parts[i] = *m;
      }
      auto made = RsaPrivateKey(parts[0], parts[1], parts[2], parts[3], parts[4], parts[5]);
      if (!made) return Fail(made.error());
      pkey = std::move(*made);
      blob = RsaBlob(parts[1], parts[0]);
      break;
    }
  }
  auto comment = p.String("comment");
  if (!comment) return Fail(comment.error());
  // Padding to the block size: the bytes 1, 2, 3, ...
  const std::string_view pad = p.Rest();
  for (size_t i = 0; i < pad.size(); ++i) {
    if (static_cast<unsigned char>(pad[i]) != i + 1) return Fail("bad padding");
  }
  if (*pub != blob) return Fail("public key does not match the private key");
  return MakeSigner(std::move(pkey), blob);
}

}  // namespace

Result<Signer> ParsePrivateKey(std::string_view text) {
  auto armour = ReadArmour(text);
  if (!armour) return Fail(armour.error());
  const std::string& label = armour->label;
  if (label == "ENCRYPTED PRIVATE KEY") return Fail(ErrEncryptedKey);
  for (const std::string& h : armour->headers) {
    if (h.starts_with("Proc-Type:") && h.find("ENCRYPTED") != std::string::npos) {
      return Fail(ErrEncryptedKey);
    }
  }
  if (!armour->headers.empty()) return Fail("unexpected PEM header lines");
  auto decoded = base::Base64Decode(armour->body, base::Base64Variant::kStandard);
  if (!decoded) return Failw(decoded.error(), "PEM body");
  Wiped der{std::move(*decoded)};
  if (label == kOpenSSHLabel) {
    auto s = ParseOpenSSH(der.bytes);
    if (!s) return Failw(s.error(), "OpenSSH private key");
    return s;
  }
  const char* structure = nullptr;
  const char* key_type = nullptr;
  if (label == "PRIVATE KEY") {
    structure = "PrivateKeyInfo";
  } else if (label == "RSA PRIVATE KEY") {
    structure = "type-specific";
    key_type = "RSA";
  } else if (label == "EC PRIVATE KEY") {
    structure = "type-specific";
    key_type = "EC";
  } else {
    return Failf("PEM type {} is not a private key this reads", base::Quote(label));
  }
  auto pkey = DecodeDerPrivateKey(der.bytes, structure, key_type);
  if (!pkey) return Fail(pkey.error());
  auto blob = PublicBlobOf(pkey->get());
  if (!blob) return Fail(blob.error());
  return MakeSigner(std::move(*pkey), *blob);
}

Result<std::string> MarshalPrivateKey(const Signer& key, std::string_view comment,
                                      const RandomFill& random) {
  if (key.PlainPublic().Algo() != KeyAlgo::kEd25519) {
    return Fail("only Ed25519 private keys are written");
  }
  auto seed_r = Ed25519Seed(key.rep().pkey.get());
  if (!seed_r) return Fail(seed_r.error());
  Wiped seed{std::move(*seed_r)};
  WireReader pubr(key.PlainPublic().Blob());
  auto type = pubr.String("key type");
  auto pk = pubr.String("Ed25519 key");
  if (!type || !pk) return Fail("Ed25519 public key is malformed");
  unsigned char check[4];
  if (auto st = random(check); !st) return Fail(st.error());
  const uint32_t word = (uint32_t{check[0]} << 24) | (uint32_t{check[1]} << 16) |
                        (uint32_t{check[2]} << 8) | check[3];
  WireWriter priv;
  priv.Uint32(word);
  priv.Uint32(word);
  priv.String("ssh-ed25519");
  priv.String(*pk);
  Wiped sk{seed.bytes + std::string(*pk)};
  priv.String(sk.bytes);
  priv.String(comment);
  for (char pad = 1; priv.Bytes().size() % kBlockSize != 0; ++pad) priv.Raw(std::string(1, pad));
  Wiped priv_bytes{priv.Take()};
  WireWriter file;
  file.Raw(kMagic);
  file.String("none");
  file.String("none");
  file.String("");
  file.Uint32(1);
  file.String(key.PlainPublic().Blob());
  file.String(priv_bytes.bytes);
  Wiped bin{file.Take()};
  Wiped b64{base::Base64Encode(bin.bytes, base::Base64Variant::kStandard)};
  std::string out = "-----BEGIN OPENSSH PRIVATE KEY-----\n";
  for (size_t i = 0; i < b64.bytes.size(); i += kLineWidth) {
    out.append(b64.bytes, i, kLineWidth);
    out.push_back('\n');
  }
  out.append("-----END OPENSSH PRIVATE KEY-----\n");
  return out;
}

}  // namespace tarno::sshkey
