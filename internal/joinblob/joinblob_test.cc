/*
 * Checks the blob format from both ends: what Encode writes, what Decode accepts, and the exact
 * error texts of each. BlobOf wraps arbitrary JSON as a blob without any checks, which lets the
 * tests feed Decode content that Encode would refuse to produce. The table tests name their rows
 * through SCOPED_TRACE, so a failure points to its case. The constants below are valid values, and
 * a test usually spoils one of them at a time.
 */
#include "internal/joinblob/joinblob.h"

#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "internal/base/encoding.h"

namespace tarno::joinblob {
namespace {

// 64 characters, all of them lowercase hex digits, is the shape the fingerprint check asks for.
const std::string kFP(64, 'a');
const std::string kHTTP = "https://cp.example.com:8443";
const std::string kQUIC = "cp.example.com:7443";

// Uses the same unpadded URL alphabet as Encode, so a refusal comes from the JSON inside and not
// from the wrapping.
std::string BlobOf(std::string_view json) {
  return std::string(kPrefix) + base::Base64Encode(json, base::Base64Variant::kUrlUnpadded);
}

TEST(JoinBlob, EncodeWritesCompactObjectInKeyOrder) {
  auto blob = Encode(kHTTP, kQUIC, "tok", kFP);
  ASSERT_TRUE(blob) << blob.error().Text();
  // Compares the whole text, so added white space, a changed key order or base64 padding would
  // fail here. A change in this text means that the format itself has changed.
  EXPECT_EQ(*blob, BlobOf(R"({"v":1,"h":"https://cp.example.com:8443","q":"cp.example.com:7443",)"
                          R"("t":"tok","f":")" + kFP + R"("})"));
}

TEST(JoinBlob, EncodeEscapesMarkupCharacters) {
  // The markup sits in the query and in the token, where no field check objects to it, so Encode
  // gets as far as writing the JSON.
  auto blob = Encode("https://h?a=<b>&c", kQUIC, "t<&>", kFP);
  ASSERT_TRUE(blob) << blob.error().Text();
  auto json = base::Base64Decode(blob->substr(kPrefix.size()), base::Base64Variant::kUrlUnpadded);
  ASSERT_TRUE(json);
  EXPECT_NE(json->find(R"("h":"https://h?a=\u003cb\u003e\u0026c")"), std::string::npos) << *json;
  EXPECT_NE(json->find(R"("t":"t\u003c\u0026\u003e")"), std::string::npos) << *json;
}

TEST(JoinBlob, RoundTrip) {
  // The rows cover a plain blob, an IPv4 URL with a bracketed IPv6 address, and a URL with query
  // and fragment next to an address without a host. The last token holds quotes, a backslash and a
  // non-ASCII letter, so it must survive JSON escaping in both directions.
  const Fields cases[] = {
      {kHTTP, kQUIC, "tok", kFP},
      {"http://10.0.0.5:8080", "[fd00::5]:7443", std::string(64, '7'), std::string(64, '0')},
      {"https://h?a=<b>&c#frag", ":7443", "t \"quoted\" \\ é", kFP},
  };
  for (const Fields& f : cases) {
    auto blob = Encode(f.http_url, f.quic_addr, f.token, f.cert_fp);
    ASSERT_TRUE(blob) << blob.error().Text();
    auto back = Decode(*blob);
    ASSERT_TRUE(back) << back.error().Text();
    EXPECT_EQ(*back, f);
  }
}

TEST(JoinBlob, DecodeToleratesPastingDamage) {
  auto blob = Encode(kHTTP, kQUIC, "tok", kFP);
  ASSERT_TRUE(blob);
  std::string broken = *blob;
  // Both offsets lie beyond the 11-character prefix, so the breaks land in the base64 text. A
  // break inside the prefix would make Decode report a missing prefix, since line breaks are
  // dropped only after that test. The second offset counts the two characters inserted just
  // before.
  broken.insert(30, "\r\n");
  broken.insert(60, "\n");
  // The last input is wrapped in a no-break space and an ideographic space, which take two and
  // three bytes in UTF-8, so trimming has to work on code points at both ends.
  for (const std::string& pasted :
       {"  " + *blob + "\n", "\t" + *blob + "\r\n", broken, "\u00a0" + *blob + "\u3000"}) {
    auto f = Decode(pasted);
    ASSERT_TRUE(f) << f.error().Text();
    EXPECT_EQ(f->token, "tok");
  }
}

struct FieldCase {
  const char* name;
  std::string http, quic, token, fp;
  std::string want;  // "" when accepted
};

// Each row goes through both directions: Encode gets the values directly, and Decode gets them in
// a handmade blob. One expected text serves both, so a check added to only one side shows up as a
// mismatch.
TEST(JoinBlob, FieldChecksAreTheSameForEncodeAndDecode) {
  const std::string slash = "http url \"https://cp.example.com:8443/\" must be an absolute "
                            "http(s) URL with no path (no trailing slash)";
  // An address needs brackets around IPv6, hence "[::1]:7443" passes and "fd00::1:7443" does not,
  // while ":7443" passes with an empty host. The last row breaks all four values at once and
  // expects only the URL error, which pins the order of the checks.
  const FieldCase cases[] = {
      {"https with port", kHTTP, kQUIC, "t", kFP, ""},
      {"upper-case scheme", "HTTPS://h", kQUIC, "t", kFP, ""},
      {"query kept", "https://h?x=1", kQUIC, "t", kFP, ""},
      {"trailing slash", kHTTP + "/", kQUIC, "t", kFP, slash},
      {"path", "https://h/api", kQUIC, "t", kFP,
       "http url \"https://h/api\" must be an absolute http(s) URL with no path (no trailing "
       "slash)"},
      {"other scheme", "ftp://h", kQUIC, "t", kFP,
       "http url \"ftp://h\" must be an absolute http(s) URL with no path (no trailing slash)"},
      {"no host", "https://", kQUIC, "t", kFP,
       "http url \"https://\" must be an absolute http(s) URL with no path (no trailing slash)"},
      {"opaque", "https:h", kQUIC, "t", kFP,
       "http url \"https:h\" must be an absolute http(s) URL with no path (no trailing slash)"},
      {"bare host:port", "cp.example.com:8443", kQUIC, "t", kFP,
       "http url \"cp.example.com:8443\" must be an absolute http(s) URL with no path (no "
       "trailing slash)"},
      {"empty url", "", kQUIC, "t", kFP,
       "http url \"\" must be an absolute http(s) URL with no path (no trailing slash)"},
      {"bracketed v6", kHTTP, "[::1]:7443", "t", kFP, ""},
      {"port only", kHTTP, ":7443", "t", kFP, ""},
      {"no colon", kHTTP, "cp.example.com", "t", kFP,
       "quic addr \"cp.example.com\" must be host:port"},
      {"two colons", kHTTP, "fd00::1:7443", "t", kFP,
       "quic addr \"fd00::1:7443\" must be host:port"},
      {"empty token", kHTTP, kQUIC, "", kFP, "enrollment token is empty"},
      {"upper-case fp", kHTTP, kQUIC, "t", std::string(64, 'A'),
       "cert fingerprint must be 64 lowercase hex chars"},
      {"short fp", kHTTP, kQUIC, "t", std::string(63, 'a'),
       "cert fingerprint must be 64 lowercase hex chars"},
      {"fp with newline", kHTTP, kQUIC, "t", kFP + "\n",
       "cert fingerprint must be 64 lowercase hex chars"},
      {"url checked first", "x", "y", "", "", "http url \"x\" must be an absolute http(s) URL with "
                                              "no path (no trailing slash)"},
  };
  for (const FieldCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto blob = Encode(c.http, c.quic, c.token, c.fp);
    EXPECT_EQ(blob ? "" : blob.error().Text(), c.want);
    // The same values written into a blob by hand are refused by Decode with the same text.
    nlohmann::ordered_json obj = {{"v", 1}, {"h", c.http}, {"q", c.quic}, {"t", c.token},
                                  {"f", c.fp}};
    // Plain dump leaves "<" and "&" unescaped, which Decode reads just as well. The newline row
    // stays testable because JSON writes it as an escape, so it reaches the fingerprint check as a
    // 65th character.
    const std::string json = obj.dump();
    auto f = Decode(BlobOf(json));
    EXPECT_EQ(f ? "" : f.error().Text(), c.want);
  }
}

TEST(JoinBlob, DecodeErrors) {
  // The rows run roughly in the order of Decode's stages: prefix, base64, JSON syntax, JSON types,
  // version. In "{} {}" the second value starts at column 4, which is where the parser complains.
  // The version 2 row has otherwise valid fields, so only the version can be the cause.
  const struct {
    const char* name;
    std::string blob;
    std::string want;
  } cases[] = {
      {"no prefix", "hello", "not a join blob: missing \"tarno_join_\" prefix"},
      {"prefix in other case", "TARNO_JOIN_e30", "not a join blob: missing \"tarno_join_\" prefix"},
      {"empty", "  \n", "not a join blob: missing \"tarno_join_\" prefix"},
      {"prefix alone", "tarno_join_",
       "join blob JSON malformed: unexpected end of JSON input at line 1, column 1"},
      {"padding", BlobOf("{\"v\":1}") + "=", ""},  // filled below
      {"standard alphabet", "tarno_join_a+b/", ""},
      {"not json", BlobOf("v=1"), "join blob JSON malformed: invalid JSON at line 1, column 1"},
      {"trailing data", BlobOf("{} {}"),
       "join blob JSON malformed: invalid JSON at line 1, column 4"},
      {"array", BlobOf("[1]"),
       "join blob JSON malformed: cannot decode array into the blob object"},
      {"v as text", BlobOf(R"({"v":"1"})"),
       "join blob JSON malformed: field \"v\": want an integer, got string"},
      {"v as fraction", BlobOf(R"({"v":1.0})"),
       "join blob JSON malformed: field \"v\": want an integer, got number"},
      {"h as number", BlobOf(R"({"v":1,"h":5})"),
       "join blob JSON malformed: field \"h\": want a string, got number"},
      {"version 2", BlobOf(R"({"v":2,"h":"https://h","q":"h:1","t":"t","f":")" + kFP + "\"}"),
       "unsupported join blob version 2 (want 1)"},
      {"version missing", BlobOf(R"({"h":"https://h","q":"h:1","t":"t","f":")" + kFP + "\"}"),
       "unsupported join blob version 0 (want 1)"},
      {"null object", BlobOf("null"), "unsupported join blob version 0 (want 1)"},
      {"empty object", BlobOf("{}"), "unsupported join blob version 0 (want 1)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto f = Decode(c.blob);
    ASSERT_FALSE(f);
    // An empty text here marks a base64 failure, where only the fixed start of the message is
    // pinned and the decoder's own cause is left open. It does not mean acceptance, as it does in
    // the field table above.
    if (c.want.empty()) {
      EXPECT_TRUE(f.error().Text().starts_with("join blob is not valid base64url: "))
          << f.error().Text();
    } else {
      EXPECT_EQ(f.error().Text(), c.want);
    }
  }
}

TEST(JoinBlob, DecodeMatchesKeysLikeARecordDecoder) {
  // Names in any case, unknown members ignored, null leaves a field empty, and the last
  // occurrence of a field wins even when spelled differently.
  const std::string json = R"({"V":1,"H":"https://old","x":[1,{}],"h":"https://h",)"
                           R"("Q":null,"q":"h:1","T":"first","t":"second","F":")" +
                           kFP + R"(","\u212a":true})";
  auto f = Decode(BlobOf(json));
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(*f, (Fields{"https://h", "h:1", "second", kFP}));

  // The upper-case spelling comes last this time and still wins, so an exact match gets no
  // preference over a case-insensitive one.
  auto later_upper = Decode(BlobOf(R"({"v":1,"h":"https://a","H":"https://b","q":"h:1",)"
                                   R"("t":"t","f":")" + kFP + "\"}"));
  ASSERT_TRUE(later_upper) << later_upper.error().Text();
  EXPECT_EQ(later_upper->http_url, "https://b");
}

TEST(JoinBlob, ErrorsNeverShowTheToken) {
  const std::string secret = "7f3c9a0d5e1b";
  // The three blobs fail at different stages: the first at the fingerprint check, the second in
  // the JSON parser because the text breaks off, the third at the version check. All three carry
  // the token, so each stage's message is searched for it.
  const std::string bad[] = {
      BlobOf(R"({"v":1,"h":"https://h","q":"h:1","t":")" + secret + R"(","f":"XYZ"})"),
      BlobOf(R"({"v":1,"h":"https://h","q":"h:1","t":")" + secret + R"(","f":)"),
      BlobOf(R"({"v":3,"t":")" + secret + "\"}"),
  };
  for (const std::string& b : bad) {
    auto f = Decode(b);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().Text().find(secret), std::string::npos) << f.error().Text();
  }
}

TEST(JoinBlob, CheckAdvertised) {
  EXPECT_TRUE(CheckAdvertised(kHTTP, kQUIC, kFP));
  // The cause is Encode's own text behind a prefix that names the two settings, so an operator can
  // tell which one to correct.
  auto bad = CheckAdvertised(kHTTP + "/", kQUIC, kFP);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(),
            "advertise_http/advertise_quic invalid: http url \"https://cp.example.com:8443/\" "
            "must be an absolute http(s) URL with no path (no trailing slash)");
  auto quic = CheckAdvertised(kHTTP, "cp.example.com", kFP);
  ASSERT_FALSE(quic);
  EXPECT_EQ(quic.error().Text(),
            "advertise_http/advertise_quic invalid: quic addr \"cp.example.com\" must be "
            "host:port");
}

}  // namespace
}  // namespace tarno::joinblob
