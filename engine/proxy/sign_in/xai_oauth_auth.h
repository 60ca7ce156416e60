// XaiOAuthManager: the stored xAI accounts through which "xai_oauth" providers reach xAI, their
// access tokens, and the discovery of the xAI sign-in service's token endpoint.
//
//   auto manager = XaiOAuthManager::create(config::get_app_config_dir() / "xai_oauth_auth.json");
//   auto token = co_await manager->get_valid_token();                    // the default account's
//   auto bound = co_await manager->get_valid_token_for_account("acct");  // a provider's bound one
//
// Accounts come only from the store file (there is no sign-in flow here); it is read once at
// construction, tolerantly: a missing or damaged file leaves the manager empty and untouched, and
// `load_error` says why a damaged one was skipped (this module writes no log records). The store is
// rewritten whole, owner-only (sign_in/store.h), when a refresh rotates a refresh token or the
// sign-in service refuses one ("requires_reauth" true; such an account is never used again and the
// default moves on).
//
// Tokens are sent nowhere but the sign-in host: discovery must name it as issuer, and the token
// endpoint must be https on that host and port 443 with no user information, or nothing is sent.
// A token with at least 60 s left costs two shared map reads and no network; an older one is
// refreshed under the account's refresh lock, once however many requests wait.
//
// Locks, outermost first: an account's refresh lock (async), `store_lock_` (async, held across a
// store write), then at most one plain reader-writer lock of the maps at a time, held for a lookup
// or a copy only, never across an await.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/async_mutex.h"
#include "engine/core/clock.h"

namespace vevodaz::proxy::hyper_client {
class ProxyResponse;
}

namespace vevodaz::proxy::providers::xai_oauth_auth {

struct XaiAccountData {
  std::string account_id;
  std::optional<std::string> login;
  std::string refresh_token;
  std::int64_t authenticated_at = 0;
  bool requires_reauth = false;
  friend bool operator==(const XaiAccountData&, const XaiAccountData&) = default;
};

using AccountMap = std::map<std::string, XaiAccountData>;

// The store file; every write has "version" 1.
struct XaiOAuthStore {
  std::uint32_t version = 1;
  AccountMap accounts;
  std::optional<std::string> default_account_id;
};

struct DiscoveryDocument {
  std::string issuer;
  std::string token_endpoint;
  std::string device_authorization_endpoint;
};

struct OAuthEndpoints {
  std::string token_endpoint;
  std::string device_authorization_endpoint;
};

struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> expires_in;
};

