// CodexAdapter: the provider adapter of the Codex-family tools (Codex, Grok Build, OpenCode,
// OpenClaw, Hermes). Their providers are the official ChatGPT-backed provider, GitHub Copilot and
// xAI sign-ins, and third-party endpoints given by settings keys or by a Codex config.toml (or a
// Grok-style model configuration) under settings "config".
//
//   const CodexAdapter adapter;
//   VZ_TRY(std::string base, adapter.extract_base_url(provider));  // "配置错误: Codex Provider 缺少 base_url 配置"
//   std::string url = adapter.build_url(base, "/responses");       // "https://host" -> "https://host/v1/responses"
//   if (auto auth = adapter.extract_auth(provider)) headers = adapter.get_auth_headers(*auth);
//
// A signed-in account's credential is reported as its placeholder word (hosts.h); the forwarder
// swaps the account's token in before the headers are built. The configuration text is read
// through codex_config_snapshot.h: one parse per text, shared with the routing predicates and the
// request rewrites of the same attempt (engine/core/toml_cache.h). The adapter holds nothing:
// every member is a pure function of its arguments and may be called from any thread at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/provider.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/adapter.h"

namespace vevodaz::proxy::providers {

// The ConfigError text of a Codex provider without a base URL.
inline constexpr std::string_view kCodexMissingBaseUrlText = "Codex Provider 缺少 base_url 配置";

class CodexAdapter final : public forwarder::ProviderAdapter {
 public:
  // "Codex".
  std::string_view name() const override;
  // The official provider: the ChatGPT Codex back end; GitHub Copilot: its API origin; an xAI
  // sign-in: the xAI API with "/v1"; else settings "base_url", "baseURL", then "config" (an
  // object's "base_url", or the text's Grok default model, active Codex provider, or a plain
  // `base_url = "..."` scan). Trailing "/" removed; a value of slashes only gives "".
  // Nothing found: ConfigError kCodexMissingBaseUrlText.
  std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const override;
  // GitHub Copilot and xAI sign-ins: their placeholder words. Otherwise the first non-blank
  // (trimmed) credential of env/auth "OPENAI_API_KEY", "apiKey"/"api_key", config
  // "api_key"/"apiKey", the Grok default model's key, the active bearer token; sent as
  // "x-api-key" (Anthropic) only for an Anthropic-wire provider whose meta apiKeyField is
  // "ANTHROPIC_API_KEY" (any ASCII case), else as a bearer. None without a credential.
  std::optional<forwarder::AuthInfo> extract_auth(const Provider& provider) const override;
  // Base (trailing "/" removed) + endpoint (leading "/" removed), with "/v1/" between them when
  // the base has no path; then every "/v1/v1" collapses to "/v1".
  std::string build_url(std::string_view base_url, std::string_view endpoint) const override;
  // GitHubCopilot: the Copilot header set; Anthropic: "x-api-key"; any other strategy:
  // "authorization: Bearer <key>". A value with a control byte: AuthError
  // "invalid auth header value: failed to parse header value", no headers.
  std::expected<forwarder::AuthHeaders, ProxyError> get_auth_headers(const forwarder::AuthInfo& auth) const override;
};

}  // namespace vevodaz::proxy::providers
