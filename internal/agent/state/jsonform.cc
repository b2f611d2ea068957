// JSON forms of record.json and identity.json.
#include <array>
#include <span>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "internal/agent/state/state.h"
#include "internal/base/jsontree.h"
#include "internal/base/timefmt.h"

namespace tarno::agent::state {
namespace {

using base::JsonNode;
using Kind = base::JsonNode::Kind;
using ordered = nlohmann::ordered_json;

// Stands for an absent time: FormatTimeNano writes it and Time turns it back into nullopt.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// RFC 3339 in UTC with up to nine fraction digits, trailing zeros dropped.
std::string FormatTimeNano(std::optional<base::TimePoint> t) {
  if (!t) return std::string(kZeroTime);
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t->time_since_epoch());
  // Rounds down rather than toward zero, so the fraction stays between 0 and 999999999 for times
  // before 1970 too: -0.5 s splits into -1 s and 500000000 ns.
  auto secs = std::chrono::floor<std::chrono::seconds>(ns);
  int64_t frac = (ns - secs).count();
  std::string text = base::FormatTime(base::TimePoint(secs));  // "...:ssZ"
  if (frac == 0) return text;
  // Padding to nine digits keeps the place value: 1500 ns gives "000001500", trimmed to "0000015".
  // Since frac is not 0, at least one digit remains.
  std::string digits = fmt::format("{:09d}", frac);
  while (!digits.empty() && digits.back() == '0') digits.pop_back();
  // The last character is the "Z", so the fraction goes in just before it.
  text.insert(text.size() - 1, "." + digits);
  return text;
}

// "<" ">" "&" only ever appear inside JSON strings, so escaping them in the dumped text
// cannot touch the structure.
std::string EscapeHTML(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (char c : in) {
    switch (c) {
      // A JSON parser reads the escape back as the same character, so decoding needs no step to
      // undo this.
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default: out += c;
    }
  }
  return out;
}

// The replace handler puts U+FFFD in place of invalid UTF-8, where the library's default would
// throw. Other non-ASCII text is written as it is, not as escapes.
std::string Dump(const ordered& j) {
  return EscapeHTML(j.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
}

// ordered_json keeps keys in the order of insertion, so the order of these assignments is the
// order in the file.
ordered SpecJSON(const VMSpec& s) {
  ordered j = ordered::object();
  j["VMID"] = s.VMID;
  j["Name"] = s.Name;
  j["ImageURL"] = s.ImageURL;
  j["ImageSHA256"] = s.ImageSHA256;
  j["CloudInit"] = s.CloudInit;
  j["SSHAuthorizedKey"] = s.SSHAuthorizedKey;
  j["Network"] = s.Network;
  // An absent list is written as null and an empty one as [], and StrList reads them back as two
  // different values, though VMSpec::Equal treats them alike.
  j["VolumeIDs"] = s.VolumeIDs ? ordered(*s.VolumeIDs) : ordered(nullptr);
  j["VCPUs"] = s.VCPUs;
  j["MemMB"] = s.MemMB;
  j["DiskGB"] = s.DiskGB;
  return j;
}

// Decoding: a JSON object into a record, member by member, the way the files are defined.
base::Error TypeError(std::string_view field, const JsonNode& v, std::string_view want) {
  return base::Error(
      fmt::format("cannot decode {} {} into field {}", v.KindName(), want, field));
}

// A null leaves `out` untouched, here as in the four decoders below, so a field of a fresh record
// keeps its default.
base::Status Str(std::string_view field, const JsonNode& v, std::string& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kString) return base::Fail(TypeError(field, v, "as string"));
  out = v.string;
  return {};
}

base::Status Int(std::string_view field, const JsonNode& v, int64_t& out) {
  if (v.kind == Kind::kNull) return {};
  // A number that is not an integer is refused rather than rounded.
  if (v.kind != Kind::kNumber || !v.is_integer) return base::Fail(TypeError(field, v, "as int64"));
  out = v.integer;
  return {};
}

base::Status Bool(std::string_view field, const JsonNode& v, bool& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kBool) return base::Fail(TypeError(field, v, "as bool"));
  out = v.boolean;
  return {};
}

