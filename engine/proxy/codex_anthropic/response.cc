/*
 * Builds a whole Responses object from one parsed Anthropic answer in a single pass over its
 * content blocks. The converter turns away error envelopes first, then walks the blocks in order:
 * text parts gather in a pending list, which is flushed into a message item before a reasoning or
 * tool item is added and once more at the end. Message and reasoning ids contain the position the
 * item takes in the output, so each flush has to come before the next id is made. Status and usage
 * are filled in last, from members that the walk leaves in place.
 */
#include "engine/proxy/codex_anthropic/response.h"

#include <cstdint>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/codex_anthropic/input.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/providers/codex_response_items.h"

namespace vevodaz::proxy::providers::transform_codex_anthropic {
namespace {

namespace json = boost::json;
using namespace transform_codex_chat;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_codex_anthropic");
  return instance;
}

// Boost.JSON may hold an integer as signed or unsigned, so both forms are tried. A missing key, a
// negative number, a string or a floating-point value such as 3.0 reads as 0.
std::uint64_t count_at(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr) return 0;
  if (const std::uint64_t* u = value->if_uint64()) return *u;
  if (const std::int64_t* i = value->if_int64(); i != nullptr && *i >= 0) return static_cast<std::uint64_t>(*i);
  return 0;
}

// Compares b with the room left above a, so the test itself cannot wrap: with a two below the
// maximum and b = 5, 5 > 2 holds and the result is the maximum.
std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

