// The ids and tool-call items of the Responses answers the proxy builds from answers of upstreams
// that do not speak Responses (Chat Completions, Anthropic Messages), whole or streamed. Every
// Codex-side converter makes its ids and call items here, so a call recorded from a stream and
// the same call from a whole answer look alike.
//
//   std::string id = response_id_from_chat_id(chat_id);          // "resp_chatcmpl-1", or a fresh one
//   std::string msg = response_message_item_id(id);              // "msg_chatcmpl-1"
//   std::string call = fallback_call_id(id, 0);                   // "call_chatcmpl-1_0" for an id-less call
//   std::string item_id = response_tool_call_item_id_from_chat_name(call, chat_name, tools);
//   boost::json::object item = response_tool_call_item_from_chat_name(
//       item_id, "completed", call, chat_name, arguments, reasoning, tools);
//
// Ids:
// - response id: an upstream id that begins with "resp_" is kept; any other non-empty upstream id
//   gets "resp_" in front; an answer without an id (or with an empty one) gets a fresh id,
//   "resp_" and 32 lower-case hex digits, so two such answers never share one in the history cache.
// - message item id: "msg_" and the response id with one leading "resp_" removed; the indexed
//   form adds "_" and the output index.
// - reasoning item id: "rs_" and the whole response id.
// - call id of a call without one: "call_", the response id without "resp_", "_" and the call's
//   position, unique to the answer, so a follow-up can never be completed from another answer's
//   call of the same position.
// - tool-call item id: "ctc_" and the call id for a custom tool, "fc_" and the call id otherwise.
//
// The tool context is only read: a Chat function name it does not know is a plain function call
// under that name. Nothing here fails; the only outside source is the random source of fresh ids.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>

#include "engine/proxy/codex_chat/tool_context.h"

namespace vevodaz::proxy::providers::transform_codex_chat {

// 32 lower-case hex digits of a new random UUID.
std::string new_id_token();

// "resp_" and a fresh token.
std::string new_response_id();

// The response id of an upstream answer whose id is `chat_id` (none: the answer has no string id).
std::string response_id_from_chat_id(std::optional<std::string_view> chat_id);

// `response_id` without one leading "resp_".
std::string_view response_id_suffix(std::string_view response_id);

// "msg_" and `response_id_suffix`.
std::string response_message_item_id(std::string_view response_id);
// "msg_", `response_id_suffix`, "_" and the index. Two widths, the same text.
std::string response_message_item_id_indexed(std::string_view response_id, std::uint64_t index);
std::string response_message_item_id_indexed(std::string_view response_id, std::uint32_t index);

// "rs_" and the whole response id.
std::string response_reasoning_item_id(std::string_view response_id);

// The call id of an upstream call that has none: "call_", `response_id_suffix`, "_", position.
std::string fallback_call_id(std::string_view response_id, std::uint64_t position);

// "ctc_" + call id when `chat_name` (exactly) is a custom tool of the context, else "fc_" + call id.
std::string response_tool_call_item_id_from_chat_name(std::string_view call_id, std::string_view chat_name,
                                                      const codex::CodexToolContext& tools);

// One Responses call item for an upstream call of `chat_name`:
// - unknown name: {"id", "type":"function_call", "status", "call_id", "name": chat_name, "arguments"};
// - a function (or namespace child): the same under its Responses name, then "namespace" when it
//   has one;
// - a custom tool: {"id", "type":"custom_tool_call", "status", "call_id", "name", "input":
//   `custom_tool_input_from_chat_arguments`};
// - the tool search: {"type":"tool_search_call", "call_id", "status", "execution":"client",
//   "arguments": {} when blank, the object the text holds, else {"query": text}} (no "id").
// "reasoning_content" (trimmed) follows when `reasoning` is not blank. Arguments are written as
// given.
boost::json::object response_tool_call_item_from_chat_name(std::string_view item_id, std::string_view status,
                                                           std::string_view call_id, std::string_view chat_name,
                                                           std::string_view arguments,
                                                           std::optional<std::string_view> reasoning,
                                                           const codex::CodexToolContext& tools);

// A custom tool call's input: "" for blank arguments; the "input" string of a JSON object holding
// one; else the arguments unchanged.
std::string custom_tool_input_from_chat_arguments(std::string_view arguments);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
