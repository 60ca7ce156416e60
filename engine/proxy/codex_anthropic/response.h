// A whole Anthropic Messages answer as the Responses object Codex reads, and the three mappings the
// Anthropic stream converter (codex_anthropic/stream.h) shares with it, so that whole and
// streamed answers agree on status, usage and the reasoning items that carry signed thinking.
//
//   auto response = transform_codex_anthropic::anthropic_response_to_responses_with_context(std::move(message), tools);
//   if (!response) return std::unexpected(response.error());   // an Anthropic error envelope (422)
//
// Output: {"id", "object":"response", "created_at":0, "status", "model", "output", "usage"
// [, "incomplete_details"]}. Runs of text blocks become one message item with a part each; a
// signed thinking or redacted_thinking block becomes a reasoning item whose "encrypted_content"
// carries the block byte for byte (codex_anthropic/input.h), so Codex sends it back on
// the next turn; a tool_use block becomes the call item of its Responses tool kind. Ids as
// codex_response_items.h makes them: an answer without an id gets a fresh one.
//
// Pure functions: no state, no I/O. Only an error envelope fails; malformed blocks are skipped and
// malformed counts read 0.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {

// The Responses object of `message` (consumed). An error envelope ("type" "error", or any "error"
// member) fails with TransformError "Anthropic upstream <type>: <message>".
[[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_response_to_responses_with_context(
    boost::json::value message, const codex::CodexToolContext& tools);

struct ResponseStatus {
  std::string_view status;                      // "completed" or "incomplete"
  std::optional<std::string_view> incomplete;   // the "incomplete_details" reason
};

// "max_tokens" and "model_context_window_exceeded": incomplete, "max_output_tokens"; "refusal":
// incomplete, "content_filter"; anything else or none: completed ("pause_turn" logs a warning).
ResponseStatus map_anthropic_stop_reason_to_status(std::optional<std::string_view> stop_reason);

// The Responses usage of an Anthropic usage object (null or a non-object: all counts 0):
// {"input_tokens": input + cache read + cache creation, "output_tokens", "total_tokens",
//  "output_tokens_details": {"reasoning_tokens"}
//  [, "input_tokens_details": {"cached_tokens", "cache_write_tokens"}][, "cache_creation_input_tokens"]}.
// Sums saturate at the largest 64-bit value.
boost::json::object build_responses_usage_from_anthropic(const boost::json::value* usage);

// {"id", "type":"reasoning", "summary", "encrypted_content": the carrier} for a signed thinking or
// redacted_thinking block; none for a block the carrier does not take.
std::optional<boost::json::object> responses_reasoning_item_from_anthropic_block(std::string_view item_id,
                                                                                 const boost::json::value& block);

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
