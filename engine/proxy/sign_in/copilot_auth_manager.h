// CopilotAuthManager: the stored GitHub accounts through which "github_copilot" providers reach
// GitHub Copilot, the short-lived Copilot tokens exchanged for their GitHub tokens, each account's
// own Copilot API base and its Copilot model list.
//
//   auto manager = CopilotAuthManager::create(config::get_app_config_dir() / "copilot_auth.json");
//   auto token = co_await manager->get_valid_token_for_account("12");   // a provider's bound account
//   auto base = co_await manager->get_api_endpoint("12");               // never fails
//   auto models = co_await manager->fetch_all_models_for_account("12"); // shared, not copied
//
// Accounts come only from the store file, read once at construction and tolerantly (a missing or
// damaged file leaves the manager empty; `load_error` says why a damaged one was skipped), and from
// the older single-token form of that file: a store with a top-level "github_token" and no accounts
// leaves that token pending, and the first use of any account turns it into a stored account (asks
// GitHub whose token it is, tries one Copilot token exchange, stores the account as default). The
// store is rewritten whole, owner-only (sign_in/store.h), version 3, never with the legacy keys.
//
// Tokens: an account of the public GitHub domain sends its Copilot token, reused while at least
// 60 s of it remain and otherwise exchanged once per account however many requests wait; an
// enterprise account sends its GitHub token itself. Tokens live in memory only and are never logged.
//
// The API base of an account (from GitHub's Copilot user information) and its model list are
// fetched on first use and kept for the manager's life; a failed fetch stores nothing, and a failed
// API base lookup answers the domain's default base instead.
//
// Locks, outermost first: `migration_lock_` (async, a whole migration run), `store_lock_` (async,
// account-store changes and the store write), an account's refresh or endpoint lock (async, held
// across its one network exchange), then at most one plain reader-writer lock of the maps at a
// time, held for a lookup or a copy only, never across an await.
#pragma once

#include <atomic>
#include <chrono>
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
#include <vector>

#include <boost/asio/awaitable.hpp>

#include "engine/core/async_mutex.h"
#include "engine/core/clock.h"
#include "engine/proxy/providers/copilot_model_map.h"

