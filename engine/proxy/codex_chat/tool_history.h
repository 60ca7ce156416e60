// Function calls of a replayed conversation whose arguments are not a JSON object, kept as plain
// context text instead of calls. A model that cut its arguments off, or wrote them as prose, in an
// earlier turn leaves such calls in Codex's history, and Chat Completions upstreams refuse a
// request whose messages hold one. The upstream still reads what was called and what came back,
// but is never offered the broken call.
//
//   std::size_t converted = codex_chat_tool_history::preserve_invalid_tool_calls_as_text(messages);
//
// For each assistant message the invalid "function" calls leave "tool_calls" (the key goes when
// none is left) and join its content as four lines of text; the tool message that answered one of
// them is folded into that assistant message the same way and leaves the list. Pure functions of
// their arguments; nothing fails, nothing is logged (the caller logs the count).
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex_chat_tool_history {

// Rewrites the Chat message list in one pass and returns how many calls became text. A call is
// invalid when its "type" is "function" and its "function"."arguments" is neither an object nor
// a string holding a JSON object (missing, null, a number, a list, "", "[]", unparseable text).
// Its text, added with `append_context`, reads:
//   [Historical tool call with invalid arguments; context only, not a new tool invocation]
//   name: <"function"."name", or "<unknown>">
//   call_id: <"id", or "<missing>">
//   arguments: <context_text of the arguments>
// A later "tool" message whose "tool_call_id" is the non-empty id of such a call (the latest
// call seen with that id decides) is replaced by "[Historical tool result for invalid call <id>;
// context only]", a line feed and `context_text` of its "content", added to that assistant
// message. Everything else is kept unchanged and in order.
std::size_t preserve_invalid_tool_calls_as_text(boost::json::array& messages);

// "<missing>" for no value, a string itself, any other value (null included) as compact JSON.
std::string context_text(const boost::json::value* value);

// The four lines that stand for an invalid call: the header, "name: " and the name (none:
// "<unknown>"), "call_id: " and the id (none: "<missing>"), "arguments: " and `context_text` of
// the arguments. The Anthropic translation writes its broken calls with the same text.
std::string invalid_call_context_text(std::optional<std::string_view> name, std::optional<std::string_view> call_id,
                                      const boost::json::value* arguments);

// "[Historical tool result for invalid call <id>; context only]", a line feed and `context_text`
// of the result's content.
std::string invalid_call_result_context_text(std::string_view call_id, const boost::json::value* content);

// Adds `text` to the message's "content": after "\n\n" to a non-empty string, in place of an
// empty one, as a {"type":"text","text"} part to a list; any other or no content becomes the text
// (in place when the key exists, last when it is new).
void append_context(boost::json::object& message, std::string text);

}  // namespace vevodaz::proxy::providers::codex_chat_tool_history
