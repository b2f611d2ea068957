/*
 * Feeds JSON literals to DecodeConfig and checks either the resulting fields or the exact error
 * text. Tests of accepted input go mostly through MustDecode, while those of refused input call
 * DecodeConfig directly to read the error. Between them they pin down name matching, repeated
 * members, null and wrong types, where a small change in the decoder would quietly alter what a
 * configuration means.
 */
#include "internal/server/config/decode.h"

#include <gtest/gtest.h>

namespace tarno::server::config {
namespace {

// A failed decode is recorded with its error text but does not stop the test: the caller gets a
// default Config, and its own expectations then run against that.
Config MustDecode(std::string_view text) {
  auto c = DecodeConfig(text);
  EXPECT_TRUE(c) << c.error().Text();
  return c ? *c : Config{};
}

// Names all the top-level keys and all six oidc members. The text values differ from one another,
// so two names swapped in the decoder's tables would show up as a wrong field.
TEST(DecodeConfig, EveryKey) {
  const Config c = MustDecode(R"({
    "http_listen": "127.0.0.1:8080", "log_level": "debug", "quic_listen": ":8443",
    "db_path": "/var/lib/tarno/db", "admin_token": "a", "host_secret": "hs",
    "key_encryption_key": "kek", "cidr_pool": "10.77.0.0/16", "default_image_url": "du",
    "default_image_sha256": "ds",
    "default_images": {"amd64": {"url": "u1", "sha256": "s1"}, "arm64": {"url": "u2"}},
    "advertise_http": "http://h:8080", "advertise_quic": "h:8443",
    "credential_max_age": "24h", "audit_retention": "720h", "ssh_ca_key": "/k/ca",
    "ssh_host_key": "/k/host", "ssh_listen": ":2222", "ssh_gate_domain": "gate.example",
    "release_manifest_url": "https://m",
    "oidc": {"issuer": "https://idp", "client_id": "cid", "client_secret": "cs",
             "public_url": "https://cp", "allowed_domains": ["example.com"],
             "allowed_identities": ["a@b.c", "d@e.f"]}
  })");
  EXPECT_EQ(c.http_listen, "127.0.0.1:8080");
  EXPECT_EQ(c.log_level, "debug");
  EXPECT_EQ(c.quic_listen, ":8443");
  EXPECT_EQ(c.db_path, "/var/lib/tarno/db");
  EXPECT_EQ(c.admin_token, "a");
  EXPECT_EQ(c.host_secret, "hs");
  EXPECT_EQ(c.key_encryption_key, "kek");
  EXPECT_EQ(c.cidr_pool, "10.77.0.0/16");
  EXPECT_EQ(c.default_image_url, "du");
  EXPECT_EQ(c.default_image_sha256, "ds");
  // An ASSERT, so that a wrong count ends the test before the lookups below, where at() throws on
  // a missing key.
  ASSERT_EQ(c.default_images.size(), 2u);
  EXPECT_EQ(c.default_images.at("amd64").url, "u1");
  EXPECT_EQ(c.default_images.at("amd64").sha256, "s1");
  EXPECT_EQ(c.default_images.at("arm64").url, "u2");
  // The arm64 entry gives no sha256, so the field keeps its empty default and takes nothing from
  // amd64.
  EXPECT_EQ(c.default_images.at("arm64").sha256, "");
  EXPECT_EQ(c.advertise_http, "http://h:8080");
  EXPECT_EQ(c.advertise_quic, "h:8443");
  EXPECT_EQ(c.credential_max_age, "24h");
  EXPECT_EQ(c.audit_retention, "720h");
  EXPECT_EQ(c.ssh_ca_key, "/k/ca");
  EXPECT_EQ(c.ssh_host_key, "/k/host");
  EXPECT_EQ(c.ssh_listen, ":2222");
  EXPECT_EQ(c.ssh_gate_domain, "gate.example");
  EXPECT_EQ(c.release_manifest_url, "https://m");
  EXPECT_EQ(c.oidc.issuer, "https://idp");
  EXPECT_EQ(c.oidc.client_id, "cid");
  EXPECT_EQ(c.oidc.client_secret, "cs");
  EXPECT_EQ(c.oidc.public_url, "https://cp");
  EXPECT_EQ(c.oidc.allowed_domains, std::vector<std::string>{"example.com"});
  EXPECT_EQ(c.oidc.allowed_identities, (std::vector<std::string>{"a@b.c", "d@e.f"}));
}

TEST(DecodeConfig, KeyNamesMatchExactlyThenWithoutCase) {
  // Odd spellings are used at three depths: top-level keys, oidc members and the url of an image
  // entry.
  const Config c = MustDecode(R"({"HTTP_LISTEN":":1","Log_Level":"warn",)"
                              R"("OIDC":{"ISSUER":"i","Allowed_Domains":["x"]},)"
                              R"("default_images":{"AMD64":{"URL":"u"}}})");
  EXPECT_EQ(c.http_listen, ":1");
  EXPECT_EQ(c.log_level, "warn");
  EXPECT_EQ(c.oidc.issuer, "i");
  EXPECT_EQ(c.oidc.allowed_domains, std::vector<std::string>{"x"});
  // Architecture names are data, not key names: kept as written.
  ASSERT_EQ(c.default_images.count("AMD64"), 1u);
  // The member URL inside the entry is still a key name and matches url without regard to case.
  EXPECT_EQ(c.default_images.at("AMD64").url, "u");
}

TEST(DecodeConfig, LastOccurrenceWins) {
  // The later member wins whichever of the two spellings it uses.
  EXPECT_EQ(MustDecode(R"({"db_path":"a","DB_PATH":"b"})").db_path, "b");
  EXPECT_EQ(MustDecode(R"({"DB_PATH":"a","db_path":"b"})").db_path, "b");
  // With three occurrences the exact spelling comes both first and last, so neither a preference
  // for exact matches nor "first one wins" could explain the result for all three inputs.
  EXPECT_EQ(MustDecode(R"({"db_path":"a","DB_PATH":"b","db_path":"c"})").db_path, "c");
  // A repeated list is replaced whole: the result is ["c"], not ["a", "b", "c"].
  EXPECT_EQ(MustDecode(R"({"oidc":{"allowed_domains":["a","b"]},"oidc":{"allowed_domains":["c"]}})")
                .oidc.allowed_domains,
            std::vector<std::string>{"c"});
}

TEST(DecodeConfig, RepeatedRecordsAndMapsAreMerged) {
  // The second oidc object names only client_id and the second default_images only "a", so
  // whatever else is found afterwards must come from the first occurrence.
  const Config c = MustDecode(R"({"oidc":{"issuer":"i"},"oidc":{"client_id":"c"},)"
                              R"("default_images":{"a":{"url":"1"},"b":{"url":"2"}},)"
                              R"("default_images":{"a":{"sha256":"s"}}})");
  EXPECT_EQ(c.oidc.issuer, "i");
  EXPECT_EQ(c.oidc.client_id, "c");
  // An entry given again is decoded afresh; other entries stay.
  EXPECT_EQ(c.default_images.at("a").url, "");
  // Only the second "a" gave a sha256. Together with the empty url above, this shows that the
  // whole entry was replaced rather than filled in.
  EXPECT_EQ(c.default_images.at("a").sha256, "s");
  EXPECT_EQ(c.default_images.at("b").url, "2");
}

TEST(DecodeConfig, Null) {
  // Each null follows a real value where there is one to keep or clear. The three oidc members,
  // one of them spelled OIDC, all act on the same record.
  const Config c = MustDecode(
      R"({"host_secret":"s","host_secret":null,"release_manifest_url":"x",)"
      R"("release_manifest_url":null,"oidc":{"issuer":"i","allowed_domains":["a"]},)"
      R"("oidc":null,"OIDC":{"allowed_domains":null,"allowed_identities":["a",null]},)"
      R"("default_images":{"a":{"url":"u"}},"default_images":{"b":null}})");
  EXPECT_EQ(c.host_secret, "s");  // null leaves a text as it was
  EXPECT_FALSE(c.release_manifest_url.has_value());
  // The null oidc in the middle did not reset the record, so the issuer from the first object is
  // still there.
  EXPECT_EQ(c.oidc.issuer, "i");
  EXPECT_TRUE(c.oidc.allowed_domains.empty());
  // A null element keeps its place in the list as an empty string instead of being dropped.
  EXPECT_EQ(c.oidc.allowed_identities, (std::vector<std::string>{"a", ""}));
  // Entry "a" comes from the first map and "b" from the second, where even a null value creates an
  // entry.
  EXPECT_EQ(c.default_images.size(), 2u);
  EXPECT_EQ(c.default_images.at("b").url, "");
  // Null for the whole map clears it, unlike null for a single entry.
  EXPECT_TRUE(MustDecode(R"({"default_images":{"a":{}},"default_images":null})")
                  .default_images.empty());
  EXPECT_EQ(MustDecode("null").host_secret, "");
  EXPECT_EQ(MustDecode(" \n{}\n\t ").host_secret, "");
}

TEST(DecodeConfig, WrongTypes) {
  // Each case pairs an input with its full message, path included. Even where the input writes
  // HOST_SECRET, the path says host_secret.
  const struct {
    const char* text;
    const char* want;
  } cases[] = {
      {R"({"log_level":true})", "log_level: want a string, got bool"},
      {R"({"HOST_SECRET":["x"]})", "host_secret: want a string, got array"},
      {R"({"release_manifest_url":1})", "release_manifest_url: want a string or null, got number"},
      {R"({"oidc":"x"})", "oidc: want an object, got string"},
      {R"({"oidc":{"client_secret":{}}})", "oidc.client_secret: want a string, got object"},
      {R"({"oidc":{"allowed_identities":"a@b"}})",
       "oidc.allowed_identities: want a list of strings, got string"},
      {R"({"default_images":[]})", "default_images: want an object, got array"},
      {R"({"default_images":{"amd64":"u"}})",
       "default_images[\"amd64\"]: want an object, got string"},
      {R"({"default_images":{"amd64":{"sha256":1}}})",
       "default_images[\"amd64\"].sha256: want a string, got number"},
      {R"("text")", "want a JSON object, got string"},
      {R"(5)", "want a JSON object, got number"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto cfg = DecodeConfig(c.text);
    // Reading error() needs a failed result, so an input that is wrongly accepted ends the test
    // here and later cases do not run. The trace above adds the JSON text to the failure output.
    ASSERT_FALSE(cfg);
    EXPECT_EQ(cfg.error().Text(), c.want);
  }
  // Unknown keys are never looked at, whatever their type.
  EXPECT_TRUE(DecodeConfig(R"({"unknown":[{"deep":true}],"oidc":{"extra":1}})"));
}

}  // namespace
}  // namespace tarno::server::config
