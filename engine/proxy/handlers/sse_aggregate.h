// Whole answers from event streams: when a client asked for a whole response and the upstream
// streamed anyway, the handlers fold the complete upstream text into the one JSON value a
// non-streaming upstream would have returned.
//
//   auto chat = chat_sse_to_response_value(body_text);                    // "chat.completion"
//   auto response = responses_sse_to_response_value(body_text);           // the terminal response
//
// Pure functions of the text. Every failure is `TransformError` with a fixed message. Objects
// keep members in the order written below.
#pragma once

#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::handlers {

// The event name (empty without an "event:" line) and the data lines joined with LF of one
// block; none when it has no data line. Lines are trimmed of leading white space; lines shorter
// than 5 bytes are ignored; the event name is trimmed, data is not; one space after the colon
// is dropped.
std::optional<std::pair<std::string, std::string>> sse_block_parts(std::string_view block);

// The "message" string of an object, or the value itself when it is a string; none when empty.
std::optional<std::string> error_event_message(const boost::json::value& value);

// Tool calls being assembled from stream deltas, by index.
using ToolCallMap = std::map<std::uint64_t, boost::json::object>;

// Merges one tool-call delta into `calls` under its "index" (a non-negative integer) or
// `fallback`: a non-empty "id" replaces the id, a non-empty "function"."name" replaces the name,
// "function"."arguments" is appended (as compact JSON when it is an array or object).
void merge_tool_call_delta(ToolCallMap& calls, const boost::json::value& delta, std::uint64_t fallback);

// A Chat Completions event stream as one "chat.completion" object: the content, reasoning and
// tool calls of choice 0, the first usable id, created and model, the last usage. Errors: a
// complete chunk that is not JSON, an error event or member, no choice 0, no finish reason and no
// "[DONE]".
[[nodiscard]] std::expected<boost::json::value, ProxyError> chat_sse_to_response_value(std::string_view body);

// A Responses event stream as its terminal response ("response.completed" or
// "response.incomplete"), with the items of "response.output_item.done" as "output" when any
// came. Errors: a complete block that is not JSON, "response.failed", no terminal event, a
// terminal that is not an object while items exist.
[[nodiscard]] std::expected<boost::json::value, ProxyError> responses_sse_to_response_value(std::string_view body);

}  // namespace vevodaz::proxy::handlers
