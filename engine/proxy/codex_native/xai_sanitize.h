// What xAI's native Responses endpoint needs of a Codex request and does to its answer, both
// directions in place on parsed JSON. Requests: items without a call id and agent messages become
// user messages, "external_web_access" goes, function tool schemas become ones xAI accepts.
// Answers: function-call arguments written with whole-number floats (3.0) get integers (3), and
// function calls named by a flattened namespace tool get their namespace and own name back
// (codex_native/namespace_tools.h).
//
//   rewrite_xai_call_id_less_tool_outputs(body);          // request, before sending
//   normalize_xai_function_tool_parameter_schemas(body);
//   normalize_xai_function_call_integer_arguments_value(answer);   // a whole JSON answer
//   std::shared_ptr<BodyStream> body = create_xai_native_responses_sse_stream(std::move(upstream), std::move(map));
//
// Every rewrite reports whether (or how much) it changed; values of an unexpected shape are left
// as they are and nothing fails. Argument texts that are not JSON stay, with a debug record.
//
// The stream: a block that needs no change (no data, "[DONE]", data that is not JSON, no call to
// restore or number to fix) leaves as received, closed by one blank line; a changed one as
// "event: <name>\n" (when it had an event line) and one "data:" line of compact JSON. Only blocks
// whose data mention "function_call" or hold a "\u" escape are parsed. Blank blocks are not sent;
// a last block without its blank line still is. A read error is passed on as the body's read error
// after the blocks already complete; an unfinished event past `max_pending_event_bytes` ends the
// stream the same way with "upstream event larger than <n> bytes". One task drives a rewrite at a
// time; the functions are pure and safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/fwd.hpp>

#include "engine/proxy/http_message.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/claude_chat/stream.h"
#include "engine/proxy/providers/sse_block_filter.h"

namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize {

// --- Requests ---

// The key under which two tool definitions are one tool: "type:<type>\0name:<name>" when both are
// non-blank texts (trimmed), "type:mcp\0server_label:<label>" for an unnamed "mcp" tool with a
// label, else "json:" and the tool's compact JSON.
std::string tool_dedup_key(const boost::json::value& tool);

// {"type": "input_text", "text": text}.
boost::json::value input_text_part(std::string_view text);

// Removes every "external_web_access" member at any depth; true when one went.
bool remove_field_recursive(boost::json::value& value);

// An item of type "agent_message" becomes {"type": "message", "role": "user", "content": its
// texts as input text parts} with its "id" kept last; true when `item` was one.
bool rewrite_agent_message_item(boost::json::value& item);
// Every agent message at any depth (one that is rewritten is not looked into); true when any was.
bool rewrite_agent_message_value(boost::json::value& value);

// "function_call_output" items of the top-level "input" without a non-blank "call_id" become user
// messages that open with "[tool_result without a matching tool_call]" and carry the output;
// the number replaced.
std::size_t rewrite_xai_call_id_less_tool_outputs(boost::json::value& body);

// Function tools' parameter schemas as xAI accepts them: an object root; "oneOf"/"anyOf" with
// variants that are not objects merged into one object schema; automation tools (name ending
// "__automation_update") with the open object schema and "strict" off. The number of tools changed.
std::size_t normalize_xai_function_tool_parameter_schemas(boost::json::value& body);

// --- Answers ---

// Every finite whole-number double at any depth becomes the integer of the same value (unsigned
// from 0 below 2^64, -0.0 included; signed from -2^63 below 0); true when any did.
bool rewrite_whole_number_floats(boost::json::value& value);

// The "arguments" of every "function_call" and "response.function_call_arguments.done" object at
// any depth with their whole-number floats as integers: an object in place, a JSON text rewritten
// as compact JSON only when a number changed (else it stays byte for byte). Argument deltas are
// never looked into. True when anything changed.
bool normalize_xai_function_call_integer_arguments_value(boost::json::value& value);

// The bytes to send for one block (its text without the blank line that ended it): names restored
// by `map` (none when empty) and argument numbers fixed.
std::string rewrite_xai_native_sse_block(std::string_view block, const codex::NamespaceRestoreMap& map);

// The push core of the stream (stream_pull.h): each non-blank block rewritten.
class XaiNativeStreamRewrite final : public sse_block_filter::BlockFilter {
 public:
  explicit XaiNativeStreamRewrite(codex::NamespaceRestoreMap map,
                                  std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

 protected:
  void handle(std::string_view block, std::vector<std::string>& out) override;

 private:
  codex::NamespaceRestoreMap map_;
};

std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(
    std::shared_ptr<BodyStream> upstream, codex::NamespaceRestoreMap map,
    std::size_t max_pending_event_bytes = streaming::kMaxPendingEventBytes);

}  // namespace vevodaz::proxy::providers::transform_codex_responses_xai_sanitize
