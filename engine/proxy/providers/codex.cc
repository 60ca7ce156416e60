#include "engine/proxy/providers/codex.h"

#include <locale>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/object.hpp>

#include "engine/core/provider_kind.h"
#include "engine/core/toml_cache.h"
#include "engine/core/unicode_text.h"
#include "engine/live/project/codex.h"
#include "engine/tools/codex_config/config_values.h"
#include "engine/tools/codex_config/login.h"
#include "engine/tools/codex_config/predicates.h"
#include "engine/tools/codex_config/toml_values.h"
#include "engine/tools/codex_config/url_host.h"
#include "engine/tools/grok_config.h"

namespace vevodaz::proxy::providers::codex {
namespace {

namespace json = boost::json;
using codex_config::CodexCatalogToolProfile;

constexpr std::string_view kOfficialId = "codex-official";

const json::value* setting(const Provider& provider, std::string_view key) {
  const json::object* o = provider.settings_config.if_object();
  return o ? o->if_contains(key) : nullptr;
}

std::optional<std::string_view> string_setting(const Provider& provider, std::string_view key) {
  const json::value* v = setting(provider, key);
  if (!v || !v->is_string()) return std::nullopt;
  return std::string_view(v->get_string());
}

bool non_blank(std::optional<std::string_view> text) { return text && !trim_unicode_whitespace(*text).empty(); }

bool category_is_official(const Provider& provider) { return provider.category && *provider.category == "official"; }

bool typed(const Provider& provider, std::string_view type) {
  return provider.meta && provider.meta->provider_type && *provider.meta->provider_type == type;
}

std::optional<std::string_view> config_text(const Provider& provider) { return string_setting(provider, "config"); }

std::optional<std::string> declared_api_format(const Provider& provider) {
  if (provider.meta && provider.meta->api_format) return *provider.meta->api_format;
  if (auto f = string_setting(provider, "api_format")) return std::string(*f);
  if (auto f = string_setting(provider, "apiFormat")) return std::string(*f);
  return std::nullopt;
}

// settings "base_url", or "baseURL" when "base_url" is absent, when a string.
std::optional<std::string_view> settings_base_url(const Provider& provider) {
  if (setting(provider, "base_url")) return string_setting(provider, "base_url");
  return string_setting(provider, "baseURL");
}

bool managed_chatgpt_binding(const Provider& provider) {
  if (!provider.meta || !provider.meta->auth_binding) return false;
  const AuthBinding& b = *provider.meta->auth_binding;
  return b.source == AuthBindingSource::ManagedAccount && b.auth_provider && *b.auth_provider == "codex_oauth" &&
         non_blank(b.account_id ? std::optional<std::string_view>(*b.account_id) : std::nullopt);
}

}  // namespace

bool is_codex_official_provider(const Provider& provider) {
  if (provider.id == kOfficialId && category_is_official(provider)) return true;
  const json::value* auth = setting(provider, "auth");
  const json::value* config = setting(provider, "config");
  if (!auth || !auth->is_object()) return false;
  if (config && !config->is_null() && !config->is_string()) return false;

  for (std::string_view key : {"baseUrl", "baseURL", "base_url"}) {
    if (non_blank(string_setting(provider, key))) return false;
  }
  if (config && config->is_string()) {
    // The mirror of the official provider that unifies session histories is not a route of its own.
    // Only a "custom" model_provider can be that mirror: any other text is kept as it is without
    // the lossless parse that taking the mirror out needs (the proxy asks this on every attempt).
    const std::string_view raw(config->get_string());
    const auto parsed = parse_toml_shared(raw);
    const auto* provider_id = parsed ? parsed->get_as<std::string>("model_provider") : nullptr;
    std::string text(raw);
    if (provider_id && provider_id->get() == "custom") {
      if (auto stripped = codex_config::strip_codex_unified_session_bucket(raw)) text = std::move(*stripped);
    }
    if (codex_config::extract_codex_experimental_bearer_token(text)) return false;
    if (codex_config::extract_codex_base_url(text)) return false;
    if (const auto doc = parse_toml_shared(text)) {
      if (const auto* id = doc->get_as<std::string>("model_provider")) {
        const std::string_view trimmed = trim_unicode_whitespace(id->get());
        if (!trimmed.empty() && trimmed != "openai") return false;
      }
    }
  }
  if (managed_chatgpt_binding(provider)) return true;
  const json::value* key = auth->get_object().if_contains("OPENAI_API_KEY");
  if (key && key->is_string() && non_blank(std::string_view(key->get_string()))) return false;
  if (provider.id == kOfficialId) return true;
  return category_is_official(provider);
}

std::optional<std::string> extract_codex_wire_api_from_toml(std::string_view text) {
  const auto doc = parse_toml_shared(text);
  if (!doc) return std::nullopt;
  return codex_config::active_provider_str(*doc, "wire_api");
}

bool is_chat_completions_url(std::string_view url) {
  while (url.ends_with('/')) url.remove_suffix(1);
  constexpr std::string_view kSuffix = "/chat/completions";
  return url.size() >= kSuffix.size() &&
         boost::algorithm::iequals(url.substr(url.size() - kSuffix.size()), kSuffix, std::locale::classic());
}

bool codex_provider_uses_chat_completions(const Provider& provider) {
  if (const auto format = declared_api_format(provider)) return codex_config::is_chat_wire_api(*format);
  const auto text = config_text(provider);
  if (text) {
    if (const auto wire = extract_codex_wire_api_from_toml(*text)) return codex_config::is_chat_wire_api(*wire);
  }
  if (const auto url = settings_base_url(provider)) return is_chat_completions_url(*url);
  if (text) {
    if (const auto url = codex_config::extract_codex_base_url(*text)) return is_chat_completions_url(*url);
  }
  return false;
}

bool codex_provider_uses_anthropic(const Provider& provider) {
  if (const auto format = declared_api_format(provider)) return codex_config::is_anthropic_wire_api(*format);
  if (const auto text = config_text(provider)) {
    if (const auto wire = extract_codex_wire_api_from_toml(*text)) return codex_config::is_anthropic_wire_api(*wire);
  }
  return false;
}

bool is_codex_responses_endpoint(std::string_view path) {
  path = path.substr(0, path.find('?'));
  return path == "/responses" || path == "/v1/responses" || path == "/responses/compact" ||
         path == "/v1/responses/compact";
}

bool should_convert_codex_responses_to_anthropic(const Provider& provider, std::string_view path) {
  return is_codex_responses_endpoint(path) && codex_provider_uses_anthropic(provider);
}

bool provider_needs_responses_namespace_flatten(const Provider& provider,
                                                std::optional<std::string_view> requested_model) {
  if (typed(provider, "xai_oauth")) return true;
  const std::string_view text = config_text(provider).value_or("");
  const auto wire = extract_codex_wire_api_from_toml(text);
  if (wire && boost::algorithm::iequals(*wire, "responses", std::locale::classic())) {
    const auto url = codex_config::extract_codex_base_url(text);
    const std::string_view hosts[] = {kXaiApiHost};
    if (url && codex_config::codex_url_host_matches_any(*url, hosts)) return true;
  }
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot && requested_model) {
    const std::string_view model = trim_unicode_whitespace(*requested_model);
    if (model.size() >= 5 && boost::algorithm::istarts_with(model, "grok-", std::locale::classic())) return true;
  }
  return false;
}

