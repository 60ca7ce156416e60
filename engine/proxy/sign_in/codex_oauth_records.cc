#include <algorithm>
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record_impl.h"
#include "engine/formats/text/base64.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/sign_in/codex_oauth_auth.h"

// The ChatGPT manager's records and its pure rules: the store file's text, sign-in token claims,
// token answers, error codes and expiry. Kept apart from the manager's coroutines so that each
// half compiles quickly.

namespace vevodaz::formats::json {
namespace cx = vevodaz::proxy::providers::codex_oauth_auth;
template <>
struct RecordInfo<cx::CodexAccountData> {
  using T = cx::CodexAccountData;
  static constexpr std::string_view name = "CodexAccountData";
  static constexpr auto fields = std::make_tuple(
      field("account_id", &T::account_id), field("chatgpt_account_id", &T::chatgpt_account_id).skip_if_none(),
      field("email", &T::email).skip_if_none(), field("refresh_token", &T::refresh_token),
      field("authenticated_at", &T::authenticated_at), field("id_token", &T::id_token).skip_if_none(),
      field("token_updated_at_ms", &T::token_updated_at_ms).defaulted());
};
template <>
struct RecordInfo<cx::CodexOAuthStore> {
  using T = cx::CodexOAuthStore;
  static constexpr std::string_view name = "CodexOAuthStore";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version).defaulted(), field("accounts", &T::accounts).defaulted(),
                      field("default_account_id", &T::default_account_id).skip_if_none());
};
template <>
struct RecordInfo<cx::OAuthTokenResponse> {
  using T = cx::OAuthTokenResponse;
  static constexpr std::string_view name = "OAuthTokenResponse";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token),
                                                 field("refresh_token", &T::refresh_token),
                                                 field("id_token", &T::id_token), field("expires_in", &T::expires_in));
};
template <>
struct RecordInfo<cx::OpenAiAuthClaim> {
  using T = cx::OpenAiAuthClaim;
  static constexpr std::string_view name = "OpenAiAuthClaim";
  static constexpr auto fields = std::make_tuple(field("chatgpt_account_id", &T::chatgpt_account_id));
};
template <>
struct RecordInfo<cx::IdTokenClaims> {
  using T = cx::IdTokenClaims;
  static constexpr std::string_view name = "IdTokenClaims";
  static constexpr auto fields =
      std::make_tuple(field("chatgpt_account_id", &T::chatgpt_account_id), field("email", &T::email),
                      field(vevodaz::proxy::providers::kChatGptAuthClaim, &T::auth));
};
}  // namespace vevodaz::formats::json

