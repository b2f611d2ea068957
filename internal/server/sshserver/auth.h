// "publickey" authentication pieces shared by the server and the test client: which
// algorithm names go with which keys and signatures. Package-private; pure functions.
#pragma once

#include <string>
#include <string_view>

#include "internal/base/error.h"
#include "internal/sshkey/key.h"

namespace tarno::server::sshserver {

// The key in a "publickey" request, read from its blob and checked against the request's
// algorithm name: "ssh-ed25519", "ecdsa-sha2-nistp256/384/521", "rsa-sha2-256/512" and
// their "-cert-v01@openssh.com" forms. Refusals: "ssh: public key algorithm <quoted> is not
// accepted", "ssh: public key: <why it does not parse>", "ssh: public key does not match
// its algorithm".
base::Result<sshkey::PublicKey> RequestKey(std::string_view algorithm, std::string_view blob);

// The signature algorithm a request's algorithm name requires ("rsa-sha2-512" for
// "rsa-sha2-512-cert-v01@openssh.com", ...). REQUIRES: RequestKey accepted the name.
std::string_view SignatureAlgorithmFor(std::string_view algorithm);

// The algorithm name a client puts in its request for `key`: its type, with RSA keys as
// rsa-sha2-512.
std::string RequestAlgorithmFor(const sshkey::PublicKey& key);

}  // namespace tarno::server::sshserver
