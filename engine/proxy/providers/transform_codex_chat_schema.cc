/*
 * Repairs the JSON schema of a function's parameters so that its root is an object schema and
 * "required", where present, is an array. Both overloads end in the rvalue one, which puts an
 * empty object schema in place of anything else and starts the walk. sanitize_parameter_schema and
 * sanitize_parameter_schema_value then call each other down the tree, changing it in place. Only
 * the keywords in the tables are followed, so plain data under others, such as "enum" or
 * "default", is not mistaken for a schema.
 */
#include "engine/proxy/providers/transform_codex_chat_schema.h"

#include <algorithm>
#include <array>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

// Keywords whose value maps names to schemas; the map itself is not a schema.
constexpr std::array<std::string_view, 6> kSchemaMaps = {"properties", "patternProperties", "$defs",
                                                         "definitions", "dependentSchemas", "dependencies"};
// Keywords holding one schema (an array form, such as a tuple of "items", is walked element-wise).
constexpr std::array<std::string_view, 12> kSingleSchemas = {
    "items",     "additionalItems",       "contains",      "propertyNames", "additionalProperties", "unevaluatedItems",
    "unevaluatedProperties", "contentSchema", "not", "if", "then", "else"};
// Keywords holding a list of schemas.
constexpr std::array<std::string_view, 4> kSchemaLists = {"prefixItems", "allOf", "anyOf", "oneOf"};

template <std::size_t N>
bool one_of(const std::array<std::string_view, N>& keys, std::string_view key) {
  return std::find(keys.begin(), keys.end(), key) != keys.end();
}

bj::object empty_object_schema() { return bj::object{{"type", "object"}, {"properties", bj::object()}}; }

}  // namespace

bj::object normalize_function_parameters(const bj::value* parameters) {
  // The temporary null value selects the rvalue overload, which swaps in the empty object schema.
  if (parameters == nullptr || !parameters->is_object()) return normalize_function_parameters(bj::value());
  // Copies first, so the caller's schema stays unchanged.
  return normalize_function_parameters(bj::value(*parameters));
}

bj::object normalize_function_parameters(bj::value&& parameters) {
  bj::value schema = parameters.is_object() ? std::move(parameters) : bj::value(empty_object_schema());
  sanitize_parameter_schema(schema, /*root=*/true);
  return std::move(schema.get_object());
}

void sanitize_parameter_schema(bj::value& schema, bool root) {
  bj::object* fields = schema.if_object();
  if (fields == nullptr) return;
  if (root) {
    const bj::value* type = fields->if_contains("type");
    // A list such as ["object", "null"] is also replaced by "object", but at the root only.
    if (type == nullptr || !type->is_string() || type->get_string() != "object") (*fields)["type"] = "object";
  }
  if (bj::value* required = fields->if_contains("required")) {
    if (!required->is_array()) *required = bj::array();
  } else if (const bj::value* extra = fields->if_contains("additionalProperties");
             extra != nullptr && extra->is_bool() && !extra->get_bool()) {
    // Has to come before the loop below, since an insertion can relocate the members and
    // invalidate its iterators.
    fields->emplace("required", bj::array());
  }
  for (bj::key_value_pair& member : *fields) {
    const std::string_view key = member.key();
    bj::value& value = member.value();
    if (one_of(kSchemaMaps, key)) {
      if (bj::object* map = value.if_object()) {
        // The entry's key is a free name and is not looked up in the tables, so a property called
        // "items" is not taken for the keyword. String lists under "dependencies" pass through
        // unchanged.
        for (bj::key_value_pair& entry : *map) sanitize_parameter_schema_value(entry.value());
      }
    } else if (one_of(kSingleSchemas, key)) {
      sanitize_parameter_schema_value(value);
    } else if (one_of(kSchemaLists, key)) {
      if (bj::array* list = value.if_array()) {
        for (bj::value& element : *list) sanitize_parameter_schema_value(element);
      }
    }
  }
}

void sanitize_parameter_schema_value(bj::value& value) {
  if (bj::array* list = value.if_array()) {
    for (bj::value& element : *list) sanitize_parameter_schema_value(element);
  } else if (value.is_object()) {
    // With root false a nested schema keeps its own type, such as "string".
    sanitize_parameter_schema(value, /*root=*/false);
  }
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
