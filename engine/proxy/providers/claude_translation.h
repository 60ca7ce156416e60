// The forwarder's Claude-side seam over this folder's functions: the API format choice, the
// request dispatcher and the history repairs for reasoning vendors.
//
//   ForwarderSeams seams = ForwarderSeams::installed();
//   seams.claude = std::make_shared<const claude::ClaudeRequestTranslation>();
//   ForwarderSeams::install(std::move(seams));
//
// The translators the dispatcher reaches are a `ClaudeTranslations` (claude.h): the default set
// until the Gemini translation exists, or one given at construction. No Gemini
// shadow store is passed yet, so Gemini turns are not replayed. Holds no per-request state.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/providers/claude.h"

namespace vevodaz::proxy::providers::claude {

class ClaudeRequestTranslation final : public forwarder::ClaudeTranslation {
 public:
  // `translations`: the translators to dispatch to; null means ClaudeTranslations::defaults().
  explicit ClaudeRequestTranslation(std::shared_ptr<const ClaudeTranslations> translations = nullptr);

  std::string get_claude_api_format(const Provider& provider) const override;
  // True exactly for "openai_chat", "gemini_native" and "openai_responses".
  bool api_format_needs_transform(std::string_view api_format) const override;
  // transform_claude_request_for_api_format with the forwarder's session id and no shadow store.
  std::expected<boost::json::value, ProxyError> transform_for_api_format(
      boost::json::value body, const Provider& provider, std::string_view api_format,
      const std::optional<std::string>& session_id) const override;
  void normalize_anthropic_messages_for_provider(boost::json::value& body, const Provider& provider,
                                                 std::string_view api_format) const override;
  void make_default_adaptive_thinking_explicit(boost::json::value& body,
                                               std::string_view client_model) const override;

 private:
  std::shared_ptr<const ClaudeTranslations> translations_;  // never null
};

}  // namespace vevodaz::proxy::providers::claude
