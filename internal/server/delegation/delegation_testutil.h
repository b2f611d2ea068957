// Test helpers of package delegation (and of the API's delegation routes): user
// certificates over a given key, signed here by a CA key the test holds.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "internal/base/clock.h"
#include "internal/base/timefmt.h"
#include "internal/sshkey/sshkey.h"

namespace tarno::server::delegation::testutil {

struct CertFields {
  std::string key_line;  // the certified key as an authorized_keys line
  sshkey::CertType type = sshkey::CertType::kUser;
  std::string key_id = "tarno-delegation";
  uint64_t serial = 42;
  std::vector<std::string> principals = {"ubuntu"};
  base::TimePoint valid_after{};
  base::TimePoint valid_before{};
  // When set, the raw valid-before field (kCertForever, values past any time).
  std::optional<uint64_t> valid_before_raw;
  std::vector<sshkey::CertOption> critical_options;
};

// The certificate as "type base64", signed by `ca`; aborts the test program on failure.
std::string SignUserCert(const sshkey::Signer& ca, const CertFields& f);

}  // namespace tarno::server::delegation::testutil