base::Status Time(std::string_view field, const JsonNode& v, std::optional<base::TimePoint>& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kString) return base::Fail(TypeError(field, v, "as time"));
  // Compared as text before parsing, so a CreatedAt that was absent when saved is absent again
  // after loading.
  if (v.string == kZeroTime) {
    out.reset();
    return {};
  }
  auto t = base::ParseTime(v.string);
  if (!t) return base::Failw(t.error(), "field {}", field);
  out = *t;
  return {};
}

base::Status StrList(std::string_view field, const JsonNode& v,
                     std::optional<std::vector<std::string>>& out) {
  if (v.kind == Kind::kNull) return {};
  if (v.kind != Kind::kArray) return base::Fail(TypeError(field, v, "as list"));
  // Filled aside and moved into `out` at the end, so an item of the wrong type leaves `out` as it
  // was. A null item becomes an empty string: ["a", null] gives "a" and "".
  std::vector<std::string> list;
  for (const JsonNode& item : v.items) {
    if (item.kind == Kind::kNull) {
      list.emplace_back();
      continue;
    }
    if (item.kind != Kind::kString) return base::Fail(TypeError(field, item, "as string"));
    list.push_back(item.string);
  }
  out = std::move(list);
  return {};
}

// Calls `set(index, value)` for every member whose key matches one of `names`.
template <typename Set>
base::Status Members(const JsonNode& obj, std::span<const std::string_view> names,
                     std::string_view what, Set set) {
  // Null counts as an object without members. A record file holding just null thus decodes to a
  // default Record, whose empty VMID then makes ReadListedRecord and LoadVMs pass it over.
  if (obj.kind == Kind::kNull) return {};
  if (obj.kind != Kind::kObject) return base::Fail(TypeError(what, obj, "as object"));
  for (const base::JsonMember& m : obj.members) {
    int i = base::JsonMatchKey(m.key, names);
    if (i < 0) continue;
    // The first failing member ends the walk with earlier ones already set; DecodeRecord and
    // DecodeIdentity drop the partly filled value and return the error.
    if (auto st = set(i, m.value); !st) return st;
  }
  return {};
}

// The position of a key here is its case number in DecodeSpec, so the two must change together:
// "VolumeIDs" is at 7 and is decoded by case 7.
constexpr std::array<std::string_view, 11> kSpecKeys = {
    "VMID", "Name", "ImageURL", "ImageSHA256", "CloudInit", "SSHAuthorizedKey",
    "Network", "VolumeIDs", "VCPUs", "MemMB", "DiskGB"};

base::Status DecodeSpec(const JsonNode& obj, VMSpec& s) {
  return Members(obj, kSpecKeys, "Spec", [&](int i, const JsonNode& v) -> base::Status {
    // Errors name the field by the spelling in the table, even when the file's key differs in
    // case.
    std::string_view k = kSpecKeys[static_cast<size_t>(i)];
    switch (i) {
      case 0: return Str(k, v, s.VMID);
      case 1: return Str(k, v, s.Name);
      case 2: return Str(k, v, s.ImageURL);
      case 3: return Str(k, v, s.ImageSHA256);
      case 4: return Str(k, v, s.CloudInit);
      case 5: return Str(k, v, s.SSHAuthorizedKey);
      case 6: return Str(k, v, s.Network);
      case 7: return StrList(k, v, s.VolumeIDs);
      case 8: return Int(k, v, s.VCPUs);
      case 9: return Int(k, v, s.MemMB);
      // Takes index 10, "DiskGB". A key appended to the table needs its own case, or its value
      // would land in this field.
      default: return Int(k, v, s.DiskGB);
    }
  });
}

// Tied by position to the switch in DecodeRecord, and by name to the keys EncodeRecord writes; a
// name changed on one side alone would load as a default.
constexpr std::array<std::string_view, 11> kRecordKeys = {
    "Spec", "IP", "NetworkIP", "BootID", "StopRequested", "QuarantinedAt",
    "QuarantineTombstoned", "CreateAttempts", "LastError", "CreatedAt", "HostPubKey"};

