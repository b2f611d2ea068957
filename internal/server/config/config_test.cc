/*
 * Checks loading end to end by writing JSON text to a temporary file, running Load on it and
 * comparing the exact error or warning text. The fixture supplies the directory and a logger that
 * collects its lines, while ValidFile supplies a passing file into which a case splices the one
 * member it is about. Most tests are tables of such cases, each traced by name. The duration and
 * listen-address tests fill a Config by hand instead, since those functions need no file.
 */
#include "internal/server/config/config.h"

#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "internal/base/clock.h"

namespace tarno::server::config {
namespace {

using namespace std::chrono_literals;

// At 44 bytes it is above the 32-byte threshold, so a file built with it loads without the
// short-secret warning.
const std::string kSecret = "c2CgjyN2SMjyv1Tgn5EogaL5ETMvrAFyNWNzHiH9HYU9";  // 44 bytes
// The pairs 00 to ff in steps of 11, twice over, make 64 characters. Cases drop or add one pair to
// miss the length by a single byte.
const std::string kKEK = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";

// The smallest file that passes every check; `extra` is spliced in as further members.
std::string ValidFile(const std::string& extra = "", const std::string& secret = kSecret) {
  // Both arguments are pasted in unescaped, so they must already be valid JSON text, and `extra`
  // must not start with a comma. It goes last on purpose: when it repeats a key such as
  // advertise_quic, the later value is the one the tests see take effect.
  return R"({"host_secret":")" + secret + R"(","key_encryption_key":")" + kKEK +
         R"(","oidc":{"issuer":"https://idp.example","client_id":"tarno",)"
         R"("public_url":"https://cp.example"},)"
         R"("advertise_http":"http://10.0.0.5:8080","advertise_quic":"10.0.0.5:8443")" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Every test gets its own directory and its own warning list, so no test sees another's file or
// log lines.
class ConfigTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the chosen name over the X characters, so this has to be a writable array,
    // not a pointer to a literal.
    char tmpl[] = "/tmp/tarno-config-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Write(const std::string& content) {
    const std::string path = dir_ + "/server.json";
    // The stream is a temporary, closed at the end of this statement, so the bytes are on disk
    // before Load opens the path. Binary mode keeps them exactly as given, and truncation keeps a
    // longer file from an earlier case from leaving a tail.
    std::ofstream(path, std::ios::binary | std::ios::trunc) << content;
    return path;
  }

  base::Result<Config> LoadText(const std::string& content) {
    // Clearing first means warnings_ describes just the latest load, which the loops below depend
    // on when they run many files through one fixture.
    warnings_.clear();
    return Load(Write(content), logger_);
  }

  std::string ErrorOf(const std::string& content) {
    auto c = LoadText(content);
    // The marker cannot be mistaken for an error text, so a file that was wrongly accepted shows
    // up as a readable mismatch.
    return c ? "<accepted>" : c.error().Text();
  }

  // Empty until SetUp has created the directory; Write builds its path from it.
  std::string dir_;
  std::vector<std::string> warnings_;
  base::FakeClock clock_;
  // Declared after warnings_ and clock_ because it refers to both: members are built in this order
  // and destroyed in reverse, so the logger never outlives what it uses. At level Info, warnings
  // get through to the list.
  base::Logger logger_{[this](std::string_view line) { warnings_.emplace_back(line); },
                       base::Level::Info, clock_};
};

