/*
 * Checks the archive writer and the extender from two sides. With FixedHex as the random source
 * the output is predictable, so it can be compared as exact text. With the default source, the
 * archives go through Python's email parser (PyEmailParse), an independent reader that reports
 * types, headers, payloads and defects as JSON. The helpers at the top build the expected JSON in
 * that shape and cut the oracle's report down to the fields being compared. Refusals are compared
 * by their full error text.
 */
#include "internal/cloudinit/archive.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "internal/cloudinit/mime/multipart.h"
#include "internal/cloudinit/oracle_testutil.h"

namespace tarno::cloudinit {
namespace {

using nlohmann::json;

// Sixty characters, the length that hex encoding gives for 30 bytes: three runs of 16 make 48, and
// the last run adds 12.
constexpr std::string_view kBoundary =
    "0123456789abcdef0123456789abcdef0123456789abcdef0123456789ab";

// A random source that always gives kBoundary (asked for 30 bytes).
std::string FixedHex(size_t n) {
  // Pins the size of the request, since the returned text has the same length whatever `n` is. A
  // caller asking for another size would otherwise go unnoticed.
  EXPECT_EQ(n, 30u);
  return std::string(kBoundary);
}

// The headers of a typed part as Python lists them, in our written order.
json TypedHeaders(std::string_view type) {
  // Headers are an array of [name, value] pairs and not a JSON object, because an object would
  // lose both the order and repeated names.
  return json::array({json::array({"Content-Type", std::string(type) + "; charset=\"utf-8\""}),
                      json::array({"Mime-Version", "1.0"})});
}

// Header lines in written order, as the oracle lists them.
json Headers(const std::vector<std::pair<std::string, std::string>>& lines) {
  // A repeated field takes one pair per value, so X-Note with a and b is written as two entries
  // with the same name.
  json out = json::array();
  for (const auto& [name, value] : lines) out.push_back(json::array({name, value}));
  return out;
}

// One expected part as the oracle reports it.
json Part(json headers, std::string_view payload) {
  // The payload is compared in base64, the form in which the oracle reports it, so line endings
  // and bytes outside ASCII count exactly.
  return {{"headers", std::move(headers)}, {"payload", testutil::B64(std::string(payload))}};
}

// The parts of the oracle's view of an archive, reduced to headers and raw payload, or
// to headers and the number of subparts for a nested multipart.
json Reduce(const json& parsed) {
  // Fields such as `type` and `decoded` are dropped here, because the expected values built by
  // Part do not have them and the JSON comparison is exact.
  json parts = json::array();
  for (const json& p : parsed["parts"]) {
    json r = {{"headers", p["headers"]}};
    if (p.contains("subparts")) {
      r["subparts"] = p["subparts"];
    } else {
      r["payload"] = p["payload"];
    }
    parts.push_back(r);
  }
  return parts;
}

TEST(ArchiveTest, TypedPart) {
  const part p = typedPart("text/x-shellscript", "#!/bin/sh\n");
  // Each field maps to a list of values, hence the inner braces even for a single value.
  const mime::Header want = {{"Content-Type", {"text/x-shellscript; charset=\"utf-8\""}},
                             {"Mime-Version", {"1.0"}}};
  EXPECT_EQ(p.header, want);
  EXPECT_EQ(p.body, "#!/bin/sh\n");
}

TEST(ArchiveTest, LayoutByteForByte) {
  // The three parts cover a complete header, an empty one that needs both defaults, and one with
  // an extra field and an empty body. The third names X-Extra before Content-Type, yet X-Extra is
  // expected last, after the added Mime-Version. Its values 2 and 1 must stay in the order given,
  // so names are ordered but values are not.
  const std::vector<part> parts = {
      typedPart("text/x-shellscript", "#!/bin/sh\necho hi\n"),
      {{}, "no header"},
      {{{"X-Extra", {"2", "1"}}, {"Content-Type", {"text/plain"}}}, ""},
  };
  const std::string b(kBoundary);
  // The outer header lines end in LF, while everything the writer adds from the first boundary on
  // ends in CRLF. The CRLF before a later boundary belongs to that boundary: the script keeps its
  // own final LF and the CRLF comes on top of it. For the empty third body, the blank line after
  // the headers is followed directly by that CRLF.
  EXPECT_EQ(wrapMultipart(parts, FixedHex),
            "Content-Type: multipart/mixed; boundary=\"" + b + "\"\n"
            "MIME-Version: 1.0\n"
            "\n"
            "--" + b + "\r\n"
            "Content-Type: text/x-shellscript; charset=\"utf-8\"\r\n"
            "Mime-Version: 1.0\r\n"
            "\r\n"
            "#!/bin/sh\necho hi\n"
            "\r\n--" + b + "\r\n"
            "Content-Type: text/plain\r\n"
            "Mime-Version: 1.0\r\n"
            "\r\n"
            "no header"
            "\r\n--" + b + "\r\n"
            "Content-Type: text/plain\r\n"
            "Mime-Version: 1.0\r\n"
            "X-Extra: 2\r\n"
            "X-Extra: 1\r\n"
            "\r\n"
            "\r\n--" + b + "--\r\n");
}

TEST(ArchiveTest, FreshBoundaryEveryTime) {
  const part parts[] = {typedPart("text/plain", "x")};
  // Uses the default random source, as FixedHex would give both archives the same boundary.
  const std::string a = wrapMultipart(parts);
  const std::string b = wrapMultipart(parts);
  EXPECT_NE(a, b);
  const std::string prefix = "Content-Type: multipart/mixed; boundary=\"";
  ASSERT_TRUE(a.starts_with(prefix));
  // Takes exactly 60 characters after the opening quote. The check below that the closing quote
  // follows at once shows that the boundary is not longer than that.
  const std::string boundary = a.substr(prefix.size(), 60);
  EXPECT_EQ(boundary.find_first_not_of("0123456789abcdef"), std::string::npos) << boundary;
  EXPECT_EQ(a.substr(prefix.size() + 60, 2), "\"\n");
}

// Archives extended by one part, each checked by Python's email module: the parts kept,
// then the new one last.
TEST(ArchiveTest, AppendToMultipartKeepsEveryPart) {
  const part last = typedPart("text/cloud-config", "#cloud-config\nfinal: true\n");
  const json last_part = Part(TypedHeaders("text/cloud-config"), "#cloud-config\nfinal: true\n");
  // Every row has a trait that must survive or be normalised. The line break before a boundary is
  // not part of the body, so "echo one" comes back without its CRLF. A missing Mime-Version is
  // filled in with 1.0, but an existing 2.0 stays. The folded Content-Type is joined with one
  // space. In the quoted-printable row, =C3=A9 becomes two bytes, =3D becomes "=", and the "=" at
  // the line end joins "ok" to the same line.
  const struct {
    std::string name, in;
    json want;  // parts before the last one
  } cases[] = {
      {"mixed archive with CRLF, preamble, epilogue and outer headers",
       "Content-Type: multipart/mixed; boundary=\"==b==\"\r\nMIME-Version: 1.0\r\n"
       "Subject: dropped\r\n\r\nThis is a preamble.\r\n--==b==\r\n"
       "Content-Type: text/x-shellscript\r\n\r\n#!/bin/sh\r\necho one\r\n--==b==\r\n"
       "Content-Type: text/cloud-config\r\nX-Note: a\r\nX-Note: b\r\n\r\n#cloud-config\r\n"
       "--==b==--\r\nepilogue\r\n",
       json::array({Part(Headers({{"Content-Type", "text/x-shellscript"}, {"Mime-Version", "1.0"}}),
                         "#!/bin/sh\r\necho one"),
                    Part(Headers({{"Content-Type", "text/cloud-config"},
                          {"Mime-Version", "1.0"},
                          {"X-Note", "a"},
                          {"X-Note", "b"}}),
                         "#cloud-config")})},
      {"alternative archive with LF only becomes mixed",
       "MIME-Version: 1.0\nContent-Type: multipart/alternative; boundary=xyz\n\n--xyz\n"
       "Mime-Version: 2.0\ncontent-type: text/plain\n\nplain\nbody\n--xyz--\n",
       json::array({Part(Headers({{"Content-Type", "text/plain"}, {"Mime-Version", "2.0"}}),
                         "plain\nbody")})},
      {"folded header and quoted boundary with blanks",
       "Content-Type: multipart/mixed;\n  boundary=\"a b; c\"\n\n--a b; c\n"
       "Content-Type: text/x-include-url;\n charset=us-ascii\n\nhttp://example.com/x\n"
       "--a b; c--\n",
       json::array({Part(Headers({{"Content-Type", "text/x-include-url; charset=us-ascii"},
                          {"Mime-Version", "1.0"}}),
                         "http://example.com/x")})},
      {"quoted-printable part is carried decoded, without its encoding field",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: text/cloud-config\n"
       "Content-Transfer-Encoding: quoted-printable\n\n#cloud-config\nmsg: caf=C3=A9 =3D =\nok\n"
       "--b--\n",
       json::array({Part(Headers({{"Content-Type", "text/cloud-config"}, {"Mime-Version", "1.0"}}),
                         "#cloud-config\nmsg: caf\xC3\xA9 = ok")})},
      {"empty part",
       "Content-Type: multipart/mixed; boundary=b\n\n--b\n\n--b--\n",
       json::array({Part(Headers({{"Content-Type", "text/plain"}, {"Mime-Version", "1.0"}}), "")})},
  };
  std::vector<std::string> outputs;
  for (const auto& c : cases) {
    auto out = appendToMultipart(c.in, last);
    // Leaving the test on failure keeps outputs[i] in step with cases[i], which the second loop
    // relies on.
    ASSERT_TRUE(out) << c.name << ": " << out.error().Text();
    EXPECT_TRUE(out->starts_with("Content-Type: multipart/mixed; boundary=\"")) << c.name;
    outputs.push_back(*out);
  }
  // All outputs go to the oracle in one call, and its results are read back by the same index.
  auto parsed = testutil::PyEmailParse(outputs);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  for (size_t i = 0; i < std::size(cases); ++i) {
    const json& p = (*parsed)[i];
    EXPECT_EQ(p["type"], "multipart/mixed") << cases[i].name;
    // The email parser records structural problems as defects and still returns a message, so a
    // successful parse alone would not prove that the archive is well formed.
    EXPECT_EQ(p["defects"], json::array()) << cases[i].name << ": " << outputs[i];
    // A copy, because the table is const and the appended part has to be added at the end.
    json want = cases[i].want;
    want.push_back(last_part);
    EXPECT_EQ(Reduce(p), want) << cases[i].name << ": " << outputs[i];
  }
}

TEST(ArchiveTest, Base64PartStillDecodes) {
  // Holds a NUL byte, so the string below is built with an explicit length; a plain conversion
  // would stop after "binary ". The `- 1` drops the terminator that the literal adds.
  static constexpr char kRaw[] = "binary \x00\xff\xfe payload that spans more than one base64 line";
  const std::string payload(kRaw, sizeof kRaw - 1);
  const std::string encoded = testutil::B64(payload);
  // The 55 payload bytes encode to 76 characters, split here into lines of 40 and 36, so the
  // encoded body contains a line break that has to be carried along.
  const std::string in =
      "Content-Type: multipart/mixed; boundary=b\n\n--b\nContent-Type: application/octet-stream\n"
      "Content-Transfer-Encoding: base64\n\n" + encoded.substr(0, 40) + "\n" + encoded.substr(40) +
      "\n--b--\n";
  auto out = appendToMultipart(in, typedPart("text/cloud-config", "#cloud-config\n"));
  ASSERT_TRUE(out) << out.error().Text();
  auto parsed = testutil::PyEmailParse({*out});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const json& p = (*parsed)[0]["parts"][0];
  // `decoded` is what the reader gets after applying Content-Transfer-Encoding. If the field were
  // lost while the body stayed encoded, the base64 text itself would come back.
  EXPECT_EQ(p["decoded"], testutil::B64(payload)) << *out;
  EXPECT_EQ(p["headers"], json::parse(R"([["Content-Transfer-Encoding","base64"],
      ["Content-Type","application/octet-stream"],["Mime-Version","1.0"]])"));
}

TEST(ArchiveTest, NestedMultipartStaysOnePart) {
  // The inner boundary lines sit inside the body of the single outer part. Splitting on them would
  // turn the two inner parts into parts of the outer archive.
  const std::string in =
      "Content-Type: multipart/mixed; boundary=outer\n\n--outer\n"
      "Content-Type: multipart/mixed; boundary=inner\n\n--inner\nContent-Type: text/x-shellscript\n"
      "\n#!/bin/sh\n--inner\nContent-Type: text/cloud-config\n\n#cloud-config\n--inner--\n"
      "--outer--\n";
  auto out = appendToMultipart(in, typedPart("text/cloud-config", "#cloud-config\n"));
  ASSERT_TRUE(out) << out.error().Text();
  auto parsed = testutil::PyEmailParse({*out});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  const json& parts = (*parsed)[0]["parts"];
  // The nested archive counts as one part and the appended document as the other. The count also
  // guards the indexing below.
  ASSERT_EQ(parts.size(), 2u) << *out;
  EXPECT_EQ(parts[0]["type"], "multipart/mixed");
  EXPECT_EQ(parts[0]["subparts"], 2);
  EXPECT_EQ(parts[1]["type"], "text/cloud-config");
}

TEST(ArchiveTest, AppendToMultipartRefuses) {
  // The `<=` makes 1001 parts, one more than the limit.
  const std::string many = [] {
    std::string s = "Content-Type: multipart/mixed; boundary=b\n\n";
    for (size_t i = 0; i <= kMaxParts; ++i) s += "--b\n\nx\n";
    return s + "--b--\n";
  }();
  const struct {
    std::string name, in, want;
  } cases[] = {
      {"malformed outer header", "Content-Type: multipart/mixed; boundary=b\nno colon\n\n",
       "parse multipart headers: malformed MIME header: line 2 has no colon"},
      {"not multipart", "Content-Type: text/plain\n\nx\n", "not a multipart archive: text/plain"},
      {"no content type", "Subject: x\n\nx\n",
       "not a multipart archive: malformed media type"},
      {"missing boundary", "Content-Type: multipart/mixed\n\n--b\n\nx\n--b--\n",
       "multipart archive missing boundary"},
      {"empty boundary", "Content-Type: multipart/mixed; boundary=\"\"\n\n", "multipart archive missing boundary"},
      {"no parts", "Content-Type: multipart/mixed; boundary=b\n\npreamble\n--b--\n",
       "multipart archive has no parts"},
      {"no boundary line", "Content-Type: multipart/mixed; boundary=b\n\nnothing\n",
       "read multipart part: no boundary line in the multipart body"},
      {"part header", "Content-Type: multipart/mixed; boundary=b\n\n--b\nbroken\n\nx\n--b--\n",
       "read multipart part: part 1: malformed MIME header: line 1 has no colon"},
      {"unterminated body", "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n",
       "read multipart part body: part 1: the text ends inside the body"},
      {"too many parts", many, "multipart archive has more than 1000 parts"},
  };
  for (const auto& c : cases) {
    auto out = appendToMultipart(c.in, typedPart("text/plain", "x"), FixedHex);
    // Must be fatal, since the next check reads the error of `out`.
    ASSERT_FALSE(out) << c.name;
    EXPECT_EQ(out.error().Text(), c.want) << c.name;
  }
}

TEST(ArchiveTest, ThousandPartsAreAccepted) {
  std::string in = "Content-Type: multipart/mixed; boundary=b\n\n";
  // Exactly 1000 parts, the largest archive that may still be extended.
  for (size_t i = 0; i < kMaxParts; ++i) in += "--b\n\nx\n";
  in += "--b--\n";
  auto out = appendToMultipart(in, typedPart("text/plain", "last"), FixedHex);
  ASSERT_TRUE(out) << out.error().Text();
  auto parsed = testutil::PyEmailParse({*out});
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The limit applies to the parts read and not to the one added, so the result holds 1001.
  // Extending that result once more would be refused.
  EXPECT_EQ((*parsed)[0]["parts"].size(), kMaxParts + 1);
}

TEST(ArchiveTest, AppendPartByFormat) {
  const part last = typedPart("text/cloud-config", "#cloud-config\n");
  const struct {
    format f;
    std::string in, first_type;
  } wrapped[] = {
      {formatCloudConfig, "#cloud-config\na: 1\n", "text/cloud-config"},
      {formatShellScript, "#!/bin/sh\necho hi\n", "text/x-shellscript"},
      {formatBoothook, "#cloud-boothook\necho hi\n", "text/cloud-boothook"},
      {formatInclude, "#include\nhttp://example.com/\n", "text/x-include-url"},
      {formatPartHandler, "#part-handler\n", "text/part-handler"},
  };
  std::vector<std::string> outputs;
  for (const auto& c : wrapped) {
    auto out = appendPart(c.in, c.f, last, FixedHex);
    ASSERT_TRUE(out) << String(c.f) << ": " << out.error().Text();
    // The expected archive is the original text, unchanged, as a typed part followed by `last`.
    // Comparing whole strings works because FixedHex gives both calls the same boundary.
    const part both[] = {typedPart(c.first_type, c.in), last};
    EXPECT_EQ(*out, wrapMultipart(both, FixedHex)) << String(c.f);
    outputs.push_back(*out);
  }
  auto parsed = testutil::PyEmailParse(outputs);
  ASSERT_TRUE(parsed) << parsed.error().Text();
  // The same outputs are checked again through the oracle, because the comparison above uses
  // wrapMultipart on both sides and would not notice a mistake in the writer.
  for (size_t i = 0; i < std::size(wrapped); ++i) {
    const json want = json::array({Part(TypedHeaders(wrapped[i].first_type), wrapped[i].in),
                                   Part(TypedHeaders("text/cloud-config"), "#cloud-config\n")});
    EXPECT_EQ(Reduce((*parsed)[i]), want) << String(wrapped[i].f);
  }

  auto extended = appendPart(
      "Content-Type: multipart/mixed; boundary=b\n\n--b\n\nx\n--b--\n", formatMultipart, last,
      FixedHex);
  ASSERT_TRUE(extended) << extended.error().Text();
  // The input part has no headers, so it must come out just like a part with an empty header map,
  // with both default fields written. Its body is "x" without the newline, which belongs to the
  // closing boundary.
  const part two[] = {{{}, "x"}, last};
  EXPECT_EQ(*extended, wrapMultipart(two, FixedHex));

  // The last row is a value outside the enumerators, which String names "unknown" and appendPart
  // must refuse like formatUnknown.
  const struct {
    format f;
    std::string want;
  } refused[] = {
      {formatUnknown, "unknown payloads cannot be given a MIME part header"},
      {formatJinja, "jinja-template payloads cannot be given a MIME part header"},
      {formatGzip, "gzip payloads cannot be given a MIME part header"},
      {static_cast<format>(42), "unknown payloads cannot be given a MIME part header"},
  };
  for (const auto& c : refused) {
    // The text is the same for every row, so the refusal and its wording depend on the format
    // passed in.
    auto out = appendPart("anything", c.f, last, FixedHex);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Text(), c.want);
  }
}

}  // namespace
}  // namespace tarno::cloudinit
