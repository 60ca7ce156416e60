#include "engine/proxy/providers/codex_adapter.h"

#include <locale>
#include <memory>

#include <boost/algorithm/string/predicate.hpp>
#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/provider_kind.h"
#include "engine/tools/grok_config/model.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/providers/codex.h"
#include "engine/proxy/providers/codex_config_snapshot.h"
#include "engine/proxy/sign_in/copilot_auth.h"
#include "engine/proxy/providers/hosts.h"

namespace vevodaz::proxy::providers {
namespace {

namespace json = boost::json;
using forwarder::AuthHeaders;
using forwarder::AuthInfo;
using forwarder::AuthStrategy;

std::string_view view(const json::string& s) { return {s.data(), s.size()}; }

std::string_view without_trailing_slashes(std::string_view text) {
  while (text.ends_with('/')) text.remove_suffix(1);
  return text;
}

const json::value* member(const json::value* object, std::string_view key) {
  const json::object* o = object ? object->if_object() : nullptr;
  return o ? o->if_contains(key) : nullptr;
}

const json::value* setting(const Provider& provider, std::string_view key) {
  return member(&provider.settings_config, key);
}

std::optional<std::string_view> as_string(const json::value* v) {
  if (!v || !v->is_string()) return std::nullopt;
  return view(v->get_string());
}

// A string member whose trimmed text is not blank, trimmed.
std::optional<std::string> credential_text(const json::value* v) {
  const auto text = as_string(v);
  if (!text) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(*text);
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool typed(const Provider& provider, std::string_view type) {
  return provider.meta && provider.meta->provider_type && *provider.meta->provider_type == type;
}

// The characters after the first `base_url = ` + quote up to the next quote.
std::optional<std::string_view> scan_quoted_base_url(std::string_view text, char quote) {
  const std::string opener = std::string("base_url = ") + quote;
  const std::size_t start = text.find(opener);
  if (start == std::string_view::npos) return std::nullopt;
  const std::size_t from = start + opener.size();
  const std::size_t end = text.find(quote, from);
  if (end == std::string_view::npos) return std::nullopt;
  return text.substr(from, end - from);
}

std::optional<std::string> base_url_from_config_text(std::string_view text) {
  const auto values = CodexConfigSnapshot::of(text);
  if (values.grok) return values.grok->base_url;
  if (values.base_url) return std::string(without_trailing_slashes(*values.base_url));
  // A text that is not TOML (or names its base URL some other way) may still spell it plainly.
  auto scanned = scan_quoted_base_url(text, '"');
  if (!scanned) scanned = scan_quoted_base_url(text, '\'');
  if (scanned) return std::string(without_trailing_slashes(*scanned));
  return std::nullopt;
}

std::optional<std::string> credential_from_config_text(std::string_view text) {
  const auto values = CodexConfigSnapshot::of(text);
  if (values.grok) {
    if (values.grok->api_key) return *values.grok->api_key;
    if (values.grok->env_key) {
      // The key lives in the environment the Grok model names; read it as the Grok reader does.
      if (auto credentials = grok_config::extract_credentials(text)) return std::move(credentials->second);
    }
  }
  return values.bearer_token;
}

std::expected<std::string, ProxyError> checked(std::string value) {
  if (!forwarder::is_valid_header_value(value)) {
    return std::unexpected(
        ProxyError::auth(fmt::format("invalid auth header value: {}", forwarder::kInvalidHeaderValueText)));
  }
  return value;
}

}  // namespace

std::string_view CodexAdapter::name() const { return "Codex"; }

std::expected<std::string, ProxyError> CodexAdapter::extract_base_url(const Provider& provider) const {
  if (codex::is_codex_official_provider(provider)) return std::string(kChatGptSignInBase);
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot) return std::string(kGitHubCopilotApiOrigin);
  if (typed(provider, "xai_oauth")) return std::string(kXaiSignInBase);
  for (std::string_view key : {"base_url", "baseURL"}) {
    if (const auto url = as_string(setting(provider, key))) return std::string(without_trailing_slashes(*url));
  }
  if (const json::value* config = setting(provider, "config")) {
    if (const auto url = as_string(member(config, "base_url"))) return std::string(without_trailing_slashes(*url));
    if (const auto text = as_string(config)) {
      if (auto url = base_url_from_config_text(*text)) return std::move(*url);
    }
  }
  return std::unexpected(ProxyError::config(std::string(kCodexMissingBaseUrlText)));
}

std::optional<AuthInfo> CodexAdapter::extract_auth(const Provider& provider) const {
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot) {
    return AuthInfo{std::string(kGitHubCopilotPlaceholderKey), std::nullopt, AuthStrategy::GitHubCopilot};
  }
  if (typed(provider, "xai_oauth")) {
    return AuthInfo{std::string(kXaiOAuthPlaceholderKey), std::nullopt, AuthStrategy::XaiOAuth};
  }

