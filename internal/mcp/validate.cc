/*
 * Checks a JSON value against a part of JSON Schema: boolean schemas, type, required, properties,
 * additionalProperties and items; other keywords have no effect. Check walks schema and value
 * together from the root, extending a JSON pointer as it descends, and the first failure returns
 * straight out as the status. It is a template because the value may be nlohmann::json, which
 * iterates keys sorted, or ordered_json, which keeps insertion order; with several bad properties
 * that decides which one is reported.
 */
#include "internal/mcp/validate.h"

#include <cmath>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "internal/base/json.h"
#include "internal/mcp/record.h"

namespace tarno::mcp {
namespace {

using Schema = nlohmann::ordered_json;

template <class J>
bool IsInt64(const J& v) {
  // Unsigned goes first because is_number_integer is also true for unsigned values, and would let
  // 9223372036854775808 (2^63) through.
  if (v.is_number_unsigned()) {
    return v.template get<uint64_t>() <=
           static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  }
  if (v.is_number_integer()) return true;
  if (v.is_number_float()) {
    const double d = v.template get<double>();
    // 2^63 is excluded and -2^63 included because int64 ends at 2^63 - 1; 1.0 passes as an
    // integer, 1.5 does not.
    return std::isfinite(d) && std::trunc(d) == d && d >= -0x1p63 && d < 0x1p63;
  }
  return false;
}

template <class J>
bool HasType(const J& v, std::string_view type) {
  if (type == "null") return v.is_null();
  if (type == "boolean") return v.is_boolean();
  if (type == "integer") return IsInt64(v);
  if (type == "number") return v.is_number();
  if (type == "string") return v.is_string();
  if (type == "array") return v.is_array();
  if (type == "object") return v.is_object();
  return false;
}

template <class J>
std::string_view KindOf(const J& v) {
  if (v.is_null()) return "null";
  if (v.is_boolean()) return "boolean";
  if (v.is_number_integer() || (v.is_number() && IsInt64(v))) return "integer";
  if (v.is_number()) return "number";
  if (v.is_string()) return "string";
  if (v.is_array()) return "array";
  return "object";
}

std::string Quoted(std::string_view key) {
  return base::JsonDump(nlohmann::json(std::string(key)));
}

// At the root the path is empty and the message stands bare, as in "want object, got string";
// deeper it reads "/text: want string, got integer".
std::unexpected<base::Error> Failure(const std::string& at, std::string what) {
  if (at.empty()) return base::Fail(std::move(what));
  return base::Fail(at + ": " + what);
}

template <class J>
base::Status Check(const Schema& schema, const J& v, const std::string& at) {
  if (schema.is_boolean()) {
    if (!schema.template get<bool>()) return Failure(at, "no value is allowed here");
    return {};
  }
  if (!schema.is_object()) return {};

  if (auto type = schema.find("type"); type != schema.end()) {
    bool ok = false;
    std::string want;
    if (type->is_string()) {
      ok = HasType(v, type->template get<std::string>());
      want = type->template get<std::string>();
    } else if (type->is_array()) {
      for (const auto& t : *type) {
        if (!t.is_string()) continue;
        ok = ok || HasType(v, t.template get<std::string>());
        want += want.empty() ? "" : " or ";
        want += t.template get<std::string>();
      }
    }
    if (!ok) {
      // An integer that failed an integer type can only be out of range, so it gets its own
      // message; "want integer, got integer" would explain nothing.
      if (v.is_number() && want.find("integer") != std::string::npos && v.is_number_integer()) {
        return Failure(at, "integer outside the signed 64-bit range");
      }
      return Failure(at, fmt::format("want {}, got {}", want, KindOf(v)));
    }
  }

  if (v.is_object()) {
    const auto props = schema.find("properties");
    const bool has_props = props != schema.end() && props->is_object();
    // Required keys are checked before the properties, so {"x":1} without a required "steps"
    // reports the missing key and not the unexpected one.
    if (auto req = schema.find("required"); req != schema.end() && req->is_array()) {
      for (const auto& k : *req) {
        if (k.is_string() && !v.contains(k.template get<std::string>())) {
          return Failure(at, "missing required property " + Quoted(k.template get<std::string>()));
        }
      }
    }
    const auto extra = schema.find("additionalProperties");
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      const std::string here = detail::PointerAppend(at, key);
      if (has_props) {
        if (auto p = props->find(key); p != props->end()) {
          if (auto st = Check(*p, it.value(), here); !st) return st;
          // A declared property is done here; falling through would also test it against
          // additionalProperties and reject it when that is false.
          continue;
        }
      }
      if (extra == schema.end()) continue;
      if (extra->is_boolean() && !extra->template get<bool>()) {
        return Failure(at, "unexpected property " + Quoted(key));
      }
      if (auto st = Check(*extra, it.value(), here); !st) return st;
    }
  }

  if (v.is_array()) {
    if (auto items = schema.find("items"); items != schema.end()) {
      for (size_t i = 0; i < v.size(); ++i) {
        if (auto st = Check(*items, v[i], detail::PointerAppend(at, std::to_string(i))); !st) {
          return st;
        }
      }
    }
  }
  return {};
}

}  // namespace

base::Status Validate(const Schema& schema, const nlohmann::json& value) {
  return Check(schema, value, "");
}

base::Status Validate(const Schema& schema, const nlohmann::ordered_json& value) {
  return Check(schema, value, "");
}

}  // namespace tarno::mcp