// Each group of cases satisfies the checks that run earlier and breaks the next one, so together
// they also pin the order of the checks, not only the wording.
TEST_F(ConfigTest, Refusals) {
  const std::string kek_required =
      "key_encryption_key is required (64 hex characters, minted with `openssl rand -hex 32`): "
      "it encrypts the host CA and the gate host key at rest";
  const std::string kek_malformed =
      "key_encryption_key must be 64 hex characters (32 bytes, minted with `openssl rand -hex "
      "32`)";
  const std::string advertise =
      "advertise_http and advertise_quic are required (the addresses agents use to reach this "
      "server, e.g. \"http://192.168.1.10:8080\" and \"192.168.1.10:8443\")";
  // Short values such as "i" and "c" are enough, because issuer and client_id are only required to
  // be non-empty. The public URL has to be a real one to get past its own check.
  const std::string oidc_ok =
      R"("oidc":{"issuer":"i","client_id":"c","public_url":"https://cp.example"})";
  // Ends in a comma, so whatever follows must supply another member; the case without oidc adds an
  // unknown key "x" for that. The one-byte secret would earn a warning if the file were accepted,
  // which gives the check for no warnings in the loop something to catch.
  const std::string head = R"({"host_secret":"s","key_encryption_key":")" + kKEK + R"(",)";
  // Neither value has a port or a scheme, and the image cases still get past the
  // advertised-address check with them, since it looks only for empty text.
  const std::string adv = R"("advertise_http":"h","advertise_quic":"q")";
  // Some cases hinge on detail. The 64 letters "g" have the right length but are not hex digits,
  // while the newline and the blank show that the key is not trimmed. In the sorted-order case
  // riscv64 comes first in the file and lacks a URL, yet arm64 is reported, because the map is
  // walked in key order. Wrong JSON types are reported although host_secret is missing too, since
  // decoding comes before the checks.
  const struct {
    const char* name;
    std::string file;
    std::string want;
  } cases[] = {
      {"empty object", "{}", "host_secret is required"},
      {"null", "null", "host_secret is required"},
      {"empty secret", R"({"host_secret":""})", "host_secret is required"},
      {"only host_secret", R"({"host_secret":"s"})", kek_required},
      {"kek 62", R"({"host_secret":"s","key_encryption_key":")" + kKEK.substr(2) + "\"}",
       kek_malformed},
      {"kek 66", R"({"host_secret":"s","key_encryption_key":")" + kKEK + "ab\"}", kek_malformed},
      {"kek not hex", R"({"host_secret":"s","key_encryption_key":")" + std::string(64, 'g') + "\"}",
       kek_malformed},
      {"kek with newline", R"({"host_secret":"s","key_encryption_key":")" + kKEK + "\\n\"}",
       kek_malformed},
      {"kek with blank", R"({"host_secret":"s","key_encryption_key":" )" + kKEK + "\"}",
       kek_malformed},
      {"no oidc", head + R"("x":1})",
       "missing required keys (point them at tarno-oidc or your IdP): oidc.issuer, "
       "oidc.client_id, oidc.public_url"},
      {"oidc client id missing", head + R"("oidc":{"issuer":"i","public_url":"https://p"}})",
       "missing required keys (point them at tarno-oidc or your IdP): oidc.client_id"},
      {"public url without scheme", head + R"("oidc":{"issuer":"i","client_id":"c",)"
                                           R"("public_url":"cp.example"}})",
       "oidc.public_url must be an absolute http(s) URL, got \"cp.example\""},
      {"public url host:port", head + R"("oidc":{"issuer":"i","client_id":"c",)"
                                      R"("public_url":"cp.example:443"}})",
       "oidc.public_url must be an absolute http(s) URL, got \"cp.example:443\""},
      {"public url ftp", head + R"("oidc":{"issuer":"i","client_id":"c",)"
                                R"("public_url":"ftp://cp.example"}})",
       "oidc.public_url must be an absolute http(s) URL, got \"ftp://cp.example\""},
      {"public url no host", head + R"("oidc":{"issuer":"i","client_id":"c",)"
                                    R"("public_url":"https:///x"}})",
       "oidc.public_url must be an absolute http(s) URL, got \"https:///x\""},
      {"no advertise", head + oidc_ok + "}", advertise},
      {"no advertise_quic", head + oidc_ok + R"(,"advertise_http":"h"})", advertise},
      {"empty architecture", head + oidc_ok + "," + adv +
                                 R"(,"default_images":{"":{"url":"u","sha256":")" +
                                 std::string(64, 'a') + R"("}}})",
       "default_images has an empty architecture key (name the host architecture the image is "
       "for, such as \"amd64\")"},
      {"image without url", head + oidc_ok + "," + adv +
                                R"(,"default_images":{"amd64":{"sha256":")" +
                                std::string(64, 'a') + R"("}}})",
       "default_images[\"amd64\"].url is required"},
      {"image sha upper case", head + oidc_ok + "," + adv +
                                   R"(,"default_images":{"amd64":{"url":"u","sha256":")" +
                                   std::string(64, 'A') + R"("}}})",
       "default_images[\"amd64\"].sha256 malformed (want 64 lowercase hex chars), got \"" +
           std::string(64, 'A') + "\""},
      {"images in sorted order", head + oidc_ok + "," + adv +
                                     R"(,"default_images":{"riscv64":{"sha256":"x"},)"
                                     R"("arm64":{"url":"u","sha256":"short"}}})",
       "default_images[\"arm64\"].sha256 malformed (want 64 lowercase hex chars), got \"short\""},
      {"malformed json", "{\n  \"host_secret\": \"s\",\n}",
       "parse config: invalid JSON at line 3, column 1"},
      {"empty file", "", "parse config: unexpected end of JSON input at line 1, column 1"},
      {"data after object", ValidFile() + "\n{}",
       "parse config: invalid JSON at line 2, column 1"},
      {"wrong type", R"({"http_listen":8080})",
       "parse config: http_listen: want a string, got number"},
      {"nested wrong type", R"({"oidc":{"allowed_domains":["a",7]}})",
       "parse config: oidc.allowed_domains[1]: want a string, got number"},
      {"top-level array", "[]", "parse config: want a JSON object, got array"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ErrorOf(c.file), c.want);
    // A refused file must stay silent about retired keys and weak secrets; its error is the whole
    // report.
    EXPECT_TRUE(warnings_.empty());
  }
}

