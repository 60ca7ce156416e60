/*
 * Turns converted stream content into Anthropic event frames. Start, stop and error frames are
 * built as JSON objects and passed through `sse_event_string`, which takes the event name from the
 * payload itself; text and thinking deltas are written straight to text instead. The caller's
 * BlockBookkeeping carries the state from call to call: `non_tool_block_events` opens and switches
 * blocks in it, and `open_block_stop_events` closes what is open and clears it. Token counts go
 * through `build_anthropic_usage_json`, whose object can serve as the usage of
 * `build_message_delta_event`.
 */
#include "engine/proxy/claude_chat/stream_events.h"

#include "engine/core/log.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::streaming {
namespace {

namespace json = boost::json;

std::shared_ptr<spdlog::logger> logger() {
  // Looked up once, on the first call; later calls reuse it.
  static const auto l = log::get("proxy::providers::streaming");
  return l;
}

json::object content_block_start(std::uint32_t index, std::string_view kind) {
  json::object block;
  // A kind other than "thinking" gives a text block. The block starts empty because its content
  // follows in deltas.
  if (kind == "thinking") {
    block["type"] = "thinking";
    block["thinking"] = "";
  } else {
    block["type"] = "text";
    block["text"] = "";
  }
  json::object payload;
  payload["type"] = "content_block_start";
  payload["index"] = index;
  payload["content_block"] = std::move(block);
  return payload;
}

}  // namespace

std::string sse_event_string(const json::value& payload) {
  // Views the string inside `payload`, so it stays valid until the frame is built.
  std::string_view name;
  if (const json::object* o = payload.if_object()) {
    if (const json::value* type = o->if_contains("type"); type != nullptr && type->is_string()) {
      name = type->get_string();
    }
  }
  std::string frame;
  frame.reserve(name.size() + 64);
  frame += "event: ";
  frame += name;
  frame += "\ndata: ";
  // A payload that cannot be written leaves the text as it was: the data part stays empty.
  (void)formats::json::append_compact(frame, payload);
  frame += "\n\n";
  return frame;
}

std::optional<std::string> map_stop_reason(std::optional<std::string_view> finish_reason) {
  if (!finish_reason) return std::nullopt;
  // An empty reason isn't an absent one: "" falls through to the warning and "end_turn".
  const std::string_view r = *finish_reason;
  if (r == "stop" || r == "content_filter") return "end_turn";
  if (r == "length") return "max_tokens";
  if (r == "tool_calls" || r == "function_call") return "tool_use";
  logger()->warn("[Claude/OpenRouter] Unknown finish_reason in streaming: {}", r);
  return "end_turn";
}

std::vector<std::string> non_tool_block_events(std::string_view kind, std::string_view text, BlockBookkeeping& blocks) {
  std::vector<std::string> frames;
  // With text open as block 0, a "thinking" piece gives stop 0, start 1 and delta 1, and leaves
  // the next index at 2. Open tool blocks aren't touched.
  if (!blocks.current_block_kind || *blocks.current_block_kind != kind) {
    if (blocks.current_block_index) {
      frames.push_back(content_block_stop_event(*blocks.current_block_index));
      blocks.current_block_index.reset();
    }
    const std::uint32_t index = blocks.next_content_index++;
    frames.push_back(sse_event_string(content_block_start(index, kind)));
    blocks.current_block_kind = std::string(kind);
    blocks.current_block_index = index;
  }
  if (!blocks.current_block_index) return frames;
  frames.push_back(content_block_delta_event(*blocks.current_block_index, kind, text));
  return frames;
}

std::vector<std::string> open_block_stop_events(BlockBookkeeping& blocks) {
  std::vector<std::string> frames;
  if (blocks.current_block_index) {
    frames.push_back(content_block_stop_event(*blocks.current_block_index));
    blocks.current_block_index.reset();
  }
  // Has to go together with the index. If the kind stayed behind, the next piece of the same kind
  // would match it in `non_tool_block_events`, find no index and give no frames.
  blocks.current_block_kind.reset();
  for (const std::uint32_t index : blocks.open_tool_indices) frames.push_back(content_block_stop_event(index));
  blocks.open_tool_indices.clear();
  return frames;
}

