// JSON Schemas of records (record.h), built by a small builder and cached per process.
//
// The shapes: text "string", whole numbers "integer", flags "boolean", other numbers
// "number", a ValueCodec's own schema; a list {"type":["null","array"],"items":<element>}; an optional value its
// element's schema with "null" added to its type; a record
//   {"type":"object","properties":{...},"required":[...],"additionalProperties":false}
// with the properties in field order, "required" listing the Field (not OmitEmpty) keys and
// left out when there are none, and each field's description, when it has one, right after
// its "type". Keys keep this order (ordered_json), so the text is stable byte for byte.
//
// Thread-safety: the builder functions are pure; SchemaCache is safe for concurrent use.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <typeindex>
#include <unordered_map>
#include <vector>

#include <nlohmann/json.hpp>

#include "internal/mcp/record.h"

namespace tarno::mcp {

using Schema = nlohmann::ordered_json;

// {"type": type}.
Schema TypeSchema(std::string_view type);
// `schema` whose "type" also admits null: "t" becomes ["null","t"]; a union gains "null" in
// front unless it has it already.
Schema Nullable(Schema schema);
// {"type":["null","array"],"items": items}.
Schema ListSchema(Schema items);

struct Property {
  std::string key;
  Schema schema;
  std::string description;  // "" for none
  bool required = true;
};
// The object schema of `properties` (described above). REQUIRES: keys are unique.
Schema ObjectSchema(std::vector<Property> properties);

// The schema of a field type or record type.
template <class T>
Schema SchemaOf() {
  if constexpr (CustomValue<T>) {
    return ValueCodec<T>::JsonSchema();
  } else if constexpr (std::is_same_v<T, bool>) {
    return TypeSchema("boolean");
  } else if constexpr (std::is_integral_v<T>) {
    return TypeSchema("integer");
  } else if constexpr (std::is_floating_point_v<T>) {
    return TypeSchema("number");
  } else if constexpr (std::is_same_v<T, std::string>) {
    return TypeSchema("string");
  } else if constexpr (detail::IsOptional<T>::value) {
    return Nullable(SchemaOf<typename T::value_type>());
  } else if constexpr (detail::IsVector<T>::value) {
    return ListSchema(SchemaOf<typename T::value_type>());
  } else if constexpr (Record<T>) {
    std::vector<Property> props;
    std::apply(
        [&](const auto&... f) {
          (props.push_back(Property{
               std::string(f.key),
               SchemaOf<std::remove_cvref_t<decltype(std::declval<T>().*(f.member))>>(),
               std::string(f.description), !f.omit_empty}),
           ...);
        },
        RecordFields<T>::Get());
    return ObjectSchema(std::move(props));
  } else {
    static_assert(detail::kAlwaysFalse<T>, "type has no schema: make it a record");
  }
}

// Schemas built once per type and shared. A process that builds a server per request (the
// MCP endpoint) creates one cache at start and hands it to every server.
class SchemaCache {
 public:
  SchemaCache() = default;
  SchemaCache(const SchemaCache&) = delete;
  SchemaCache& operator=(const SchemaCache&) = delete;

  // T's schema, built on first use.
  template <class T>
  std::shared_ptr<const Schema> Get() {
    return GetOrBuild(typeid(T), [] { return SchemaOf<T>(); });
  }

  // How many schemas have been built.
  size_t Size() const;

 private:
  std::shared_ptr<const Schema> GetOrBuild(std::type_index type, Schema (*build)());

  mutable std::mutex mu_;
  std::unordered_map<std::type_index, std::shared_ptr<const Schema>> schemas_;
};

}  // namespace tarno::mcp
