// A complete Anthropic Messages event-stream body folded into the one message the same answer
// would have been without streaming: for upstreams that answer a whole request with an event
// stream (marked or not).
//
//   auto message = transform_codex_anthropic::anthropic_sse_to_message_value(body_text);
//   if (!message) return std::unexpected(message.error());   // TransformError (422)
//
// The message is the last message_start's, its "content" the blocks in ascending index order
// (text and thinking deltas appended, the last signature kept, tool input parsed from its joined
// fragments at the block's stop, an empty object when they are not JSON), "stop_reason" the last
// message_delta's, and "usage" merged from the message_delta usages (a later 0 never overwrites a
// positive count). A body that stops after content without a stop is taken as cut off
// ("max_tokens"). Events separated by CRLF, data lines without the space, a last event without
// its blank line and "[DONE]" are read alike; blocks that are not JSON, unknown kinds and bad
// indexes are skipped.
//
// Fails only with TransformError: "anthropic SSE error event: <message>",
// "anthropic SSE aggregation: missing message_start event",
// "anthropic SSE aggregation: stream ended before message_stop". Pure: state lives in the call.
#pragma once

#include <expected>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {

[[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_sse_to_message_value(std::string_view body);

// Appends `piece` to the string member `key` of `object` in place; a member that is missing or
// not a string becomes `piece` (keeping its place when it existed).
void append_str_field(boost::json::object& object, std::string_view key, std::string_view piece);

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
