#include "engine/proxy/providers/gemini.h"

#include <utility>

#include <boost/json/object.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/providers/hosts.h"

namespace vevodaz::proxy::providers {
namespace {

namespace json = boost::json;
using forwarder::AuthHeaders;
using forwarder::AuthInfo;
using forwarder::AuthStrategy;

const json::value* member(const json::value& value, std::string_view key) {
  const auto* object = value.if_object();
  return object ? object->if_contains(key) : nullptr;
}

const json::value* env_member(const Provider& provider, std::string_view key) {
  const json::value* env = member(provider.settings_config, "env");
  return env ? member(*env, key) : nullptr;
}

// The trimmed text of a string value that is not blank.
std::optional<std::string> non_blank(const json::value* value) {
  if (value == nullptr || !value->is_string()) return std::nullopt;
  const std::string_view trimmed = trim_unicode_whitespace(std::string_view(value->get_string()));
  if (trimmed.empty()) return std::nullopt;
  return std::string(trimmed);
}

std::string without_trailing_slashes(std::string_view text) {
  while (!text.empty() && text.back() == '/') text.remove_suffix(1);
  return std::string(text);
}

// Every occurrence of `doubled` replaced by `single`, in one left-to-right pass.
void collapse_once(std::string& url, std::string_view doubled, std::string_view single) {
  std::string out;
  std::size_t from = 0;
  for (std::size_t at = url.find(doubled); at != std::string::npos; at = url.find(doubled, from)) {
    out.append(url, from, at - from).append(single);
    from = at + doubled.size();
  }
  if (from == 0) return;
  out.append(url, from);
  url = std::move(out);
}

bool looks_like_oauth(std::string_view credential) {
  return credential.starts_with(kGoogleOAuthTokenPrefix) || credential.starts_with('{');
}

ProxyError invalid_auth_value() {
  return ProxyError::auth(fmt::format("invalid auth header value: {}", forwarder::kInvalidHeaderValueText));
}

}  // namespace

std::string_view GeminiAdapter::name() const { return "Gemini"; }

std::expected<std::string, ProxyError> GeminiAdapter::extract_base_url(const Provider& provider) const {
  for (const json::value* candidate : {env_member(provider, "GOOGLE_GEMINI_BASE_URL"),
                                       member(provider.settings_config, "base_url"),
                                       member(provider.settings_config, "baseURL")}) {
    if (candidate != nullptr && candidate->is_string()) {
      return without_trailing_slashes(std::string_view(candidate->get_string()));
    }
  }
  return std::unexpected(ProxyError::config("Gemini Provider 缺少 base_url 配置"));
}

std::optional<std::string> GeminiAdapter::extract_key_raw(const Provider& provider) {
  if (auto key = non_blank(env_member(provider, "GEMINI_API_KEY"))) return key;
  const json::value* api_key = member(provider.settings_config, "apiKey");
  if (api_key == nullptr) api_key = member(provider.settings_config, "api_key");
  return non_blank(api_key);
}

std::optional<std::string> GeminiAdapter::parse_oauth_credentials(std::string_view text) {
  const std::string_view trimmed = trim_unicode_whitespace(text);
  if (trimmed.starts_with(kGoogleOAuthTokenPrefix)) return std::string(trimmed);
  if (!trimmed.starts_with('{')) return std::nullopt;
  auto parsed = formats::json::parse(trimmed);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  const json::value* access = member(*parsed, "access_token");
  std::string token = access != nullptr && access->is_string() ? std::string(access->get_string()) : std::string();
  if (!token.empty()) return token;
  const json::value* refresh = member(*parsed, "refresh_token");
  if (refresh != nullptr && refresh->is_string()) return token;
  return std::nullopt;
}

std::optional<AuthInfo> GeminiAdapter::extract_auth(const Provider& provider) const {
  auto key = extract_key_raw(provider);
  if (!key) return std::nullopt;
  AuthInfo auth{.api_key = std::move(*key), .access_token = std::nullopt, .strategy = AuthStrategy::Google};
  if (looks_like_oauth(auth.api_key)) {
    if (auto token = parse_oauth_credentials(auth.api_key)) {
      auth.access_token = std::move(*token);
      auth.strategy = AuthStrategy::GoogleOAuth;
    }
  }
  return auth;
}

std::expected<AuthHeaders, ProxyError> GeminiAdapter::get_auth_headers(const AuthInfo& auth) const {
  AuthHeaders headers;
  if (auth.strategy == AuthStrategy::GoogleOAuth) {
    std::string bearer = fmt::format("Bearer {}", auth.access_token ? *auth.access_token : auth.api_key);
    if (!forwarder::is_valid_header_value(bearer)) return std::unexpected(invalid_auth_value());
    headers.emplace_back("authorization", std::move(bearer));
    headers.emplace_back("x-goog-api-client", kGeminiCliApiClient);
    return headers;
  }
  if (!forwarder::is_valid_header_value(auth.api_key)) return std::unexpected(invalid_auth_value());
  headers.emplace_back("x-goog-api-key", auth.api_key);
  return headers;
}

std::string GeminiAdapter::build_url(std::string_view base_url, std::string_view endpoint) const {
  while (!endpoint.empty() && endpoint.front() == '/') endpoint.remove_prefix(1);
  std::string url = without_trailing_slashes(base_url);
  url.push_back('/');
  url.append(endpoint);
  collapse_once(url, "/v1beta/v1beta", "/v1beta");
  collapse_once(url, "/v1/v1", "/v1");
  return url;
}

}  // namespace vevodaz::proxy::providers
