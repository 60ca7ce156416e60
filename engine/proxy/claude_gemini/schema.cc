/*
 * Turns a tool's JSON Schema into a Gemini function declaration that keeps what the schema says.
 * The builder strips identity keys first, since "$schema" or "$id" alone would force the full
 * form, then fills in a missing "type" and "properties", and only then checks the result to choose
 * its key. The check and the restricted conversion read the same key list, so what passes the
 * check loses nothing in the conversion. The walks recurse through nested schemas and keep no
 * state between calls.
 */
#include "engine/proxy/claude_gemini/schema.h"

#include <array>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>

namespace vevodaz::proxy::providers::gemini_schema {
namespace {

namespace json = boost::json;

// The allow-listed keys whose value is taken as it is (every key but "type", "items", "anyOf"
// and "properties").
constexpr std::array<std::string_view, 18> kPlainKeys = {
    "enum",     "title",    "format",    "pattern",   "example",     "default",       "minimum",
    "maximum",  "nullable", "maxItems",  "minItems",  "required",    "minLength",     "maxLength",
    "description", "minProperties", "maxProperties", "propertyOrdering"};

bool is_plain_key(std::string_view key) {
  for (const std::string_view k : kPlainKeys) {
    if (k == key) return true;
  }
  return false;
}

// One pass over each object's members (a schema object is small: looking each key up in turn
// costs more than reading the members once).
void normalize_in_place(json::value& schema) {
  // Reached for a top-level array and for tuple-style "items", among others. Scalars such as false
  // are neither array nor object and stay as they are.
  if (json::array* elements = schema.if_array()) {
    for (json::value& element : *elements) normalize_in_place(element);
    return;
  }
  json::object* object = schema.if_object();
  if (object == nullptr) return;
  bool has_identity = false;
  for (auto& member : *object) {
    const std::string_view key = member.key();
    json::value& value = member.value();
    if (key == "$schema" || key == "$id") {
      // Only noted here, because erasing now would upset the iteration over this same object.
      has_identity = true;
    } else if (key == "properties") {
      if (json::object* members = value.if_object()) {
        // Only the values are visited, since property names are free: a property called "$id" is
        // kept.
        for (auto& property : *members) normalize_in_place(property.value());
      }
    } else if (key == "anyOf" || key == "oneOf" || key == "allOf" || key == "prefixItems") {
      if (json::array* elements = value.if_array()) {
        for (json::value& element : *elements) normalize_in_place(element);
      }
    } else if (key == "items" || key == "not" || key == "if" || key == "then" || key == "else" ||
               key == "additionalProperties") {
      normalize_in_place(value);
    }
  }
  if (has_identity) {
    // Boost.JSON's erase fills the gap with the last member, so the order can change: "$schema",
    // "type", "properties", "additionalProperties" becomes "additionalProperties", "type",
    // "properties". Erasing an absent key does nothing.
    object->erase("$schema");
    object->erase("$id");
  }
}

bool object_needs_full_schema(const json::object& object) {
  for (const auto& member : object) {
    const std::string_view key = member.key();
    const json::value& value = member.value();
    if (key == "type") {
      if (value.is_array()) return true;
    } else if (key == "items") {
      // Stricter than the branches below: "items" must itself be an object, while a scalar such as
      // true passes as an element of "anyOf" or as a property's value.
      if (!value.is_object() || object_needs_full_schema(value.get_object())) return true;
    } else if (key == "anyOf") {
      const json::array* elements = value.if_array();
      if (elements == nullptr) return true;
      for (const json::value& element : *elements) {
        if (requires_parameters_json_schema(element)) return true;
      }
    } else if (key == "properties") {
      const json::object* members = value.if_object();
      if (members == nullptr) return true;
      for (const auto& property : *members) {
        if (requires_parameters_json_schema(property.value())) return true;
      }
    } else if (!is_plain_key(key)) {
      // A key outside the list needs the full form whatever its value, even
      // "additionalProperties": false.
      return true;
    }
  }
  return false;
}

}  // namespace

json::value normalize_json_schema(json::value schema) {
  normalize_in_place(schema);
  return schema;
}

// Recurses together with object_needs_full_schema; an array needs the full form as soon as one of
// its elements does.
bool requires_parameters_json_schema(const json::value& schema) {
  if (const json::object* object = schema.if_object()) return object_needs_full_schema(*object);
  if (const json::array* elements = schema.if_array()) {
    for (const json::value& element : *elements) {
      if (requires_parameters_json_schema(element)) return true;
    }
  }
  return false;
}

json::value to_gemini_schema(json::value schema) {
  json::object* object = schema.if_object();
  if (object == nullptr) return schema;
  // Shares the source's memory resource so that the moves below hand the values over; between
  // different resources Boost.JSON would copy them in depth.
  json::object out(object->storage());
  out.reserve(object->size());
  for (auto& member : *object) {
    const std::string_view key = member.key();
    json::value& value = member.value();
    if (key == "type" || is_plain_key(key)) {
      out.emplace(key, std::move(value));
    } else if (key == "items") {
      if (value.is_object()) out.emplace(key, to_gemini_schema(std::move(value)));
    } else if (key == "anyOf") {
      if (json::array* elements = value.if_array()) {
        for (json::value& element : *elements) element = to_gemini_schema(std::move(element));
        out.emplace(key, std::move(value));
      }
    } else if (key == "properties") {
      if (json::object* members = value.if_object()) {
        // Names are kept whatever they are, so a property called "const" survives; only its schema
        // is filtered.
        for (auto& property : *members) property.value() = to_gemini_schema(std::move(property.value()));
        out.emplace(key, std::move(value));
      }
    }
  }
  return out;
}

json::object build_gemini_function_declaration(std::string_view name, std::optional<std::string_view> description,
                                               json::value schema) {
  json::object declaration;
  declaration.reserve(3);
  declaration.emplace("name", name);
  declaration.emplace("description", description.value_or(std::string_view()));
  schema = normalize_json_schema(std::move(schema));
  if (json::object* object = schema.if_object()) {
    if (!object->contains("type")) object->emplace("type", "object");
    // The member exists by now, so at() can't fail. The reference must not be used after the
    // emplace below, which may move the object's members to new memory.
    const json::value& type = object->at("type");
    if (type.is_string() && type.get_string() == "object" && !object->contains("properties")) {
      object->emplace("properties", json::object());
    }
  }
  // A schema that fits the restricted dialect is its own restricted form (to_gemini_schema would
  // rebuild it unchanged), so it goes in as it is.
  const bool full = requires_parameters_json_schema(schema);
  // The choice of key is settled beforehand because the schema is moved from here.
  declaration.emplace(full ? "parametersJsonSchema" : "parameters", std::move(schema));
  return declaration;
}

}  // namespace vevodaz::proxy::providers::gemini_schema
