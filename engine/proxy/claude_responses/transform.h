// An Anthropic Messages request as an OpenAI Responses request, and what the other answer
// deliveries share of the Responses-to-Anthropic answer conversion.
//
//   auto responses = transform_responses::anthropic_to_responses(std::move(request), cache_key,
//                                                                 /*codex_oauth=*/false, /*fast_mode=*/false);
//   if (!responses) return responses.error();    // a web-search tool the upstream cannot carry
//   boost::json::object usage = transform_responses::build_anthropic_usage_from_responses(
//       chat.if_contains("usage"));    // {"input_tokens":..,"output_tokens":..,"cache_read_input_tokens":..}
//
// Pure functions apart from their log records.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_responses {

// ---- Anthropic Messages request to Responses request ----

// The Responses body for `request` (taken over: its messages are moved into "input", not copied).
// - "model", "temperature", "top_p", "stream" copied; "system" (billing-header lines removed, array
//   texts joined by blank lines) as "instructions"; "messages" as "input" (claude_responses/input.h);
//   "max_tokens" as "max_output_tokens" (1 to 15 raised to 16); "reasoning"."effort" for models that
//   take one; function tools with "strict" false and cleaned schemas ("BatchTool" left out); web-search
//   tools as hosted "web_search" tools, their smallest "max_uses" as "max_tool_calls"; "tool_choice"
//   mapped; "include" asking for search sources; `prompt_cache_key` when given.
// - `codex_oauth` (a ChatGPT sign-in): a tool_choice naming a web-search tool keeps only that tool;
//   the use limit goes into "instructions" as a sentence; "store" false, "stream" true, "include"
//   with encrypted reasoning, defaults for "instructions", "tools" and "parallel_tool_calls"; no token
//   limit or sampling; `fast_mode` adds "service_tier" "priority".
// Everything else of the request ("metadata", "thinking", "stop_sequences", cache marks) is not
// carried. Fails only on a web-search tool the upstream cannot carry: InvalidRequest naming what
// (version, "response_inclusion", "allowed_callers", "blocked_domains" under a sign-in, "max_uses");
// the first failing tool decides and nothing else is returned.
[[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_to_responses(
    boost::json::value request, const std::optional<std::string>& prompt_cache_key, bool codex_oauth, bool fast_mode);

// For xAI's hosted search: when "tool_choice" is {"type":"web_search",..}, "tools" keeps only its
// "web_search" tools and "tool_choice" becomes "required"; with no such tool left both are removed.
// True when it changed the body; any other body is left as it is.
bool rewrite_xai_hosted_web_search_tool_choice(boost::json::value& responses_body);

// ---- Responses answer to Anthropic message ----

// One whole Responses answer (taken over) as one Anthropic message: {"id","type":"message",
// "role":"assistant","content","model","stop_reason","stop_sequence":null,"usage"}. Output items
// become blocks in their order: message text (url citations rendered as links, claude_responses/url_citations.h)
// and refusals as text, reasoning as thinking blocks carrying the item in their signature
// (claude_responses/reasoning_bridge.h), function calls as tool_use (arguments parsed; "Read" input sanitised),
// hosted web searches as a server_tool_use block and its web_search_tool_result. With `max_uses`
// M, the (M+1)-th search gets the max-uses error as its result and every item after it is
// dropped; only searches within the limit count in "server_tool_use"."web_search_requests". The
// web-search blocks bear `web_search_tool_name`, "web_search" when it is absent or empty.
// Fails with TransformError, giving nothing in part, on a "failed" or "cancelled" answer, an
// error envelope, a missing "output" array, and, for a "completed" answer only, function-call
// arguments that are not a JSON object (other answers get {} and a warning).
[[nodiscard]] std::expected<boost::json::value, ProxyError> responses_to_anthropic_with_web_search_options(
    boost::json::value response, std::optional<std::string_view> web_search_tool_name,
    std::optional<std::uint64_t> max_uses);

// The Anthropic stop reason of a Responses status: none without a status; "completed" ->
// "tool_use" when a tool_use block was emitted, else "end_turn"; "incomplete" -> "max_tokens" for
// no reason or a token-limit reason, else "end_turn"; any other status -> "end_turn".
std::optional<std::string> map_responses_stop_reason(std::optional<std::string_view> status, bool emitted_tool_use,
                                                     std::optional<std::string_view> incomplete_reason);

// The first text of "/error/message", "message", "error" (untrimmed); `fallback` when that text is
// blank or there is none.
std::string responses_error_message(const boost::json::value& response, std::string_view fallback);

// An Anthropic usage object from a Responses or Chat Completions usage object (null or absent:
// none). Counts are non-negative integers; anything else counts as absent.
// - not an object: {"input_tokens":0,"output_tokens":0}; an empty object: the same, with a warning;
// - "input_tokens" (else "prompt_tokens"), "output_tokens" (else "completion_tokens");
// - "cache_read_input_tokens" from "input_tokens_details"."cached_tokens" (else
//   "prompt_tokens_details"."cached_tokens"), "cache_creation_input_tokens" from
//   "..._details"."cache_write_tokens"; Anthropic-named members of the usage ("cache_read_input_tokens",
//   "cache_creation_input_tokens", "cache_creation") are copied as they stand and win;
// - with cache reads or writes, "input_tokens" is the input less both (never below 0), since
//   Anthropic counts the cached part apart.
// Members keep the order of first insertion; nothing else of the usage is carried. Never fails.
boost::json::object build_anthropic_usage_from_responses(const boost::json::value* usage);

// ---- Tool-use input sent to Anthropic ----
// Claude Code's "Read" tool refuses an empty "pages"; models write one where they mean none.

// `input` (consumed) as the tool-use input to send: for the tool named exactly "Read", an object
// whose "pages" is the empty string loses that member (the last member moves into its place);
// every other input comes back unchanged. Never fails.
boost::json::value sanitize_anthropic_tool_use_input(std::string_view tool_name, boost::json::value input);

// The same on arguments as JSON text: for "Read", text that parses (strict reader) is sanitised
// and written back as compact JSON; any other name, the empty text and text that does not parse
// come back unchanged. Never fails.
std::string sanitize_anthropic_tool_use_input_json(std::string_view tool_name, std::string_view arguments);

}  // namespace vevodaz::proxy::providers::transform_responses
