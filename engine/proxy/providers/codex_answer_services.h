// The Codex answer services start-up installs: the interim services of the Responses handler
// (handlers/codex_response_services.h) with the conversions of Chat Completions and Anthropic
// Messages answers filled in, whole and streamed, the late function-call argument repair of native
// Responses streams, the namespace restore map and integer arguments of xAI-style upstreams, the
// compaction filter of native upstreams and the stable item ids of GitHub Copilot streams.
//
//   handlers::CodexResponseServices::install(std::make_shared<const providers::CodexAnswerServices>());
//
// Stateless: one instance serves every request at once.
#pragma once

#include "engine/proxy/handlers/codex_response_services.h"

namespace vevodaz::proxy::providers {

class CodexAnswerServices : public handlers::CodexResponseServices {
 public:
  // transform_codex_chat::chat_completion_to_response_with_context.
  [[nodiscard]] std::expected<boost::json::value, ProxyError> chat_completion_to_response_with_context(
      boost::json::value chat, const handlers::CodexToolContext& tools) const override;
  // streaming_codex_chat::create_responses_sse_stream_from_chat_with_context; never refuses.
  [[nodiscard]] handlers::ConvertedStream create_responses_sse_stream_from_chat_with_context(
      std::shared_ptr<BodyStream> stream, handlers::CodexToolContext tools) const override;

  // transform_codex_anthropic::anthropic_response_to_responses_with_context.
  [[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_response_to_responses_with_context(
      const boost::json::value& message, const handlers::CodexToolContext& tools) const override;
  // transform_codex_anthropic::anthropic_sse_to_message_value.
  [[nodiscard]] std::expected<boost::json::value, ProxyError> anthropic_sse_to_message_value(
      std::string_view text) const override;
  // streaming_codex_anthropic::create_responses_sse_stream_from_anthropic_with_context; never refuses.
  [[nodiscard]] handlers::ConvertedStream create_responses_sse_stream_from_anthropic_with_context(
      std::shared_ptr<BodyStream> stream, handlers::CodexToolContext tools) const override;
  // streaming_codex_anthropic::responses_sse_events_from_anthropic_message; never refuses (a
  // failure is its "response.failed" frame).
  [[nodiscard]] std::expected<std::vector<std::string>, ProxyError> responses_sse_events_from_anthropic_message(
      const boost::json::value& message, const handlers::CodexToolContext& tools) const override;

  // --- Namespace tools of xAI-style upstreams ---
  // transform_codex_responses_namespace::namespace_restore_map / restore_value.
  handlers::NamespaceRestoreMap namespace_restore_map(const boost::json::value& body) const override;
  bool restore_value(boost::json::value& value, const handlers::NamespaceRestoreMap& map) const override;

  // --- Native Responses event streams ---
  // responses_late_arguments::create_late_arguments_repair_stream.
  std::shared_ptr<BodyStream> create_late_arguments_repair_stream(std::shared_ptr<BodyStream> stream) const override;
  // transform_codex_responses_xai_sanitize::create_xai_native_responses_sse_stream (names restored,
  // whole-number arguments as integers).
  std::shared_ptr<BodyStream> create_xai_native_responses_sse_stream(std::shared_ptr<BodyStream> stream,
                                                                     handlers::NamespaceRestoreMap map) const override;

  // --- Compaction turns and GitHub Copilot streams ---
  // codex_compaction::create_native_compaction_sse_stream.
  std::shared_ptr<BodyStream> create_native_compaction_sse_stream(std::shared_ptr<BodyStream> stream) const override;
  // copilot_responses::create_stable_item_id_stream.
  std::shared_ptr<BodyStream> create_stable_item_id_stream(std::shared_ptr<BodyStream> stream) const override;

  // --- Whole answers of xAI-style upstreams ---
  // transform_codex_responses_xai_sanitize::normalize_xai_function_call_integer_arguments_value.
  void normalize_xai_function_call_integer_arguments_value(boost::json::value& value) const override;
};

}  // namespace vevodaz::proxy::providers
