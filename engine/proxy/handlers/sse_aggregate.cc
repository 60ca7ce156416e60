#include "engine/proxy/handlers/sse_aggregate.h"

#include <boost/json/array.hpp>
#include <boost/json/string.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/core/uuid.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/sse.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;

std::string_view skip_byte_order_marks(std::string_view body) {
  constexpr std::string_view kBom = "\xEF\xBB\xBF";
  while (body.starts_with(kBom)) body.remove_prefix(kBom.size());
  return body;
}

const json::value* member(const json::value& v, std::string_view key) {
  const auto* obj = v.if_object();
  return obj ? obj->if_contains(key) : nullptr;
}

// Not null, not "", not the number 0.
bool usable(const json::value& v) {
  if (v.is_null()) return false;
  if (const auto* s = v.if_string()) return !s->empty();
  if (const auto* i = v.if_int64()) return *i != 0;
  if (const auto* u = v.if_uint64()) return *u != 0;
  if (const auto* d = v.if_double()) return *d != 0.0;
  return true;
}

std::optional<std::uint64_t> non_negative_integer(const json::value* v) {
  if (!v) return std::nullopt;
  if (const auto* i = v->if_int64(); i && *i >= 0) return static_cast<std::uint64_t>(*i);
  if (const auto* u = v->if_uint64()) return *u;
  return std::nullopt;
}

bool is_positive_integer(const json::value* v) {
  auto n = non_negative_integer(v);
  return n && *n > 0;
}

ProxyError transform(std::string message) { return ProxyError::transform(std::move(message)); }

bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto l = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (l(a[i]) != l(b[i])) return false;
  }
  return true;
}

struct ChatAccumulator {
  bool done = false;
  json::value id;
  json::value created;
  json::value model;
  json::value usage;
  bool saw_choice = false;
  json::value finish_reason;
  std::string content;
  std::string reasoning;
  ToolCallMap tool_calls;
};

std::expected<void, ProxyError> chat_chunk(ChatAccumulator& acc, std::string_view event, std::string_view data,
                                           bool complete) {
  const std::string_view trimmed = trim_unicode_whitespace(data);
  if (trimmed.empty()) return {};
  if (trimmed == "[DONE]") {
    acc.done = true;
    return {};
  }
  auto parsed = formats::json::parse(data);
  if (!parsed) {
    if (!complete) return {};
    return std::unexpected(transform(fmt::format("Failed to parse upstream SSE chunk: {}", parsed.error().to_string())));
  }
  const json::value& chunk = *parsed;
  const json::value* error = member(chunk, "error");
  if (ascii_iequals(event, "error")) {
    std::optional<std::string> message;
    if (error) message = error_event_message(*error);
    if (!message) message = error_event_message(chunk);
    return std::unexpected(transform(message.value_or("upstream error event in SSE stream")));
  }
  if (error && !error->is_null()) {
    if (auto message = error_event_message(*error)) return std::unexpected(transform(std::move(*message)));
  }
  const std::pair<json::value*, std::string_view> firsts[] = {
      {&acc.id, "id"}, {&acc.created, "created"}, {&acc.model, "model"}};
  for (const auto& [slot, key] : firsts) {
    if (!slot->is_null()) continue;
    if (const auto* v = member(chunk, key); v && usable(*v)) *slot = *v;
  }
  if (const auto* usage = member(chunk, "usage"); usage && !usage->is_null()) acc.usage = *usage;

  const auto* choices = member(chunk, "choices");
  if (!choices || !choices->is_array()) return {};
  const json::value* choice = nullptr;
  for (const auto& c : choices->get_array()) {
    if (!is_positive_integer(member(c, "index"))) {
      choice = &c;
      break;
    }
  }
  if (!choice) return {};
  acc.saw_choice = true;
  if (acc.finish_reason.is_null()) {
    if (const auto* fr = member(*choice, "finish_reason"); fr && !fr->is_null()) acc.finish_reason = *fr;
  }
  const json::value* delta = nullptr;
  const auto* d = member(*choice, "delta");
  if (d && d->is_object() && !d->get_object().empty()) {
    delta = d;
  } else if (const auto* message = member(*choice, "message")) {
    // A whole message restarts the assembly.
    delta = message;
    acc.content.clear();
    acc.reasoning.clear();
    acc.tool_calls.clear();
  } else if (d) {
    delta = d;
  } else {
    return {};
  }

  if (const auto* content = member(*delta, "content")) {
    if (const auto* s = content->if_string()) {
      acc.content.append(*s);
    } else if (const auto* parts = content->if_array()) {
      for (const auto& part : *parts) {
        if (const auto* text = member(part, "text"); text && text->is_string()) {
          acc.content.append(text->get_string());
        } else if (const auto* refusal = member(part, "refusal"); refusal && refusal->is_string()) {
          acc.content.append(refusal->get_string());
        }
      }
    }
  }
  if (const auto* refusal = member(*delta, "refusal"); refusal && refusal->is_string()) {
    acc.content.append(refusal->get_string());
  }
  if (auto reasoning = providers::codex_chat_common::extract_reasoning_field_text(*delta)) acc.reasoning += *reasoning;

  if (const auto* calls = member(*delta, "tool_calls"); calls && calls->is_array()) {
    std::uint64_t position = 0;
    for (const auto& call : calls->get_array()) merge_tool_call_delta(acc.tool_calls, call, position++);
  } else if (const auto* fc = member(*delta, "function_call"); fc && !fc->is_null()) {
    json::object synthetic;
    synthetic["index"] = 0;
    const auto* fc_id = member(*fc, "id");
    synthetic["id"] = (fc_id && fc_id->is_string()) ? json::value(fc_id->get_string()) : json::value("");
    synthetic["type"] = "function";
    synthetic["function"] = *fc;
    merge_tool_call_delta(acc.tool_calls, json::value(std::move(synthetic)), 0);
  }
  return {};
}

