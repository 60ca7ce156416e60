// ProviderAdapter: what the forwarder asks of one family of providers (Claude, Codex, Gemini):
// where the upstream lives, which credential the provider carries and how it is sent, how the
// request URL is formed and whether the body must be translated.
//
//   const ProviderAdapter* adapter = seams.adapter_for(AppType::Claude);   // null: none installed
//   auto base = adapter->extract_base_url(provider);          // ProxyError ConfigError when missing
//   auto url = adapter->build_url(*base, "/v1/messages");
//   if (auto auth = adapter->extract_auth(provider)) headers = adapter->get_auth_headers(*auth);
//
// Adapters hold no data and keep no state: every member is a pure function of its arguments (log
// records apart) and may be called from any thread. The translation modules install the three real
// adapters at start-up (`ForwarderSeams::install`, seams.h); until then no adapter is installed and
// the forwarder refuses the tool kinds it would serve with `ConfigError`.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_type.h"
#include "engine/core/provider.h"
#include "engine/proxy/error.h"

namespace vevodaz::proxy::forwarder {

// How a credential is sent; the codes are the stored order.
enum class AuthStrategy : std::uint8_t {
  Anthropic = 0,      // "x-api-key"
  ClaudeAuth = 1,     // "authorization: Bearer"
  Bearer = 2,         // "authorization: Bearer"
  Google = 3,         // "x-goog-api-key"
  GoogleOAuth = 4,    // "authorization: Bearer" + "x-goog-api-client"
  GitHubCopilot = 5,  // the Copilot header set; the key is a managed token
  CodexOAuth = 6,     // ChatGPT sign-in; the key is a managed token
  XaiOAuth = 7,       // xAI sign-in; the key is a managed token
};

// The credential an adapter found. For the three managed strategies `api_key` is a placeholder
// word until the attempt puts the signed-in account's token in.
struct AuthInfo {
  std::string api_key;
  std::optional<std::string> access_token;  // Gemini OAuth only
  AuthStrategy strategy = AuthStrategy::Anthropic;
};

// The Claude adapter's classification of a Claude tool's provider (not the meta "providerType").
enum class ClaudeProviderType : std::uint8_t {
  Claude = 0,
  ClaudeAuth = 1,
  Gemini = 2,
  GeminiOAuth = 3,
  OpenRouter = 4,
  GitHubCopilot = 5,
  CodexOAuth = 6,
  XaiOAuth = 7,
};

// (header name in lower case, value), in the order they are sent.
using AuthHeaders = std::vector<std::pair<std::string, std::string>>;

class ProviderAdapter {
 public:
  virtual ~ProviderAdapter() = default;

  // "Claude", "Codex" or "Gemini"; callers compare these texts.
  virtual std::string_view name() const = 0;
  // The base URL, or the adapter's ConfigError.
  virtual std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const = 0;
  // The provider's credential and how it is sent; none when it carries none.
  virtual std::optional<AuthInfo> extract_auth(const Provider& provider) const = 0;
  // The upstream URL for `endpoint` (path with its query) under `base_url`.
  virtual std::string build_url(std::string_view base_url, std::string_view endpoint) const = 0;
  // The credential headers, or an AuthError (an invalid header value) that ends the attempt.
  virtual std::expected<AuthHeaders, ProxyError> get_auth_headers(const AuthInfo& auth) const = 0;
  // Whether the body must be translated for this provider. Default: no.
  virtual bool needs_transform(const Provider& provider) const { return false; }
  // The translated body. Default: the body unchanged.
  virtual std::expected<boost::json::value, ProxyError> transform_request(boost::json::value body,
                                                                          const Provider& provider) const {
    return body;
  }
  // The Claude adapter's `provider_type`; the other adapters answer none.
  virtual std::optional<ClaudeProviderType> provider_type(const Provider& provider) const { return std::nullopt; }
};

// The adapter family that serves a tool kind: claude and claude-desktop -> "Claude"; codex,
// grokbuild, opencode, openclaw and hermes -> "Codex"; gemini -> "Gemini"; none for the others
// (they cannot be routed through the proxy).
enum class AdapterFamily : std::uint8_t { Claude, Codex, Gemini };
std::optional<AdapterFamily> adapter_family_for(AppType app);
std::string_view adapter_family_name(AdapterFamily family);

}  // namespace vevodaz::proxy::forwarder
