#include "engine/proxy/providers/claude_translation.h"

#include <utility>

#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/providers/claude_reasoning.h"

namespace vevodaz::proxy::providers::claude {

namespace json = boost::json;

ClaudeRequestTranslation::ClaudeRequestTranslation(std::shared_ptr<const ClaudeTranslations> translations)
    : translations_(translations ? std::move(translations)
                                 : std::shared_ptr<const ClaudeTranslations>(std::shared_ptr<void>(),
                                                                              &ClaudeTranslations::defaults())) {}

std::string ClaudeRequestTranslation::get_claude_api_format(const Provider& provider) const {
  return claude::get_claude_api_format(provider);
}

bool ClaudeRequestTranslation::api_format_needs_transform(std::string_view api_format) const {
  return claude_api_format_needs_transform(api_format);
}

std::expected<json::value, ProxyError> ClaudeRequestTranslation::transform_for_api_format(
    json::value body, const Provider& provider, std::string_view api_format,
    const std::optional<std::string>& session_id, GeminiShadowStore* gemini_shadow) const {
  return transform_claude_request_for_api_format(std::move(body), provider, api_format, session_id, gemini_shadow,
                                                 *translations_);
}

void ClaudeRequestTranslation::normalize_anthropic_messages_for_provider(json::value& body, const Provider& provider,
                                                                        std::string_view api_format) const {
  claude::normalize_anthropic_messages_for_provider(body, provider, api_format);
}

void ClaudeRequestTranslation::make_default_adaptive_thinking_explicit(json::value& body,
                                                                      std::string_view client_model) const {
  transform::make_default_adaptive_thinking_explicit(body, client_model);
}

}  // namespace vevodaz::proxy::providers::claude
