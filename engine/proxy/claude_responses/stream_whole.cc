#include "engine/proxy/claude_responses/stream_whole.h"

#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/stream.h"
#include "engine/proxy/claude_responses/stream_state.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

const json::value* member(const json::object& o, std::string_view key) { return o.if_contains(key); }

// A block member copied as it stands, whatever its kind; `fallback` when absent.
json::value copied_or(const json::object& block, std::string_view key, std::string_view fallback) {
  if (const json::value* v = member(block, key)) return *v;
  return json::string(fallback);
}

// A member that is a non-empty text.
const json::string* non_empty_text(const json::object& block, std::string_view key) {
  const json::value* v = member(block, key);
  return v != nullptr && v->is_string() && !v->get_string().empty() ? &v->get_string() : nullptr;
}

std::string frame(std::string_view type, std::uint64_t index, std::string_view key, json::value body) {
  json::object payload;
  payload["type"] = type;
  payload["index"] = index;
  payload[key] = std::move(body);
  return anthropic_sse(payload);
}

std::string delta_frame(std::uint64_t index, std::string_view delta_type, std::string_view key,
                        const json::string& text) {
  json::object delta;
  delta["type"] = delta_type;
  delta[key] = text;
  return frame("content_block_delta", index, "delta", std::move(delta));
}

std::string input_delta_frame(std::uint64_t index, const json::object& block) {
  const json::value* input = member(block, "input");
  auto text = formats::json::write_compact(input != nullptr ? *input : json::value(json::object()));
  json::object delta;
  delta["type"] = "input_json_delta";
  delta["partial_json"] = text ? std::move(*text) : std::string("{}");
  return frame("content_block_delta", index, "delta", std::move(delta));
}

// The frames of one content block; none for a block of a kind a stream does not carry.
void block_frames(std::uint64_t index, const json::value& value, std::vector<std::string>& out) {
  const json::object* block = value.if_object();
  if (block == nullptr) return;
  const json::value* type_value = member(*block, "type");
  if (type_value == nullptr || !type_value->is_string()) return;
  const std::string_view type = type_value->get_string();

  json::object start;
  if (type == "text") {
    start["type"] = "text";
    start["text"] = "";
    out.push_back(frame("content_block_start", index, "content_block", std::move(start)));
    if (const json::string* text = non_empty_text(*block, "text")) {
      out.push_back(delta_frame(index, "text_delta", "text", *text));
    }
  } else if (type == "thinking") {
    start["type"] = "thinking";
    start["thinking"] = "";
    out.push_back(frame("content_block_start", index, "content_block", std::move(start)));
    if (const json::string* thinking = non_empty_text(*block, "thinking")) {
      out.push_back(delta_frame(index, "thinking_delta", "thinking", *thinking));
    }
    if (const json::string* signature = non_empty_text(*block, "signature")) {
      out.push_back(delta_frame(index, "signature_delta", "signature", *signature));
    }
  } else if (type == "tool_use" || type == "server_tool_use") {
    const bool server = type == "server_tool_use";
    start["type"] = type;
    start["id"] = copied_or(*block, "id", "");
    start["name"] = copied_or(*block, "name", server ? "web_search" : "");
    start["input"] = json::object();
    if (server) start["caller"] = json::object{{"type", "direct"}};
    out.push_back(frame("content_block_start", index, "content_block", std::move(start)));
    out.push_back(input_delta_frame(index, *block));
  } else if (type == "redacted_thinking" || type == "web_search_tool_result") {
    out.push_back(frame("content_block_start", index, "content_block", value));
  } else {
    return;
  }
  out.push_back(content_block_stop_sse(static_cast<std::uint32_t>(index)));
}

// The message's frames; for a `rejected` answer without content, "message_start" and the
// "api_error" frame in place of the end.
std::vector<std::string> replay(const json::object& message, bool rejected) {
  std::vector<std::string> out;
  json::object usage;
  if (const json::value* u = member(message, "usage"); u != nullptr && u->is_object()) usage = u->get_object();
  json::object start_usage = usage;
  start_usage["output_tokens"] = 0;

  json::object start_message;
  start_message["id"] = copied_or(message, "id", "");
  start_message["type"] = "message";
  start_message["role"] = "assistant";
  start_message["model"] = copied_or(message, "model", "");
  start_message["usage"] = std::move(start_usage);
  json::object start;
  start["type"] = "message_start";
  start["message"] = std::move(start_message);
  out.push_back(anthropic_sse(start));

  const json::value* content = member(message, "content");
  const json::array* blocks = content != nullptr ? content->if_array() : nullptr;
  if (blocks != nullptr) {
    for (std::size_t i = 0; i < blocks->size(); ++i) block_frames(i, (*blocks)[i], out);
  }

  if (rejected && (blocks == nullptr || blocks->empty())) {
    logger()->warn("{}", kUnprocessedRejectionWarning);
    out.push_back(anthropic_error_sse(kUnprocessedRejectionMessage, "api_error"));
    return out;
  }

  json::object delta;
  const json::value* stop_reason = member(message, "stop_reason");
  delta["stop_reason"] = stop_reason != nullptr ? *stop_reason : json::value(nullptr);
  delta["stop_sequence"] = nullptr;
  json::object message_delta;
  message_delta["type"] = "message_delta";
  message_delta["delta"] = std::move(delta);
  message_delta["usage"] = std::move(usage);
  out.push_back(anthropic_sse(message_delta));
  out.push_back(anthropic_sse(json::object{{"type", "message_stop"}}));
  return out;
}

}  // namespace

std::vector<std::string> anthropic_message_to_sse(const json::object& message) {
  return replay(message, /*rejected=*/false);
}

std::vector<std::string> responses_json_to_anthropic_sse(json::value answer,
                                                         std::optional<std::string_view> web_search_tool_name,
                                                         std::optional<std::uint64_t> max_uses) {
  std::optional<std::string_view> status;
  if (const json::object* o = answer.if_object()) {
    if (const json::value* s = o->if_contains("status"); s != nullptr && s->is_string()) status = s->get_string();
  }
  // Judged on the answer as the upstream sent it, before the conversion takes it over.
  const bool rejected = is_unprocessed_max_output_rejection(answer, status);

  auto converted =
      transform_responses::responses_to_anthropic_with_web_search_options(std::move(answer), web_search_tool_name, max_uses);
  if (!converted) {
    std::vector<std::string> out;
    out.push_back(anthropic_error_sse(converted.error().to_string(), "response_transform_error"));
    return out;
  }
  const json::object empty_message;
  return replay(converted->is_object() ? converted->get_object() : empty_message, rejected);
}

}  // namespace vevodaz::proxy::providers::streaming_responses
