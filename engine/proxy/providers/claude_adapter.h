// ClaudeAdapter: the provider adapter of the Claude-side tools (Claude Code, Claude Desktop). Their
// providers are Anthropic-compatible endpoints, other vendors reached with a bearer key
// (OpenRouter, OpenAI-compatible, DeepSeek, ...), Gemini endpoints, or accounts signed in through
// GitHub Copilot, ChatGPT (Codex) or xAI.
//
//   const ClaudeAdapter adapter;
//   VZ_TRY(std::string base, adapter.extract_base_url(provider));   // "配置错误: Claude Provider 缺少 base_url 配置"
//   std::string url = adapter.build_url(base, "/v1/messages");     // ".../v1" + "/v1/messages" -> one "/v1"
//   if (auto auth = adapter.extract_auth(provider)) headers = adapter.get_auth_headers(*auth);
//
// A signed-in account's credential is reported as its placeholder word (hosts.h) with the
// account's strategy; the forwarder swaps the account's token in before the headers are built.
// The adapter holds nothing: construct one wherever needed; every member is a pure function of
// its arguments (log records apart) and may be called from any thread at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/provider.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/adapter.h"

namespace vevodaz::proxy::providers {

using forwarder::AuthHeaders;
using forwarder::AuthInfo;
using forwarder::AuthStrategy;
using forwarder::ClaudeProviderType;
using forwarder::ProviderAdapter;

// The "originator" and "version" a ChatGPT sign-in's requests carry.
inline constexpr std::string_view kCodexOAuthOriginator = "codex_cli_rs";
inline constexpr std::string_view kCodexOAuthVersion = "0.169.0";

class ClaudeAdapter final : public ProviderAdapter {
 public:
  // The adapter's classification of a provider (not the meta "providerType", one of its inputs).
  using ProviderType = ClaudeProviderType;

  // "Claude".
  std::string_view name() const override;

  // xAI sign-ins: the xAI sign-in base; ChatGPT sign-ins: the ChatGPT sign-in base; otherwise the
  // first string among "env"."ANTHROPIC_BASE_URL", "base_url", "baseURL", "apiEndpoint" with every
  // trailing "/" removed (nothing else changed). None: ConfigError "Claude Provider 缺少 base_url 配置".
  std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const override;

  // The credential and its strategy by `provider_type`: the placeholder word for the three
  // signed-in families; otherwise `extract_key` (none without one) with the type's strategy. A
  // Gemini OAuth credential carries its access token as `access_token`, or none (with a warning)
  // when that token is empty.
  std::optional<AuthInfo> extract_auth(const Provider& provider) const override;

  // The xAI sign-in base: base + "/responses" (+ "?" + the endpoint's query when it has one); the
  // ChatGPT sign-in base: base + "/responses"; otherwise base and endpoint joined by one "/" with
  // every "/v1/v1" collapsed to "/v1".
  std::string build_url(std::string_view base_url, std::string_view endpoint) const override;

  // The headers of the credential's strategy. A value with a control byte (other than tab) or 0x7F
  // gives AuthError "invalid auth header value: failed to parse header value" and no headers.
  std::expected<AuthHeaders, ProxyError> get_auth_headers(const AuthInfo& auth) const override;

  // GitHub Copilot, an xAI or ChatGPT sign-in, or an API format that is translated.
  bool needs_transform(const Provider& provider) const override;
  // The body in the provider's API format (no session id, no shadow store); the translator's error
  // is returned unchanged.
  std::expected<boost::json::value, ProxyError> transform_request(boost::json::value body,
                                                                  const Provider& provider) const override;
  // Always set (this adapter classifies every provider).
  std::optional<ClaudeProviderType> provider_type(const Provider& provider) const override;

  // The provider's own credential: the first non-blank string of "env" "ANTHROPIC_AUTH_TOKEN",
  // "ANTHROPIC_API_KEY", "OPENROUTER_API_KEY", "OPENAI_API_KEY", "GEMINI_API_KEY",
  // "AWS_BEARER_TOKEN_BEDROCK", else of "apiKey" (or "api_key" when "apiKey" is absent), trimmed.
  static std::optional<std::string> extract_key(const Provider& provider);
  // A GitHub Copilot provider: `ProviderKind::of` says so, or the base URL's host is the Copilot
  // API domain or under it (a URL naming that domain only in its path or query does not count).
  static bool is_github_copilot(const Provider& provider);
  // ClaudeAuth for a non-blank "env"."ANTHROPIC_AUTH_TOKEN", else Anthropic for a non-blank
  // "env"."ANTHROPIC_API_KEY", else none.
  static std::optional<AuthStrategy> infer_anthropic_auth_strategy(const Provider& provider);
};

}  // namespace vevodaz::proxy::providers