  std::optional<std::string> key = credential_text(member(setting(provider, "env"), "OPENAI_API_KEY"));
  if (!key) key = credential_text(member(setting(provider, "auth"), "OPENAI_API_KEY"));
  if (!key) {
    // Top level: "apiKey" first; inside "config": "api_key" first.
    const json::value* top = setting(provider, "apiKey");
    key = credential_text(top ? top : setting(provider, "api_key"));
  }
  const json::value* config = setting(provider, "config");
  if (!key) {
    const json::value* inner = member(config, "api_key");
    key = credential_text(inner ? inner : member(config, "apiKey"));
  }
  if (!key) {
    if (const auto text = as_string(config)) key = credential_from_config_text(*text);
  }
  if (!key) return std::nullopt;

  const auto& field = provider.meta ? provider.meta->api_key_field : std::nullopt;
  const bool anthropic = field && boost::algorithm::iequals(*field, "ANTHROPIC_API_KEY", std::locale::classic()) &&
                         codex::codex_provider_uses_anthropic(provider);
  return AuthInfo{std::move(*key), std::nullopt, anthropic ? AuthStrategy::Anthropic : AuthStrategy::Bearer};
}

std::string CodexAdapter::build_url(std::string_view base_url, std::string_view endpoint) const {
  const std::string_view base = without_trailing_slashes(base_url);
  while (endpoint.starts_with('/')) endpoint.remove_prefix(1);
  const std::size_t scheme = base.find("://");
  const std::string_view after_scheme = scheme == std::string_view::npos ? base : base.substr(scheme + 3);
  const bool has_path = base.ends_with("/v1") || after_scheme.find('/') != std::string_view::npos;

  std::string url(base);
  url += has_path ? "/" : "/v1/";
  url += endpoint;
  constexpr std::string_view kDoubled = "/v1/v1";
  while (url.find(kDoubled) != std::string::npos) {
    std::string collapsed;
    collapsed.reserve(url.size());
    std::size_t from = 0;
    for (std::size_t at = url.find(kDoubled); at != std::string::npos; at = url.find(kDoubled, from)) {
      collapsed.append(url, from, at - from).append("/v1");
      from = at + kDoubled.size();
    }
    collapsed.append(url, from);
    url = std::move(collapsed);
  }
  return url;
}

std::expected<AuthHeaders, ProxyError> CodexAdapter::get_auth_headers(const AuthInfo& auth) const {
  if (auth.strategy == AuthStrategy::GitHubCopilot) return copilot_auth::build_copilot_request_headers(auth.api_key);
  const bool api_key_header = auth.strategy == AuthStrategy::Anthropic;
  auto value = checked(api_key_header ? auth.api_key : "Bearer " + auth.api_key);
  if (!value) return std::unexpected(std::move(value).error());
  AuthHeaders headers;
  headers.emplace_back(api_key_header ? "x-api-key" : "authorization", std::move(*value));
  return headers;
}

}  // namespace vevodaz::proxy::providers