namespace vevodaz::proxy::providers::copilot_auth {

using copilot_model_map::CopilotModel;
using copilot_model_map::CopilotTransportPreference;
using copilot_model_map::ResolvedCopilotModel;

struct GitHubUser {
  std::string login;
  std::uint64_t id = 0;
  std::optional<std::string> avatar_url;  // written as null when absent
  friend bool operator==(const GitHubUser&, const GitHubUser&) = default;
};

struct GitHubAccountData {
  std::string github_token;
  GitHubUser user;
  std::int64_t authenticated_at = 0;  // Unix seconds
  std::string github_domain;
  friend bool operator==(const GitHubAccountData&, const GitHubAccountData&) = default;
};

using AccountMap = std::map<std::string, GitHubAccountData>;

// What callers are told of an account.
struct GitHubAccount {
  std::string id;
  std::string login;
  std::optional<std::string> avatar_url;
  std::int64_t authenticated_at = 0;
  std::string github_domain;
  friend bool operator==(const GitHubAccount&, const GitHubAccount&) = default;
};
GitHubAccount to_account(std::string id, const GitHubAccountData& data);

// A Copilot API token and its expiry (Unix seconds).
struct CopilotTokenResponse {
  std::string token;
  std::int64_t expires_at = 0;
};

// The store file. Written with "version" 3 and without the legacy single-account keys.
struct CopilotAuthStore {
  std::uint32_t version = 3;
  AccountMap accounts;
  std::optional<std::string> default_account_id;
  std::optional<std::string> github_token;      // legacy: read only
  std::optional<std::int64_t> authenticated_at;  // legacy: read only
};

class CopilotAuthError {
 public:
  enum class Kind : std::uint8_t {
    DeviceFlowNotStarted,
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    GitHubTokenInvalid,
    CopilotTokenFetchFailed,
    NetworkError,
    ParseError,
    IoError,
    NoCopilotSubscription,
    AccountNotFound,
    InvalidGitHubDomain,
  };
  CopilotAuthError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // "GitHub 令牌无效或已过期", "Copilot 令牌获取失败: {}", "账号不存在: {}", ...
  std::string to_string() const;
  friend bool operator==(const CopilotAuthError&, const CopilotAuthError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using Outcome = std::expected<T, CopilotAuthError>;

// The fixed hosts of the public GitHub service and the label of an enterprise domain's Copilot API
// host; `standard()` holds the real ones (hosts.h).
struct CopilotHosts {
  std::string github_domain;           // "github.com"
  std::string github_api_base;         // "https://api.github.com"
  std::string copilot_api_base;        // "https://api.githubcopilot.com"
  std::string enterprise_api_label;    // "copilot-api": "https://copilot-api.<domain>"
  static CopilotHosts standard();
};

struct CopilotAuthSettings {
  CopilotHosts hosts = CopilotHosts::standard();
  // The whole-request limit of the GitHub user request and the Copilot token exchange.
  std::chrono::milliseconds request_timeout{30'000};
  const Clock* clock = nullptr;  // null: the system clock
};

// The account id of a GitHub user: the decimal user id on the public domain, "<domain>:<id>" on
// any other (domains compare byte for byte).
std::string composite_account_id(const CopilotHosts& hosts, std::string_view domain, std::uint64_t user_id);
// GitHub's REST API base of a domain: the public one, else "https://<domain>/api/v3".
std::string github_api_base_for(const CopilotHosts& hosts, std::string_view domain);
// The default Copilot API base of a domain: the public one, else "https://<label>.<domain>".
std::string copilot_api_base(const CopilotHosts& hosts, std::string_view domain);
// The Copilot user information URL of a domain (its API base and "/copilot_internal/user").
std::string copilot_usage_url(const CopilotHosts& hosts, std::string_view domain);
// The account with the greatest "authenticated_at", ties to the smallest id; none for no account.
std::optional<std::string> fallback_default_account_id(const AccountMap& accounts);

// Readers of the answers and the store (errors are the JSON reader's texts).
std::expected<CopilotAuthStore, std::string> parse_store(std::string_view text);
std::string store_text(const CopilotAuthStore& store);  // pretty, two spaces, no final newline
std::expected<GitHubUser, std::string> parse_github_user(std::string_view text);
std::expected<CopilotTokenResponse, std::string> parse_token_response(std::string_view text);
// The "endpoints"."api" of a Copilot user information body (none when absent); an error when the
// body is not the whole user information record.
std::expected<std::optional<std::string>, std::string> parse_usage_api_endpoint(std::string_view text);
// Every model of a models body, in its order; an error when any item is malformed.
std::expected<std::vector<CopilotModel>, std::string> parse_models_response(std::string_view text);

// An account's whole model list as the cache shares it; never null when returned.
using ModelList = std::shared_ptr<const std::vector<CopilotModel>>;

class CopilotAuthManager final : public std::enable_shared_from_this<CopilotAuthManager> {
 public:
  // Reads the store at `storage_path` (see the top of this file). Never fails; no network.
  static std::shared_ptr<CopilotAuthManager> create(std::filesystem::path storage_path,
                                                    CopilotAuthSettings settings = {});
  CopilotAuthManager(std::filesystem::path storage_path, CopilotAuthSettings settings);

  const std::optional<std::string>& load_error() const { return load_error_; }
  const CopilotHosts& hosts() const { return settings_.hosts; }

  // --- accounts and the store -------------------------------------------------------------
  // The stored default while it names an account, else the fallback (nothing is written).
  boost::asio::awaitable<std::optional<std::string>> resolve_default_account_id() const;
  // The account's GitHub domain; the public one for an unknown id.
  std::string get_account_domain(std::string_view account_id) const;
  // One exchange with the domain's Copilot token endpoint: 401 GitHubTokenInvalid, 403
  // NoCopilotSubscription, other non-2xx CopilotTokenFetchFailed "<status>: <body>".
  boost::asio::awaitable<Outcome<CopilotTokenResponse>> fetch_copilot_token_with_github_token(
      std::string github_token, std::string account_id, std::string domain) const;
  // Adds or replaces an account, stores it (default when none is set) and only then shows it;
  // clears the pending legacy token and the migration error. The caller holds `store_lock()`.
  boost::asio::awaitable<Outcome<GitHubAccount>> add_account_internal(std::string github_token, GitHubUser user,
                                                                      std::optional<CopilotTokenResponse> copilot_token,
                                                                      std::string github_domain) const;
  // The blocking store write (owner-only, whole). IoError / ParseError.
  Outcome<void> write_store(const CopilotAuthStore& store) const;
  std::string github_user_url_for(std::string_view domain) const;
  std::string copilot_token_url_for(std::string_view domain) const;
  AsyncMutex store_lock() const { return store_lock_; }

  // --- the legacy single-token store ------------------------------------------------------
  boost::asio::awaitable<Outcome<void>> ensure_migration_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<void>> ensure_migration_for_default() const;
  boost::asio::awaitable<Outcome<void>> ensure_migration_complete() const;
  // The legacy token still to be turned into an account (construction fills it from an older store).
  void set_pending_migration(std::optional<std::string> github_token) const;
  void set_migration_error(std::optional<std::string> value) const;
  void clear_pending_migration() const;
  // GitHub's "/user" for the token: 401 (and a 403 without a rate-limit signal) GitHubTokenInvalid;
  // a rate-limited 403 and other statuses NetworkError.
  boost::asio::awaitable<Outcome<GitHubUser>> fetch_user_info_with_token(std::string github_token,
                                                                         std::string domain) const;

  // --- tokens -----------------------------------------------------------------------------
  boost::asio::awaitable<Outcome<std::string>> get_valid_token_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<std::string>> get_valid_token() const;

  // --- API bases and model lists ----------------------------------------------------------
  boost::asio::awaitable<std::string> get_api_endpoint(std::string account_id) const;
  boost::asio::awaitable<std::string> get_default_api_endpoint() const;
  // The whole list, shared with the cache (nothing is copied).
  boost::asio::awaitable<Outcome<ModelList>> fetch_all_models_for_account(std::string account_id) const;
  // The models enabled for the model picker, shared with the cache; an empty list is no error.
  boost::asio::awaitable<Outcome<ModelList>> picker_models_for_account(std::string account_id) const;
  // Copies of the picker list, for a caller that keeps it.
  boost::asio::awaitable<Outcome<std::vector<CopilotModel>>> fetch_models_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<std::vector<CopilotModel>>> fetch_models() const;

  // --- model lookups ----------------------------------------------------------------------
  boost::asio::awaitable<Outcome<std::optional<ResolvedCopilotModel>>> resolve_model_for_account(
      std::string account_id, std::string requested_model, CopilotTransportPreference preference) const;
  boost::asio::awaitable<Outcome<std::optional<ResolvedCopilotModel>>> resolve_model(
      std::string requested_model, CopilotTransportPreference preference) const;
  boost::asio::awaitable<Outcome<std::optional<CopilotModel>>> get_model_record_for_account(
      std::string account_id, std::string requested_model) const;
  boost::asio::awaitable<Outcome<std::optional<CopilotModel>>> get_model_record(std::string requested_model) const;

  // Tests and benchmarks: copies of the in-memory state.
  AccountMap accounts() const;
  std::optional<std::string> stored_default() const;
  std::optional<std::string> pending_migration() const;
  std::optional<std::string> migration_error() const;
  std::uint64_t store_generation() const { return store_generation_.load(); }

 private:
  std::int64_t now_seconds() const;
  std::optional<std::string> cached_token(std::string_view account_id) const;
  AsyncMutex lock_for(std::mutex& mutex, std::map<std::string, AsyncMutex, std::less<>>& locks,
                      std::string_view account_id) const;
  boost::asio::awaitable<Outcome<std::string>> fetch_and_cache_endpoint(std::string account_id) const;
  boost::asio::awaitable<Outcome<ModelList>> fetch_models_uncached(std::string account_id) const;
  std::optional<std::string> cached_endpoint(std::string_view account_id) const;
  struct CachedModels {
    ModelList all;
    ModelList picker;
  };
  boost::asio::awaitable<Outcome<CachedModels>> models_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<std::string>> default_account() const;

  std::filesystem::path storage_path_;
  CopilotAuthSettings settings_;
  std::optional<std::string> load_error_;

  mutable std::shared_mutex accounts_mutex_;
  mutable AccountMap accounts_;  // guarded by accounts_mutex_
  mutable std::shared_mutex default_mutex_;
  mutable std::optional<std::string> default_account_id_;  // guarded by default_mutex_
  mutable std::mutex refresh_locks_mutex_;
  mutable std::map<std::string, AsyncMutex, std::less<>> refresh_locks_;  // guarded by refresh_locks_mutex_
  mutable std::shared_mutex tokens_mutex_;
  mutable std::map<std::string, CopilotTokenResponse, std::less<>> copilot_tokens_;  // guarded by tokens_mutex_
  mutable std::shared_mutex models_mutex_;
  mutable std::map<std::string, CachedModels, std::less<>> models_cache_;  // guarded by models_mutex_
  mutable std::shared_mutex endpoints_mutex_;
  mutable std::map<std::string, std::string, std::less<>> api_endpoints_;  // guarded by endpoints_mutex_
  mutable std::mutex endpoint_locks_mutex_;
  mutable std::map<std::string, AsyncMutex, std::less<>> endpoint_locks_;  // guarded by endpoint_locks_mutex_
  mutable std::shared_mutex pending_mutex_;
  mutable std::optional<std::string> pending_migration_;  // guarded by pending_mutex_
  mutable std::shared_mutex migration_error_mutex_;
  mutable std::optional<std::string> migration_error_;  // guarded by migration_error_mutex_
  mutable AsyncMutex migration_lock_;
  mutable AsyncMutex store_lock_;
  mutable std::atomic<std::uint64_t> store_generation_{0};
};

}  // namespace vevodaz::proxy::providers::copilot_auth