// Values that cannot be what they say, each spliced into an otherwise valid file.
TEST_F(ConfigTest, ImpossibleValues) {
  // 300 bytes is over both the 253-byte host limit and the 200 bytes an error shows, so one case
  // covers the refusal and the cut.
  const std::string big_host(300, 'h');
  // Byte positions count from zero: "/var/lib/tarno/t.db" is 19 bytes long, so the NUL after it is
  // at byte 19. The path case is a slash plus 4095 letters, 4096 bytes, one more than the longest
  // allowed. The twenty-digit port does not fit in 64 bits, so the range check has to cope with it
  // and still print the digits as written.
  const struct {
    const char* name;
    std::string extra;
    std::string want;
  } cases[] = {
      {"quic port above 65535", R"("quic_listen":"127.0.0.1:70000")",
       "quic_listen \"127.0.0.1:70000\" has port 70000, above 65535, the largest port there is; "
       "choose a port from 1 to 65535"},
      {"http port far above", R"("http_listen":":99999999999999999999")",
       "http_listen \":99999999999999999999\" has port 99999999999999999999, above 65535, the "
       "largest port there is; choose a port from 1 to 65535"},
      {"ssh port above", R"("ssh_listen":"[::1]:65536")",
       "ssh_listen \"[::1]:65536\" has port 65536, above 65535, the largest port there is; "
       "choose a port from 1 to 65535"},
      {"advertised quic port above", R"("advertise_quic":"10.0.0.5:70000")",
       "advertise_quic \"10.0.0.5:70000\" has port 70000, above 65535, the largest port there "
       "is; choose a port from 1 to 65535"},
      {"advertised http port above", R"("advertise_http":"https://cp.example:70000")",
       "advertise_http \"https://cp.example:70000\" has port 70000, above 65535, the largest "
       "port there is; choose a port from 1 to 65535"},
      {"named port", R"("http_listen":"127.0.0.1:http")",
       "http_listen \"127.0.0.1:http\" has port \"http\", which is not a decimal number; give "
       "the port as digits"},
      {"no port", R"("quic_listen":"127.0.0.1")",
       "quic_listen \"127.0.0.1\" is not an address to listen on: want host:port, [v6]:port or "
       ":port (missing port in address)"},
      {"empty port", R"("http_listen":"127.0.0.1:")",
       "http_listen \"127.0.0.1:\" has no port: want host:port, [v6]:port or :port"},
      {"bare v6", R"("quic_listen":"::1:443")",
       "quic_listen \"::1:443\" is not an address to listen on: want host:port, [v6]:port or "
       ":port (too many colons in address)"},
      {"host too long", R"("advertise_quic":")" + big_host + R"(:443")",
       "advertise_quic \"" + std::string(200, 'h') + "\"\u2026 names a host longer than 253 "
       "bytes, which is neither a host name nor an address"},
      {"NUL in db_path", R"("db_path":"/var/lib/tarno/t.db\u0000.bak")",
       "db_path \"/var/lib/tarno/t.db\\x00.bak\" holds a NUL character at byte 19, which no "
       "file path can contain"},
      {"NUL in ssh_ca_key", R"("ssh_ca_key":"\u0000")",
       "ssh_ca_key \"\\x00\" holds a NUL character at byte 0, which no file path can contain"},
      {"path longer than the system opens", R"("db_path":"/)" + std::string(4095, 'p') + "\"",
       "db_path \"/" + std::string(199, 'p') + "\"\u2026 is 4096 bytes long, longer than any path "
       "the system opens (4095 bytes)"},
      {"NUL in listen host", R"("http_listen":"127.0.0.1\u0000x:80")",
       "http_listen \"127.0.0.1\\x00x:80\" holds a NUL character at byte 9, which no address "
       "can contain"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A case that names an advertised address repeats a key ValidFile has already set, and works
    // because the later value wins.
    EXPECT_EQ(ErrorOf(ValidFile(c.extra)), c.want);
  }
}

