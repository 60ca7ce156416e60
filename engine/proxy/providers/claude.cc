/*
 * Picks the API format a Claude provider's upstream speaks and turns an Anthropic request body
 * into that format. get_claude_api_format settles the format from the provider's metadata and
 * settings; transform_claude_request_for_api_format then sends the body to the Gemini, Chat or
 * Responses translation, or returns it unchanged. The Chat and Responses paths read what they need
 * from the Anthropic body first, since translating consumes it, and then adjust the translated
 * result for the particular upstream. Translation steps go through a ClaudeTranslations object,
 * which one overload lets the caller supply.
 */
#include "engine/proxy/providers/claude.h"

#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/core/provider_kind.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/claude_gemini/request.h"
#include "engine/proxy/claude_responses/transform.h"
#include "engine/proxy/providers/claude_adapter.h"
#include "engine/proxy/providers/claude_reasoning.h"
#include "engine/proxy/providers/claude_reasoning_plan.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/providers/url_hosts.h"
#include "engine/proxy/session.h"
#include "engine/tools/codex_config/url_host.h"

namespace vevodaz::proxy::providers::claude {
namespace {

namespace json = boost::json;

// The logger is looked up on first use and kept in a function-local static, whose initialisation
// C++ guarantees to be thread-safe.
std::shared_ptr<spdlog::logger> logger() {
  static const auto l = log::get("proxy::providers::claude");
  return l;
}

// A declared format: one of the three translated formats as written, anything else "anthropic".
std::string declared_format(std::string_view value) {
  // The match is exact and case-sensitive, so a name in different case also falls back to the
  // Anthropic format.
  if (value == kApiFormatOpenAiChat || value == kApiFormatGeminiNative || value == kApiFormatOpenAiResponses) {
    return std::string(value);
  }
  return std::string(kApiFormatAnthropic);
}

// Folds just A to Z and compares other bytes as they are, so the result does not depend on the
// locale and non-ASCII letters must match exactly.
bool ascii_iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const auto lower = [](char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// Tries each start position that leaves room for the needle: "gemini" is found in "Google-Gemini"
// at offset 7. An empty needle matches any text.
bool contains_ascii_icase(std::string_view text, std::string_view needle) {
  if (needle.size() > text.size()) return false;
  for (std::size_t i = 0; i + needle.size() <= text.size(); ++i) {
    if (ascii_iequals(text.substr(i, needle.size()), needle)) return true;
  }
  return false;
}

// The legacy OpenRouter switch. JSON integers only count as numbers here: 1.0 is a fractional
// number to this test, and integers beyond int64 (which the reader keeps as uint64) are off.
bool compat_mode_on(const json::value& value) {
  if (value.is_bool()) return value.get_bool();
  if (value.is_int64()) return value.get_int64() != 0;
  if (value.is_uint64()) {
    const std::uint64_t n = value.get_uint64();
    // 9223372036854775807 is the largest value that still counts as on; 9223372036854775808 is
    // off.
    return n != 0 && n <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
  }
  if (value.is_string()) {
    const std::string_view trimmed = trim_unicode_whitespace(value.get_string());
    // " TRUE " and "1" switch the mode on; other strings, "yes" or "2" among them, leave it off.
    return trimmed == "1" || ascii_iequals(trimmed, "true");
  }
  return false;
}

// Null when the settings are not a JSON object, which lets setting() treat that case like a
// missing key.
const json::object* settings_of(const Provider& provider) { return provider.settings_config.if_object(); }

const json::value* setting(const Provider& provider, std::string_view key) {
  const json::object* settings = settings_of(provider);
  return settings == nullptr ? nullptr : settings->if_contains(key);
}

// The view points into the provider's settings, so it must not outlive them or be kept across a
// change to them.
std::optional<std::string_view> string_setting(const Provider& provider, std::string_view key) {
  const json::value* value = setting(provider, key);
  if (value == nullptr || !value->is_string()) return std::nullopt;
  return std::string_view(value->get_string());
}

// The base-URL settings a Claude provider may carry, in the order they are consulted; each only
// when it is a string.
std::array<std::optional<std::string_view>, 4> base_url_settings(const Provider& provider) {
  // Slots stay unset for missing or non-string settings, so callers must test each entry before
  // using it. The views borrow from the provider.
  std::array<std::optional<std::string_view>, 4> out;
  if (const json::value* env = setting(provider, "env"); env != nullptr && env->is_object()) {
    if (const json::value* url = env->get_object().if_contains("ANTHROPIC_BASE_URL"); url && url->is_string()) {
      out[0] = std::string_view(url->get_string());
    }
  }
  out[1] = string_setting(provider, "base_url");
  out[2] = string_setting(provider, "baseURL");
  out[3] = string_setting(provider, "apiEndpoint");
  return out;
}

// False when the metadata or its provider_type is absent, so callers need no check of their own.
bool is_provider_type(const Provider& provider, std::string_view type) {
  return provider.meta && provider.meta->provider_type && *provider.meta->provider_type == type;
}

// GitHub Copilot: its sign-in family, or a "baseUrl" whose host really is the Copilot API. Only
// the host counts, so a provider naming the Copilot domain in a path or query (an imported one,
// say) never has its requests shaped or keyed as a Copilot account's.
bool is_copilot_provider(const Provider& provider) {
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot) return true;
  // JSON keys are case-sensitive: this "baseUrl" is a different setting from the "baseURL" read by
  // base_url_settings.
  const auto base_url = string_setting(provider, "baseUrl");
  return base_url && is_copilot_api_url(*base_url);
}

// Chooses the session that may serve as a cache key. For Copilot just the body's metadata counts
// and session_id is ignored, even when the metadata yields nothing. For others session_id is
// trimmed, so " s1 " becomes "s1" and a blank one counts as no session.
std::optional<std::string> request_session(const json::value& body, const Provider& provider, bool copilot,
                                           const std::optional<std::string>& session_id) {
  if (copilot) {
    auto from_body = session::extract_from_metadata(body);
    if (!from_body) return std::nullopt;
    return std::move(from_body->id);
  }
  if (!session_id) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*session_id);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

// Folds a failed extraction into an empty string, which reasoning_content_for takes to mean that
// no base URL is known.
std::string base_url_or_empty(const Provider& provider) {
  auto base = ClaudeAdapter{}.extract_base_url(provider);
  return base ? std::move(*base) : std::string();
}

// Decides whether the Chat translation is asked to carry reasoning content. A Mistral base URL
// rules it out before anything else, even if the model name would match; after that a matching
// model name or any matching base-URL setting is enough. It reads "model" from the Anthropic body,
// so it has to run before that body is moved away.
bool reasoning_content_for(const json::value& body, const Provider& provider, const std::string& base_url) {
  if (!base_url.empty() && is_mistral_api(base_url)) return false;
  if (const json::object* request = body.if_object()) {
    if (const json::value* model = request->if_contains("model"); model != nullptr && model->is_string()) {
      if (is_reasoning_vendor_identifier(model->get_string())) return true;
    }
  }
  for (const auto& url : base_url_settings(provider)) {
    if (url && is_reasoning_vendor_identifier(*url)) return true;
  }
  return false;
}

// Goes through all the base-URL settings, not just the first one set, so an xAI host in any of
// them is enough.
bool names_xai_host(const Provider& provider) {
  static constexpr std::array<std::string_view, 1> kXaiHosts{kXaiApiHost};
  for (const auto& url : base_url_settings(provider)) {
    if (url && codex_config::codex_url_host_matches_any(*url, kXaiHosts)) return true;
  }
  return false;
}

// xAI sign-ins return their reasoning only when asked for it in encrypted form.
void include_encrypted_reasoning(json::value& responses_body) {
  static constexpr std::string_view kEncryptedReasoning = "reasoning.encrypted_content";
  json::object* body = responses_body.if_object();
  if (body == nullptr) return;
  // An existing array keeps its entries and gains the new one at most once: ["a"] becomes
  // ["a","reasoning.encrypted_content"], and a further call changes nothing. A missing "include",
  // or one that is not an array, is replaced by a new array.
  if (json::value* include = body->if_contains("include"); include != nullptr && include->is_array()) {
    json::array& items = include->get_array();
    for (const json::value& item : items) {
      if (item.is_string() && item.get_string() == kEncryptedReasoning) return;
    }
    items.emplace_back(kEncryptedReasoning);
    return;
  }
  (*body)["include"] = json::array{json::string(kEncryptedReasoning)};
}

// Builds the Chat body in a fixed order: plan from the Anthropic body, translate, adjust for the
// upstream, apply the plan. A translation error is returned at once, before any adjustment.
std::expected<json::value, ProxyError> to_chat(json::value body, const Provider& provider, bool copilot,
                                               const ClaudeTranslations& translations) {
  const std::string base_url = base_url_or_empty(provider);
  // The plan is drawn up from the Anthropic body, which the translation below consumes, and is
  // applied to the Chat body at the end.
  const claude_reasoning::EffortPlan effort = claude_reasoning::plan(body, provider, base_url);
  const bool reasoning_content = reasoning_content_for(body, provider, base_url);

  auto translated = translations.anthropic_to_openai_with_reasoning_content(std::move(body), reasoning_content);
  if (!translated) return translated;
  json::value& chat = *translated;

  // Only a key the user set goes out; a session id never reaches a Chat upstream.
  if (provider.meta && provider.meta->prompt_cache_key) {
    if (json::object* object = chat.if_object()) (*object)["prompt_cache_key"] = *provider.meta->prompt_cache_key;
  }
  translations.inject_openai_stream_include_usage(chat);
  if (copilot) {
    if (json::object* object = chat.if_object()) {
      object->erase("stop");
      // The model is read from the translated body, so this test sees the name that is about to be
      // sent. "Gemini" in any letter case counts.
      const json::value* model = object->if_contains("model");
      if (model != nullptr && model->is_string() && contains_ascii_icase(model->get_string(), "gemini")) {
        translations.demote_mid_conversation_system_messages(chat);
      }
    }
  }
  claude_reasoning::apply(chat, kApiFormatOpenAiChat, effort);
  return translated;
}

// Responses counterpart of to_chat. Here a session may stand in as the cache key, and the sign-in
// type steers both the translation and the xAI adjustments after it.
std::expected<json::value, ProxyError> to_responses(json::value body, const Provider& provider,
                                                    const std::optional<std::string>& session,
                                                    const ClaudeTranslations& translations) {
  const bool codex_oauth = is_provider_type(provider, "codex_oauth");
  const bool xai_oauth = is_provider_type(provider, "xai_oauth");
  const std::string base_url = base_url_or_empty(provider);
  const claude_reasoning::EffortPlan effort = claude_reasoning::plan(body, provider, base_url);

  std::optional<std::string> cache_key;
  std::string_view source = "none";
  // A key set in the metadata wins over the session: with "k1" there and session "s1", "k1" is
  // used. Even an empty string counts as set. With neither, the translation receives no key.
  if (provider.meta && provider.meta->prompt_cache_key) {
    cache_key = *provider.meta->prompt_cache_key;
    source = "explicit";
  } else if (session) {
    cache_key = *session;
    source = "session";
  }
  // Logs where the key came from and whether there is one, not the key itself.
  logger()->debug("[Cache] OpenAI Responses prompt_cache_key source={}, provider={}, codex_oauth={}, has_key={}",
                  source, provider.id, codex_oauth, cache_key.has_value());

  // Comparing with a set true keeps an unset option off, just like an explicit false.
  const bool fast_mode = provider.meta && provider.meta->codex_fast_mode == std::optional<bool>(true);
  auto translated = translations.anthropic_to_responses(std::move(body), cache_key, codex_oauth, fast_mode);
  if (!translated) return translated;
  json::value& responses = *translated;

  // The tool choice rewrite applies to an xAI sign-in and to any provider whose settings name the
  // xAI host, while encrypted reasoning is requested for the sign-in alone.
  if (xai_oauth || names_xai_host(provider)) translations.rewrite_xai_hosted_web_search_tool_choice(responses);
  if (xai_oauth) include_encrypted_reasoning(responses);
  claude_reasoning::apply(responses, kApiFormatOpenAiResponses, effort);
  return translated;
}

}  // namespace

std::expected<json::value, ProxyError> ClaudeTranslations::anthropic_to_openai_with_reasoning_content(
    json::value body, bool with_reasoning_content) const {
  return transform::anthropic_to_openai_with_reasoning_content(body, with_reasoning_content);
}

void ClaudeTranslations::inject_openai_stream_include_usage(json::value& chat_body) const {
  transform::inject_openai_stream_include_usage(chat_body);
}

void ClaudeTranslations::demote_mid_conversation_system_messages(json::value& chat_body) const {
  transform::demote_mid_conversation_system_messages(chat_body);
}

std::expected<json::value, ProxyError> ClaudeTranslations::anthropic_to_responses(
    json::value body, const std::optional<std::string>& prompt_cache_key, bool codex_oauth, bool fast_mode) const {
  return transform_responses::anthropic_to_responses(std::move(body), prompt_cache_key, codex_oauth, fast_mode);
}

// Passes on the translation's bool; to_responses ignores it, as the body is edited in place.
bool ClaudeTranslations::rewrite_xai_hosted_web_search_tool_choice(json::value& responses_body) const {
  return transform_responses::rewrite_xai_hosted_web_search_tool_choice(responses_body);
}

std::expected<json::value, ProxyError> ClaudeTranslations::anthropic_to_gemini_with_shadow(
    json::value body, GeminiShadowStore* shadow_store, std::string_view provider_id,
    const std::optional<std::string>& session_id) const {
  // Turns the optional string into an optional view without copying. The view borrows from
  // session_id, which outlives the call below.
  std::optional<std::string_view> session;
  if (session_id) session = *session_id;
  return transform_gemini::anthropic_to_gemini_with_shadow(std::move(body), shadow_store, provider_id, session);
}

// One shared const instance, created on first use; the overload without a translations argument
// relies on it.
const ClaudeTranslations& ClaudeTranslations::defaults() {
  static const ClaudeTranslations instance;
  return instance;
}

// The first source that applies wins: sign-in type, metadata api_format, settings api_format, the
// OpenRouter switch, then Anthropic. An unknown format name still ends the search: if the metadata
// holds one, the result is Anthropic even when the settings name the Chat format. A settings
// api_format that is not a string is passed over.
std::string get_claude_api_format(const Provider& provider) {
  if (provider.meta) {
    if (is_provider_type(provider, "xai_oauth") || is_provider_type(provider, "codex_oauth")) {
      return std::string(kApiFormatOpenAiResponses);
    }
    if (provider.meta->api_format) return declared_format(*provider.meta->api_format);
  }
  if (const auto format = string_setting(provider, "api_format")) return declared_format(*format);
  if (const json::value* compat = setting(provider, "openrouter_compat_mode"); compat && compat_mode_on(*compat)) {
    return std::string(kApiFormatOpenAiChat);
  }
  return std::string(kApiFormatAnthropic);
}

// Must list the same formats that transform_claude_request_for_api_format translates; a format
// added to one and not the other would make the two disagree.
bool claude_api_format_needs_transform(std::string_view api_format) {
  return api_format == kApiFormatOpenAiChat || api_format == kApiFormatGeminiNative ||
         api_format == kApiFormatOpenAiResponses;
}

std::expected<json::value, ProxyError> transform_claude_request_for_api_format(
    json::value body, const Provider& provider, std::string_view api_format,
    const std::optional<std::string>& session_id, GeminiShadowStore* shadow_store) {
  return transform_claude_request_for_api_format(std::move(body), provider, api_format, session_id, shadow_store,
                                                 ClaudeTranslations::defaults());
}

std::expected<json::value, ProxyError> transform_claude_request_for_api_format(
    json::value body, const Provider& provider, std::string_view api_format,
    const std::optional<std::string>& session_id, GeminiShadowStore* shadow_store,
    const ClaudeTranslations& translations) {
  if (api_format == kApiFormatGeminiNative) {
    // The Gemini translation keys its shadow turns by the session exactly as the caller named it.
    return translations.anthropic_to_gemini_with_shadow(std::move(body), shadow_store, provider.id, session_id);
  }
  const bool chat = api_format == kApiFormatOpenAiChat;
  // Any format other than the three translated ones, the Anthropic one included, returns the body
  // as it came, without looking at the provider.
  if (!chat && api_format != kApiFormatOpenAiResponses) return body;

  const bool copilot = is_copilot_provider(provider);
  if (chat) return to_chat(std::move(body), provider, copilot, translations);
  // The session is copied out of the body before the next line moves that body away. The Chat path
  // above gets no session at all.
  const std::optional<std::string> session = request_session(body, provider, copilot, session_id);
  return to_responses(std::move(body), provider, session, translations);
}

}  // namespace vevodaz::proxy::providers::claude
