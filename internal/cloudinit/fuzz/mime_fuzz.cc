// Fuzz entry for the MIME reader: an input is user data. Besides crashes and sanitizer
// reports it aborts when a property breaks:
//   - the parts of an archive, written again by MultipartWriter under another boundary,
//     read back the same (headers and bodies), for the input read as a whole multipart
//     message and for the input read as a bare multipart body with the boundary "b";
//   - AppendCloudConfig of a multipart input gives an archive whose parts are the input's
//     parts (with the writer's default fields) followed by the agent's document.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include "internal/cloudinit/cloudinit.h"
#include "internal/cloudinit/mime/header.h"
#include "internal/cloudinit/mime/mediatype.h"
#include "internal/cloudinit/mime/multipart.h"
#include "internal/cloudinit/mime/multipart_testutil.h"
#include "internal/cloudinit/mime/quotedprintable.h"

namespace tarno::cloudinit {
namespace {

using mime::testutil::ReadAllParts;
using mime::testutil::ReadPart;

constexpr std::string_view kBoundary =
    "f0f1f2f3f4f5f6f7f8f9fafbfcfdfeff000102030405060708090a0b0c0d";
constexpr std::string_view kDoc = "#cloud-config\nfuzz: true\n";

[[noreturn]] void Broken(const char* what, const std::string& detail) {
  std::fprintf(stderr, "mime property broken: %s: %s\n", what, detail.c_str());
  std::abort();
}

// Whether the boundary text appears anywhere in the parts: then a round trip under it
// cannot hold, and no writer promises it.
bool HoldsBoundary(const std::vector<ReadPart>& parts) {
  for (const ReadPart& p : parts) {
    if (p.body.find(kBoundary) != std::string::npos) return true;
    for (const auto& [name, values] : p.header) {
      for (const std::string& v : values) {
        if (v.find(kBoundary) != std::string::npos) return true;
      }
    }
  }
  return false;
}

void RoundTrip(const std::vector<ReadPart>& parts) {
  if (HoldsBoundary(parts)) return;
  mime::MultipartWriter w{std::string(kBoundary)};
  for (const ReadPart& p : parts) w.AddPart(p.header, p.body);
  const std::string out = w.Finish();
  auto back = ReadAllParts(out, kBoundary);
  if (!back) Broken("written archive cannot be read", back.error().Text());
  if (*back != parts) Broken("round trip changed the parts", out);
}

// The input's parts when it is a multipart message the reader accepts.
std::optional<std::vector<ReadPart>> MessageParts(std::string_view input) {
  auto msg = mime::ReadMessage(input);
  if (!msg) return std::nullopt;
  auto media = mime::ParseMediaType(mime::HeaderGet(msg->header, "Content-Type"));
  if (!media || !media->type.starts_with("multipart/")) return std::nullopt;
  auto b = media->params.find("boundary");
  if (b == media->params.end() || b->second.empty()) return std::nullopt;
  auto parts = ReadAllParts(msg->body, b->second, kMaxParts);
  if (!parts || parts->empty()) return std::nullopt;
  return *parts;
}

void CheckAppend(std::string_view input, const std::optional<std::vector<ReadPart>>& parts) {
  auto out = AppendCloudConfig(input, kDoc, [](size_t) { return std::string(kBoundary); });
  const bool multipart = detectFormat(input) == formatMultipart;
  if (!multipart || !parts) return;
  if (!out) Broken("readable archive not extended", out.error().Text());
  if (HoldsBoundary(*parts)) return;
  const std::string prefix = "Content-Type: multipart/mixed; boundary=\"" +
                             std::string(kBoundary) + "\"\nMIME-Version: 1.0\n\n";
  if (!out->starts_with(prefix)) Broken("archive head", *out);
  auto back = ReadAllParts(std::string_view(*out).substr(prefix.size()), kBoundary);
  if (!back) Broken("extended archive cannot be read", back.error().Text());
  std::vector<ReadPart> want = *parts;
  for (ReadPart& p : want) {
    p.header.try_emplace("Content-Type", std::vector<std::string>{"text/plain"});
    p.header.try_emplace("Mime-Version", std::vector<std::string>{"1.0"});
  }
  const part last = typedPart("text/cloud-config", std::string(kDoc));
  want.push_back({last.header, last.body});
  if (*back != want) Broken("extended archive lost or changed parts", *out);
}

}  // namespace
}  // namespace tarno::cloudinit

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace tarno::cloudinit;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  (void)mime::DecodeQuotedPrintable(input);
  const auto parts = MessageParts(input);
  if (parts) RoundTrip(*parts);
  if (auto bare = mime::testutil::ReadAllParts(input, "b", kMaxParts); bare) RoundTrip(*bare);
  CheckAppend(input, parts);
  return 0;
}
