// Package sshkey: OpenSSH keys and certificates, written by hand on OpenSSL 3.
//
// It reads public keys (Ed25519, ECDSA on P-256/384/521, RSA) and their OpenSSH
// certificates from wire blobs and authorized_keys text, prints them back as
// authorized_keys lines and "SHA256:" fingerprints, verifies and makes signatures, reads
// unencrypted private keys (OpenSSH format and PEM) and writes Ed25519 ones, signs
// certificates, runs the standard certificate check and matches "source-address" lists.
//
// Everything here is either a pure function or an immutable value (PublicKey, Signer), so
// any thread may call anything at any time. Parsers check every length against the input
// before they copy or allocate, and no error text carries key, signature or private bytes:
// callers may log errors as they come.
//
// Files: wire.h (the SSH encoding), key.h (public keys, authorized_keys, fingerprints),
// cert.h (certificates, signing, the check, source-address), signer.h (private keys).
#pragma once

#include "internal/sshkey/cert.h"    // IWYU pragma: export
#include "internal/sshkey/key.h"     // IWYU pragma: export
#include "internal/sshkey/signer.h"  // IWYU pragma: export
