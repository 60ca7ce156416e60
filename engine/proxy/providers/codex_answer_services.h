// The Codex answer services start-up installs: the interim services of the Responses handler
// (handlers/codex_response_services.h) with the conversions of Chat Completions answers filled
// in, whole and streamed, and the late function-call argument repair of native Responses streams.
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

  // --- Native Responses event streams ---
  // responses_late_arguments::create_late_arguments_repair_stream.
  std::shared_ptr<BodyStream> create_late_arguments_repair_stream(std::shared_ptr<BodyStream> stream) const override;
};

}  // namespace vevodaz::proxy::providers
