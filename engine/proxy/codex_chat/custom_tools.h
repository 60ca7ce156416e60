// The two kinds of Codex tooling that Chat Completions has no form for, as Chat function tools:
// custom (freeform) tools, whose input is free text, and the tool search.
//
//   boost::json::object tool = build_custom_chat_tool(declaration, "apply_patch");
//   boost::json::object call = responses_tool_search_call_to_chat_tool_call(item);
//
// A custom tool becomes a function with one required string parameter "input" that carries the
// raw text; its whole Responses declaration (format, grammar, description) reaches the model only
// inside the function's description. A "tool_search_call" history item is replayed as a call of
// the function "tool_search". Pure functions; none fails.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform_codex_chat {

// {"type":"function","function":{"name": chat_name, "description":
// responses_custom_tool_description(declaration), "parameters": {"type":"object","properties":
// {"input":{"type":"string","description": ...}},"required":["input"]}}}, in that member order;
// no "strict" and no "additionalProperties". The name is used exactly as given. The tool lives on
// `storage` (the default memory resource unless given).
boost::json::object build_custom_chat_tool(const boost::json::value& declaration, std::string_view chat_name,
                                           boost::json::storage_ptr storage = {});

// "Original tool definition:", a line feed, "```json", a line feed, the declaration as canonical
// JSON (compact, every object's keys sorted), a line feed and "```"; nothing after it.
std::string responses_custom_tool_description(const boost::json::value& declaration);

// {"id", "type":"function", "function":{"name":"tool_search","arguments"}} for a "tool_search_call"
// item. "id" is the item's "call_id" when the item has that member (the empty text when it is not
// a string, even when "id" is), else its "id" (empty when not a string); "arguments" is the
// canonical JSON text of the item's "arguments" whatever its type (a string becomes a quoted JSON
// string), "{}" when there is none.
boost::json::object responses_tool_search_call_to_chat_tool_call(const boost::json::value& item);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
