// The "parameters" schema of every function tool a Codex request declares, made acceptable to
// Chat Completions upstreams: an object schema at the root, and a "required" array wherever an
// object level needs one. Nothing else is changed: no keyword is removed, renamed or reordered.
//
//   boost::json::object schema = normalize_function_parameters(declaration.if_contains("parameters"));
//   sanitize_parameter_schema(schema_value, /*root=*/true);   // in place
//
// The walk follows every JSON Schema keyword that holds subschemas ("properties", "$defs",
// "items", "anyOf", "not", ...) and no other: values under "default", "const", "examples", "enum"
// and unknown keywords are data, never repaired. Pure; nothing fails or is reported. The schemas
// come from request bodies read by the strict JSON reader, whose depth limit bounds the recursion.
#pragma once

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat {

// The schema to send: a copy of `parameters` when it is an object, else (absent as nullptr, null,
// a string even when it holds JSON, a number, a boolean, an array) {"type":"object","properties":{}};
// then `sanitize_parameter_schema` with the root flag set. The result lives on `storage` (the
// default memory resource unless given), whatever resource `parameters` uses.
boost::json::object normalize_function_parameters(const boost::json::value* parameters,
                                                  boost::json::storage_ptr storage = {});
// The same, taking the parameters over instead of copying them.
boost::json::object normalize_function_parameters(boost::json::value&& parameters);

// Repairs one schema object in place (any other value is left alone):
// - root only: "type" becomes "object" unless it is that string (replaced where it stands, or
//   appended when missing); below the root "type" is never touched;
// - every level: a "required" that is not an array becomes [] where it stands; with no
//   "required" and "additionalProperties" false, "required": [] is appended;
// - then every subschema it holds goes through `sanitize_parameter_schema_value`.
void sanitize_parameter_schema(boost::json::value& schema, bool root);

// An array: each element in turn (nested arrays too); an object: `sanitize_parameter_schema`
// below the root; anything else is left alone.
void sanitize_parameter_schema_value(boost::json::value& value);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
