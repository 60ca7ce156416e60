#include "engine/proxy/claude_responses/stream_state.h"

#include <charconv>
#include <utility>

#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/utf8.h"
#include "engine/proxy/claude_chat/stream_events.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace {

namespace json = boost::json;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get(kLogTarget);
  return instance;
}

json::object zero_usage() { return json::object{{"input_tokens", 0}, {"output_tokens", 0}}; }

void append_decimal(std::string& out, std::uint64_t n) {
  char buf[20];
  const auto end = std::to_chars(buf, buf + sizeof buf, n).ptr;
  out.append(buf, end);
}

}  // namespace

// ---- Frames ----

std::string anthropic_sse(const json::value& data) { return streaming::sse_event_string(data); }

std::string anthropic_ping_sse() { return anthropic_sse(json::object{{"type", "ping"}}); }

std::string anthropic_error_sse(std::string_view message, std::string_view error_type) {
  return streaming::error_event(error_type, message);
}

std::string message_start_sse(const std::optional<std::string>& id, const std::optional<std::string>& model,
                              json::object usage) {
  json::object message;
  message["id"] = id ? std::string_view(*id) : std::string_view();
  message["type"] = "message";
  message["role"] = "assistant";
  message["model"] = model ? std::string_view(*model) : std::string_view();
  message["usage"] = std::move(usage);
  json::object data;
  data["type"] = "message_start";
  data["message"] = std::move(message);
  return anthropic_sse(std::move(data));
}

std::string content_block_stop_sse(std::uint32_t index) { return streaming::content_block_stop_event(index); }

// Objects are made with their final capacity: these frames are built once per upstream delta.
std::string block_start_sse(std::uint32_t index, json::object block) {
  json::object data(3);
  data["type"] = "content_block_start";
  data["index"] = index;
  data["content_block"] = std::move(block);
  return anthropic_sse(json::value(std::move(data)));
}

std::string block_delta_sse(std::uint32_t index, std::string_view delta_type, std::string_view field,
                            std::string_view text) {
  json::object delta(2);
  delta["type"] = delta_type;
  delta[field] = text;
  json::object data(3);
  data["type"] = "content_block_delta";
  data["index"] = index;
  data["delta"] = std::move(delta);
  return anthropic_sse(json::value(std::move(data)));
}

std::string input_json_delta_sse(std::uint32_t index, std::string_view partial_json) {
  return block_delta_sse(index, "input_json_delta", "partial_json", partial_json);
}

std::string text_block_start_sse(std::uint32_t index) {
  return block_start_sse(index, json::object{{"type", "text"}, {"text", ""}});
}

std::string text_delta_sse(std::uint32_t index, std::string_view text) {
  // The frame of every text delta: its objects live in a buffer on the stack (the heap only for
  // a long text), not in a few small allocations each.
  unsigned char buffer[1024];
  json::monotonic_resource arena(buffer, sizeof buffer);
  json::object delta(2, &arena);
  delta.emplace("type", "text_delta");
  delta.emplace("text", text);
  json::object data(3, &arena);
  data.emplace("type", "content_block_delta");
  data.emplace("index", index);
  data.emplace("delta", std::move(delta));
  return anthropic_sse(json::value(std::move(data)));
}

void text_block_events(std::uint32_t index, std::string_view text, Frames& out) {
  out.push_back(text_block_start_sse(index));
  out.push_back(text_delta_sse(index, text));
  out.push_back(content_block_stop_sse(index));
}

std::string MessageEnd::message_delta() const {
  json::object mapped = transform_responses::build_anthropic_usage_from_responses(&usage);
  if (web_search_requests != 0) {
    mapped["server_tool_use"] = json::object{{"web_search_requests", web_search_requests}};
  }
  std::string frame = anthropic_sse(streaming::build_message_delta_event(stop_reason, json::value(std::move(mapped))));
  logger()->debug("[Claude/Responses] >>> Anthropic SSE: message_delta");
  return frame;
}

std::string MessageEnd::message_stop() const {
  std::string frame = anthropic_sse(json::object{{"type", "message_stop"}});
  logger()->debug("[Claude/Responses] >>> Anthropic SSE: message_stop");
  return frame;
}

// ---- Readers ----

const json::value* value_member(const json::value& v, std::string_view key) {
  const json::object* o = v.if_object();
  return o == nullptr ? nullptr : o->if_contains(key);
}

const json::string* string_member(const json::value& v, std::string_view key) {
  const json::value* m = value_member(v, key);
  return m != nullptr && m->is_string() ? &m->get_string() : nullptr;
}

std::optional<std::uint64_t> index_member(const json::value& v, std::string_view key) {
  const json::value* m = value_member(v, key);
  if (m == nullptr) return std::nullopt;
  if (m->is_uint64()) return m->get_uint64();
  if (m->is_int64() && m->get_int64() >= 0) return static_cast<std::uint64_t>(m->get_int64());
  return std::nullopt;
}

std::optional<json::value> anthropic_event_value(std::string_view frame) {
  if (!formats::text::is_valid_utf8(frame)) return std::nullopt;
  std::string data;
  bool first = true;
  std::size_t start = 0;
  while (true) {
    const std::size_t lf = frame.find('\n', start);
    std::string_view line = frame.substr(start, lf == std::string_view::npos ? std::string_view::npos : lf - start);
    if (line.starts_with("data:")) {
      line.remove_prefix(5);
      if (line.starts_with(' ')) line.remove_prefix(1);
      if (!first) data += '\n';
      data += line;
      first = false;
    }
    if (lf == std::string_view::npos) break;
    start = lf + 1;
  }
  auto parsed = formats::json::parse(trim_unicode_whitespace(data));
  if (!parsed) return std::nullopt;
  return std::move(*parsed);
}

