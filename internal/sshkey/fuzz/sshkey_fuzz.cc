// Fuzz entry for the readers of package sshkey. One input is tried as a key or certificate
// blob, as authorized_keys text, as a private-key file, as the binary inside an OpenSSH
// private-key file, and as a "source-address" list and peer. Besides crashes and sanitizer
// reports it aborts when a property breaks:
//   - a blob that reads is the key's encoding, and its authorized_keys line reads back to
//     the same key;
//   - a certificate re-encoded from its fields reads back with the same fields;
//   - an authorized_keys entry's line reads back to the same key;
//   - a private key that reads signs, and its public key verifies that signature;
//   - no error text holds the input's Base64 form.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "internal/base/clock.h"
#include "internal/base/encoding.h"
#include "internal/base/quote.h"
#include "internal/sshkey/internal.h"
#include "internal/sshkey/sshkey.h"
#include "internal/sshkey/wire.h"

namespace tarno::sshkey {
namespace {

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "sshkey property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

bool TypeNameChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '-' || c == '_' || c == '.' || c == '@';
}

// Error texts must not quote key material: they are printable ASCII, what they quote looks
// like a type name, and no long word of the input shows in the rest of them (known type
// names aside).
void CheckErrorText(const base::Error& e, std::string_view input) {
  const std::string& t = e.Text();
  std::string unquoted;
  bool quoted = false;
  for (char c : t) {
    if (c < 0x20 || c > 0x7e) Broken("raw byte in an error", base::Quote(t));
    if (c == '"') {
      quoted = !quoted;
    } else if (quoted) {
      if (!TypeNameChar(c)) Broken("quoted text that is not a type name", t);
    } else {
      unquoted.push_back(c);
    }
  }
  // Known type names are printed bare in some texts; they are not key data.
  for (KeyAlgo algo : {KeyAlgo::kEd25519, KeyAlgo::kEcdsaP256, KeyAlgo::kEcdsaP384,
                       KeyAlgo::kEcdsaP521, KeyAlgo::kRsa}) {
    for (std::string_view name : {Info(algo).cert_name, Info(algo).name}) {
      for (size_t at; (at = unquoted.find(name)) != std::string::npos;) {
        unquoted.replace(at, name.size(), "#");
      }
    }
  }
  for (size_t at = 0; at < input.size();) {
    size_t end = at;
    while (end < input.size() && input[end] != ' ' && input[end] != '\t' && input[end] != '\n' &&
           input[end] != '\r' && input[end] != '"' && input[end] != ',') {
      ++end;
    }
    std::string_view word = input.substr(at, end - at);
    at = end + 1;
    if (word.size() >= 16 && unquoted.find(word.substr(0, 16)) != std::string::npos) {
      Broken("input word in an error", t);
    }
  }
}

void CheckCertificateFields(const PublicKey& key) {
  const Certificate& c = *key.Cert();
  WireWriter w;
  w.Raw(CertificateSignedBytes(c));
  w.String(c.signature);
  auto again = ParsePublicKey(w.Bytes());
  if (!again || again->Cert() == nullptr) Broken("re-encoded certificate does not read", "");
  const Certificate& d = *again->Cert();
  if (!(d.key == c.key) || d.serial != c.serial || d.type != c.type || d.key_id != c.key_id ||
      d.principals != c.principals || d.valid_after != c.valid_after ||
      d.valid_before != c.valid_before || d.critical_options != c.critical_options ||
      d.extensions != c.extensions || !(d.signature_key == c.signature_key) ||
      d.signature != c.signature) {
    Broken("certificate fields changed", "");
  }
  CertCheck check;
  check.now = base::Clock::TimePoint(std::chrono::seconds(c.valid_after));
  check.principal = c.principals.empty() ? "" : c.principals.front();
  check.supported_critical_options = {"source-address", "force-command"};
  check.is_revoked = [](uint64_t serial) { return serial == 1; };
  (void)CheckCertificate(c, check).has_value();  // any outcome; no crash
  (void)CheckSourceAddress(c, "10.1.2.3").has_value();
}

void TryBlob(std::string_view input) {
  auto key = ParsePublicKey(input);
  if (!key) {
    CheckErrorText(key.error(), input);
    return;
  }
  if (key->Blob() != input) Broken("blob changed", "");
  auto line = ParseAuthorizedKey(AuthorizedKeyLine(*key));
  if (!line || !(line->key == *key)) Broken("authorized_keys line does not read back", "");
  if (!Fingerprint(*key).starts_with("SHA256:")) Broken("fingerprint", Fingerprint(*key));
  if (key->Cert() != nullptr) CheckCertificateFields(*key);
  (void)key->Verify("data", input).has_value();
}

void TryText(std::string_view input) {
  auto entry = ParseAuthorizedKey(input);
  if (!entry) {
    CheckErrorText(entry.error(), input);
    return;
  }
  auto again = ParseAuthorizedKey(AuthorizedKeyLine(entry->key));
  if (!again || !(again->key == entry->key)) Broken("entry does not read back", "");
}

void TryPrivate(const std::string& text) {
  auto key = ParsePrivateKey(text);
  if (!key) return;
  auto sig = key->Sign("fuzz");
  if (!sig) Broken("a read key does not sign", sig.error().Text());
  if (!key->PlainPublic().Verify("fuzz", *sig)) Broken("own signature does not verify", "");
}

}  // namespace
}  // namespace tarno::sshkey

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  sshkey::TryBlob(input);
  sshkey::TryText(input);
  sshkey::TryPrivate(std::string(input));
  sshkey::TryPrivate("-----BEGIN OPENSSH PRIVATE KEY-----\n" +
                     base::Base64Encode(input, base::Base64Variant::kStandard) +
                     "\n-----END OPENSSH PRIVATE KEY-----\n");
  const size_t nl = input.find('\n');
  if (nl != std::string_view::npos) {
    (void)sshkey::SourceAddressAllows(input.substr(0, nl), input.substr(nl + 1)).has_value();
  }
  return 0;
}