class XaiOAuthError {
 public:
  enum class Kind : std::uint8_t {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    TokenFetchFailed,
    RefreshTokenExpired,
    ReauthRequired,
    NetworkError,
    ParseError,
    IoError,
    AccountNotFound,
  };
  XaiOAuthError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // "账号需要重新登录: {}", "OAuth Token 获取失败: {}", ...
  std::string to_string() const;
  friend bool operator==(const XaiOAuthError&, const XaiOAuthError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using Outcome = std::expected<T, XaiOAuthError>;

struct XaiOAuthSettings {
  std::string host;  // the sign-in host, reached over https only
  std::string client_id;
  std::string scope;
  const Clock* clock = nullptr;
  static XaiOAuthSettings standard();
};

// Present and not marked for a new sign-in.
bool is_usable_account(const AccountMap& accounts, std::string_view account_id);
// The usable account with the greatest "authenticated_at", ties to the smallest id; none without one.
std::optional<std::string> fallback_default_account_id(const AccountMap& accounts);
// The three text fields; "xAI discovery 响应字段无效" otherwise.
Outcome<DiscoveryDocument> parse_discovery_document(const boost::json::value& value);
// https, exactly `host`, port 443, no user information: else "xAI discovery 返回了不受信任的认证端点";
// not a URL: "xAI 认证端点 URL 无效".
Outcome<void> validate_xai_endpoint(std::string_view url, std::string_view host);
// The answer's JSON, at most 65,536 bytes (a larger declared length fails before reading).
boost::asio::awaitable<Outcome<boost::json::value>> read_json_response(hyper_client::ProxyResponse response);
// The "error" string filtered to ASCII letters, digits and "_.-", at most 64 of them; none when empty.
std::optional<std::string> oauth_error_code(const boost::json::value& body);
// "HTTP 400 Bad Request" or "HTTP 400 Bad Request (invalid_scope)".
std::string format_oauth_error(unsigned status, const boost::json::value& body);
Outcome<OAuthTokenResponse> parse_token_response(const boost::json::value& body);
Outcome<void> validate_access_token(std::string_view token);
// `now_ms` plus max(expires_in, 1) s, or one hour without it; saturating.
std::int64_t compute_expires_at_ms(std::optional<std::int64_t> expires_in, std::int64_t now_ms);

class XaiOAuthManager final : public std::enable_shared_from_this<XaiOAuthManager> {
 public:
  // Reads the store at `store_path` (see the top of this file). Never fails; no network.
  static std::shared_ptr<XaiOAuthManager> create(std::filesystem::path store_path,
                                                 XaiOAuthSettings settings = XaiOAuthSettings::standard());
  XaiOAuthManager(std::filesystem::path store_path, XaiOAuthSettings settings);

  // Why the store file was skipped at construction (the reader's message); none when it was read or absent.
  const std::optional<std::string>& load_error() const { return load_error_; }
  const std::filesystem::path& store_path() const { return store_path_; }

  boost::asio::awaitable<Outcome<std::string>> get_valid_token_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<std::string>> get_valid_token() const;
  boost::asio::awaitable<std::optional<std::string>> resolve_default_account_id() const;
  // The cached token while the account is usable and the token has at least 60 s left.
  std::optional<std::string> cached_token_for_usable_account(std::string_view account_id) const;
  std::optional<std::string> cached_token(std::string_view account_id) const;
  AsyncMutex get_refresh_lock(std::string_view account_id) const;
  boost::asio::awaitable<Outcome<OAuthEndpoints>> discover_endpoints() const;
  boost::asio::awaitable<Outcome<OAuthTokenResponse>> refresh_with_token(std::string token_endpoint,
                                                                         std::string refresh_token) const;
  boost::asio::awaitable<Outcome<std::string>> commit_refreshed_tokens(std::string account_id,
                                                                       std::string sent_refresh_token,
                                                                       OAuthTokenResponse response) const;
  boost::asio::awaitable<Outcome<void>> mark_reauth_required(std::string account_id) const;
  // Writes the new set, then replaces the maps; the caller holds `store_lock_`.
  boost::asio::awaitable<Outcome<void>> persist_and_commit(AccountMap accounts,
                                                           std::optional<std::string> default_account_id) const;

  // Tests and benchmarks: copies of the in-memory state.
  AccountMap accounts() const;
  std::optional<std::string> stored_default() const;

 private:
  std::int64_t now_ms() const;

  std::filesystem::path store_path_;
  XaiOAuthSettings settings_;
  std::optional<std::string> load_error_;
  mutable std::shared_mutex accounts_mutex_;
  mutable AccountMap accounts_;  // guarded by accounts_mutex_
  mutable std::shared_mutex default_mutex_;
  mutable std::optional<std::string> default_account_id_;  // guarded by default_mutex_
  struct Cached {
    std::string access_token;
    std::int64_t expires_at_ms = 0;
  };
  mutable std::shared_mutex tokens_mutex_;
  mutable std::map<std::string, Cached, std::less<>> access_tokens_;  // guarded by tokens_mutex_
  mutable std::mutex refresh_locks_mutex_;
  mutable std::map<std::string, AsyncMutex, std::less<>> refresh_locks_;  // guarded by refresh_locks_mutex_
  mutable std::shared_mutex endpoints_mutex_;
  mutable std::optional<OAuthEndpoints> endpoints_;  // guarded by endpoints_mutex_
  mutable AsyncMutex store_lock_;
};

}  // namespace vevodaz::proxy::providers::xai_oauth_auth