ErrorDetails responses_error_details(const json::value& event, std::string_view default_message) {
  const json::value* response = value_member(event, "response");
  const json::value& root = response != nullptr ? *response : event;
  const json::value* error = value_member(root, "error");
  const json::value& err = error != nullptr ? *error : root;

  ErrorDetails details;
  const json::string* message = string_member(err, "message");
  if (message != nullptr && !trim_unicode_whitespace(*message).empty()) {
    details.message = *message;
  } else if (err.is_string() && !trim_unicode_whitespace(err.get_string()).empty()) {
    details.message = err.get_string();
  } else {
    details.message = default_message;
  }
  if (const json::string* type = string_member(err, "type")) {
    details.error_type = *type;
  } else if (const json::string* code = string_member(err, "code")) {
    details.error_type = *code;
  } else {
    details.error_type = "upstream_error";
  }
  return details;
}

std::optional<std::string> content_part_key(const json::value& event) {
  const std::optional<std::uint64_t> content_index = index_member(event, "content_index");
  if (!content_index) return std::nullopt;
  std::string key = "part:";
  if (const json::string* item_id = string_member(event, "item_id")) {
    key += *item_id;
  } else if (const std::optional<std::uint64_t> output_index = index_member(event, "output_index")) {
    key += "out:";
    append_decimal(key, *output_index);
  } else {
    return std::nullopt;
  }
  key += ':';
  append_decimal(key, *content_index);
  return key;
}

std::optional<std::string> reasoning_item_key(const json::value& event, const json::value& item) {
  const json::string* id = string_member(item, "id");
  if (id == nullptr) id = string_member(event, "item_id");
  if (id != nullptr) return "reasoning:" + std::string(*id);
  if (const std::optional<std::uint64_t> output_index = index_member(event, "output_index")) {
    std::string key = "reasoning:out:";
    append_decimal(key, *output_index);
    return key;
  }
  return std::nullopt;
}

std::vector<std::string> web_search_item_keys(const json::value& event, const json::value& item) {
  std::vector<std::string> keys;
  const json::string* id = string_member(item, "id");
  if (id == nullptr) id = string_member(event, "item_id");
  if (id != nullptr && !id->empty()) keys.push_back("web-search:" + std::string(*id));
  if (const std::optional<std::uint64_t> output_index = index_member(event, "output_index")) {
    std::string key = "web-search:out:";
    append_decimal(key, *output_index);
    keys.push_back(std::move(key));
  }
  return keys;
}

std::optional<std::string> event_key(std::string_view prefix, const json::value& event) {
  std::string key(prefix);
  if (const json::string* item_id = string_member(event, "item_id")) {
    key += *item_id;
    return key;
  }
  if (const std::optional<std::uint64_t> output_index = index_member(event, "output_index")) {
    key += "out:";
    append_decimal(key, *output_index);
    return key;
  }
  return std::nullopt;
}

std::uint32_t resolve_content_index(const json::value& event, std::uint32_t& next_block_index,
                                    KeyIndexMap& block_index_by_key, std::optional<std::uint32_t>& unkeyed_text_block) {
  std::optional<std::string> key = content_part_key(event);
  if (!key) {
    if (!unkeyed_text_block) unkeyed_text_block = next_block_index++;
    return *unkeyed_text_block;
  }
  if (auto it = block_index_by_key.find(*key); it != block_index_by_key.end()) return it->second;
  const std::uint32_t index = next_block_index++;
  block_index_by_key.emplace(std::move(*key), index);
  return index;
}

// ---- State ----

ResponsesToAnthropicState::ResponsesToAnthropicState(std::string web_search_tool_name,
                                                     std::optional<std::uint64_t> max_web_search_uses,
                                                     bool web_search_declared)
    : max_web_search_uses(max_web_search_uses),
      web_search_tool_name(std::move(web_search_tool_name)),
      web_search_declared(web_search_declared) {}

void ResponsesToAnthropicState::ensure_message_start(Frames& out) {
  if (message_started) return;
  out.push_back(message_start_sse(message_id, model, zero_usage()));
  message_started = true;
}

bool ResponsesToAnthropicState::stop_block(std::uint32_t index, Frames& out) {
  if (open_blocks.erase(index) == 0) return false;
  out.push_back(content_block_stop_sse(index));
  return true;
}

void ResponsesToAnthropicState::stop_current_text_block(Frames& out) {
  const std::optional<std::uint32_t> index = std::exchange(current_text_block, std::nullopt);
  if (!index) return;
  if (stop_block(*index, out)) ended_item_blocks.insert(*index);
  if (unkeyed_text_block == index) unkeyed_text_block.reset();
}

std::uint32_t ResponsesToAnthropicState::current_text_index(const json::value& event) {
  if (current_text_block) return *current_text_block;
  std::uint32_t index = resolve_content_index(event, next_block_index, block_index_by_key, unkeyed_text_block);
  if (ended_item_blocks.contains(index)) {
    // The part's block stopped while the part went on (a function call or reasoning came between):
    // its further text goes into a new block, which the part's key names from now on.
    index = next_block_index++;
    if (std::optional<std::string> key = content_part_key(event)) {
      block_index_by_key.insert_or_assign(std::move(*key), index);
    } else {
      unkeyed_text_block = index;
    }
  }
  current_text_block = index;
  return index;
}

void ResponsesToAnthropicState::start_text_block(std::uint32_t index, Frames& out) {
  if (!open_blocks.insert(index).second) return;
  out.push_back(text_block_start_sse(index));
}

}  // namespace vevodaz::proxy::providers::streaming_responses
