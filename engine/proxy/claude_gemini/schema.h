// Anthropic tool definitions as Gemini function declarations. Gemini takes a tool's parameters in
// its own restricted schema dialect ("parameters") or as a full JSON Schema
// ("parametersJsonSchema"); a declaration uses the restricted form whenever the schema fits it
// whole, so nothing the tool declared is ever dropped on the way.
//
//   boost::json::object decl = gemini_schema::build_gemini_function_declaration(
//       "read_file", "Reads a file", std::move(input_schema));
//   // {"name":"read_file","description":"Reads a file","parameters":{"type":"object",...}}
//
// The restricted dialect is 22 keys: "type" (not an array), "items" (an object that fits),
// "anyOf" (an array whose elements fit), "properties" (an object whose member values fit), and
// "enum", "title", "format", "pattern", "example", "default", "minimum", "maximum", "nullable",
// "maxItems", "minItems", "required", "minLength", "maxLength", "description", "minProperties",
// "maxProperties", "propertyOrdering" with any value. Any other key anywhere it is examined sends
// the tool to the full form. Pure functions; nothing fails.
#pragma once

#include <optional>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::gemini_schema {

// {"name": name, "description": description or "", then "parameters" or "parametersJsonSchema"}.
// The schema (taken over) is normalised first; an object schema without "type" gets "type":
// "object", and one whose "type" is the text "object" without "properties" gets "properties": {}.
// A schema that is not an object goes under "parameters" as it is.
boost::json::object build_gemini_function_declaration(std::string_view name, std::optional<std::string_view> description,
                                                      boost::json::value schema);

// Removes "$schema" and "$id" from every object reached through "properties" values, "items",
// the elements of "anyOf", "oneOf", "allOf" and "prefixItems", and the values of "not", "if",
// "then", "else" and "additionalProperties" (and from every element of a top-level array).
// Sub-schemas under any other key ("$defs", "definitions", "patternProperties", ...) are kept as
// they are.
boost::json::value normalize_json_schema(boost::json::value schema);

// True when `schema` does not fit the restricted dialect (see above); false for the empty object
// and for any value that is neither an object nor an array.
bool requires_parameters_json_schema(const boost::json::value& schema);

// The restricted-dialect form: objects keep only the allow-listed keys, in their order, with
// "items", "anyOf" and "properties" converted (and dropped when not an object, an array, an
// object respectively); other values unchanged. A schema that fits comes back equal to itself.
boost::json::value to_gemini_schema(boost::json::value schema);

}  // namespace vevodaz::proxy::providers::gemini_schema
