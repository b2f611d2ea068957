/*
 * Adds one more MIME part to user data, whatever supported form that data has. A payload of a
 * single kind is wrapped as the first part of a new archive; an existing archive is read into
 * parts, extended and written again. Both ways end in the same writer, which makes a fresh
 * boundary and fills in missing part headers. Failures while reading an archive come back as
 * errors, and no partial output is returned.
 */
#include "internal/cloudinit/archive.h"

#include <fmt/format.h>

#include <vector>

#include "internal/cloudinit/mime/mediatype.h"
#include "internal/cloudinit/mime/multipart.h"

namespace tarno::cloudinit {

part typedPart(std::string_view content_type, std::string body) {
  part p;
  p.header["Content-Type"] = {fmt::format("{}; charset=\"utf-8\"", content_type)};
  p.header["Mime-Version"] = {"1.0"};
  p.body = std::move(body);
  return p;
}

// The boundary is random so that it is not expected to occur in a body. The header and the writer
// must be given the same one, or readers could not find the parts.
std::string wrapMultipart(std::span<const part> parts, const RandomHex& random_hex) {
  const std::string boundary = random_hex(30);
  std::string out = fmt::format(
      "Content-Type: multipart/mixed; boundary=\"{}\"\nMIME-Version: 1.0\n\n", boundary);
  mime::MultipartWriter writer(boundary);
  for (const part& p : parts) {
    if (p.header.contains("Content-Type") && p.header.contains("Mime-Version")) {
      writer.AddPart(p.header, p.body);
      continue;
    }
    // The parts are read-only here, so defaults go into a copy. try_emplace leaves a field that is
    // already there alone: a part with just a Content-Type keeps it and gains Mime-Version.
    mime::Header header = p.header;
    header.try_emplace("Content-Type", std::vector<std::string>{"text/plain"});
    header.try_emplace("Mime-Version", std::vector<std::string>{"1.0"});
    writer.AddPart(header, p.body);
  }
  out += writer.Finish();
  return out;
}

// Rebuilds the archive instead of splicing text into it: three parts in give four out, with last
// at the end. The top header is written anew as multipart/mixed with a new boundary, whatever
// multipart subtype came in.
base::Result<std::string> appendToMultipart(std::string_view user_data, const part& last,
                                            const RandomHex& random_hex) {
  auto msg = mime::ReadMessage(user_data);
  if (!msg) return base::Fail(base::Error::Wrap("parse multipart headers", msg.error()));
  auto media = mime::ParseMediaType(mime::HeaderGet(msg->header, "Content-Type"));
  if (!media) return base::Fail(base::Error::Wrap("not a multipart archive", media.error()));
  if (!media->type.starts_with("multipart/")) {
    return base::Failf("not a multipart archive: {}", media->type);
  }
  auto boundary = media->params.find("boundary");
  if (boundary == media->params.end() || boundary->second.empty()) {
    return base::Fail("multipart archive missing boundary");
  }

  mime::MultipartReader reader(msg->body, boundary->second);
  std::vector<part> parts;
  for (;;) {
    auto header = reader.NextPart();
    if (!header) return base::Fail(base::Error::Wrap("read multipart part", header.error()));
    // An empty optional marks the end of the archive, as distinct from a read error.
    if (!*header) break;
    // Tested before the body is read: an archive with exactly kMaxParts parts passes, and the
    // header of one more ends the work.
    if (parts.size() == kMaxParts) {
      return base::Failf("multipart archive has more than {} parts", kMaxParts);
    }
    auto body = reader.ReadBody();
    if (!body) return base::Fail(base::Error::Wrap("read multipart part body", body.error()));
    // Every field stays, Content-Transfer-Encoding included: the reader has already
    // removed it from the quoted-printable parts it decoded, and any other part is
    // carried still encoded, so its readers need the field to decode it.
    parts.push_back({std::move(**header), std::move(*body)});
  }
  if (parts.empty()) return base::Fail("multipart archive has no parts");
  parts.push_back(last);
  return wrapMultipart(parts, random_hex);
}

base::Result<std::string> appendPart(std::string_view user_data, format f, const part& last,
                                     const RandomHex& random_hex) {
  switch (f) {
    case formatCloudConfig:
    case formatShellScript:
    case formatBoothook:
    case formatInclude:
    case formatPartHandler: {
      // The old payload gets the content type that belongs to its format, so that it is still
      // recognised once it sits inside an archive.
      const part both[] = {typedPart(partType(f), std::string(user_data)), last};
      return wrapMultipart(both, random_hex);
    }
    case formatMultipart:
      return appendToMultipart(user_data, last, random_hex);
    default:
      return base::Failf("{} payloads cannot be given a MIME part header", String(f));
  }
}

}  // namespace tarno::cloudinit
