// Test helpers for sshkey and the packages over it: temporary directories, OpenSSL-made
// keys in PEM form, and running OpenSSH's own tools for interoperability tests.
#pragma once

#include <string>
#include <vector>

#include "internal/sshkey/key.h"

namespace tarno::sshkey::testutil {

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  std::string File(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

// Writes `data` to `path` (mode 0600), aborting the test program on failure.
void WriteFile(const std::string& path, const std::string& data);

// What a finished program left: its exit code (-1 when a signal ended it or it could not
// start), standard output and standard error.
struct RunResult {
  int code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on PATH) with TZ=UTC added to the environment and standard input
// on /dev/null, and waits for it.
RunResult RunTool(const std::vector<std::string>& argv);

// True when `tool` is an executable on PATH.
bool HaveTool(const std::string& tool);

// A new private key made by OpenSSL, as PEM: PKCS#8 ("PRIVATE KEY"), or with `traditional`
// the algorithm's own structure ("RSA PRIVATE KEY", "EC PRIVATE KEY"). RSA keys have
// `rsa_bits` bits. With a `passphrase` the key is encrypted with AES-256-CBC.
std::string GeneratePem(KeyAlgo algo, bool traditional = false, int rsa_bits = 2048,
                        const char* passphrase = nullptr);

// PKCS#1 PEM of a 2048-bit RSA key whose private exponents were changed after it was made:
// it decodes, but what it signs does not verify under its public key.
std::string GenerateSpoiledRsaPem();

// PEM (PKCS#8) of a key OpenSSL makes from `alg` ("X25519", ...) or, with `curve`, an EC
// key on that curve.
std::string GenerateOtherPem(const char* alg, const char* curve = nullptr);

}  // namespace tarno::sshkey::testutil