struct ResponsesAccumulator {
  std::optional<json::value> terminal;
  json::array items;
};

std::expected<void, ProxyError> responses_block(ResponsesAccumulator& acc, std::string_view block, bool complete) {
  if (!complete && acc.terminal) return {};
  auto parts = sse_block_parts(block);
  if (!parts) return {};
  const auto& [event, data] = *parts;
  if (trim_unicode_whitespace(data) == "[DONE]") return {};
  auto parsed = formats::json::parse(data);
  if (!parsed) {
    if (!complete) return {};
    return std::unexpected(transform(fmt::format("Failed to parse upstream SSE event: {}", parsed.error().to_string())));
  }
  json::value& value = *parsed;
  std::string type = event;
  if (type.empty()) {
    const auto* t = member(value, "type");
    if (!t || !t->is_string()) return {};
    type = std::string(t->get_string());
  }
  if (type == "response.failed") {
    const json::value* message = nullptr;
    if (const auto* response = member(value, "response")) {
      if (const auto* error = member(*response, "error")) message = member(*error, "message");
    }
    if (message && message->is_string()) return std::unexpected(transform(std::string(message->get_string())));
    return std::unexpected(transform("response.failed event received"));
  }
  if (type == "response.completed" || type == "response.incomplete") {
    if (const auto* response = member(value, "response")) {
      acc.terminal = *response;
    } else {
      acc.terminal = std::move(value);
    }
    return {};
  }
  if (type == "response.output_item.done") {
    if (const auto* item = member(value, "item")) acc.items.push_back(*item);
  }
  return {};
}

}  // namespace

std::optional<std::pair<std::string, std::string>> sse_block_parts(std::string_view block) {
  std::string event;
  std::string data;
  bool has_data = false;
  std::size_t start = 0;
  while (start <= block.size()) {
    std::size_t end = block.find('\n', start);
    if (end == std::string_view::npos) end = block.size();
    std::string_view line = block.substr(start, end - start);
    start = end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    line = trim_unicode_whitespace_start(line);
    if (line.size() >= 5) {
      if (line.starts_with("event:")) {
        std::string_view rest = line.substr(6);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        event = std::string(trim_unicode_whitespace(rest));
      } else if (line.starts_with("data:")) {
        std::string_view rest = line.substr(5);
        if (rest.starts_with(' ')) rest.remove_prefix(1);
        if (has_data) data += '\n';
        data.append(rest);
        has_data = true;
      }
    }
    if (end == block.size()) break;
  }
  if (!has_data) return std::nullopt;
  return std::make_pair(std::move(event), std::move(data));
}

std::optional<std::string> error_event_message(const boost::json::value& value) {
  std::optional<std::string> out;
  if (const auto* message = member(value, "message"); message && message->is_string()) {
    out = std::string(message->get_string());
  } else if (const auto* s = value.if_string()) {
    out = std::string(*s);
  }
  if (out && out->empty()) return std::nullopt;
  return out;
}

