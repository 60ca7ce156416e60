// How usage and the answering model are found in a response, per wire format of the answer the
// client receives: one constant record of four functions per format, handed by the route
// handlers to response processing.
//
//   const UsageParserConfig& cfg = CODEX_PARSER_CONFIG;
//   if (cfg.stream_event_filter(data_text)) kept.push_back(parse(data_text));   // cheap test first
//   auto usage = cfg.stream_usage_parser(kept);
//   std::string model = cfg.model_extractor(kept, request_model);
//
// The event filters are plain, case-sensitive substring tests on an event's raw data text for a
// quoted key ("\"message_start\""), so the bulk of a stream (text deltas) is never parsed for
// usage; a quoted word anywhere in the text passes, also as a string value. The extractors always
// answer (the request's model is the last fallback). All pure; any thread.
#pragma once

#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/proxy/usage/token_usage.h"

namespace vevodaz::proxy::handler_config {

using usage::TokenUsage;
using Events = std::span<const boost::json::value>;

struct UsageParserConfig {
  std::optional<TokenUsage> (*stream_usage_parser)(Events events);
  std::optional<TokenUsage> (*response_usage_parser)(const boost::json::value& body);
  std::string (*model_extractor)(Events events, std::string_view request_model);
  bool (*stream_event_filter)(std::string_view data);
};

// The usage's model when it is a non-empty text, else the request's model.
std::string claude_model_extractor(Events events, std::string_view request_model);
std::string gemini_model_extractor(Events events, std::string_view request_model);
// Usage model, else the first event's non-empty "model", else the request's model.
std::string openai_model_extractor(Events events, std::string_view request_model);
// Usage model, else "response"."model" of the first "response.completed" event that has one,
// else the first event's non-empty top-level "model", else the request's model.
std::string codex_auto_model_extractor(Events events, std::string_view request_model);

// "message_start" or "message_delta", quotes included.
bool claude_stream_usage_event_filter(std::string_view data);
// "response.completed" or "usage".
bool codex_stream_usage_event_filter(std::string_view data);
// "usage".
bool openai_stream_usage_event_filter(std::string_view data);
// "usageMetadata" or "modelVersion".
bool gemini_stream_usage_event_filter(std::string_view data);

// Anthropic Messages.
inline constexpr UsageParserConfig CLAUDE_PARSER_CONFIG{
    &TokenUsage::from_claude_stream_events, &TokenUsage::from_claude_response, &claude_model_extractor,
    &claude_stream_usage_event_filter};
// OpenAI Responses (Responses routes and the standalone Codex endpoints passed through).
inline constexpr UsageParserConfig CODEX_PARSER_CONFIG{
    &TokenUsage::from_codex_stream_events_auto, &TokenUsage::from_codex_response_auto, &codex_auto_model_extractor,
    &codex_stream_usage_event_filter};
// OpenAI Chat Completions.
inline constexpr UsageParserConfig OPENAI_PARSER_CONFIG{
    &TokenUsage::from_openai_stream_events, &TokenUsage::from_openai_response, &openai_model_extractor,
    &openai_stream_usage_event_filter};
// Gemini native paths.
inline constexpr UsageParserConfig GEMINI_PARSER_CONFIG{
    &TokenUsage::from_gemini_stream_chunks, &TokenUsage::from_gemini_response, &gemini_model_extractor,
    &gemini_stream_usage_event_filter};

}  // namespace vevodaz::proxy::handler_config
