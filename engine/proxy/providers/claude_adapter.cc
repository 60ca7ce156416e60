#include "engine/proxy/providers/claude_adapter.h"

#include <array>
#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/provider_kind.h"
#include "engine/core/unicode_text.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/providers/claude.h"
#include "engine/proxy/providers/gemini.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/sign_in/copilot_auth.h"

namespace vevodaz::proxy::providers {
namespace {

namespace json = boost::json;

const auto& logger() {
  static const auto l = log::get("proxy::providers::claude");
  return l;
}

// The environment keys that may carry a Claude provider's credential, in the order they are tried.
constexpr std::array<std::string_view, 6> kCredentialEnvKeys = {
    "ANTHROPIC_AUTH_TOKEN", "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY",
    "OPENAI_API_KEY",       "GEMINI_API_KEY",    "AWS_BEARER_TOKEN_BEDROCK"};

const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

const json::value* env_member(const Provider& provider, std::string_view key) {
  const json::value* env = member(provider.settings_config, "env");
  return env ? member(*env, key) : nullptr;
}

bool is_string(const json::value* value, std::string_view text) {
  return value != nullptr && value->is_string() && std::string_view(value->get_string()) == text;
}

// The trimmed text of a string value that is not blank.
std::optional<std::string> non_blank(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(std::string_view(value->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

bool provider_type_is(const Provider& provider, std::string_view type) {
  return provider.meta && provider.meta->provider_type && *provider.meta->provider_type == type;
}

struct FoundKey {
  std::string text;
  std::string_view source;  // the environment key's name, or "apiKey/api_key"
};

// The credential and where it was found, without logging.
std::optional<FoundKey> find_key(const Provider& provider) {
  if (member(provider.settings_config, "env") != nullptr) {
    for (std::string_view name : kCredentialEnvKeys) {
      if (auto key = non_blank(env_member(provider, name))) return FoundKey{std::move(*key), name};
    }
  }
  const json::value* api_key = member(provider.settings_config, "apiKey");
  if (api_key == nullptr) api_key = member(provider.settings_config, "api_key");
  if (auto key = non_blank(api_key)) return FoundKey{std::move(*key), "apiKey/api_key"};
  return std::nullopt;
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

ProxyError invalid_auth_value() {
  return ProxyError::auth(fmt::format("invalid auth header value: {}", forwarder::kInvalidHeaderValueText));
}

std::expected<AuthHeaders, ProxyError> checked(AuthHeaders headers) {
  for (const auto& [name, value] : headers) {
    if (!forwarder::is_valid_header_value(value)) return std::unexpected(invalid_auth_value());
  }
  return headers;
}

}  // namespace

std::string_view ClaudeAdapter::name() const { return "Claude"; }

std::expected<std::string, ProxyError> ClaudeAdapter::extract_base_url(const Provider& provider) const {
  if (provider_type_is(provider, "xai_oauth")) return std::string(kXaiSignInBase);
  if (provider_type_is(provider, "codex_oauth")) return std::string(kChatGptSignInBase);
  for (const json::value* candidate :
       {env_member(provider, "ANTHROPIC_BASE_URL"), member(provider.settings_config, "base_url"),
        member(provider.settings_config, "baseURL"), member(provider.settings_config, "apiEndpoint")}) {
    if (candidate != nullptr && candidate->is_string()) {
      return without_trailing_slashes(std::string_view(candidate->get_string()));
    }
  }
  return std::unexpected(ProxyError::config("Claude Provider 缺少 base_url 配置"));
}

std::optional<std::string> ClaudeAdapter::extract_key(const Provider& provider) {
  auto found = find_key(provider);
  if (!found) {
    logger()->warn("[Claude] 未找到有效的 API Key");
    return std::nullopt;
  }
  logger()->debug("[Claude] 使用 {}", found->source);
  return std::move(found->text);
}

bool ClaudeAdapter::is_github_copilot(const Provider& provider) {
  if (ProviderKind::of(provider) == ProviderKind::GithubCopilot) return true;
  // The host decides, never the domain's text somewhere in the URL: a provider that names the
  // Copilot domain in its path or query must not receive the user's Copilot token.
  auto base = ClaudeAdapter{}.extract_base_url(provider);
  return base && is_copilot_api_url(*base);
}

std::optional<AuthStrategy> ClaudeAdapter::infer_anthropic_auth_strategy(const Provider& provider) {
  if (member(provider.settings_config, "env") == nullptr) return std::nullopt;
  if (non_blank(env_member(provider, "ANTHROPIC_AUTH_TOKEN"))) return AuthStrategy::ClaudeAuth;
  if (non_blank(env_member(provider, "ANTHROPIC_API_KEY"))) return AuthStrategy::Anthropic;
  return std::nullopt;
}

std::optional<ClaudeProviderType> ClaudeAdapter::provider_type(const Provider& provider) const {
  if (claude::get_claude_api_format(provider) == claude::kApiFormatGeminiNative) {
    auto key = find_key(provider);
    const bool oauth = key && (key->text.starts_with(kGoogleOAuthTokenPrefix) || key->text.starts_with('{'));
    return oauth ? ClaudeProviderType::GeminiOAuth : ClaudeProviderType::Gemini;
  }
  if (provider_type_is(provider, "xai_oauth")) return ClaudeProviderType::XaiOAuth;
  if (provider_type_is(provider, "codex_oauth")) return ClaudeProviderType::CodexOAuth;
  if (is_github_copilot(provider)) return ClaudeProviderType::GitHubCopilot;
  if (auto base = extract_base_url(provider); base && base->find(kOpenRouterDomain) != std::string::npos) {
    return ClaudeProviderType::OpenRouter;
  }
  if (is_string(member(provider.settings_config, "auth_mode"), "bearer_only")) return ClaudeProviderType::ClaudeAuth;
  if (is_string(env_member(provider, "AUTH_MODE"), "bearer_only")) return ClaudeProviderType::ClaudeAuth;
  return ClaudeProviderType::Claude;
}

std::optional<AuthInfo> ClaudeAdapter::extract_auth(const Provider& provider) const {
  const ClaudeProviderType type = *provider_type(provider);
  switch (type) {
    case ClaudeProviderType::XaiOAuth:
      return AuthInfo{std::string(kXaiOAuthPlaceholderKey), std::nullopt, AuthStrategy::XaiOAuth};
    case ClaudeProviderType::CodexOAuth:
      return AuthInfo{std::string(kCodexOAuthPlaceholderKey), std::nullopt, AuthStrategy::CodexOAuth};
    case ClaudeProviderType::GitHubCopilot:
      return AuthInfo{std::string(kGitHubCopilotPlaceholderKey), std::nullopt, AuthStrategy::GitHubCopilot};
    default:
      break;
  }
  auto key = extract_key(provider);
  if (!key) return std::nullopt;
  AuthInfo auth{.api_key = std::move(*key), .access_token = std::nullopt, .strategy = AuthStrategy::Anthropic};
  switch (type) {
    case ClaudeProviderType::ClaudeAuth:
      auth.strategy = AuthStrategy::ClaudeAuth;
      break;
    case ClaudeProviderType::Gemini:
      auth.strategy = AuthStrategy::Google;
      break;
    case ClaudeProviderType::GeminiOAuth:
      auth.strategy = AuthStrategy::GoogleOAuth;
      if (auto token = GeminiAdapter::parse_oauth_credentials(auth.api_key)) {
        // An empty token still goes out as the (empty) bearer: sending the credential text in
        // its place would hand its refresh token to the upstream.
        if (token->empty()) {
          logger()->warn(
              "[Gemini OAuth] access_token missing or empty for provider `{}`; bearer auth will likely fail with "
              "401. Refresh ~/.gemini/oauth_creds.json via the gemini CLI to obtain a new token.",
              provider.id);
        }
        auth.access_token = std::move(*token);
      }
      break;
    case ClaudeProviderType::OpenRouter:
      auth.strategy = AuthStrategy::Bearer;
      break;
    default: {
      const std::string format = claude::get_claude_api_format(provider);
      if (format == claude::kApiFormatOpenAiResponses || format == claude::kApiFormatOpenAiChat) {
        auth.strategy = AuthStrategy::Bearer;
      } else {
        auth.strategy = infer_anthropic_auth_strategy(provider).value_or(AuthStrategy::Anthropic);
      }
      break;
    }
  }
  return auth;
}

std::expected<AuthHeaders, ProxyError> ClaudeAdapter::get_auth_headers(const AuthInfo& auth) const {
  const std::string bearer = fmt::format("Bearer {}", auth.api_key);
  switch (auth.strategy) {
    case AuthStrategy::Anthropic:
      return checked({{"x-api-key", auth.api_key}});
    case AuthStrategy::ClaudeAuth:
    case AuthStrategy::Bearer:
    case AuthStrategy::XaiOAuth:
      return checked({{"authorization", bearer}});
    case AuthStrategy::Google:
      return checked({{"x-goog-api-key", auth.api_key}});
    case AuthStrategy::GoogleOAuth:
      return checked({{"authorization", fmt::format("Bearer {}", auth.access_token.value_or(auth.api_key))},
                      {"x-goog-api-client", std::string(kGeminiCliApiClient)}});
    case AuthStrategy::GitHubCopilot:
      return copilot_auth::build_copilot_request_headers(auth.api_key);
    case AuthStrategy::CodexOAuth:
      return checked({{"authorization", bearer},
                      {"originator", std::string(kCodexOAuthOriginator)},
                      {"version", std::string(kCodexOAuthVersion)}});
  }
  return checked({{"x-api-key", auth.api_key}});
}

std::string ClaudeAdapter::build_url(std::string_view base_url, std::string_view endpoint) const {
  if (base_url == kXaiSignInBase) {
    std::string url = fmt::format("{}/responses", base_url);
    if (const auto mark = endpoint.find('?'); mark != std::string_view::npos && mark + 1 < endpoint.size()) {
      url.append(endpoint.substr(mark));
    }
    return url;
  }
  if (base_url == kChatGptSignInBase) return fmt::format("{}/responses", base_url);
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  std::string url = without_trailing_slashes(base_url);
  url.push_back('/');
  url.append(endpoint);
  // Collapse until none is left: "/v1" + "/v1/v1/x" must end as a single "/v1".
  for (auto at = url.find("/v1/v1"); at != std::string::npos; at = url.find("/v1/v1")) {
    std::string collapsed;
    std::size_t from = 0;
    for (; at != std::string::npos; at = url.find("/v1/v1", from)) {
      collapsed.append(url, from, at - from).append("/v1");
      from = at + 6;
    }
    collapsed.append(url, from);
    url = std::move(collapsed);
  }
  return url;
}

bool ClaudeAdapter::needs_transform(const Provider& provider) const {
  if (is_github_copilot(provider)) return true;
  if (provider_type_is(provider, "xai_oauth") || provider_type_is(provider, "codex_oauth")) return true;
  return claude::claude_api_format_needs_transform(claude::get_claude_api_format(provider));
}

std::expected<json::value, ProxyError> ClaudeAdapter::transform_request(json::value body,
                                                                        const Provider& provider) const {
  const std::string format = claude::get_claude_api_format(provider);
  return claude::transform_claude_request_for_api_format(std::move(body), provider, format, std::nullopt, nullptr);
}

}  // namespace vevodaz::proxy::providers
