#include "engine/proxy/handler_config.h"

#include <boost/json/value.hpp>

namespace vevodaz::proxy::handler_config {
namespace {

namespace json = boost::json;

const json::value* member(const json::value* v, std::string_view key) {
  if (v == nullptr) return nullptr;
  const auto* object = v->if_object();
  return object == nullptr ? nullptr : object->if_contains(key);
}

std::optional<std::string> non_empty_string(const json::value* v) {
  if (v == nullptr || !v->is_string() || v->get_string().empty()) return std::nullopt;
  return std::string(v->get_string());
}

std::optional<std::string> usage_model(const std::optional<TokenUsage>& usage) {
  if (usage && usage->model && !usage->model->empty()) return usage->model;
  return std::nullopt;
}

bool contains(std::string_view data, std::string_view quoted) { return data.find(quoted) != std::string_view::npos; }

}  // namespace

std::string claude_model_extractor(Events events, std::string_view request_model) {
  if (auto model = usage_model(TokenUsage::from_claude_stream_events(events))) return std::move(*model);
  return std::string(request_model);
}

std::string gemini_model_extractor(Events events, std::string_view request_model) {
  if (auto model = usage_model(TokenUsage::from_gemini_stream_chunks(events))) return std::move(*model);
  return std::string(request_model);
}

std::string openai_model_extractor(Events events, std::string_view request_model) {
  if (auto model = usage_model(TokenUsage::from_openai_stream_events(events))) return std::move(*model);
  for (const json::value& event : events) {
    if (auto model = non_empty_string(member(&event, "model"))) return std::move(*model);
  }
  return std::string(request_model);
}

std::string codex_auto_model_extractor(Events events, std::string_view request_model) {
  if (auto model = usage_model(TokenUsage::from_codex_stream_events_auto(events))) return std::move(*model);
  for (const json::value& event : events) {
    const auto* type = member(&event, "type");
    if (type == nullptr || !type->is_string() || type->get_string() != "response.completed") continue;
    if (auto model = non_empty_string(member(member(&event, "response"), "model"))) return std::move(*model);
  }
  for (const json::value& event : events) {
    if (auto model = non_empty_string(member(&event, "model"))) return std::move(*model);
  }
  return std::string(request_model);
}

bool claude_stream_usage_event_filter(std::string_view data) {
  return contains(data, "\"message_start\"") || contains(data, "\"message_delta\"");
}
bool codex_stream_usage_event_filter(std::string_view data) {
  return contains(data, "\"response.completed\"") || contains(data, "\"usage\"");
}
bool openai_stream_usage_event_filter(std::string_view data) { return contains(data, "\"usage\""); }
bool gemini_stream_usage_event_filter(std::string_view data) {
  return contains(data, "\"usageMetadata\"") || contains(data, "\"modelVersion\"");
}

}  // namespace vevodaz::proxy::handler_config
