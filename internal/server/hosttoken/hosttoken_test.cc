/*
 * Checks that a credential made by Mint comes back from Verify with the same claims, and that
 * altered or malformed text is refused. Mint writes only canonical numbers, so the odd spellings
 * are built by Signed, which puts a correct MAC on whatever text it is given. A refusal of such a
 * credential therefore comes from the field count or the parsing, not from a MAC mismatch.
 */
#include "internal/server/hosttoken/hosttoken.h"

#include <gtest/gtest.h>

#include <string>

#include "internal/base/crypto.h"
#include "internal/base/encoding.h"

namespace tarno::server::hosttoken {
namespace {

constexpr std::string_view kSecret = "host-secret-from-config";
const base::TimePoint kIssued{std::chrono::seconds(1700000000)};

// A credential whose MAC is right for the fields exactly as written.
std::string Signed(std::string_view payload, std::string_view secret = kSecret) {
  return std::string(payload) + "." + base::HexEncode(base::HmacSha256(secret, payload));
}

TEST(HostTokenTest, MintThenVerify) {
  std::string cred = Mint(kSecret, "h1", 1, kIssued);
  std::string_view head = "h1.1.1700000000.";
  ASSERT_TRUE(cred.starts_with(head));
  std::string mac = cred.substr(head.size());
  // A SHA-256 digest is 32 bytes, so its hex form takes 64 digits.
  ASSERT_EQ(mac.size(), 64u);
  EXPECT_EQ(mac.find_first_not_of("0123456789abcdef"), std::string::npos);

  Verified v = Verify(kSecret, cred);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.claims, (Claims{"h1", 1, kIssued}));
}

TEST(HostTokenTest, MintTruncatesToWholeSecondsAndWritesNegatives) {
  // With 999 ms added, rounding to nearest would give 1700000001; the floor in Mint keeps
  // 1700000000.
  std::string cred = Mint(kSecret, "abc", -3, kIssued + std::chrono::milliseconds(999));
  EXPECT_TRUE(cred.starts_with("abc.-3.1700000000."));
  Verified v = Verify(kSecret, cred);
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.claims.Generation, -3);
  EXPECT_EQ(v.claims.IssuedAt, kIssued);
}

TEST(HostTokenTest, RejectionsGiveEmptyClaims) {
  std::string good = Mint(kSecret, "h1", 1, kIssued);
  std::string upper_mac = good;
  // Raises just the first letter of the MAC. The hex value stays the same, but Verify compares
  // text against lowercase hex, so the credential must fail.
  for (size_t i = good.rfind('.') + 1; i < upper_mac.size(); ++i) {
    if (upper_mac[i] >= 'a' && upper_mac[i] <= 'f') {
      upper_mac[i] = static_cast<char>(upper_mac[i] - 'a' + 'A');
      break;
    }
  }
  std::string changed_host = good;
  // The offsets index "h1.1.1700000000.": 1 is the host's digit, 3 the generation and 5 the first
  // digit of the time. Each edit still parses, so only the old MAC can refuse it.
  changed_host[1] = '2';
  std::string changed_gen = good;
  changed_gen[3] = '2';
  std::string changed_time = good;
  changed_time[5] = '8';

  struct Case {
    const char* name;
    std::string cred;
    std::string secret = std::string(kSecret);
  } cases[] = {
      {"other secret", good, "another-secret"},
      {"host changed", changed_host},
      {"generation changed", changed_gen},
      {"issued changed", changed_time},
      {"mac in upper case", upper_mac},
      {"mac truncated", good.substr(0, good.size() - 1)},
      {"empty", ""},
      {"three fields", Signed("h1.1")},
      {"five fields", Signed("h1.1.1700000000.x")},
      {"empty host", Signed(".1.1700000000")},
      {"empty generation", Signed("h1..1700000000")},
      {"letter in generation", Signed("h1.1a.1700000000")},
      {"space in issued", Signed("h1.1. 1700000000")},
      {"sign only", Signed("h1.+.1700000000")},
      {"double sign", Signed("h1.+-1.1700000000")},
      {"generation overflow", Signed("h1.9223372036854775808.1700000000")},
      {"issued overflow", Signed("h1.1.-9223372036854775809")},
      {"trailing dot", good + "."},
  };
  for (const auto& c : cases) {
    Verified v = Verify(c.secret, c.cred);
    EXPECT_FALSE(v.ok) << c.name;
    EXPECT_EQ(v.claims, Claims{}) << c.name;
  }
}

TEST(HostTokenTest, MacCoversFieldsAsWritten) {
  // A plus sign parses, but only verifies when the MAC was made over that exact text.
  Verified plus = Verify(kSecret, Signed("h1.+1.1700000000"));
  ASSERT_TRUE(plus.ok);
  EXPECT_EQ(plus.claims.Generation, 1);

  std::string minted = Mint(kSecret, "h1", 1, kIssued);
  // substr(4) starts at the dot after the generation, giving "h1.+1.1700000000." with the MAC that
  // was made over "h1.1.1700000000".
  std::string with_plus = "h1.+1" + minted.substr(4);
  EXPECT_FALSE(Verify(kSecret, with_plus).ok);
}

TEST(HostTokenTest, ExtremeValuesStayInRange) {
  // Both numbers are the int64 limits, so they parse; the time is then beyond the clock's range
  // and saturates in FromUnixSeconds.
  Verified v = Verify(kSecret, Signed("h1.-9223372036854775808.9223372036854775807"));
  ASSERT_TRUE(v.ok);
  EXPECT_EQ(v.claims.Generation, INT64_MIN);
  EXPECT_EQ(v.claims.IssuedAt, base::TimePoint::max());
}

}  // namespace
}  // namespace tarno::server::hosttoken
