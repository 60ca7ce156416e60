// GeminiAdapter: the provider adapter of the Gemini CLI tool. It finds a provider's base URL and
// credential, tells a Google API key from a Google OAuth credential, and builds the matching
// headers and the request URL.
//
//   const GeminiAdapter adapter;
//   VZ_TRY(std::string base, adapter.extract_base_url(provider));   // "配置错误: Gemini Provider 缺少 base_url 配置"
//   if (auto auth = adapter.extract_auth(provider)) headers = adapter.get_auth_headers(*auth);
//   adapter.build_url(base, "/v1beta/models/gemini-2.5-pro:generateContent");
//
// An OAuth credential is a bare access token (it begins with kGoogleOAuthTokenPrefix, hosts.h) or
// the JSON object Gemini CLI keeps in its oauth_creds.json ("access_token", "refresh_token", ...).
// Anything else, JSON that does not parse included, is sent as an API key. The adapter holds
// nothing; every member is pure and may be called from any thread at once.
#pragma once

#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/provider.h"
#include "engine/proxy/error.h"
#include "engine/proxy/forwarder/adapter.h"

namespace vevodaz::proxy::providers {

// The client identity sent beside a Google OAuth bearer token.
inline constexpr std::string_view kGeminiCliApiClient = "GeminiCLI/1.0";

class GeminiAdapter final : public forwarder::ProviderAdapter {
 public:
  // "Gemini".
  std::string_view name() const override;

  // The first string of "env"."GOOGLE_GEMINI_BASE_URL", "base_url", "baseURL", with every trailing
  // "/" removed. None: ConfigError "Gemini Provider 缺少 base_url 配置".
  std::expected<std::string, ProxyError> extract_base_url(const Provider& provider) const override;

  // `extract_key_raw` as `api_key`; an OAuth-looking credential whose `parse_oauth_credentials`
  // yields a token gets GoogleOAuth with that token as `access_token`, every other one Google.
  // None without a credential.
  std::optional<forwarder::AuthInfo> extract_auth(const Provider& provider) const override;

  // Base and endpoint joined by one "/", then a doubled "/v1beta" and a doubled "/v1" each
  // collapsed once. No version segment is ever added.
  std::string build_url(std::string_view base_url, std::string_view endpoint) const override;

  // GoogleOAuth: "authorization" "Bearer " + access token (or the key when there is none), then
  // "x-goog-api-client" "GeminiCLI/1.0"; any other strategy: "x-goog-api-key" with the key. A value
  // with a control byte (other than tab) or 0x7F gives AuthError "invalid auth header value: failed
  // to parse header value".
  std::expected<forwarder::AuthHeaders, ProxyError> get_auth_headers(const forwarder::AuthInfo& auth) const override;

  // "env"."GEMINI_API_KEY", else "apiKey" (or "api_key" when "apiKey" is absent): the first that is
  // a string with non-blank trimmed text, trimmed.
  static std::optional<std::string> extract_key_raw(const Provider& provider);

  // The access token an OAuth credential carries, or none when the text is no usable OAuth
  // credential. A bare token (trimmed, starting with the token prefix) is its own access token. A
  // JSON object yields its "access_token" (empty when not a string) when that is non-empty, or
  // when the object's "refresh_token" is a string; otherwise none. Unparsable JSON: none.
  static std::optional<std::string> parse_oauth_credentials(std::string_view text);
};

}  // namespace vevodaz::proxy::providers
