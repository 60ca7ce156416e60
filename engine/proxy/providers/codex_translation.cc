/*
 * Connects the forwarder's CodexTranslation interface to the free functions that do the work. Most
 * methods only pass their arguments on; two also decide something, namely repair_tool_history_for,
 * which first tests the base URL, and restore_chat_history, which accepts a missing store.
 * Rewrites taking a mutable reference edit the body in place, while the two format translations
 * consume a body and return a new one or a ProxyError. The object keeps nothing between calls, so
 * the order of the rewrites is up to the caller.
 */
#include "engine/proxy/providers/codex_translation.h"

#include "engine/proxy/providers/codex.h"
#include "engine/proxy/codex_chat/history.h"
#include "engine/proxy/codex_chat/common.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/providers/codex_responses_arguments.h"
#include "engine/proxy/providers/codex_rewrites.h"
#include "engine/proxy/codex_chat/moonshot_schema.h"
#include "engine/proxy/codex_native/kimi_history.h"
#include "engine/proxy/codex_anthropic/transform.h"
#include "engine/proxy/codex_chat/request.h"

namespace vevodaz::proxy::providers::codex {

namespace json = boost::json;

bool CodexRequestTranslation::is_codex_official_provider(const Provider& provider) const {
  // The `codex::` qualifier is needed: inside the class the bare name finds this method first, and
  // the call would recurse without end. The same holds for the other forwards to functions of
  // equal name in this namespace.
  return codex::is_codex_official_provider(provider);
}

bool CodexRequestTranslation::is_codex_responses_endpoint(std::string_view endpoint) const {
  return codex::is_codex_responses_endpoint(endpoint);
}

bool CodexRequestTranslation::codex_provider_uses_chat_completions(const Provider& provider) const {
  return codex::codex_provider_uses_chat_completions(provider);
}

bool CodexRequestTranslation::should_convert_codex_responses_to_anthropic(const Provider& provider,
                                                                          std::string_view endpoint) const {
  return codex::should_convert_codex_responses_to_anthropic(provider, endpoint);
}

// The function's result is dropped because the interface returns void, so a caller that must know
// whether the model changed has to compare the body itself.
void CodexRequestTranslation::apply_codex_upstream_model(const Provider& provider, json::value& body) const {
  (void)codex::apply_codex_upstream_model(provider, body);
}

void CodexRequestTranslation::apply_codex_chat_upstream_model(const Provider& provider, json::value& body) const {
  (void)codex::apply_codex_chat_upstream_model(provider, body);
}

std::expected<json::value, ProxyError> CodexRequestTranslation::responses_to_chat_completions(
    json::value body, const std::optional<CodexChatReasoningConfig>& reasoning, bool keep_reasoning_content) const {
  // The body is a by-value parameter and is moved on, so a caller that wants to try again with the
  // Responses form must keep its own copy.
  return transform_codex_chat::responses_to_chat_completions_with_reasoning(std::move(body), reasoning,
                                                                          keep_reasoning_content);
}

std::expected<json::value, ProxyError> CodexRequestTranslation::responses_request_to_anthropic(
    json::value body, std::uint32_t default_max_tokens) const {
  // The Messages API requires max_tokens, which a Responses request may lack; hence the default
  // handed along.
  return transform_codex_anthropic::responses_request_to_anthropic(std::move(body), default_max_tokens);
}

std::size_t CodexRequestTranslation::fill_gemini_thought_signature_fallback(json::value& body) const {
  return codex_chat_common::fill_gemini_thought_signature_fallback(body);
}

void CodexRequestTranslation::inject_codex_chat_prompt_cache_key(
    const Provider& provider, json::value& body, const std::optional<std::string>& prompt_cache_key,
    const std::optional<std::string>& client_session_id) const {
  (void)codex::inject_codex_chat_prompt_cache_key(provider, body, prompt_cache_key, client_session_id);
}

bool CodexRequestTranslation::repair_tool_history_for(std::string_view base_url, json::value& body) const {
  // The URL test comes first and short-circuits, so for other upstreams the history is not
  // touched. False therefore also covers the case where the repair did not apply.
  return transform_codex_responses_kimi_history::upstream_rejects_messages_inside_tool_calls(base_url) &&
         transform_codex_responses_kimi_history::repair_tool_history(body);
}

std::size_t CodexRequestTranslation::wrap_ref_siblings_in_chat_tools(json::value& body) const {
  return transform_codex_chat_moonshot_schema::wrap_ref_siblings_in_chat_tools(body);
}

std::size_t CodexRequestTranslation::restore_chat_history(json::value& body,
                                                          codex_chat_history::CodexChatHistoryStore* history,
                                                          std::string_view scope) const {
  // The store is borrowed and may be null; then the body stays as it is and the count is 0.
  return history ? history->enrich_request(body, scope) : 0;
}

bool CodexRequestTranslation::strip_codex_openai_only_request_fields(json::value& body) const {
  return codex::strip_codex_openai_only_request_fields(body);
}

bool CodexRequestTranslation::strip_codex_hosted_web_search(json::value& body) const {
  return codex::strip_codex_hosted_web_search(body);
}

// Compaction through native Responses upstreams.

bool CodexRequestTranslation::scrub_vevodaz_state_for_official(json::value& body) const {
  return codex_compaction::scrub_vevodaz_state_for_official(body);
}

bool CodexRequestTranslation::prepare_native_third_party_request(json::value& body) const {
  return codex_compaction::prepare_native_third_party_request(body);
}

std::optional<json::value> CodexRequestTranslation::compaction_retry_without_tool_choice(
    const json::value& body) const {
  // The body is read-only here: a retry body is a separate value, and an empty optional means
  // there is none to send.
  return codex_compaction::compaction_retry_without_tool_choice(body);
}

// Replayed call arguments that repeat a key.

std::size_t CodexRequestTranslation::dedupe_duplicate_argument_keys(json::value& body) const {
  return codex_responses_arguments::dedupe_duplicate_argument_keys(body);
}

}  // namespace vevodaz::proxy::providers::codex
