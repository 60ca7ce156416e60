// Single values of a Codex Responses request in Chat Completions form: message content, roles,
// and the function and custom tool calls of the history as entries of "tool_calls".
//
//   chat_message["content"] = transform_codex_chat::responses_content_to_chat_content(item.at("content"));
//   chat_message["role"] = transform_codex_chat::responses_role_to_chat_role("developer");   // "system"
//   calls.push_back(transform_codex_chat::responses_function_call_to_chat_tool_call(item, tools));
//   merged = merge_chat_assistant_content::into_parts(std::move(earlier_content));
//
// Pure functions of their arguments; none fails: a malformed value gives the documented fallback
// (an empty text, an empty id, "{}" arguments). The tool context is only read.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::codex {
struct CodexToolContext;
}  // namespace vevodaz::proxy::providers::codex

namespace vevodaz::proxy::providers::transform_codex_chat {

// Chat content for a Responses "content" value. A value that is not a list is returned as it is
// (a string is not wrapped in a part). A list keeps, in order, the parts the Chat side has a form
// for: "text", "input_text" and "output_text" with a non-empty "text" and "refusal" with a
// non-empty "refusal" as text parts; "input_image" with an "image_url" member as
// {"type":"image_url","image_url": the object, or {"url": the string or ""}}; "input_audio" with
// an "input_audio" member; "input_file" that `tool_media::chat_file_from_input_file` accepts. Other
// parts and members are dropped. With any media part the result is that part list; otherwise the
// texts joined by "\n" (the empty text for none).
boost::json::value responses_content_to_chat_content(const boost::json::value& content);

// "system" for "system" and "developer", "assistant", "tool"; "user" for anything else (exact
// comparison).
std::string_view responses_role_to_chat_role(std::string_view role);

// The call id of a Responses call item: its "call_id" when the item has that member, else its
// "id"; the empty text when the chosen member is not a string. Not trimmed.
std::string responses_call_item_id(const boost::json::value& item);

// {"id", "type":"function", "function":{"name", "arguments"}}, in that order.
boost::json::object chat_tool_call(std::string_view id, std::string_view chat_name, std::string_view arguments);

// The Chat tool call for a Responses "function_call" item: its call id, the Chat name the
// request's tools were offered under (`tools.chat_name_for_response_function` of its "name" and
// "namespace"), and its arguments as canonical JSON text ("{}" when absent or blank, a text that
// does not parse unchanged). Nothing else of the item (status, its own "id" beside a "call_id",
// namespace) is carried over.
boost::json::object responses_function_call_to_chat_tool_call(const boost::json::value& item,
                                                              const codex::CodexToolContext& tools);

// The Chat tool call for a Responses "custom_tool_call" item, named without a namespace: the
// input (any JSON value, "" when absent) travels as the canonical JSON of {"input": ...}, which
// the answer side reads back out.
boost::json::object responses_custom_tool_call_to_chat_tool_call(const boost::json::value& item,
                                                                 const codex::CodexToolContext& tools);

namespace merge_chat_assistant_content {

// Chat content as a list of parts, for joining two assistant messages' contents: a string is one
// text part, a list its own elements unchanged, any other value a one-element list holding it.
boost::json::array into_parts(boost::json::value content);

}  // namespace merge_chat_assistant_content

}  // namespace vevodaz::proxy::providers::transform_codex_chat