void merge_tool_call_delta(ToolCallMap& calls, const boost::json::value& delta, std::uint64_t fallback) {
  const std::uint64_t key = non_negative_integer(member(delta, "index")).value_or(fallback);
  auto it = calls.find(key);
  if (it == calls.end()) {
    json::object fresh;
    fresh["id"] = "";
    fresh["type"] = "function";
    json::object function;
    function["name"] = "";
    function["arguments"] = "";
    fresh["function"] = std::move(function);
    it = calls.emplace(key, std::move(fresh)).first;
  }
  json::object& entry = it->second;
  if (const auto* id = member(delta, "id"); id && id->is_string() && !id->get_string().empty()) entry["id"] = *id;
  const auto* function = member(delta, "function");
  if (!function) return;
  auto& target = entry["function"];
  if (!target.is_object()) return;
  auto& target_fn = target.get_object();
  if (const auto* name = member(*function, "name"); name && name->is_string() && !name->get_string().empty()) {
    target_fn["name"] = *name;
  }
  const auto* arguments = member(*function, "arguments");
  if (!arguments) return;
  auto& stored = target_fn["arguments"];
  if (!stored.is_string()) return;
  if (const auto* s = arguments->if_string()) {
    stored.get_string().append(*s);
  } else if (arguments->is_array() || arguments->is_object()) {
    if (auto text = formats::json::write_compact(*arguments)) stored.get_string().append(*text);
  }
}

std::expected<boost::json::value, ProxyError> chat_sse_to_response_value(std::string_view body) {
  body = skip_byte_order_marks(body);
  ChatAccumulator acc;
  sse::SseBlocks blocks(body);
  while (auto block = blocks.next()) {
    if (auto parts = sse_block_parts(*block)) {
      if (auto r = chat_chunk(acc, parts->first, parts->second, true); !r) return std::unexpected(std::move(r).error());
    }
  }
  if (auto parts = sse_block_parts(blocks.rest())) {
    if (auto r = chat_chunk(acc, parts->first, parts->second, false); !r) return std::unexpected(std::move(r).error());
  }
  if (!acc.saw_choice) return std::unexpected(transform("No chat completion choices in upstream SSE"));
  if (acc.finish_reason.is_null() && !acc.done) {
    return std::unexpected(transform("Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"));
  }

  json::array tool_calls;
  for (auto& [key, call] : acc.tool_calls) {
    auto text_of = [](const json::value* v) -> std::string_view {
      return (v && v->is_string()) ? std::string_view(v->get_string()) : std::string_view();
    };
    const json::value* function = call.if_contains("function");
    const std::string_view id = text_of(call.if_contains("id"));
    const std::string_view name = function ? text_of(member(*function, "name")) : std::string_view();
    const std::string_view arguments = function ? text_of(member(*function, "arguments")) : std::string_view();
    if (id.empty() && name.empty() && arguments.empty()) continue;
    if (id.empty()) call["id"] = fmt::format("tool_call_{}", key);
    if (name.empty() && function && function->is_object()) call["function"].get_object()["name"] = "unknown_tool";
    tool_calls.push_back(json::value(std::move(call)));
  }

  json::object message;
  message["role"] = "assistant";
  message["content"] = acc.content;
  if (!acc.reasoning.empty()) message["reasoning_content"] = acc.reasoning;
  if (!tool_calls.empty()) message["tool_calls"] = std::move(tool_calls);

  json::object result;
  result["id"] = acc.id.is_null() ? json::value(new_uuid_v4()) : acc.id;
  result["object"] = "chat.completion";
  result["created"] = acc.created;
  result["model"] = acc.model;
  json::object choice;
  choice["index"] = 0;
  choice["message"] = std::move(message);
  choice["finish_reason"] = acc.finish_reason;
  json::array choices;
  choices.push_back(std::move(choice));
  result["choices"] = std::move(choices);
  if (!acc.usage.is_null()) result["usage"] = acc.usage;
  return json::value(std::move(result));
}

std::expected<boost::json::value, ProxyError> responses_sse_to_response_value(std::string_view body) {
  body = skip_byte_order_marks(body);
  ResponsesAccumulator acc;
  sse::SseBlocks blocks(body);
  while (auto block = blocks.next()) {
    if (auto r = responses_block(acc, *block, true); !r) return std::unexpected(std::move(r).error());
  }
  if (auto r = responses_block(acc, blocks.rest(), false); !r) return std::unexpected(std::move(r).error());
  if (!acc.terminal) {
    return std::unexpected(transform("No response.completed or response.incomplete event in upstream SSE"));
  }
  if (acc.items.empty()) return std::move(*acc.terminal);
  auto* terminal = acc.terminal->if_object();
  if (!terminal) return std::unexpected(transform("Terminal Responses SSE payload is not an object"));
  (*terminal)["output"] = std::move(acc.items);
  return std::move(*acc.terminal);
}

}  // namespace vevodaz::proxy::handlers