CodexCatalogToolProfile resolve_codex_catalog_tool_profile(const Provider& provider) {
  if (is_codex_official_provider(provider) || typed(provider, "xai_oauth")) return CodexCatalogToolProfile::Native;
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot) return CodexCatalogToolProfile::ClassicNoOfficial;
  if (codex_provider_uses_anthropic(provider)) return CodexCatalogToolProfile::NativeNoOfficial;

  std::optional<std::string> url;
  if (const auto text = config_text(provider)) url = codex_config::extract_codex_base_url(*text);
  if (!url) {
    if (const auto own = settings_base_url(provider)) url = std::string(*own);
  }
  if (url && codex_config::codex_url_host_matches_any(*url, kNativeResponsesDomains) && !is_chat_completions_url(*url) &&
      !boost::algorithm::icontains(*url, "/paas/v4", std::locale::classic())) {
    return CodexCatalogToolProfile::Native;
  }
  const auto format = declared_api_format(provider);
  if (format == "openai_responses") return CodexCatalogToolProfile::Native;
  if (format == "anthropic") return CodexCatalogToolProfile::NativeNoOfficial;
  return CodexCatalogToolProfile::Classic;
}

bool codex_stack_upstream_rejects_web_search(const Provider& provider, std::optional<std::string_view> model) {
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot) return true;
  const live::project::CodexRow row{provider.settings_config, /*official=*/false,
                                    /*managed_auth=*/typed(provider, "xai_oauth")};
  const auto projection = live::project::CodexProjection::of(row);
  const std::string text =
      projection ? projection->catalog_input_text() : std::string(config_text(provider).value_or(""));
  if (codex_config::codex_native_gateway_rejects_web_search(text)) return true;
  return model && codex_config::codex_model_rejects_web_search(*model);
}

std::optional<std::string> codex_provider_upstream_model(const Provider& provider) {
  if (const auto model = string_setting(provider, "model")) {
    const std::string_view trimmed = trim_unicode_whitespace(*model);
    if (!trimmed.empty()) return std::string(trimmed);
  }
  const auto text = config_text(provider);
  if (!text) return std::nullopt;
  if (const auto grok = grok_config::extract_model_config(*text); grok && !grok->model.empty()) return grok->model;
  return codex_config::codex_top_level_model(*text);
}

}  // namespace vevodaz::proxy::providers::codex