namespace vevodaz::proxy::providers::codex_oauth_auth {

namespace {

using Kind = CodexOAuthError::Kind;

constexpr std::int64_t kFreshMs = 60'000;

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

}  // namespace

Outcome<CodexOAuthStore> read_store_text(std::string_view text) {
  auto store = formats::json::read_text<CodexOAuthStore>(text);
  if (!store) return std::unexpected(CodexOAuthError(Kind::ParseError, store.error().to_string()));
  return std::move(*store);
}

Outcome<CodexOAuthStore> read_store_value(const boost::json::value& value) {
  auto store = formats::json::read_value<CodexOAuthStore>(value);
  if (!store) return std::unexpected(CodexOAuthError(Kind::ParseError, store.error().to_string()));
  return std::move(*store);
}

std::string store_text(const CodexOAuthStore& store) { return formats::json::to_pretty_text(store); }

Outcome<OAuthTokenResponse> read_token_response(std::string_view text) {
  auto response = formats::json::read_text<OAuthTokenResponse>(text);
  if (!response) return std::unexpected(CodexOAuthError(Kind::ParseError, response.error().to_string()));
  return std::move(*response);
}

std::string CodexOAuthError::to_string() const {
  switch (kind_) {
    case Kind::AuthorizationPending: return "等待用户授权中";
    case Kind::AccessDenied: return "用户拒绝授权";
    case Kind::ExpiredToken: return "Device Code 已过期";
    case Kind::TokenFetchFailed: return fmt::format("OAuth Token 获取失败: {}", payload_);
    case Kind::DuplicateAccount: return "codex_oauth_duplicate_account";
    case Kind::RefreshTokenExpired: return "Refresh Token 失效或已过期";
    case Kind::NetworkError: return fmt::format("网络错误: {}", payload_);
    case Kind::ParseError: return fmt::format("解析错误: {}", payload_);
    case Kind::IoError: return fmt::format("IO 错误: {}", payload_);
    case Kind::AccountNotFound: return fmt::format("账号不存在: {}", payload_);
    case Kind::BoundAccountUnavailable: return bound_account_unavailable(payload_);
  }
  return payload_;
}

bool CachedAccessToken::is_expiring_soon(std::int64_t now_ms) const {
  return saturating_add(expires_at_ms, -now_ms) < kFreshMs;
}

CodexOAuthSettings CodexOAuthSettings::standard() {
  return {std::string(kChatGptAuthOrigin) + "/oauth/token", std::string(kCodexOAuthClientId),
          std::string(kCodexOAuthScope), &Clock::system()};
}

std::optional<IdTokenClaims> parse_jwt_claims(std::string_view token) {
  const auto first = token.find('.');
  if (first == std::string_view::npos) return std::nullopt;
  const auto second = token.find('.', first + 1);
  if (second == std::string_view::npos || token.find('.', second + 1) != std::string_view::npos) return std::nullopt;
  auto payload = formats::text::base64_decode(token.substr(first + 1, second - first - 1),
                                              formats::text::Base64Alphabet::kUrlSafe,
                                              formats::text::Base64Padding::kForbidden);
  if (!payload) return std::nullopt;
  auto value = formats::json::parse(*payload);
  if (!value || !value->is_object()) return std::nullopt;
  auto claims = formats::json::read_value<IdTokenClaims>(*value);
  if (!claims) return std::nullopt;
  return std::move(*claims);
}

std::pair<std::optional<std::string>, std::optional<std::string>> extract_account_metadata_from_tokens(
    const std::optional<std::string>& id_token, std::string_view access_token) {
  std::optional<std::string> account;
  std::optional<std::string> email;
  auto account_of = [](const IdTokenClaims& c) -> std::optional<std::string> {
    if (c.chatgpt_account_id) return c.chatgpt_account_id;
    if (c.auth) return c.auth->chatgpt_account_id;
    return std::nullopt;
  };
  if (id_token) {
    if (auto claims = parse_jwt_claims(*id_token)) {
      account = account_of(*claims);
      email = claims->email;
      if (account) return {account, email};
    }
  }
  if (auto claims = parse_jwt_claims(access_token)) {
    account = account_of(*claims);
    if (!email) email = claims->email;
  }
  return {account, email};
}

std::optional<std::string> fallback_default_account_id(const AccountMap& accounts) {
  const std::pair<const std::string, CodexAccountData>* best = nullptr;
  for (const auto& entry : accounts) {  // map order: ids ascending, so ">" keeps the smallest id on ties
    if (!best || entry.second.authenticated_at > best->second.authenticated_at) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->first;
}

std::optional<std::string> extract_refresh_error_code(std::string_view body) {
  auto value = formats::json::parse(body);
  if (!value || !value->is_object()) return std::nullopt;
  const auto& object = value->as_object();
  std::optional<std::string> code;
  const boost::json::value* error = object.if_contains("error");
  if (error && error->is_string()) {
    code = std::string(error->get_string());
  } else if (error && error->is_object()) {
    if (const auto* c = error->as_object().if_contains("code"); c && c->is_string()) code = std::string(c->get_string());
  }
  if (!code) {
    if (const auto* c = object.if_contains("code"); c && c->is_string()) code = std::string(c->get_string());
  }
  if (code) {
    std::transform(code->begin(), code->end(), code->begin(),
                   [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; });
  }
  return code;
}

bool apply_refreshed_tokens(CodexAccountData& account, const OAuthTokenResponse& response) {
  bool changed = false;
  auto [account_id, email] = extract_account_metadata_from_tokens(response.id_token, response.access_token);
  if (account_id && account.chatgpt_account_id && *account.chatgpt_account_id != *account_id) {
    account.chatgpt_account_id = *account_id;
    changed = true;
  }
  if (response.refresh_token && !trim_unicode_whitespace(*response.refresh_token).empty() &&
      *response.refresh_token != account.refresh_token) {
    account.refresh_token = *response.refresh_token;
    changed = true;
  }
  return changed;
}

std::int64_t compute_expires_at_ms(std::optional<std::int64_t> expires_in, std::int64_t now_ms) {
  std::int64_t lifetime = 3'600'000;
  if (expires_in) {
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    constexpr std::int64_t kMin = std::numeric_limits<std::int64_t>::min();
    if (*expires_in > kMax / 1000) {
      lifetime = kMax;
    } else if (*expires_in < kMin / 1000) {
      lifetime = kMin;
    } else {
      lifetime = *expires_in * 1000;
    }
  }
  return saturating_add(now_ms, lifetime);
}

}  // namespace vevodaz::proxy::providers::codex_oauth_auth
