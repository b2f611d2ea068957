/*
 * Turns manifest text into a Manifest in two stages: nlohmann builds a JSON tree, then a top-down
 * walk copies the known members out of it and checks their types. The library's exceptions are
 * caught around the first stage. A type error found by the walk is returned as a value and passed
 * up unchanged, so the caller gets either a complete Manifest or an error, not a half-filled one.
 * Lookups then run on the finished nested maps.
 */
#include "internal/relmanifest/relmanifest.h"

#include <sstream>

#include <nlohmann/json.hpp>

namespace tarno::relmanifest {
namespace {

using nlohmann::json;

// nlohmann prefixes its messages with "[json.exception.<kind>.<id>] ", which says nothing
// to an operator.
std::string WithoutExceptionTag(const char* what) {
  std::string_view s(what);
  if (s.starts_with('[')) {
    size_t end = s.find("] ");
    // The 2 skips the bracket and the space after it; a message without that pair is kept whole.
    if (end != std::string_view::npos) s.remove_prefix(end + 2);
  }
  return std::string(s);
}

// Absent, null and "" all give the same empty result. `where` goes in front of the key in the
// error: empty at the top level, the artifact and platform further down.
base::Result<std::string> StringMember(const json& obj, const char* key, std::string_view where) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return base::Failf("{}\"{}\" is not a string", where, key);
  return it->get<std::string>();
}

base::Result<Artifact> DecodeArtifact(const json& j, std::string_view name,
                                      std::string_view os_arch) {
  Artifact a;
  // A null artifact still gets a map entry, so Find returns a pointer to an Artifact with empty
  // fields for it, not nullptr.
  if (j.is_null()) return a;
  if (!j.is_object()) {
    return base::Failf("artifact \"{}\" for \"{}\" is not an object", name, os_arch);
  }
  std::string where = fmt::format("artifact \"{}\" for \"{}\": ", name, os_arch);
  auto url = StringMember(j, "url", where);
  if (!url) return std::unexpected(url.error());
  auto sha = StringMember(j, "sha256", where);
  if (!sha) return std::unexpected(sha.error());
  a.url = std::move(*url);
  a.sha256 = std::move(*sha);
  return a;
}

base::Result<Manifest> Decode(const json& j) {
  Manifest m;
  if (j.is_null()) return m;
  if (!j.is_object()) return base::Fail("manifest is not a JSON object");
  auto version = StringMember(j, "version", "");
  if (!version) return std::unexpected(version.error());
  m.version = std::move(*version);

  auto arts = j.find("artifacts");
  if (arts == j.end() || arts->is_null()) return m;
  if (!arts->is_object()) return base::Fail("\"artifacts\" is not an object");
  for (const auto& [name, platforms] : arts->items()) {
    // Created before the value is checked, so a null value leaves the name present with no
    // platforms.
    auto& entry = m.artifacts[name];
    if (platforms.is_null()) continue;
    if (!platforms.is_object()) return base::Failf("artifact \"{}\" is not an object", name);
    for (const auto& [os_arch, artifact] : platforms.items()) {
      auto a = DecodeArtifact(artifact, name, os_arch);
      if (!a) return std::unexpected(a.error());
      entry[os_arch] = std::move(*a);
    }
  }
  return m;
}

}  // namespace

// The maps' std::less<> comparators let both lookups take a string_view without building a
// std::string.
const Artifact* Manifest::Find(std::string_view name, std::string_view os_arch) const {
  auto by_name = artifacts.find(name);
  if (by_name == artifacts.end()) return nullptr;
  auto by_platform = by_name->second.find(os_arch);
  if (by_platform == by_name->second.end()) return nullptr;
  return &by_platform->second;
}

base::Result<Manifest> Parse(std::string_view text) {
  // Reading from a stream parses one value and leaves the rest unread, as a streaming
  // decoder of an HTTP body does.
  std::istringstream in{std::string(text)};
  json j;
  try {
    in >> j;
  } catch (const json::parse_error& e) {
    // nlohmann's message quotes the text it stopped at, which for a large or hostile body
    // is unbounded: report the position only.
    return base::Failf("manifest parse error at byte {}", e.byte);
  } catch (const json::exception& e) {
    // Reached by library errors that are not parse errors, such as a number too large for a double
    // (1e999). The parse_error handler has to come first because this type is its base class.
    return base::Fail(WithoutExceptionTag(e.what()));
  }
  return Decode(j);
}

}  // namespace tarno::relmanifest
