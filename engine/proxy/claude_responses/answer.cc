// The whole Responses answer as an Anthropic message (declared in claude_responses/transform.h).
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/claude_responses/reasoning_bridge.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/claude_responses/url_citations.h"
#include "engine/proxy/claude_responses/web_search_bridge.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

namespace json = boost::json;
namespace wsb = web_search_bridge;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto instance = log::get("proxy::providers::transform_responses");
  return instance;
}

std::optional<std::string_view> text_member(const json::object& object, std::string_view key) {
  const json::value* v = object.if_contains(key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

std::string non_empty_text_or_empty(const json::object& object, std::string_view key) {
  auto text = text_member(object, key);
  return text ? std::string(*text) : std::string();
}

std::optional<std::string_view> item_type(const json::value& item) {
  const json::object* object = item.if_object();
  if (object == nullptr) return std::nullopt;
  return text_member(*object, "type");
}

json::object direct_caller() { return json::object{{"type", "direct"}}; }

// The hosted searches that take part in the answer, their error contents and result lists.
struct WebSearchPlan {
  std::optional<std::size_t> cut;  // the position of the over-limit call
  struct Call {
    std::size_t ordinal = 0;
    std::optional<json::object> error;
    json::array results;
  };
  std::vector<std::pair<std::size_t, Call>> calls;  // by output position

  Call* find(std::size_t position) {
    for (auto& [p, call] : calls) {
      if (p == position) return &call;
    }
    return nullptr;
  }
};

std::string_view url_of(const json::value& result) {
  const json::object* o = result.if_object();
  if (o == nullptr) return {};
  auto url = text_member(*o, "url");
  return url ? *url : std::string_view();
}

WebSearchPlan plan_web_searches(const json::array& output, std::optional<std::uint64_t> max_uses) {
  WebSearchPlan plan;
  std::size_t ordinal = 0;
  for (std::size_t position = 0; position < output.size(); ++position) {
    if (item_type(output[position]) != "web_search_call") continue;
    if (max_uses && ordinal > *max_uses) break;
    WebSearchPlan::Call call;
    call.ordinal = ordinal;
    if (max_uses && ordinal >= *max_uses) {
      call.error = wsb::web_search_max_uses_exceeded_error();
      plan.cut = position;
    } else {
      call.error = wsb::web_search_tool_result_error(output[position]);
    }
    if (!call.error) call.results = wsb::web_search_results_from_action(output[position]);
    plan.calls.emplace_back(position, std::move(call));
    ++ordinal;
  }
  if (plan.calls.empty()) return plan;

  json::array collected;
  std::unordered_set<std::string> seen;
  const std::size_t last = plan.cut ? *plan.cut : output.size() - 1;
  for (std::size_t position = 0; position <= last && position < output.size(); ++position) {
    for (json::value& result : wsb::web_search_results_from_output_item(output[position])) {
      const json::object* o = result.if_object();
      if (o == nullptr) continue;
      auto url = text_member(*o, "url");
      if (!url || !seen.insert(std::string(*url)).second) continue;
      collected.push_back(std::move(result));
    }
  }
  WebSearchPlan::Call* last_successful = nullptr;
  std::unordered_set<std::string> in_lists;
  for (auto& [position, call] : plan.calls) {
    if (call.error) continue;
    wsb::merge_web_search_result_metadata(call.results, collected);
    for (const json::value& r : call.results) in_lists.insert(std::string(url_of(r)));
    last_successful = &call;
  }
  if (last_successful != nullptr) {
    std::unordered_set<std::string> own;
    for (const json::value& r : last_successful->results) own.insert(std::string(url_of(r)));
    for (const json::value& result : collected) {
      const std::string url(url_of(result));
      if (in_lists.contains(url) || !own.insert(url).second) continue;
      last_successful->results.push_back(result);
    }
  }
  return plan;
}

// The tool_use input of a function call; an error for broken arguments of a completed answer.
std::expected<json::value, ProxyError> function_call_input(const std::string& name, std::string_view arguments,
                                                            bool completed) {
  if (trim_unicode_whitespace(arguments).empty()) return json::value(json::object());
  auto parsed = formats::json::parse(arguments);
  if (!parsed) {
    const std::string reason = parsed.error().to_string();
    if (completed) {
      return std::unexpected(ProxyError::transform(fmt::format("Invalid function_call arguments for '{}': {}", name, reason)));
    }
    logger()->warn("[Responses] Replacing incomplete function_call '{}' arguments with an empty object: {}", name, reason);
    return json::value(json::object());
  }
  if (!parsed->is_object()) {
    if (completed) {
      return std::unexpected(
          ProxyError::transform(fmt::format("Function call arguments for '{}' must be a JSON object", name)));
    }
    logger()->warn("[Responses] Replacing incomplete function_call '{}' non-object arguments with an empty object", name);
    return json::value(json::object());
  }
  return sanitize_anthropic_tool_use_input(name, std::move(*parsed));
}

void append_message_blocks(const json::object& item, json::array& content) {
  const json::value* parts = item.if_contains("content");
  if (parts == nullptr || !parts->is_array()) return;
  for (const json::value& part_value : parts->get_array()) {
    const json::object* part = part_value.if_object();
    if (part == nullptr) continue;
    const auto type = text_member(*part, "type");
    if (type == "refusal") {
      auto refusal = text_member(*part, "refusal");
      if (refusal && !refusal->empty()) content.push_back(json::object{{"type", "text"}, {"text", *refusal}});
    } else if (type == "output_text") {
      auto text = text_member(*part, "text");
      if (!text || text->empty()) continue;
      std::span<const json::value> annotations;
      if (const json::value* a = part->if_contains("annotations"); a != nullptr && a->is_array()) {
        annotations = std::span<const json::value>(a->get_array().data(), a->get_array().size());
      }
      content.push_back(json::object{{"type", "text"}, {"text", url_citations::text_with_url_citations(*text, annotations)}});
    }
  }
}

// The ids the upstream gave its output items ("id" and "call_id"): a made-up id must be none of
// them, or two blocks of one answer would share a tool_use_id.
std::unordered_set<std::string> output_item_ids(const json::array& output) {
  std::unordered_set<std::string> ids;
  for (const json::value& item : output) {
    const json::object* object = item.if_object();
    if (object == nullptr) continue;
    for (const std::string_view key : {std::string_view("id"), std::string_view("call_id")}) {
      if (auto id = text_member(*object, key)) ids.emplace(*id);
    }
  }
  return ids;
}

// "ws_<position>", or, when the answer already uses that, the first free "ws_<position>_<n>".
std::string synthetic_web_search_id(std::size_t position, std::unordered_set<std::string>& taken) {
  std::string id = fmt::format("ws_{}", position);
  for (std::size_t n = 1; taken.contains(id); ++n) id = fmt::format("ws_{}_{}", position, n);
  taken.insert(id);
  return id;
}

}  // namespace

std::string responses_error_message(const json::value& response, std::string_view fallback) {
  std::optional<std::string_view> chosen;
  if (const json::object* object = response.if_object()) {
    if (const json::value* error = object->if_contains("error"); error != nullptr && error->is_object()) {
      chosen = text_member(error->get_object(), "message");
    }
    if (!chosen) chosen = text_member(*object, "message");
    if (!chosen) chosen = text_member(*object, "error");
  }
  if (!chosen || trim_unicode_whitespace(*chosen).empty()) return std::string(fallback);
  return std::string(*chosen);
}

std::optional<std::string> map_responses_stop_reason(std::optional<std::string_view> status, bool emitted_tool_use,
                                                     std::optional<std::string_view> incomplete_reason) {
  if (!status) return std::nullopt;
  if (*status == "completed") return std::string(emitted_tool_use ? "tool_use" : "end_turn");
  if (*status == "incomplete") {
    if (!incomplete_reason || *incomplete_reason == "max_tokens" || *incomplete_reason == "max_output_tokens") {
      return std::string("max_tokens");
    }
  }
  return std::string("end_turn");
}

std::expected<json::value, ProxyError> responses_to_anthropic_with_web_search_options(
    json::value response, std::optional<std::string_view> web_search_tool_name, std::optional<std::uint64_t> max_uses) {
  static const json::object kEmpty;
  const json::object& answer = response.is_object() ? response.get_object() : kEmpty;
  const auto status = text_member(answer, "status");
  if (status == "failed") {
    return std::unexpected(ProxyError::transform(
        fmt::format("Responses upstream failed: {}", responses_error_message(response, "response generation failed"))));
  }
  if (status == "cancelled") {
    return std::unexpected(ProxyError::transform(fmt::format(
        "Responses upstream cancelled the response: {}", responses_error_message(response, "response generation was cancelled"))));
  }
  if (const json::value* error = answer.if_contains("error"); error != nullptr && !error->is_null()) {
    return std::unexpected(ProxyError::transform(fmt::format(
        "Responses upstream returned an error envelope: {}", responses_error_message(response, "unknown upstream error"))));
  }
  const json::value* output_value = answer.if_contains("output");
  if (output_value == nullptr || !output_value->is_array()) {
    return std::unexpected(ProxyError::transform("No output in response"));
  }
  const json::array& output = output_value->get_array();
  const bool completed = status == "completed";
  const std::string tool_name =
      web_search_tool_name && !web_search_tool_name->empty() ? std::string(*web_search_tool_name) : "web_search";

  WebSearchPlan plan = plan_web_searches(output, max_uses);
  std::unordered_set<std::string> taken_ids = output_item_ids(output);
  json::array content;
  bool emitted_tool_use = false;
  std::uint64_t web_search_count = 0;
  const std::size_t end = plan.cut ? *plan.cut + 1 : output.size();
  for (std::size_t position = 0; position < end; ++position) {
    const json::value& item_value = output[position];
    const json::object* item = item_value.if_object();
    if (item == nullptr) continue;
    const auto type = text_member(*item, "type");
    if (type == "message") {
      append_message_blocks(*item, content);
    } else if (type == "reasoning") {
      if (auto block = reasoning_bridge::anthropic_block_from_openai_reasoning_item(item_value)) {
        content.push_back(std::move(*block));
      }
    } else if (type == "function_call") {
      std::string id = non_empty_text_or_empty(*item, "call_id");
      std::string name = non_empty_text_or_empty(*item, "name");
      const auto arguments = text_member(*item, "arguments").value_or("{}");
      auto input = function_call_input(name, arguments, completed);
      if (!input) return std::unexpected(std::move(input.error()));
      content.push_back(json::object{{"type", "tool_use"}, {"id", id}, {"name", name}, {"input", std::move(*input)}});
      emitted_tool_use = true;
    } else if (type == "web_search_call") {
      WebSearchPlan::Call* call = plan.find(position);
      if (call == nullptr) continue;
      if (!max_uses || call->ordinal < *max_uses) ++web_search_count;
      auto own_id = text_member(*item, "id");
      const std::string id =
          own_id && !own_id->empty() ? std::string(*own_id) : synthetic_web_search_id(position, taken_ids);
      content.push_back(json::object{{"type", "server_tool_use"},
                                     {"id", id},
                                     {"name", tool_name},
                                     {"input", wsb::web_search_action_input(item_value)},
                                     {"caller", direct_caller()}});
      json::value result_content = call->error ? json::value(std::move(*call->error)) : json::value(std::move(call->results));
      content.push_back(json::object{{"type", "web_search_tool_result"},
                                     {"tool_use_id", id},
                                     {"content", std::move(result_content)},
                                     {"caller", direct_caller()}});
    }
  }

  std::optional<std::string_view> incomplete_reason;
  if (const json::value* details = answer.if_contains("incomplete_details"); details != nullptr && details->is_object()) {
    incomplete_reason = text_member(details->get_object(), "reason");
  }
  json::object usage = build_anthropic_usage_from_responses(answer.if_contains("usage"));
  if (web_search_count > 0) usage["server_tool_use"] = json::object{{"web_search_requests", web_search_count}};
  const auto stop_reason = map_responses_stop_reason(status, emitted_tool_use, incomplete_reason);

  json::object message;
  message.reserve(8);
  message["id"] = non_empty_text_or_empty(answer, "id");
  message["type"] = "message";
  message["role"] = "assistant";
  message["content"] = std::move(content);
  message["model"] = non_empty_text_or_empty(answer, "model");
  message["stop_reason"] = stop_reason ? json::value(*stop_reason) : json::value(nullptr);
  message["stop_sequence"] = nullptr;
  message["usage"] = std::move(usage);
  return json::value(std::move(message));
}

}  // namespace vevodaz::proxy::providers::transform_responses
