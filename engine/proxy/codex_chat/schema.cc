/*
 * Repairs the JSON Schema of a function tool in two steps: `normalize_function_parameters` obtains
 * an object it may change, then `sanitize_parameter_schema` edits that object in place. The walk
 * is mutually recursive: the schema function classifies keywords with `keyword_holds` and hands
 * subschemas to `sanitize_parameter_schema_value`, which opens arrays and calls back for objects
 * with the root flag off. No state is kept between calls.
 */
#include "engine/proxy/codex_chat/schema.h"

#include <cstdint>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat {
namespace {

namespace bj = boost::json;

// SchemaList and Schema differ in what the walk accepts: a SchemaList value that is not an array
// is skipped, while a Schema value may be one object or an array of them.
enum class Holds : std::uint8_t { Data, SchemaMap, Schema, SchemaList };

// What a schema keyword's value holds: a map of names to schemas ("properties", ...; the map
// itself is not a schema), one schema (an array form, such as a tuple of "items", is walked
// element-wise), a list of schemas, or data. Most keys are property names and data keywords, so
// the length decides before any text is compared.
Holds keyword_holds(std::string_view key) {
  // A new keyword must go under the case of its exact length: "contains" has 8 characters, so
  // under any other case its comparison could not match and its subschemas would be skipped.
  switch (key.size()) {
    case 2: return key == "if" ? Holds::Schema : Holds::Data;
    case 3: return key == "not" ? Holds::Schema : Holds::Data;
    case 4: return key == "then" || key == "else" ? Holds::Schema : Holds::Data;
    case 5:
      if (key == "$defs") return Holds::SchemaMap;
      if (key == "items") return Holds::Schema;
      return key == "allOf" || key == "anyOf" || key == "oneOf" ? Holds::SchemaList : Holds::Data;
    case 8: return key == "contains" ? Holds::Schema : Holds::Data;
    case 10: return key == "properties" ? Holds::SchemaMap : Holds::Data;
    case 11:
      if (key == "definitions") return Holds::SchemaMap;
      return key == "prefixItems" ? Holds::SchemaList : Holds::Data;
    // An entry here may also be a list of property names, as in {"c":["d"]}; the walk opens that
    // array and leaves its strings as they are.
    case 12: return key == "dependencies" ? Holds::SchemaMap : Holds::Data;
    case 13:
      return key == "propertyNames" || key == "contentSchema" ? Holds::Schema : Holds::Data;
    case 15: return key == "additionalItems" ? Holds::Schema : Holds::Data;
    case 16:
      if (key == "dependentSchemas") return Holds::SchemaMap;
      return key == "unevaluatedItems" ? Holds::Schema : Holds::Data;
    case 17: return key == "patternProperties" ? Holds::SchemaMap : Holds::Data;
    case 20: return key == "additionalProperties" ? Holds::Schema : Holds::Data;
    case 21: return key == "unevaluatedProperties" ? Holds::Schema : Holds::Data;
    default: return Holds::Data;
  }
}

bj::object empty_object_schema(bj::storage_ptr storage = {}) {
  return bj::object({{"type", "object"}, {"properties", bj::object()}}, std::move(storage));
}

}  // namespace

bj::object normalize_function_parameters(const bj::value* parameters, bj::storage_ptr storage) {
  if (parameters == nullptr || !parameters->is_object()) {
    return normalize_function_parameters(bj::value(empty_object_schema(std::move(storage))));
  }
  // The copy is made before any repair, so the caller's schema stays as it was. Later moves keep
  // the resource chosen here.
  return normalize_function_parameters(bj::value(*parameters, std::move(storage)));
}

bj::object normalize_function_parameters(bj::value&& parameters) {
  // A moved value keeps its own resource, but this substitute is built on the default one. That is
  // why the pointer overload makes its own substitute on `storage` instead of passing a non-object
  // through to here.
  bj::value schema = parameters.is_object() ? std::move(parameters) : bj::value(empty_object_schema());
  sanitize_parameter_schema(schema, /*root=*/true);
  return std::move(schema.get_object());
}

void sanitize_parameter_schema(bj::value& schema, bool root) {
  bj::object* fields = schema.if_object();
  if (fields == nullptr) return;
  // One pass over the members repairs what stands in place and notes what must be appended.
  bool has_type = false;
  bool has_required = false;
  bool closed = false;
  for (bj::key_value_pair& member : *fields) {
    const std::string_view key = member.key();
    bj::value& value = member.value();
    if (key == "type") {
      has_type = true;
      if (root && !(value.is_string() && value.get_string() == "object")) value = "object";
      continue;
    }
    if (key == "required") {
      has_required = true;
      if (!value.is_array()) value = bj::array();
      continue;
    }
    switch (keyword_holds(key)) {
      case Holds::SchemaMap:
        if (bj::object* map = value.if_object()) {
          for (bj::key_value_pair& entry : *map) sanitize_parameter_schema_value(entry.value());
        }
        break;
      case Holds::Schema:
        // Just the literal false closes the object: true, or a schema such as {"type":"string"},
        // does not call for a "required" list.
        if (key == "additionalProperties" && value.is_bool() && !value.get_bool()) closed = true;
        sanitize_parameter_schema_value(value);
        break;
      case Holds::SchemaList:
        if (bj::array* list = value.if_array()) {
          for (bj::value& element : *list) sanitize_parameter_schema_value(element);
        }
        break;
      case Holds::Data: break;
    }
  }
  // Appending waits until the loop has ended, because growing the object can move its members
  // while they are being iterated, and because a "required" may still follow. A root of
  // {"additionalProperties":false} becomes
  // {"additionalProperties":false,"type":"object","required":[]}.
  if (root && !has_type) fields->emplace("type", "object");
  if (!has_required && closed) fields->emplace("required", bj::array());
}

void sanitize_parameter_schema_value(bj::value& value) {
  if (bj::array* list = value.if_array()) {
    for (bj::value& element : *list) sanitize_parameter_schema_value(element);
  } else if (value.is_object()) {
    sanitize_parameter_schema(value, /*root=*/false);
  }
}

}  // namespace vevodaz::proxy::providers::transform_codex_chat
