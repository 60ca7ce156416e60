// Tool schemas for Moonshot and Kimi Chat upstreams, which refuse a "$ref" that stands beside
// other keywords in one schema object. Each such "$ref" moves into an entry of that object's
// "allOf"; the other keywords stay where they are.
//
//   {"$ref":"#/$defs/Path","description":"d"}  ->  {"description":"d","allOf":[{"$ref":"#/$defs/Path"}]}
//   std::size_t changed = wrap_ref_siblings_in_chat_tools(chat_body);   // tools whose schema changed
//
// The forwarder applies it to translated Chat request bodies bound for those hosts only. Pure
// in-place rewrites; nothing fails. The schemas come from request bodies read by the strict JSON
// reader, whose depth limit bounds the recursion.
#pragma once

#include <cstddef>

#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat_moonshot_schema {

// Applies `wrap_ref_siblings` to "function"."parameters" of each entry of the body's "tools";
// the number of tools in which it changed something. 0 (and nothing changed) when "tools" is
// missing, not an array or empty; a tool without "function" or "parameters" is skipped.
std::size_t wrap_ref_siblings_in_chat_tools(boost::json::value& body);

// In one schema object of at least two members whose "$ref" is a string, that "$ref" is removed
// (the object's last member moves into its place) and {"$ref": it} is appended to "allOf" when
// that is an array, else "allOf" becomes [{"$ref": it}] (replacing a non-array where it stands, or
// appended). A "$ref" alone, or one that is not a string, stays. Then every subschema keyword is
// walked ("properties", "$defs", "allOf", "anyOf", "items" in object or array form, "not", ...).
// The number of schema objects changed; 0 means the schema is unchanged.
std::size_t wrap_ref_siblings(boost::json::value& schema);

}  // namespace vevodaz::proxy::providers::transform_codex_chat_moonshot_schema
