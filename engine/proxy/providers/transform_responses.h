// What the other answer deliveries share of the Responses-to-Anthropic answer conversion.
//
//   boost::json::object usage = transform_responses::build_anthropic_usage_from_responses(
//       chat.if_contains("usage"));    // {"input_tokens":..,"output_tokens":..,"cache_read_input_tokens":..}
//
// Pure functions apart from their log records.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::transform_responses {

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