// A value of half a mebibyte (as much as fits in a file Load reads) is shown by its first
// 200 bytes in the one error line.
TEST_F(ConfigTest, HugeValuesAreCutInErrors) {
  // 524288 bytes, half of what Load reads, so the file gets past the size cap and the value itself
  // is what is refused.
  const std::string huge(512 << 10, 'x');
  for (const std::string& extra :
       {R"("quic_listen":")" + huge + "\"", R"("default_images":{"amd64":{"url":"u","sha256":")" +
                                              huge + R"("}})",
        R"("oidc":{"issuer":"i","client_id":"c","public_url":")" + huge + "\"}"}) {
    // The three values fail in different checks (a listen address, an image hash and the public
    // URL), so the cut is shown to hold for each of these messages.
    const std::string err = ErrorOf(ValidFile(extra));
    // The bound leaves room for the 200 bytes shown plus the wording around them. Failure output
    // is trimmed as well, or it could print half a mebibyte.
    EXPECT_LT(err.size(), 500u) << err.substr(0, 600);
    // The closing quote directly after the 200th x proves the cut falls exactly there, and the
    // ellipsis outside the quotes marks that more followed.
    EXPECT_NE(err.find("\"" + std::string(200, 'x') + "\"\u2026"), std::string::npos)
        << err.substr(0, 600);
  }
}

TEST_F(ConfigTest, FilesAboveOneMebibyteAreRefused) {
  // Padding with white space keeps the file valid JSON: only its size decides.
  const std::string fits = ValidFile() + std::string(kMaxFileBytes - ValidFile().size(), ' ');
  // Guards the boundary itself: if the padding were miscounted, the next two results would say
  // nothing about the limit.
  ASSERT_EQ(fits.size(), kMaxFileBytes);
  // A file of exactly 1048576 bytes is still read; the limit is inclusive.
  EXPECT_EQ(ErrorOf(fits), "<accepted>");
  // One more blank makes 1048577 bytes. Load is called directly here because the expected message
  // contains the path.
  const std::string path = Write(fits + " ");
  auto over = Load(path, logger_);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Text(), "read config: read " + path + ": larger than 1048576 bytes");
  // This device reports no useful size and never reaches an end, so it is refused only if the
  // limit is applied to the bytes actually read.
  auto zero = Load("/dev/zero", logger_);
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().Text(), "read config: read /dev/zero: larger than 1048576 bytes");
}

TEST_F(ConfigTest, HTTPListenDefaultsToEveryInterfacePort80) {
  Config c;
  // A Config built by hand has an empty http_listen, the same state as a file without the key.
  EXPECT_EQ(HTTPListenAddress(c), ":80");
  c.http_listen = "127.0.0.1:8080";
  EXPECT_EQ(HTTPListenAddress(c), "127.0.0.1:8080");
  c.http_listen = ":0";
  // Port 0 asks the system to pick a free port, so it must not be taken for an unset value and
  // replaced by the default.
  EXPECT_EQ(HTTPListenAddress(c), ":0");
}

