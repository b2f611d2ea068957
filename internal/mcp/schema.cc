/*
 * Builds JSON Schemas from the inside out and keeps one finished copy per C++ type. SchemaOf picks
 * a builder for each type, wraps element schemas with Nullable or ListSchema, and gives a record's
 * properties to ObjectSchema. Keys come out in the order they are inserted, so the order of
 * assignments here decides the text.
 */
#include "internal/mcp/schema.h"

namespace tarno::mcp {

Schema TypeSchema(std::string_view type) { return Schema{{"type", type}}; }

Schema Nullable(Schema schema) {
  auto type = schema.find("type");
  if (type == schema.end()) return schema;  // admits anything already
  if (type->is_string()) {
    *type = Schema::array({"null", *type});
  } else if (type->is_array()) {
    bool has_null = false;
    // Looking for "null" first makes a second Nullable change nothing, as with an optional list.
    for (const auto& t : *type) has_null = has_null || t == "null";
    if (!has_null) type->insert(type->begin(), "null");
  }
  return schema;
}

Schema ListSchema(Schema items) {
  Schema out;
  // Null is admitted because FromJson reads it as an empty list.
  out["type"] = Schema::array({"null", "array"});
  out["items"] = std::move(items);
  return out;
}

namespace {

// `schema` with "description" placed right after "type".
Schema Described(Schema schema, const std::string& description) {
  if (description.empty()) return schema;
  // ordered_json appends new keys at the end, so the object is rebuilt to get the description in
  // after "type".
  Schema out = Schema::object();
  bool placed = false;
  for (auto it = schema.begin(); it != schema.end(); ++it) {
    out[it.key()] = std::move(it.value());
    if (it.key() == "type") {
      out["description"] = description;
      placed = true;
    }
  }
  if (!placed) out["description"] = description;
  return out;
}

}  // namespace

Schema ObjectSchema(std::vector<Property> properties) {
  Schema props = Schema::object();
  Schema required = Schema::array();
  for (Property& p : properties) {
    if (p.required) required.push_back(p.key);
    props[p.key] = Described(std::move(p.schema), p.description);
  }
  Schema out;
  out["type"] = "object";
  out["properties"] = std::move(props);
  if (!required.empty()) out["required"] = std::move(required);
  out["additionalProperties"] = false;
  return out;
}

size_t SchemaCache::Size() const {
  std::lock_guard lk(mu_);
  return schemas_.size();
}

std::shared_ptr<const Schema> SchemaCache::GetOrBuild(std::type_index type, Schema (*build)()) {
  // Built under the lock so that each schema is built exactly once; building is quick.
  std::lock_guard lk(mu_);
  // Nested records get no entry of their own, as SchemaOf recurses without the cache. A `build`
  // that called back into the cache would deadlock on `mu_`.
  auto& slot = schemas_[type];
  if (!slot) slot = std::make_shared<const Schema>(build());
  return slot;
}

}  // namespace tarno::mcp
