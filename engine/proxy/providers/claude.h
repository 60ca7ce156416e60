// The wire format a Claude-side provider's upstream speaks, and the dispatcher that turns one
// Anthropic Messages request into a request of that format.
//
//   std::string format = claude::get_claude_api_format(provider);     // "anthropic", "openai_chat", ...
//   if (claude::claude_api_format_needs_transform(format)) {
//     auto out = claude::transform_claude_request_for_api_format(std::move(body), provider, format,
//                                                                session_id, &shadow_store);
//   }
//
// The dispatcher chooses the translator and does everything around it: the session and the
// prompt-cache key, the reasoning-effort plan (computed on the request, applied last), the
// GitHub Copilot edits and the xAI edits. The translators themselves sit behind
// `ClaudeTranslations`, so each can be filled (or faked in a test) on its own; the default one
// translates to Chat Completions, Responses and Gemini.
// Everything here is pure apart from one debug record; any number of requests may call it at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/proxy/error.h"

namespace vevodaz {
struct Provider;
}  // namespace vevodaz

namespace vevodaz::proxy::providers {

// The process-wide store of recent Gemini model turns (owned by the proxy state, with its own
// lock); only the Gemini translation reads it. Declared here so callers can pass it along.
class GeminiShadowStore;

namespace claude {

// The four API formats; `get_claude_api_format` returns one of these and nothing else.
inline constexpr std::string_view kApiFormatAnthropic = "anthropic";
inline constexpr std::string_view kApiFormatOpenAiChat = "openai_chat";
inline constexpr std::string_view kApiFormatOpenAiResponses = "openai_responses";
inline constexpr std::string_view kApiFormatGeminiNative = "gemini_native";

// The translators the dispatcher chooses among. Each translation takes the request over and
// returns the upstream body or a ProxyError that the dispatcher passes on unchanged. The base
// class is the default set: Chat Completions, Responses and Gemini by the built translations (the
// Responses one refuses a web-search tool it cannot carry with InvalidRequest; claude_gemini/request.h
// for Gemini). Implementations hold no per-request state and are safe to share.
class ClaudeTranslations {
 public:
  virtual ~ClaudeTranslations() = default;

  // --- Chat Completions ---
  // `with_reasoning_content`: assistant tool-call turns carry their thinking as
  // "reasoning_content" (reasoning vendors require it).
  [[nodiscard]] virtual std::expected<boost::json::value, ProxyError> anthropic_to_openai_with_reasoning_content(
      boost::json::value body, bool with_reasoning_content) const;
  // For a streamed body: "stream_options"."include_usage" true.
  virtual void inject_openai_stream_include_usage(boost::json::value& chat_body) const;
  // Mid-conversation system messages become user messages (upstreams that refuse them).
  virtual void demote_mid_conversation_system_messages(boost::json::value& chat_body) const;

  // --- OpenAI Responses ---
  // `prompt_cache_key`: the upstream cache key, if any; `codex_oauth`: the provider signs in with
  // ChatGPT; `fast_mode`: the provider's fast-mode option.
  [[nodiscard]] virtual std::expected<boost::json::value, ProxyError> anthropic_to_responses(
      boost::json::value body, const std::optional<std::string>& prompt_cache_key, bool codex_oauth,
      bool fast_mode) const;
  // xAI: a "tool_choice" naming web search keeps only the web-search tools; true when rewritten.
  virtual bool rewrite_xai_hosted_web_search_tool_choice(boost::json::value& responses_body) const;

  // --- Gemini generateContent ---
  // `shadow_store` may be null (no store: earlier Gemini turns are not replayed); `session_id` is
  // passed exactly as the caller of the dispatcher gave it.
  [[nodiscard]] virtual std::expected<boost::json::value, ProxyError> anthropic_to_gemini_with_shadow(
      boost::json::value body, GeminiShadowStore* shadow_store, std::string_view provider_id,
      const std::optional<std::string>& session_id) const;

  // A shared instance of the default set.
  static const ClaudeTranslations& defaults();
};

// The API format of `provider`'s upstream. Never fails: first rule that applies,
// - "providerType" "xai_oauth" or "codex_oauth": "openai_responses";
// - meta "apiFormat" when set, else a string settings "api_format": the value when it is exactly
//   one of the three translated formats, else "anthropic" (no later rule is consulted);
// - settings "openrouter_compat_mode" on (true, a non-zero integer within int64, or the text
//   "1"/"true" trimmed and ASCII-lower-cased): "openai_chat";
// - otherwise "anthropic".
std::string get_claude_api_format(const Provider& provider);

// True exactly for "openai_chat", "gemini_native" and "openai_responses" (case-sensitive).
bool claude_api_format_needs_transform(std::string_view api_format);

// `body` (an Anthropic Messages request, taken over) as the upstream request of `api_format`.
// - "openai_chat": translated with reasoning content for reasoning vendors (never on the Mistral
//   API); the provider's explicit "promptCacheKey" as "prompt_cache_key"; stream usage requested;
//   for GitHub Copilot, "stop" removed and, for Gemini models, system messages demoted.
// - "openai_responses": translated with the cache key (the provider's "promptCacheKey", else the
//   session id), the ChatGPT sign-in flag and fast mode; xAI web-search rewrite for xAI
//   providers; "reasoning.encrypted_content" in "include" for xAI sign-ins.
// - "gemini_native": the Gemini translation with `shadow_store`, the provider id and `session_id`
//   as given.
// - any other format ("anthropic" included): `body` unchanged.
// For Chat and Responses the reasoning-effort plan is computed on the request and applied last.
// `session_id`: the request's session (trimmed; blank counts as none); GitHub Copilot providers
// take theirs from the body's "metadata" instead. A translator's error is returned unchanged;
// the dispatcher itself rejects nothing. `translations` defaults to ClaudeTranslations::defaults().
[[nodiscard]] std::expected<boost::json::value, ProxyError> transform_claude_request_for_api_format(
    boost::json::value body, const Provider& provider, std::string_view api_format,
    const std::optional<std::string>& session_id, GeminiShadowStore* shadow_store);
[[nodiscard]] std::expected<boost::json::value, ProxyError> transform_claude_request_for_api_format(
    boost::json::value body, const Provider& provider, std::string_view api_format,
    const std::optional<std::string>& session_id, GeminiShadowStore* shadow_store,
    const ClaudeTranslations& translations);

}  // namespace claude
}  // namespace vevodaz::proxy::providers