// The counterpart of the refusals: values near the edge of a rule that must still load, such as
// port 65535, an upper-case key, an upper-case URL scheme, and unknown keys of any JSON type.
// Empty listen addresses pass as well, because they mean that the default applies.
TEST_F(ConfigTest, Accepted) {
  const struct {
    const char* name;
    std::string file;
  } cases[] = {
      {"minimal", ValidFile()},
      {"upper-case kek and public_url with a path",
       R"({"host_secret":"s","key_encryption_key":")" + std::string(64, 'F') +
           R"(","oidc":{"issuer":"i","client_id":"c","public_url":"HTTPS://p/a/b"},)"
           R"("advertise_http":"h","advertise_quic":"q"})"},
      {"empty default_images", ValidFile(R"("default_images":{})")},
      {"good image", ValidFile(R"("default_images":{"amd64":{"url":"https://img","sha256":")" +
                               std::string(64, '0') + R"("}})")},
      {"unknown keys", ValidFile(R"("frobnicate":[1,2,{"x":null}],"oidc2":5)")},
      {"listen forms", ValidFile(R"("http_listen":":0","quic_listen":"[::]:65535",)"
                                 R"("ssh_listen":"gate.example:22")")},
      {"empty listeners", ValidFile(R"("http_listen":"","quic_listen":"","ssh_listen":"")")},
      {"advertised forms the join blob judges",
       ValidFile(R"("advertise_http":"https://cp.example","advertise_quic":"[2001:db8::1]:443")")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadText(c.file);
    // The streamed part is evaluated only when the expectation fails, so error() is not called on
    // a Config that loaded.
    EXPECT_TRUE(cfg) << cfg.error().Text();
  }
}

// Goes straight to Load, since the helpers would create the file. The test's directory is new, so
// the name cannot exist in it.
TEST_F(ConfigTest, MissingFile) {
  const std::string path = dir_ + "/nope.json";
  auto c = Load(path, logger_);
  ASSERT_FALSE(c);
  EXPECT_EQ(c.error().Text(), "read config: open " + path + ": No such file or directory");
}

TEST_F(ConfigTest, DefaultsApplyWhereValuesAreUsed) {
  auto cfg = LoadText(ValidFile());
  ASSERT_TRUE(cfg) << cfg.error().Text();
  // Empty strings here show that Load reports what the file said and fills nothing in; a default
  // appearing at this point would hide whether the key was set.
  EXPECT_EQ(cfg->http_listen, "");
  EXPECT_EQ(cfg->log_level, "");
  EXPECT_EQ(cfg->quic_listen, "");
  EXPECT_EQ(cfg->cidr_pool, "");
  EXPECT_EQ(cfg->ssh_listen, "");
  EXPECT_TRUE(cfg->default_images.empty());
  EXPECT_FALSE(cfg->release_manifest_url.has_value());
  EXPECT_EQ(cfg->oidc.client_secret, "");
  // The same untouched Config gives 90 days through the accessor, because the default is applied
  // on the call.
  EXPECT_EQ(AuditRetention(*cfg).value(), 2160h);
  EXPECT_EQ(CredentialMaxAge(*cfg).value(), 0s);
  auto kek = cfg->KEKBytes();
  ASSERT_TRUE(kek);
  // The length is given explicitly because the key starts with a zero byte; built from the pointer
  // alone, the expected string would end there and be empty.
  EXPECT_EQ(*kek, std::string("\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff"
                              "\x00\x11\x22\x33\x44\x55\x66\x77\x88\x99\xaa\xbb\xcc\xdd\xee\xff",
                              32));
}