json::object build_message_delta_event(std::optional<std::string> stop_reason, std::optional<json::value> usage) {
  json::object delta;
  if (stop_reason) {
    delta["stop_reason"] = *stop_reason;
  } else {
    delta["stop_reason"] = nullptr;
  }
  delta["stop_sequence"] = nullptr;
  json::object payload;
  payload["type"] = "message_delta";
  payload["delta"] = std::move(delta);
  if (usage && usage->is_object()) {
    payload["usage"] = std::move(*usage);
  } else {
    payload["usage"] = json::object{{"input_tokens", 0}, {"output_tokens", 0}};
  }
  return payload;
}

std::optional<std::uint32_t> extract_cache_read_tokens(const Usage& usage) {
  // A present zero doesn't end the search: 0 here, 0 cached tokens and 7 cache hits give 7.
  if (usage.cache_read_input_tokens && *usage.cache_read_input_tokens > 0) return usage.cache_read_input_tokens;
  if (usage.prompt_tokens_details && usage.prompt_tokens_details->cached_tokens > 0) {
    return usage.prompt_tokens_details->cached_tokens;
  }
  if (usage.prompt_cache_hit_tokens && *usage.prompt_cache_hit_tokens > 0) return usage.prompt_cache_hit_tokens;
  return std::nullopt;
}

json::object build_anthropic_usage_json(const Usage& usage) {
  const std::uint32_t cache_read = extract_cache_read_tokens(usage).value_or(0);
  std::uint32_t cache_creation = 0;
  if (usage.cache_creation_input_tokens) {
    cache_creation = *usage.cache_creation_input_tokens;
  } else if (usage.prompt_tokens_details) {
    cache_creation = usage.prompt_tokens_details->cache_write_tokens;
  }
  std::uint32_t input = usage.prompt_tokens;
  // The counts are unsigned, so both subtractions are guarded: 10 - 30 would wrap to 4294967276
  // instead of giving 0. With 100 prompt tokens, 30 read and 20 written the result is 50.
  input = input > cache_read ? input - cache_read : 0;
  input = input > cache_creation ? input - cache_creation : 0;
  json::object out;
  out["input_tokens"] = input;
  out["output_tokens"] = usage.completion_tokens;
  if (cache_read != 0) out["cache_read_input_tokens"] = cache_read;
  if (cache_creation != 0) out["cache_creation_input_tokens"] = cache_creation;
  return out;
}

std::string content_block_delta_event(std::uint32_t index, std::string_view kind, std::string_view text) {
  const bool thinking = kind == "thinking";
  std::string frame;
  frame.reserve(text.size() + 128);
  frame += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":";
  frame += std::to_string(index);
  // These pieces must keep the key order and spacing of the compact writer, or the delta would
  // differ from the frame `sse_event_string` makes.
  frame += thinking ? ",\"delta\":{\"type\":\"thinking_delta\",\"thinking\":" : ",\"delta\":{\"type\":\"text_delta\",\"text\":";
  // Adds the quotes as well as the escapes, which is why the text before it ends at a colon.
  formats::json::append_string_literal(frame, text);
  frame += "}}\n\n";
  return frame;
}

std::string content_block_stop_event(std::uint32_t index) {
  json::object payload;
  payload["type"] = "content_block_stop";
  payload["index"] = index;
  return sse_event_string(payload);
}

std::string error_event(std::string_view error_type, std::string_view message) {
  json::object error;
  error["type"] = error_type;
  error["message"] = message;
  json::object payload;
  payload["type"] = "error";
  payload["error"] = std::move(error);
  return sse_event_string(payload);
}

}  // namespace vevodaz::proxy::providers::streaming