// The view points into the object's own string, so it holds only while that member stays in place
// and unchanged.
std::optional<std::string_view> string_member(const json::object& object, std::string_view key) {
  const json::value* value = object.if_contains(key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// Text and type fall back separately: {"error":{"type":"x"}} keeps the stock text under type x,
// and a null "error" keeps both defaults. Without an "error" member, the message's own "type" and
// "message" are read.
ProxyError error_envelope(const json::object& message) {
  const json::value* inner = message.if_contains("error");
  // A named copy, because the reference below may bind to it and is used until the function
  // returns.
  json::value whole(message);
  const json::value& e = inner != nullptr ? *inner : whole;
  std::string text = "Anthropic upstream returned an error envelope";
  std::string type = "error";
  if (const json::object* object = e.if_object()) {
    if (auto m = string_member(*object, "message")) text = std::string(*m);
    if (auto t = string_member(*object, "type")) type = std::string(*t);
  } else if (e.is_string()) {
    text = std::string(e.get_string());
  }
  return ProxyError::transform(fmt::format("Anthropic upstream {}: {}", type, text));
}

}  // namespace

// The views in the result point at string literals, so they outlive the argument. Ordinary endings
// such as "end_turn" and "tool_use" reach the last return.
ResponseStatus map_anthropic_stop_reason_to_status(std::optional<std::string_view> stop_reason) {
  if (!stop_reason) return {"completed", std::nullopt};
  if (*stop_reason == "max_tokens" || *stop_reason == "model_context_window_exceeded") {
    return {"incomplete", "max_output_tokens"};
  }
  if (*stop_reason == "refusal") return {"incomplete", "content_filter"};
  if (*stop_reason == "pause_turn") {
    logger()->warn("[Codex] Received unexpected Anthropic stop_reason=pause_turn, treating it as completed");
  }
  return {"completed", std::nullopt};
}

json::object build_responses_usage_from_anthropic(const json::value* usage) {
  const json::object* object = usage != nullptr ? usage->if_object() : nullptr;
  json::object out;
  if (object == nullptr) {
    out["input_tokens"] = 0;
    out["output_tokens"] = 0;
    out["total_tokens"] = 0;
    out["output_tokens_details"] = json::object{{"reasoning_tokens", 0}};
    return out;
  }
  const std::uint64_t cache_read = count_at(*object, "cache_read_input_tokens");
  const std::uint64_t cache_creation = count_at(*object, "cache_creation_input_tokens");
  // Anthropic counts cached tokens apart from input_tokens, while Responses counts them inside the
  // input. With 10 input, 5 read and 2 written the sum is 17, and 7 output tokens make the total
  // 24.
  const std::uint64_t input =
      saturating_add(saturating_add(count_at(*object, "input_tokens"), cache_read), cache_creation);
  const std::uint64_t output = count_at(*object, "output_tokens");
  std::uint64_t reasoning = 0;
  if (const json::value* details = object->if_contains("output_tokens_details")) {
    if (const json::object* d = details->if_object()) reasoning = count_at(*d, "thinking_tokens");
  }
  out["input_tokens"] = input;
  out["output_tokens"] = output;
  out["total_tokens"] = saturating_add(input, output);
  out["output_tokens_details"] = json::object{{"reasoning_tokens", reasoning}};
  // One non-zero count is enough to show both, so a read of 5 with nothing written gives 5 and 0.
  if (cache_read != 0 || cache_creation != 0) {
    out["input_tokens_details"] = json::object{{"cached_tokens", cache_read}, {"cache_write_tokens", cache_creation}};
  }
  if (cache_creation != 0) out["cache_creation_input_tokens"] = cache_creation;
  return out;
}

std::optional<json::object> responses_reasoning_item_from_anthropic_block(std::string_view item_id,
                                                                          const json::value& block) {
  // The encoder decides whether there is an item at all, so it runs before anything is built.
  std::optional<std::string> carrier = encode_anthropic_thinking_block(block);
  if (!carrier) return std::nullopt;
  json::array summary;
  if (const json::object* object = block.if_object()) {
    // Redacted thinking has no "thinking" text, and empty text adds no part; both leave the
    // summary an empty array.
    if (auto thinking = string_member(*object, "thinking"); thinking && !thinking->empty()) {
      summary.push_back(json::object{{"type", "summary_text"}, {"text", *thinking}});
    }
  }
  json::object item;
  item["id"] = item_id;
  item["type"] = "reasoning";
  item["summary"] = std::move(summary);
  item["encrypted_content"] = std::move(*carrier);
  return item;
}

// The message is taken by value so that texts and tool inputs can be moved out of it. The members
// read after the loop (model, stop_reason, usage) must not be among those moved.
std::expected<json::value, ProxyError> anthropic_response_to_responses_with_context(
    json::value message, const codex::CodexToolContext& tools) {
  static const json::object kEmpty;
  // A message that is not an object is read as an empty one: it gives a completed response with a
  // fresh id and no output.
  const json::object& object = message.is_object() ? message.get_object() : kEmpty;
  if (string_member(object, "type") == "error" || object.contains("error")) return std::unexpected(error_envelope(object));

  std::optional<std::string_view> upstream_id = string_member(object, "id");
  const std::string response_id = response_id_from_chat_id(upstream_id);

  json::array output;
  json::array pending;
  // The id uses output.size() before the push, which is the index this item is about to take. An
  // empty run adds nothing, so two tool calls in a row have no blank message between them.
  auto flush = [&] {
    if (pending.empty()) return;
    json::object item;
    item["id"] = response_message_item_id_indexed(response_id, static_cast<std::uint64_t>(output.size()));
    item["type"] = "message";
    item["status"] = "completed";
    item["role"] = "assistant";
    item["content"] = std::move(pending);
    pending = json::array();
    output.push_back(std::move(item));
  };

  if (json::value* content = message.is_object() ? message.get_object().if_contains("content") : nullptr;
      content != nullptr && content->is_array()) {
    for (json::value& block : content->get_array()) {
      json::object* b = block.if_object();
      if (b == nullptr) continue;
      const std::optional<std::string_view> type = string_member(*b, "type");
      // Blocks passed over here, like those of an unsupported type further down, do not flush, so
      // the texts on either side of them stay in one message.
      if (!type) continue;
      if (*type == "text") {
        json::value* text = b->if_contains("text");
        if (text == nullptr || !text->is_string()) continue;
        pending.push_back(json::object{{"type", "output_text"}, {"text", std::move(*text)}, {"annotations", json::array()}});
      } else if (*type == "thinking" || *type == "redacted_thinking") {
        // The run is closed before the block is encoded, so thinking that yields no item still
        // splits the text around it into two messages.
        flush();
        const std::string item_id = fmt::format("{}_{}", response_reasoning_item_id(response_id), output.size());
        if (auto item = responses_reasoning_item_from_anthropic_block(item_id, block)) output.push_back(std::move(*item));
      } else if (*type == "tool_use") {
        flush();
        const std::string call_id(string_member(*b, "id").value_or(""));
        const std::string name(string_member(*b, "name").value_or(""));
        // The default for a tool_use without "input"; its arguments become "{}".
        json::value input = json::object();
        if (json::value* given = b->if_contains("input")) input = std::move(*given);
        input = transform_responses::sanitize_anthropic_tool_use_input(name, std::move(input));
        // The canonical text sorts the keys: {"b":1,"a":2} becomes {"a":2,"b":1}.
        const std::string arguments = json_canonical::canonical_json_string(input);
        const std::string item_id = response_tool_call_item_id_from_chat_name(call_id, name, tools);
        output.push_back(
            response_tool_call_item_from_chat_name(item_id, "completed", call_id, name, arguments, std::nullopt, tools));
      }
    }
  }
  // Text at the end of the answer has no later block to flush it and would be lost without this
  // call.
  flush();

  const ResponseStatus status = map_anthropic_stop_reason_to_status(string_member(object, "stop_reason"));
  json::object response;
  response["id"] = response_id;
  response["object"] = "response";
  response["created_at"] = 0;
  response["status"] = status.status;
  response["model"] = string_member(object, "model").value_or("");
  response["output"] = std::move(output);
  response["usage"] = build_responses_usage_from_anthropic(object.if_contains("usage"));
  if (status.incomplete) response["incomplete_details"] = json::object{{"reason", *status.incomplete}};
  return json::value(std::move(response));
}

}  // namespace vevodaz::proxy::providers::transform_codex_anthropic
