// An Anthropic Messages request turned into an OpenAI Chat Completions request, and the small
// edits the request dispatcher makes around it.
//
//   auto chat = transform::anthropic_to_openai_with_reasoning_content(request, reasoning_vendor);
//   transform::inject_openai_stream_include_usage(*chat);          // streamed answers report usage
//   transform::demote_mid_conversation_system_messages(*chat);     // upstreams that refuse them
//
// The system prompt (its billing header line removed) becomes the first message; each Anthropic
// message becomes its tool messages, then one user message with any media moved out of tool
// results, then the message itself; tool_use inputs become canonical JSON arguments (equal
// inputs, equal bytes); tools become function tools with cleaned-up schemas; "tool_choice",
// the token limit ("max_completion_tokens" for the o-series), "stop" and "reasoning_effort" are
// mapped. Anything else ("metadata", "thinking", "cache_control", unknown blocks) is dropped.
// Mistyped or missing fields are skipped or defaulted, so no input makes a step fail. Objects keep
// their keys in insertion order. Pure functions: nothing is logged or stored.
#pragma once

#include <expected>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform {

// The Chat Completions body: "model", "messages", "max_completion_tokens"/"max_tokens",
// "temperature", "top_p", "stop", "stream", "reasoning_effort", "tools", "tool_choice", in this
// order and each only where the request gives it. A non-object request gives {"messages":[]}.
// `with_reasoning_content`: assistant messages with tool calls carry "reasoning_content" (the
// thinking texts, else "tool call"), as reasoning vendors require. The error type is the
// dispatcher's; this translation itself never fails.
[[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_to_openai_with_reasoning_content(
    const boost::json::value& request, bool with_reasoning_content);

// One Anthropic message as Chat messages: its tool messages, then a user message holding media
// moved out of tool results, then the content message (when it has parts or tool calls). A
// content that is absent gives content null; a string or non-array value is kept as it is.
boost::json::array convert_message_to_openai(std::string_view role, const boost::json::value* content,
                                             bool with_reasoning_content);

// `text` without a leading "x-anthropic-billing-header:" line and the one line break after it
// (exact case); the empty text when the header is all there is. A view into `text`.
std::string_view strip_leading_anthropic_billing_header(std::string_view text);

// A tool input schema as Chat upstreams accept it: the root gets "type" "object" (and empty
// "properties") when it has no "type"; "format" "uri" is removed throughout "properties" and
// "items". Other keywords are left alone; a non-object is returned as it is.
boost::json::value clean_schema_inner(boost::json::value schema, bool root);

// System messages after the leading ones become user messages placed before the next message
// that is neither a system nor a tool message; empty ones are dropped. Some upstreams refuse a
// system message in mid-conversation.
void demote_mid_conversation_system_messages(boost::json::value& chat_body);

// For a streamed body ("stream" true): "stream_options"."include_usage" true.
void inject_openai_stream_include_usage(boost::json::value& chat_body);

// Sets "thinking" {"type":"adaptive"} on a request without one when `model` defaults to adaptive
// thinking, so that a translated request keeps what the model would have done on its own.
void make_default_adaptive_thinking_explicit(boost::json::value& request, std::optional<std::string_view> model);

// What the request declared for one tool: its input schema's property names (declaration order)
// and required names.
struct AnthropicToolSchemaHint {
  std::vector<std::string> properties;
  std::vector<std::string> required;

  bool operator==(const AnthropicToolSchemaHint&) const = default;
};

using ToolSchemaHints = std::map<std::string, AnthropicToolSchemaHint, std::less<>>;

// The hints of the request's "tools" elements that have a name and a non-empty "properties"
// object; a later tool of the same name replaces an earlier one.
ToolSchemaHints build_tool_schema_hints(std::span<const boost::json::value> tools);

}  // namespace vevodaz::proxy::providers::transform
