/*
 * Gives black-box tests their starting state: a scratch directory, the JSON text of a server
 * configuration, and a host enrolled by direct store calls, with no agent running. The functions
 * share no state, so the caller ties them together by opening the store on the database path it
 * puts in the configuration.
 */
#include "test/e2e/fleet.h"

#include <unistd.h>

#include <gtest/gtest.h>

namespace tarno::e2e {

// Call it only while a test runs, since current_test_info() is null otherwise. The pid keeps
// concurrent runs apart; a second call with the same prefix in one test empties the first
// directory.
std::filesystem::path FreshTestDir(const std::string& prefix) {
  auto dir = std::filesystem::temp_directory_path() /
             (prefix + std::to_string(getpid()) + "-" +
              ::testing::UnitTest::GetInstance()->current_test_info()->name());
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir;
}

std::string ServerConfig(const std::string& http, const std::string& quic, const std::string& db,
                         const std::string& extra) {
  // Arguments are inserted unescaped, so they must already be valid inside JSON strings. `extra`
  // follows the closed oidc object, hence its leading comma.
  return "{\"http_listen\":\"" + http + "\",\"quic_listen\":\"" + quic + "\",\"db_path\":\"" + db +
         "\",\"host_secret\":\"" + kHostSecret + "\",\"key_encryption_key\":\"" + kKEK +
         "\",\"cidr_pool\":\"" + kPool + "\",\"advertise_http\":\"http://" + http +
         "\",\"advertise_quic\":\"" + quic +
         "\",\"release_manifest_url\":\"\""
         ",\"oidc\":{\"issuer\":\"http://127.0.0.1:1\",\"client_id\":\"tarno\","
         "\"public_url\":\"http://" +
         http + "\"}" + extra + "}";
}

base::Result<EnrolledHost> EnrollHost(server::store::Store& st) {
  auto cert = st.ServerCert();
  if (!cert) return base::Fail(cert.error());
  auto tenant = st.CreateTenantForIdentity("https://issuer.test", "alice", "alice@example.test");
  if (!tenant) return base::Fail(tenant.error());
  auto token = st.CreateEnrollmentToken(tenant->ID);
  if (!token) return base::Fail(token.error());
  // Redeems the token just minted, so the host lands under that tenant.
  auto host = st.RedeemEnrollmentToken(*token, {.Name = "h1",
                                                 .OS = "linux",
                                                 .Arch = "amd64",
                                                 .Provisioner = "cloudhv",
                                                 .Remote = "127.0.0.1",
                                                 .BridgeCIDR = std::nullopt});
  if (!host) return base::Fail(host.error());
  return EnrolledHost{tenant->ID, *host, cert->Fingerprint};
}

}  // namespace tarno::e2e
