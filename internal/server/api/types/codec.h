// JSON forms of the API's records (types.h): ToJSON / Marshal to write them, FromJSON to
// fill one from a parsed JSON tree.
//
// Writing: keys in Fields() order, every key always present; optional values null when
// empty; lists as arrays; times as base::FormatTimeNano text; RawJSON embedded. Marshal
// writes compact JSON with "<", ">" and "&" escaped inside strings, and never throws
// (invalid UTF-8 is replaced).
//
// Reading (FromJSON): an object member fills the field whose key equals it exactly, or else
// equals it without regard to case (base::JsonMatchKey); later members overwrite earlier
// ones; unknown members are ignored; null leaves a scalar or a record as it is and empties
// an optional value or a list. A value of the wrong JSON type, a fraction or exponent for
// an integer, a negative number or one above 2^64-1 for an unsigned field, or a time text
// that does not parse fails with a text naming the key ("vcpus: want integer").
//
// Includes the JSON library: use it in .cc files only.
//
// Thread-safety: pure functions.
#pragma once

#include <array>
#include <chrono>
#include <string>
#include <type_traits>

#include <nlohmann/json.hpp>

#include "internal/base/error.h"
#include "internal/base/json.h"
#include "internal/base/jsontree.h"
#include "internal/base/timefmt.h"
#include "internal/server/api/types/types.h"

namespace tarno::server::api::types {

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
concept Record = requires { T::Fields(); };

nlohmann::ordered_json EmbedRaw(const RawJSON& raw);
std::string RawFromNode(const base::JsonNode& n);
base::Error WrongType(std::string_view at, std::string_view want);

}  // namespace detail

template <class T>
nlohmann::ordered_json ToJSON(const T& v) {
  if constexpr (std::is_same_v<T, base::TimePoint>) {
    return base::FormatTimeNano(v);
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    return detail::EmbedRaw(v);
  } else if constexpr (std::is_arithmetic_v<T> || std::is_same_v<T, std::string>) {
    return v;
  } else if constexpr (detail::IsOptional<T>::value) {
    return v ? ToJSON(*v) : nlohmann::ordered_json(nullptr);
  } else if constexpr (detail::IsVector<T>::value) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(ToJSON(e));
    return out;
  } else if constexpr (detail::Record<T>) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    std::apply([&](const auto&... f) { ((out[std::string(f.key)] = ToJSON(v.*(f.member))), ...); },
               T::Fields());
    return out;
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no JSON form");
  }
}

// Compact JSON text of `v`, HTML-significant characters escaped.
template <class T>
std::string Marshal(const T& v) {
  return base::JsonDump(ToJSON(v), {.escape_html = true});
}

template <class T>
base::Status FromJSON(const base::JsonNode& n, T& out, std::string_view at = "value") {
  using Kind = base::JsonNode::Kind;
  if constexpr (detail::IsOptional<T>::value) {
    if (n.kind == Kind::kNull) {
      out.reset();
      return {};
    }
    typename T::value_type v{};
    if (auto st = FromJSON(n, v, at); !st) return st;
    out = std::move(v);
    return {};
  } else if constexpr (detail::IsVector<T>::value) {
    out.clear();
    if (n.kind == Kind::kNull) return {};
    if (n.kind != Kind::kArray) return base::Fail(detail::WrongType(at, "array"));
    for (const auto& item : n.items) {
      typename T::value_type v{};
      if (auto st = FromJSON(item, v, at); !st) return st;
      out.push_back(std::move(v));
    }
    return {};
  } else if constexpr (std::is_same_v<T, RawJSON>) {
    out.text = detail::RawFromNode(n);
    return {};
  } else {
    if (n.kind == Kind::kNull) return {};
    if constexpr (std::is_same_v<T, bool>) {
      if (n.kind != Kind::kBool) return base::Fail(detail::WrongType(at, "boolean"));
      out = n.boolean;
    } else if constexpr (std::is_same_v<T, uint64_t>) {
      if (n.kind != Kind::kNumber || !n.is_unsigned) {
        return base::Fail(detail::WrongType(at, "unsigned integer"));
      }
      out = n.unsigned_integer;
    } else if constexpr (std::is_same_v<T, int64_t>) {
      if (n.kind != Kind::kNumber || !n.is_integer) {
        return base::Fail(detail::WrongType(at, "integer"));
      }
      out = n.integer;
    } else if constexpr (std::is_floating_point_v<T>) {
      if (n.kind != Kind::kNumber) return base::Fail(detail::WrongType(at, "number"));
      out = static_cast<T>(n.number);
    } else if constexpr (std::is_same_v<T, std::string>) {
      if (n.kind != Kind::kString) return base::Fail(detail::WrongType(at, "string"));
      out = n.string;
    } else if constexpr (std::is_same_v<T, base::TimePoint>) {
      if (n.kind != Kind::kString) return base::Fail(detail::WrongType(at, "time"));
      auto t = base::ParseTime(n.string);
      if (!t) return base::Fail(detail::WrongType(at, "time"));
      out = *t;
    } else if constexpr (detail::Record<T>) {
      if (n.kind != Kind::kObject) return base::Fail(detail::WrongType(at, "object"));
      constexpr auto fields = T::Fields();
      constexpr size_t kCount = std::tuple_size_v<std::remove_const_t<decltype(fields)>>;
      const std::array<std::string_view, kCount> names = std::apply(
          [](const auto&... f) { return std::array<std::string_view, kCount>{f.key...}; },
          fields);
      for (const auto& m : n.members) {
        const int idx = base::JsonMatchKey(m.key, names);
        if (idx < 0) continue;
        base::Status st;
        size_t i = 0;
        std::apply(
            [&](const auto&... f) {
              ((i++ == static_cast<size_t>(idx) ? void(st = FromJSON(m.value, out.*(f.member), f.key))
                                                : void()),
               ...);
            },
            fields);
        if (!st) return st;
      }
    } else {
      static_assert(detail::kAlwaysFalse<T>, "type has no JSON form");
    }
    return {};
  }
}

}  // namespace tarno::server::api::types
