// Whole Chat Completions answers, their usage and their error bodies in the shape Codex reads from
// a Responses answer. Every Codex-side converter of Chat answers (whole, streamed, error answers)
// maps usage and errors through the two mappings here, so the many layouts upstreams use are read
// in one place and always give the same output.
//
//   auto response = transform_codex_chat::chat_completion_to_response_with_context(std::move(chat), tools);
//   answer["usage"] = transform_codex_chat::chat_usage_to_responses_usage(chat.if_contains("usage"));
//   boost::json::object error = transform_codex_chat::chat_error_to_response_error(parsed ? &*parsed : nullptr);
//
// A count is a JSON number holding a non-negative integer written without fraction or exponent;
// anything else (a negative number, 3.0, 1e2, a string, null) never counts. Output members are in
// the order given below; that order is what Codex sees on the wire.
//
// The mappings are pure functions: no state, no I/O, no failure. The whole-answer conversion
// returns its failures and logs only the tool calls it drops.
#pragma once

#include <expected>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_chat {

// The Responses usage of a Chat (or Responses, or Anthropic) usage object; `usage` null means none.
// For an object:
//   {"input_tokens", "output_tokens", "total_tokens",
//    "input_tokens_details": {"cached_tokens"[, "cache_write_tokens"]},
//    "output_tokens_details": the "completion_tokens_details" object ("reasoning_tokens": 0 appended
//                             when missing), else {"reasoning_tokens": 0}
//    [, "cache_read_input_tokens"][, "cache_creation_input_tokens"]}
// - input: "prompt_tokens" when the key is present (0 unless it counts), else "input_tokens";
//   output the same with "completion_tokens" / "output_tokens"; total: "total_tokens" when it
//   counts, else input + output.
// - cached: the first non-zero count of "cache_read_input_tokens" (which alone also writes the
//   top-level "cache_read_input_tokens"), "prompt_tokens_details"."cached_tokens",
//   "input_tokens_details"."cached_tokens"; else "prompt_cache_hit_tokens" (zero included); else 0.
// - cache writes: "prompt_tokens_details"."cache_write_tokens" when that member exists, else
//   "input_tokens_details"."cache_write_tokens" when it exists; the member taken decides when it
//   counts (zero included); otherwise "cache_creation_input_tokens", else 0. A non-zero count also
//   writes the top-level "cache_creation_input_tokens".
// - "cache_write_tokens" appears in the details only when the cached or the write count is non-zero.
// Anything else of the usage (its own "*_details" objects among it) is not carried.
// Absent, or not an object: {"input_tokens":0,"input_tokens_details":{"cached_tokens":0},
// "output_tokens":0,"total_tokens":0,"output_tokens_details":{"reasoning_tokens":0}}, in this order.
boost::json::object chat_usage_to_responses_usage(const boost::json::value* usage);

// {"error": {"message", "type", "code", "param"}} from an upstream error body (null: the body was
// empty or not JSON). The error is the body's "error" member when present (of any kind), else the
// body itself.
// - message: the first present of "message", "detail", "status_msg", "base_resp"."status_msg" when
//   that one is a string (even empty); otherwise the error itself when it is a string, else its
//   compact JSON text.
// - type: the error's "type" when a string, else "upstream_error".
// - code: the error's "code" when present (any kind), else "base_resp"."status_code", else null;
//   the string "context_length_exceeded" whenever the message says (ASCII case ignored) "input
//   token count exceeds the maximum number of tokens allowed".
// - param: the error's "param" when present, else null.
// No body: the message "Upstream returned an empty error response", type "upstream_error".
boost::json::object chat_error_to_response_error(const boost::json::value* body);

// A whole Chat Completions answer (taken over: its texts move into the result) as a Responses
// answer {"id", "object":"response", "created_at", "status", "model", "output", "usage"
// [, "incomplete_details"]}. Ids as codex_response_items.h makes them; a body whose "choices"
// sits in a "data" envelope is unwrapped first; only the first choice counts.
// - output: a reasoning item (the message's reasoning fields, else a leading think block of its
//   text content), a message item (output_text and refusal parts; a think block never reaches
//   the text), then one call item per "tool_calls" entry (or the legacy "function_call" when
//   "tool_calls" is no array), arguments in canonical JSON, "extra_content" copied;
// - status "incomplete" with {"reason":"max_output_tokens"} only for finish reason "length";
// - calls without a function name are dropped with a warning.
// Errors (TransformError, HTTP 422): "No choices in chat response", "Empty choices in chat
// response", "No message in chat choice", and "Upstream returned {n} tool call(s) without a
// function name, leaving no usable tool call in this turn" when calls were dropped, none is left
// and the answer was not cut by length. Malformed arguments never fail.
[[nodiscard]] std::expected<boost::json::value, ProxyError> chat_completion_to_response_with_context(
    boost::json::value body, const codex::CodexToolContext& tools);

}  // namespace vevodaz::proxy::providers::transform_codex_chat