TEST_F(ConfigTest, ReleaseManifestURL) {
  auto absent = LoadText(ValidFile());
  auto null = LoadText(ValidFile(R"("release_manifest_url":null)"));
  auto empty = LoadText(ValidFile(R"("release_manifest_url":"")"));
  auto set = LoadText(ValidFile(R"("release_manifest_url":"https://m/x.json")"));
  // All four must have loaded before any is dereferenced below.
  ASSERT_TRUE(absent && null && empty && set);
  // Absent and null must both stay distinct from the empty string, which has its own meaning: it
  // turns release checks off.
  EXPECT_EQ(absent->release_manifest_url, std::nullopt);
  EXPECT_EQ(null->release_manifest_url, std::nullopt);
  // An optional without a value does not equal "", so this fails if the empty text were folded
  // into the absent case.
  EXPECT_EQ(empty->release_manifest_url, "");
  EXPECT_EQ(set->release_manifest_url, "https://m/x.json");
}

// Each row sets both keys, but a row that expects an error has it in one of them. The zero
// durations in such rows are fillers that are never compared. "2.5h" gives 150 minutes, and a
// negative is refused for audit_retention while credential_max_age returns it.
TEST(ParseDuration, Keys) {
  const struct {
    const char* audit;
    const char* credential;
    base::Duration want_audit;
    base::Duration want_credential;
    const char* want_err;  // of AuditRetention, else of CredentialMaxAge; "" for none
  } cases[] = {
      {"", "", 2160h, 0s, ""},
      {"0", "0", 0s, 0s, ""},
      {"0s", "-5m", 0s, -5min, ""},
      {"720h", "1h30m", 720h, 90min, ""},
      {"2.5h", "", 150min, 0s, ""},
      {"90d", "", 0s, 0s, "audit_retention invalid: time: unknown unit \"d\" in duration \"90d\""},
      {"-1h", "", 0s, 0s, "audit_retention must be >= 0, got \"-1h\""},
      {"", "1d", 0s, 0s,
       "credential_max_age invalid: time: unknown unit \"d\" in duration \"1d\""},
      {"", "soon", 0s, 0s, "credential_max_age invalid: time: invalid duration \"soon\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.audit) + " / " + c.credential);
    Config cfg;
    cfg.audit_retention = c.audit;
    cfg.credential_max_age = c.credential;
    auto audit = AuditRetention(cfg);
    auto cred = CredentialMaxAge(cfg);
    if (*c.want_err != '\0') {
      // If the audit value parsed, the expected error has to come from the credential; otherwise
      // the audit result is the failed one.
      const auto& failed = audit ? cred : audit;
      ASSERT_FALSE(failed);
      EXPECT_EQ(failed.error().Text(), c.want_err);
      // A failed result has no value to compare, so the row ends here.
      continue;
    }
    ASSERT_TRUE(audit) << audit.error().Text();
    ASSERT_TRUE(cred) << cred.error().Text();
    EXPECT_EQ(*audit, c.want_audit);
    EXPECT_EQ(*cred, c.want_credential);
  }
  // A caller's own rule and rule text.
  auto r = ParseDuration("poll", "1s", 1min, [](base::Duration d) { return d >= 1min; },
                         ">= 1m");
  // "1s" parses, so it is the rule that refuses it, and the one-minute default plays no part
  // because the text is not empty. The lambda captures nothing, which is what lets it convert to
  // the plain function pointer DurationRule.
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "poll must be >= 1m, got \"1s\"");
}

// Compares the full list for each file, so an extra, missing or reordered line fails. The order is
// that of the code, not of the file: the "all retired" case puts the image key first and still
// expects the admin_token line first. Secrets of 31 and 32 bytes sit on either side of the
// threshold.
TEST_F(ConfigTest, Warnings) {
  const std::string admin = "server.json: admin_token is no longer used and is ignored; remove it";
  const std::string images =
      "server.json: default_image_url/default_image_sha256 are no longer used and are IGNORED; "
      "move them under default_images keyed by host architecture, e.g. \"default_images\": "
      "{\"amd64\": {\"url\": \"...\", \"sha256\": \"...\"}}";
  const std::string weak =
      "server.json: host_secret is shorter than 32 bytes; host credentials signed with it can "
      "be forged by guessing it. Use a random value, e.g. `openssl rand -hex 32`";
  const struct {
    const char* name;
    std::string file;
    std::vector<std::string> want;
  } cases[] = {
      {"none", ValidFile(), {}},
      {"empty retired keys", ValidFile(R"("admin_token":"","default_image_url":"")"), {}},
      {"admin token", ValidFile(R"("admin_token":"t")"), {admin}},
      {"image url", ValidFile(R"("default_image_url":"u")"), {images}},
      {"image sha", ValidFile(R"("default_image_sha256":"s")"), {images}},
      {"both image keys", ValidFile(R"("default_image_url":"u","default_image_sha256":"s")"),
       {images}},
      {"all retired", ValidFile(R"("default_image_sha256":"s","admin_token":"t")"),
       {admin, images}},
      {"short host secret", ValidFile("", std::string(31, 'x')), {weak}},
      {"32-byte host secret", ValidFile("", std::string(32, 'x')), {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto cfg = LoadText(c.file);
    ASSERT_TRUE(cfg) << cfg.error().Text();
    // Must stop the test on a mismatch, because the loop below indexes warnings_ by the expected
    // count.
    ASSERT_EQ(warnings_.size(), c.want.size());
    for (size_t i = 0; i < c.want.size(); ++i) {
      // Only the end of the line is compared, level included, so what the logger puts in front
      // does not matter.
      EXPECT_TRUE(warnings_[i].ends_with(" WARN " + c.want[i])) << warnings_[i];
    }
  }
  // A file that fails its checks gets its error and no warning.
  EXPECT_EQ(ErrorOf(R"({"admin_token":"t","default_image_url":"u"})"), "host_secret is required");
  // The file sets two retired keys, so this would catch warnings written before the checks had
  // passed.
  EXPECT_TRUE(warnings_.empty());
}

// Sends files holding secrets down different failure paths (syntax errors, bad bytes, a wrong
// type, failed checks) and searches each error for pieces of them.
TEST_F(ConfigTest, ErrorsNeverShowSecrets) {
  // The spelled-out prefix and the long tail make a chance match with ordinary error wording very
  // unlikely.
  const std::string host = "HOMPLTRSQI-8l3s9c1r2g9s08709839j1v8o9w4x3w6";
  // 64 characters long but ending in "zz", so it has the right length and fails on its digits, the
  // path where quoting the bad value would be tempting.
  const std::string kek = "abcdef0123456789abcdef0123456789abcdef0123456789abcdef01234567zz";
  const std::string client = "CLHFZFBBQXKS-6y6r7f6m7v3h";
  const std::string files[] = {
      // A syntax error right after each secret.
      "{\n  \"host_secret\": \"" + host + "\" \"key_encryption_key\": \"" + kek + "\"\n}",
      "{\"oidc\": {\"client_secret\": \"" + client + "\"}, \"x\": " + host + "}",
      // An unterminated string that runs to the end of the file.
      "{\"key_encryption_key\": \"" + kek + "\n}",
      // Control character and invalid UTF-8 inside a secret.
      "{\"host_secret\": \"" + host + "\t" + host + "\"}",
      "{\"host_secret\": \"" + host + "\xff" + host + "\"}",
      // A value of the wrong type after all secrets were read.
      "{\"host_secret\": \"" + host + "\", \"oidc\": {\"client_secret\": \"" + client +
          "\", \"allowed_domains\": \"" + client + "\"}}",
      // Checks that fail while secrets are set.
      R"({"host_secret":")" + host + R"(","key_encryption_key":")" + kek + "\"}",
      R"({"host_secret":")" + host + R"(","key_encryption_key":")" + kKEK +
          R"(","oidc":{"client_secret":")" + client + "\"}}",
  };
  for (const std::string& f : files) {
    const std::string err = ErrorOf(f);
    SCOPED_TRACE(err);
    // Without this, a file that loaded would pass the searches below with nothing to search.
    ASSERT_NE(err, "<accepted>");
    for (const std::string& secret : {host, kek, client}) {
      // Looks for the first 12 and, next, the last 8 characters rather than the whole secret, so
      // an error that quotes only the start or the end of one is caught too.
      EXPECT_EQ(err.find(secret.substr(0, 12)), std::string::npos);
      EXPECT_EQ(err.find(secret.substr(secret.size() - 8)), std::string::npos);
    }
    EXPECT_TRUE(warnings_.empty());
  }
  // Only where the first file went wrong: the second line, after the first secret.
  EXPECT_TRUE(ErrorOf(files[0]).starts_with("parse config: invalid JSON at line 2, column "));
}

}  // namespace
}  // namespace tarno::server::config
