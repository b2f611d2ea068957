// Records: C++ structs that travel as JSON objects, described once by a field table from
// which their JSON conversion and their JSON Schema (schema.h) are both derived.
//
//   struct ExecIn {
//     std::string vm;
//     int64_t timeout_s = 0;
//     static auto McpFields() {
//       return std::make_tuple(mcp::Field("vm", &ExecIn::vm, "VM id or exact name"),
//                              mcp::OmitEmpty("timeout_s", &ExecIn::timeout_s, "default 120"));
//     }
//   };
//
// A record names its fields in McpFields(), or, for a struct owned by another package,
// through a specialization of RecordFields<T> with a static Get(). Field types: bool, any
// integer type, floating point, std::string, std::optional<T> (null when empty), std::vector<T>
// (always written as an array), other records, and types with a ValueCodec (a point in time
// written as text, say). A Field is always written and required in the schema; an OmitEmpty
// field is left out when empty, zero, false or nullopt, and is not required.
//
// Thread-safety: pure functions over values.
#pragma once

#include <concepts>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"

namespace tarno::mcp {

template <class R, class M>
struct FieldSpec {
  std::string_view key;
  M R::*member;
  std::string_view description;
  bool omit_empty;
};

// A field that is always written and that the schema requires.
template <class R, class M>
constexpr FieldSpec<R, M> Field(std::string_view key, M R::*member,
                                std::string_view description = {}) {
  return {key, member, description, false};
}

// A field left out when empty or zero, and not required.
template <class R, class M>
constexpr FieldSpec<R, M> OmitEmpty(std::string_view key, M R::*member,
                                    std::string_view description = {}) {
  return {key, member, description, true};
}

// The field table of T: T::McpFields() unless specialized.
template <class T, class = void>
struct RecordFields {};
template <class T>
struct RecordFields<T, std::void_t<decltype(T::McpFields())>> {
  static auto Get() { return T::McpFields(); }
};

template <class T>
concept Record = requires { RecordFields<T>::Get(); };

// A value type of its own JSON form: specialize with
//   static nlohmann::ordered_json JsonSchema();
//   static nlohmann::ordered_json Encode(const T&);
//   static base::Status Decode(const nlohmann::json&, T&);   // error text without the place
//   static bool Empty(const T&);                              // for OmitEmpty fields
template <class T, class = void>
struct ValueCodec {};

template <class T>
concept CustomValue = requires(const T& v) { ValueCodec<T>::Encode(v); };

namespace detail {

template <class T>
struct IsOptional : std::false_type {};
template <class T>
struct IsOptional<std::optional<T>> : std::true_type {};
template <class T>
struct IsVector : std::false_type {};
template <class T, class A>
struct IsVector<std::vector<T, A>> : std::true_type {};

template <class T>
inline constexpr bool kAlwaysFalse = false;

template <class T>
bool IsEmpty(const T& v) {
  if constexpr (CustomValue<T>) {
    return ValueCodec<T>::Empty(v);
  } else if constexpr (std::is_arithmetic_v<T>) {
    return v == T{};
  } else if constexpr (std::is_same_v<T, std::string> || IsVector<T>::value) {
    return v.empty();
  } else if constexpr (IsOptional<T>::value) {
    return !v.has_value();
  } else {
    return false;  // a nested record is never empty
  }
}

// "/a/b" for error texts: JSON Pointer with "~" and "/" escaped.
std::string PointerAppend(std::string_view base, std::string_view key);
base::Error DecodeError(std::string_view pointer, std::string_view want,
                        const nlohmann::json& got);
// The value of an integer or integral number within [lo, hi]; nullopt otherwise.
std::optional<int64_t> IntegerIn(const nlohmann::json& j, int64_t lo, uint64_t hi);

}  // namespace detail

// The JSON form of a value or record; object keys in field order.
template <class T>
nlohmann::ordered_json ToJson(const T& v) {
  if constexpr (CustomValue<T>) {
    return ValueCodec<T>::Encode(v);
  } else if constexpr (std::is_same_v<T, bool> || std::is_arithmetic_v<T> ||
                std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? ToJson(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(ToJson(e));
    return out;
  } else if constexpr (Record<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::apply(
        [&](const auto&... f) {
          ((f.omit_empty && detail::IsEmpty(v.*(f.member))
                ? void()
                : void(out[std::string(f.key)] = ToJson(v.*(f.member)))),
           ...);
        },
        RecordFields<T>::Get());
    return out;
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no JSON form: make it a record");
  }
}

// Fills `out` from `j`. Keys that are absent leave their fields as they are; null empties an
// optional or a list; undeclared keys are ignored (the schema's check refuses them). The
// error names the place: "/timeout_s: want integer, got string". `at` is the place of `j`.
template <class T>
base::Status FromJson(const nlohmann::json& j, T& out, std::string_view at = "") {
  if constexpr (CustomValue<T>) {
    if (auto st = ValueCodec<T>::Decode(j, out); !st) {
      if (at.empty()) return st;
      return base::Fail(base::Error::Wrap(at, st.error()));
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) return base::Fail(detail::DecodeError(at, "boolean", j));
    out = j.get<bool>();
  } else if constexpr (std::is_integral_v<T>) {
    auto v = detail::IntegerIn(j, static_cast<int64_t>(std::numeric_limits<T>::min()),
                               static_cast<uint64_t>(std::numeric_limits<T>::max()));
    if (!v) return base::Fail(detail::DecodeError(at, "integer", j));
    out = static_cast<T>(*v);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) return base::Fail(detail::DecodeError(at, "number", j));
    out = j.get<T>();
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) return base::Fail(detail::DecodeError(at, "string", j));
    out = j.get<std::string>();
  } else if constexpr (detail::IsOptional<T>::value) {
    if (j.is_null()) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = FromJson(j, v, at); !st) return st;
    out = std::move(v);
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    if (j.is_null()) return {};
    if (!j.is_array()) return base::Fail(detail::DecodeError(at, "array", j));
    for (size_t i = 0; i < j.size(); ++i) {
      typename T::value_type v{};
      if (auto st = FromJson(j[i], v, detail::PointerAppend(at, std::to_string(i))); !st) {
        return st;
      }
      out.push_back(std::move(v));
    }
  } else if constexpr (Record<T>) {
    if (!j.is_object()) return base::Fail(detail::DecodeError(at, "object", j));
    base::Status st;
    auto one = [&](const auto& field) {
      if (!st) return;
      auto it = j.find(field.key);
      if (it == j.end()) return;
      st = FromJson(*it, out.*(field.member), detail::PointerAppend(at, field.key));
    };
    std::apply([&](const auto&... f) { (one(f), ...); }, RecordFields<T>::Get());
    return st;
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no JSON form: make it a record");
  }
  return {};
}

}  // namespace tarno::mcp
