// VM SSH host keys, through libssh.
#include <libssh/libssh.h>

#include <memory>

#include "internal/agent/state/files.h"
#include "internal/agent/state/state.h"

namespace tarno::agent::state {
namespace {

// ssh_key is itself a pointer type, so the alias below strips the pointer before handing it to
// unique_ptr.
struct KeyFree {
  void operator()(ssh_key k) const { ssh_key_free(k); }
};
using Key = std::unique_ptr<std::remove_pointer_t<ssh_key>, KeyFree>;

struct CharFree {
  void operator()(char* p) const { ssh_string_free_char(p); }
};

// Derives the public line from the private key and hands the text back unchanged, so PrivatePEM
// matches the file byte for byte.
base::Result<HostKey> Parse(std::string text) {
  ssh_key raw = nullptr;
  // No passphrase and no prompt: an encrypted key fails here like any unreadable one.
  if (ssh_pki_import_privkey_base64(text.c_str(), nullptr, nullptr, nullptr, &raw) != SSH_OK ||
      raw == nullptr) {
    return base::Fail("parse host key: not a private key the SSH library can read");
  }
  // Owned from here on, so the error returns below free the key.
  Key key(raw);
  char* b64 = nullptr;
  if (ssh_pki_export_pubkey_base64(key.get(), &b64) != SSH_OK || b64 == nullptr) {
    return base::Fail("parse host key: cannot encode its public key");
  }
  std::unique_ptr<char, CharFree> b64_owner(b64);
  const char* type = ssh_key_type_to_char(ssh_key_type(key.get()));
  if (type == nullptr) return base::Fail("parse host key: unknown key type");
  return HostKey{std::string(type) + " " + b64, std::move(text)};
}

base::Result<std::string> Generate() {
  ssh_key raw = nullptr;
  // Ed25519 has one fixed key size, so the size argument is 0.
  if (ssh_pki_generate(SSH_KEYTYPE_ED25519, 0, &raw) != SSH_OK || raw == nullptr) {
    return base::Fail("generate host key: the SSH library failed");
  }
  Key key(raw);
  char* pem = nullptr;
  // libssh writes Ed25519 keys in OpenSSH's own private-key format, with an empty comment.
  if (ssh_pki_export_privkey_base64(key.get(), nullptr, nullptr, nullptr, &pem) != SSH_OK ||
      pem == nullptr) {
    return base::Fail("encode host key: the SSH library failed");
  }
  std::string text(pem);
  ssh_string_free_char(pem);
  return text;
}

}  // namespace

// A key file that exists but cannot be read or parsed is an error and is left as it is; a new key
// is made only when there is no file, since replacing one would change the VM's host identity.
base::Result<HostKey> LoadOrCreateHostKey(const std::string& path) {
  auto existing = ReadFile(path);
  if (!existing) return base::Fail(existing.error());
  if (*existing) return Parse(std::move(**existing));

  auto pem = Generate();
  if (!pem) return base::Fail(pem.error());
  auto slash = path.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    if (auto st = MakeDirs(path.substr(0, slash), 0700); !st) return base::Fail(st.error());
  }
  // Stored before it is returned, so a caller does not get a key that failed to reach the file.
  if (auto st = WriteFileAtomic(path, *pem, 0600, /*sync=*/true); !st)
    return base::Fail(st.error());
  return Parse(std::move(*pem));
}

}  // namespace tarno::agent::state
