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

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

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

// The pieces of a Responses call item that its Chat tool call is made of (`name` and
// `namespace_name` view into the item): for a "function_call" item.
struct ResponsesCall {
  std::string id;                                 // responses_call_item_id
  std::string_view name;                          // "name" when a string, else ""
  std::optional<std::string_view> namespace_name;  // "namespace" when a string
  std::string arguments;                          // canonical tool arguments, "{}" when absent or blank
};
ResponsesCall read_responses_function_call(const boost::json::value& item);

// The pieces of a "custom_tool_call" item: its id, its "name" (or ""), and as arguments the
// canonical JSON of {"input": a copy of the item's "input", whatever its type, or ""}.
ResponsesCall read_responses_custom_tool_call(const boost::json::value& item);

// The Chat tool call for a Responses "function_call" item, named as the request's tools were
// offered upstream. `tools` is the request's tool context (codex::CodexToolContext), or anything
// with its `chat_name_for_response_function(name, namespace)`. Nothing else of the item (status,
// its own "id" beside a "call_id", namespace) is carried over.
template <class ToolNames>
boost::json::object responses_function_call_to_chat_tool_call(const boost::json::value& item, const ToolNames& tools) {
  const ResponsesCall call = read_responses_function_call(item);
  return chat_tool_call(call.id, tools.chat_name_for_response_function(call.name, call.namespace_name),
                        call.arguments);
}

// The Chat tool call for a Responses "custom_tool_call" item: the input travels as
// {"input": ...}, which the answer side reads back out.
template <class ToolNames>
boost::json::object responses_custom_tool_call_to_chat_tool_call(const boost::json::value& item,
                                                                  const ToolNames& tools) {
  const ResponsesCall call = read_responses_custom_tool_call(item);
  return chat_tool_call(call.id, tools.chat_name_for_response_function(call.name, std::nullopt), call.arguments);
}

namespace merge_chat_assistant_content {

// Chat content as a list of parts, for joining two assistant messages' contents: a string is one
// text part, a list its own elements unchanged, any other value a one-element list holding it.
boost::json::array into_parts(boost::json::value content);

}  // namespace merge_chat_assistant_content

}  // namespace vevodaz::proxy::providers::transform_codex_chat
