// Shared set-up of black-box tests: a server configuration and a host enrolled in the
// server's database before the server starts.
#pragma once

#include <filesystem>
#include <string>

#include "internal/server/store/store.h"

namespace tarno::e2e {

inline const std::string kHostSecret =
    "6c1f0a7e2b9d4c3a8e5f7b1d0c2a4e6f8b0d2c4a6e8f0b1d3c5a7e9f1b3d5c7a";
inline const std::string kKEK = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
inline const std::string kPool = "10.100.0.0/16";
// A tenant needs a user CA before it may create VMs; no test signs with its private half.
inline const std::string kUserCA =
    "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIH1mC4Nrph5lIhlfgF7rRGu7MCxao9tQyiBTcmncwn/X";

// An empty directory for the running test, named after it.
std::filesystem::path FreshTestDir(const std::string& prefix);

// A valid server configuration on loopback ("ip:port" addresses) that never fetches a
// release manifest; `extra` is spliced into the object as further ",\"key\":value" pairs.
std::string ServerConfig(const std::string& http, const std::string& quic, const std::string& db,
                         const std::string& extra = "");

struct EnrolledHost {
  std::string tenant;  // the tenant's id
  server::store::Host host;
  std::string pin;  // the server certificate's fingerprint
};

// Signs up a tenant and enrolls one linux/amd64 host for it, as enrollment would.
base::Result<EnrolledHost> EnrollHost(server::store::Store& st);

}  // namespace tarno::e2e
