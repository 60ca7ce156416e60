// A whole OpenAI Responses answer replayed as the Anthropic event stream of a Claude client that
// asked for a stream: what the Responses stream driver sends when the upstream answered with one
// JSON document, and what the stream state sends when nothing was streamed before the terminal
// response.
//
//   for (std::string& frame : responses_json_to_anthropic_sse(std::move(answer), tool_name, max_uses)) send(frame);
//
// The answer is converted whole first (claude_responses/transform.h), then replayed: "message_start" (its
// usage with "output_tokens" 0), per content block its start, one delta holding the whole text,
// thinking, signature or tool input, and its stop, then "message_delta" (stop reason and the full
// usage) and "message_stop". Block indexes are positions in the converted content, so a block of a
// kind the stream cannot carry leaves a gap. Failures are frames, never errors:
// - an answer the conversion refuses: one "error" frame of type "response_transform_error";
// - an "incomplete" answer with zero usage and no content (an upstream rejection, not a
//   truncation): "message_start", then one "error" frame of type "api_error".
// Pure apart from one warning record; the list is complete when it returns.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

namespace vevodaz::proxy::providers::streaming_responses {

// The "api_error" message of an upstream rejection dressed as a max-output-tokens truncation.
inline constexpr std::string_view kUnprocessedRejectionMessage =
    "Upstream rejected the request before processing it (terminal response.incomplete reported "
    "max_output_tokens with zero input/output usage). Real output-token truncation reports non-zero "
    "usage, so this is a request rejection \xE2\x80\x94 commonly caused by a tool schema the upstream refuses "
    "(e.g. a `pattern` regex with nested quantifiers), not by hitting the output-token limit.";

// The warning logged when that rejection is reported.
inline constexpr std::string_view kUnprocessedRejectionWarning =
    "[Claude/Responses] terminal incomplete with zero usage and no content; emitting api_error for the "
    "unprocessed upstream rejection instead of max_tokens";

// The frames of `answer` (taken over) as described above. `web_search_tool_name` and `max_uses`
// are the client's hosted web-search tool name and limit, handed to the whole-answer conversion.
std::vector<std::string> responses_json_to_anthropic_sse(boost::json::value answer,
                                                         std::optional<std::string_view> web_search_tool_name,
                                                         std::optional<std::uint64_t> max_uses);

// The replay alone, for a message already in Anthropic form: "message_start" to "message_stop".
std::vector<std::string> anthropic_message_to_sse(const boost::json::object& message);

}  // namespace vevodaz::proxy::providers::streaming_responses
