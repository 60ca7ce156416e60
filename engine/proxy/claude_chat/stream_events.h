// The Anthropic event frames of a converted Chat Completions stream: the frame text, text and
// thinking blocks, closing every open block, the stop reason, "message_delta" and usage.
//
//   BlockBookkeeping blocks;
//   for (auto& f : non_tool_block_events("text", "Hel", blocks)) send(f);   // start 0, delta
//   for (auto& f : non_tool_block_events("text", "lo", blocks)) send(f);    // delta only
//   for (auto& f : open_block_stop_events(blocks)) send(f);                  // stop 0
//   send(sse_event_string(build_message_delta_event(map_stop_reason("stop"), std::nullopt)));
//
// A frame is "event: <name>\ndata: <compact JSON>\n\n", the name being the payload's "type".
// Payload keys keep the order they are built in. The functions keep no state: the block
// bookkeeping belongs to the caller's stream. They never fail.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/proxy/claude_chat/stream_chunk.h"

namespace vevodaz::proxy::providers::streaming {

// Content-block indexes of one stream and the blocks open now.
struct BlockBookkeeping {
  // The index the next block takes; indexes start at 0 and are never reused.
  std::uint32_t next_content_index = 0;
  // The open text or thinking block ("text" or "thinking"), if any.
  std::optional<std::string> current_block_kind;
  std::optional<std::uint32_t> current_block_index;
  // tool_use blocks started and not yet stopped.
  std::set<std::uint32_t> open_tool_indices;
};

// The frame of one payload. A payload without a string "type" gets an empty event name; one that
// cannot be written as JSON (a non-finite number) gets an empty data part.
std::string sse_event_string(const boost::json::value& payload);

// The Anthropic stop reason of a Chat finish reason: "stop" and "content_filter" -> "end_turn",
// "length" -> "max_tokens", "tool_calls" and "function_call" -> "tool_use"; any other text ->
// "end_turn" with a warning; none -> none.
std::optional<std::string> map_stop_reason(std::optional<std::string_view> finish_reason);

// Text or thinking (`kind` "text" or "thinking"): when another kind or nothing is open, the open
// block stops and a new one starts; then one delta with `text` (also an empty one). When the kind
// matches but no index is recorded, nothing.
std::vector<std::string> non_tool_block_events(std::string_view kind, std::string_view text, BlockBookkeeping& blocks);

// Stops the open text or thinking block, then every open tool block in ascending order.
std::vector<std::string> open_block_stop_events(BlockBookkeeping& blocks);

// {"type":"message_delta","delta":{"stop_reason":..,"stop_sequence":null},"usage":..}; a usage
// that is absent or not an object becomes {"input_tokens":0,"output_tokens":0}.
boost::json::object build_message_delta_event(std::optional<std::string> stop_reason,
                                              std::optional<boost::json::value> usage);

// Cache reads: the first present and non-zero of "cache_read_input_tokens",
// "prompt_tokens_details"."cached_tokens" and "prompt_cache_hit_tokens".
std::optional<std::uint32_t> extract_cache_read_tokens(const Usage& usage);

// {"input_tokens","output_tokens"[,"cache_read_input_tokens"][,"cache_creation_input_tokens"]}:
// input is the prompt tokens less cache reads and cache writes (never below 0); the cache keys
// only when non-zero. Cache writes: "cache_creation_input_tokens" when present (even 0), else
// "prompt_tokens_details"."cache_write_tokens".
boost::json::object build_anthropic_usage_json(const Usage& usage);

// The frames built here, for the converter's own events.
// {"type":"content_block_delta","index":..,"delta":{"type":"text_delta","text":..}} ("thinking_delta"
// and "thinking" for `kind` "thinking"), written straight to text: the bytes `sse_event_string`
// gives for that payload. Most of a stream's frames are these.
std::string content_block_delta_event(std::uint32_t index, std::string_view kind, std::string_view text);
std::string content_block_stop_event(std::uint32_t index);
std::string error_event(std::string_view error_type, std::string_view message);

}  // namespace vevodaz::proxy::providers::streaming
