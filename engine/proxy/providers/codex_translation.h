// The forwarder's Codex-side seam over this folder's Codex functions: the routing predicates
// (codex.h), the upstream model and the field strips of the request rewrites (codex_rewrites.h),
// the prompt cache key of Chat upstreams and the Moonshot schema rewrite
// (codex_chat/moonshot_schema.h).
//
//   ForwarderSeams seams = ForwarderSeams::installed();
//   seams.codex = std::make_shared<const codex::CodexRequestTranslation>();
//   ForwarderSeams::install(std::move(seams));
//
// The translation to Chat Completions is codex_chat/request.h's, the one to Anthropic
// Messages codex_anthropic/transform.h's; the compaction rewrites of native Responses upstreams
// codex_native/compaction.h's. Holds no per-request state.
#pragma once

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/provider.h"
#include "engine/proxy/forwarder/seams.h"

namespace vevodaz::proxy::providers::codex {

class CodexRequestTranslation final : public forwarder::CodexTranslation {
 public:
  bool is_codex_official_provider(const Provider& provider) const override;
  bool is_codex_responses_endpoint(std::string_view endpoint) const override;
  bool codex_provider_uses_chat_completions(const Provider& provider) const override;
  bool should_convert_codex_responses_to_anthropic(const Provider& provider,
                                                   std::string_view endpoint) const override;
  void apply_codex_upstream_model(const Provider& provider, boost::json::value& body) const override;
  void apply_codex_chat_upstream_model(const Provider& provider, boost::json::value& body) const override;
  // transform_codex_chat_request.h.
  std::expected<boost::json::value, ProxyError> responses_to_chat_completions(
      boost::json::value body, const std::optional<CodexChatReasoningConfig>& reasoning,
      bool keep_reasoning_content) const override;
  // transform_codex_anthropic.h.
  std::expected<boost::json::value, ProxyError> responses_request_to_anthropic(
      boost::json::value body, std::uint32_t default_max_tokens) const override;
  // Gemini 3 and later: the current turn's calls without a thought signature get Gemini's
  // documented skip placeholder (codex_chat/common.h); the number filled.
  std::size_t fill_gemini_thought_signature_fallback(boost::json::value& body) const override;
  // The client's own "prompt_cache_key" first, else the client's session id.
  void inject_codex_chat_prompt_cache_key(const Provider& provider, boost::json::value& body,
                                          const std::optional<std::string>& prompt_cache_key,
                                          const std::optional<std::string>& client_session_id) const override;
  // Moonshot and Kimi Chat upstreams: "$ref" beside other keywords moves into "allOf"; the
  // number of tools whose schema changed.
  std::size_t wrap_ref_siblings_in_chat_tools(boost::json::value& body) const override;
  // The cached calls of earlier Chat-served answers put back into the request's "input", and its
  // call items completed (codex_chat/history.h).
  std::size_t restore_chat_history(boost::json::value& body,
                                   codex_chat_history::CodexChatHistoryStore* history,
                                   std::string_view scope) const override;
  bool strip_codex_openai_only_request_fields(boost::json::value& body) const override;
  bool strip_codex_hosted_web_search(boost::json::value& body) const override;
  // Kimi, Moonshot and DeepSeek upstreams: assistant messages moved out of tool-call groups
  // (codex_native/kimi_history.h).
  bool repair_tool_history_for(std::string_view base_url, boost::json::value& body) const override;

  // --- Compaction through native Responses upstreams (codex_native/compaction.h) ---
  bool scrub_vevodaz_state_for_official(boost::json::value& body) const override;
  bool prepare_native_third_party_request(boost::json::value& body) const override;
  std::optional<boost::json::value> compaction_retry_without_tool_choice(
      const boost::json::value& body) const override;

  // --- Replayed call arguments that repeat a key (codex_responses_arguments.h) ---
  std::size_t dedupe_duplicate_argument_keys(boost::json::value& body) const override;
};

}  // namespace vevodaz::proxy::providers::codex
