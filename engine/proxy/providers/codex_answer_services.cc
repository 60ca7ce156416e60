#include "engine/proxy/providers/codex_answer_services.h"

#include <utility>

#include <boost/json/value.hpp>

#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/codex_native/copilot_item_ids.h"
#include "engine/proxy/codex_native/late_arguments.h"
#include "engine/proxy/codex_anthropic/stream.h"
#include "engine/proxy/codex_chat/stream.h"
#include "engine/proxy/codex_anthropic/fold.h"
#include "engine/proxy/codex_anthropic/response.h"
#include "engine/proxy/codex_native/namespace_tools.h"
#include "engine/proxy/codex_native/xai_sanitize.h"
#include "engine/proxy/codex_chat/response.h"

namespace vevodaz::proxy::providers {

std::expected<boost::json::value, ProxyError> CodexAnswerServices::chat_completion_to_response_with_context(
    boost::json::value chat, const handlers::CodexToolContext& tools) const {
  return transform_codex_chat::chat_completion_to_response_with_context(std::move(chat), tools);
}

handlers::ConvertedStream CodexAnswerServices::create_responses_sse_stream_from_chat_with_context(
    std::shared_ptr<BodyStream> stream, handlers::CodexToolContext tools) const {
  return streaming_codex_chat::create_responses_sse_stream_from_chat_with_context(std::move(stream), std::move(tools));
}

std::expected<boost::json::value, ProxyError> CodexAnswerServices::anthropic_response_to_responses_with_context(
    const boost::json::value& message, const handlers::CodexToolContext& tools) const {
  return transform_codex_anthropic::anthropic_response_to_responses_with_context(message, tools);
}

std::expected<boost::json::value, ProxyError> CodexAnswerServices::anthropic_sse_to_message_value(
    std::string_view text) const {
  return transform_codex_anthropic::anthropic_sse_to_message_value(text);
}

handlers::ConvertedStream CodexAnswerServices::create_responses_sse_stream_from_anthropic_with_context(
    std::shared_ptr<BodyStream> stream, handlers::CodexToolContext tools) const {
  return streaming_codex_anthropic::create_responses_sse_stream_from_anthropic_with_context(std::move(stream),
                                                                                           std::move(tools));
}

std::expected<std::vector<std::string>, ProxyError> CodexAnswerServices::responses_sse_events_from_anthropic_message(
    const boost::json::value& message, const handlers::CodexToolContext& tools) const {
  return streaming_codex_anthropic::responses_sse_events_from_anthropic_message(message, tools);
}

// Namespace tools of xAI-style upstreams.

handlers::NamespaceRestoreMap CodexAnswerServices::namespace_restore_map(const boost::json::value& body) const {
  return transform_codex_responses_namespace::namespace_restore_map(body);
}

bool CodexAnswerServices::restore_value(boost::json::value& value, const handlers::NamespaceRestoreMap& map) const {
  return transform_codex_responses_namespace::restore_value(value, map);
}

// Native Responses event streams.

std::shared_ptr<BodyStream> CodexAnswerServices::create_late_arguments_repair_stream(
    std::shared_ptr<BodyStream> stream) const {
  return responses_late_arguments::create_late_arguments_repair_stream(std::move(stream));
}

std::shared_ptr<BodyStream> CodexAnswerServices::create_xai_native_responses_sse_stream(
    std::shared_ptr<BodyStream> stream, handlers::NamespaceRestoreMap map) const {
  return transform_codex_responses_xai_sanitize::create_xai_native_responses_sse_stream(std::move(stream),
                                                                                         std::move(map));
}

// Compaction turns and GitHub Copilot streams.

std::shared_ptr<BodyStream> CodexAnswerServices::create_native_compaction_sse_stream(
    std::shared_ptr<BodyStream> stream) const {
  return codex_compaction::create_native_compaction_sse_stream(std::move(stream));
}

std::shared_ptr<BodyStream> CodexAnswerServices::create_stable_item_id_stream(std::shared_ptr<BodyStream> stream) const {
  return copilot_responses::create_stable_item_id_stream(std::move(stream));
}

// Whole answers of xAI-style upstreams.

void CodexAnswerServices::normalize_xai_function_call_integer_arguments_value(boost::json::value& value) const {
  (void)transform_codex_responses_xai_sanitize::normalize_xai_function_call_integer_arguments_value(value);
}

}  // namespace vevodaz::proxy::providers