constexpr std::array<std::string_view, 5> kIdentityKeys = {
    "HostID", "Credential", "BridgeCIDR", "ServerQUICAddr", "ServerCertSHA256"};

}  // namespace

std::string EncodeSpec(const VMSpec& spec) {
  // An indent of -1 puts the whole object on one line.
  return EscapeHTML(SpecJSON(spec).dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

std::string EncodeRecord(const Record& r) {
  ordered j = ordered::object();
  j["Spec"] = SpecJSON(r.Spec);
  j["IP"] = r.IP;
  j["NetworkIP"] = r.NetworkIP;
  j["BootID"] = r.BootID;
  j["StopRequested"] = r.StopRequested;
  // Absent is null here but the zero time for CreatedAt; Time reads both back as nullopt.
  j["QuarantinedAt"] = r.QuarantinedAt ? ordered(FormatTimeNano(r.QuarantinedAt)) : ordered(nullptr);
  j["QuarantineTombstoned"] = r.QuarantineTombstoned;
  j["CreateAttempts"] = r.CreateAttempts;
  j["LastError"] = r.LastError;
  j["CreatedAt"] = FormatTimeNano(r.CreatedAt);
  j["HostPubKey"] = r.HostPubKey;
  return Dump(j);
}

// Checks form, not meaning: a record with a missing or malformed VMID decodes without error, and
// callers that need an id test it with IsID.
base::Result<Record> DecodeRecord(std::string_view json) {
  auto tree = base::JsonParseTree(json);
  if (!tree) return base::Fail(tree.error());
  Record r;
  auto st = Members(*tree, kRecordKeys, "record", [&](int i, const JsonNode& v) -> base::Status {
    std::string_view k = kRecordKeys[static_cast<size_t>(i)];
    switch (i) {
      // The nested object goes through Members again, so an error inside Spec ends the outer walk
      // as well.
      case 0: return DecodeSpec(v, r.Spec);
      case 1: return Str(k, v, r.IP);
      case 2: return Str(k, v, r.NetworkIP);
      case 3: return Str(k, v, r.BootID);
      case 4: return Bool(k, v, r.StopRequested);
      case 5: return Time(k, v, r.QuarantinedAt);
      case 6: return Bool(k, v, r.QuarantineTombstoned);
      case 7: return Int(k, v, r.CreateAttempts);
      case 8: return Str(k, v, r.LastError);
      case 9: return Time(k, v, r.CreatedAt);
      default: return Str(k, v, r.HostPubKey);
    }
  });
  if (!st) return base::Fail(st.error());
  return r;
}

std::string EncodeIdentity(const state::Identity& id) {
  ordered j = ordered::object();
  j["HostID"] = id.HostID;
  j["Credential"] = id.Credential;
  j["BridgeCIDR"] = id.BridgeCIDR;
  j["ServerQUICAddr"] = id.ServerQUICAddr;
  j["ServerCertSHA256"] = id.ServerCertSHA256;
  return Dump(j);
}

// Missing members stay empty strings and are not reported, so a successful result may still lack
// values.
base::Result<state::Identity> DecodeIdentity(std::string_view json) {
  auto tree = base::JsonParseTree(json);
  if (!tree) return base::Fail(tree.error());
  state::Identity id;
  auto st =
      Members(*tree, kIdentityKeys, "identity", [&](int i, const JsonNode& v) -> base::Status {
        std::string_view k = kIdentityKeys[static_cast<size_t>(i)];
        switch (i) {
          case 0: return Str(k, v, id.HostID);
          case 1: return Str(k, v, id.Credential);
          case 2: return Str(k, v, id.BridgeCIDR);
          case 3: return Str(k, v, id.ServerQUICAddr);
          default: return Str(k, v, id.ServerCertSHA256);
        }
      });
  if (!st) return base::Fail(st.error());
  return id;
}

}  // namespace tarno::agent::state
