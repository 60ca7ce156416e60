// CodexOAuthManager: the stored ChatGPT accounts through which "codex_oauth" providers reach the
// ChatGPT service on a user's subscription, their access tokens, and their keeping in step with
// the Codex CLI's own login file.
//
//   auto manager = CodexOAuthManager::create(config::get_app_config_dir());  // reads the store once
//   auto id = co_await manager->resolve_default_account_id();                 // bound account, else this
//   auto token = co_await manager->get_valid_token_for_account(*id);          // cached or refreshed
//   auto workspace = co_await manager->chatgpt_account_id_for_account(*id);
//
// Accounts come only from the store file "codex_oauth_auth.json" in the engine directory: there is
// no sign-in flow here. The store is read once, tolerantly (a missing or damaged file leaves the
// manager empty and the file untouched, with a warning for a damaged one), and rewritten whole
// (owner-only, sign_in/store.h) after every change of an account. Access tokens live in memory only.
//
// A token with at least 60 s left is served under two shared map locks, without the network or the
// refresh lock. An older one is refreshed under the account's refresh lock, so however many
// requests wait, one refresh request goes out per account; accounts refresh in parallel. Each
// refresh first takes over a newer refresh token from the Codex CLI's login (when that login is
// this account's), and afterwards rewrites that login while it still holds the token just used.
//
// Locks, outermost first: the account-use lock (provider service steps and bundles, read only), an
// account's refresh lock (async), `store_lock_` (async), `accounts_mutex_`, then `tokens_mutex_` or
// `identity_mutex_`. The map locks are plain reader-writer locks held for a lookup or a copy only, never across an await, a
// network request or a file operation.
//
// The tools-layer interface (engine/tools/modules.h) is implemented over the same state by blocking
// the calling thread (never an io thread) on the shared runtime; errors are display texts there.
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
#include <utility>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/async_mutex.h"
#include "engine/core/clock.h"
#include "engine/tools/modules.h"

namespace vevodaz::proxy::providers::codex_oauth_auth {

// One stored account; the value of the store's "accounts" object, keys in this order.
struct CodexAccountData {
  std::string account_id;
  std::optional<std::string> chatgpt_account_id;  // the workspace upstream requests carry
  std::optional<std::string> email;
  std::string refresh_token;
  std::int64_t authenticated_at = 0;  // only compared: orders the default fallback
  std::optional<std::string> id_token;
  std::int64_t token_updated_at_ms = 0;  // 0: unknown
  friend bool operator==(const CodexAccountData&, const CodexAccountData&) = default;
};

using AccountMap = std::map<std::string, CodexAccountData>;

// The whole store file. Every write has "version" 2.
struct CodexOAuthStore {
  std::uint32_t version = 0;
  AccountMap accounts;
  std::optional<std::string> default_account_id;
};

// The body of a successful token answer.
struct OAuthTokenResponse {
  std::string access_token;
  std::optional<std::string> refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::int64_t> expires_in;  // seconds
};

struct CachedAccessToken {
  std::string access_token;
  std::int64_t expires_at_ms = 0;
  std::int64_t obtained_at_ms = 0;
  // Less than 60,000 ms left at `now_ms` (exactly 60,000 is still good).
  bool is_expiring_soon(std::int64_t now_ms) const;
  friend bool operator==(const CachedAccessToken&, const CachedAccessToken&) = default;
};

// The ChatGPT service's own claim object in a sign-in token.
struct OpenAiAuthClaim {
  std::optional<std::string> chatgpt_account_id;
};
struct IdTokenClaims {
  std::optional<std::string> chatgpt_account_id;
  std::optional<std::string> email;
  std::optional<OpenAiAuthClaim> auth;  // under the name kChatGptAuthClaim
};

class CodexOAuthError {
 public:
  enum class Kind : std::uint8_t {
    AuthorizationPending,
    AccessDenied,
    ExpiredToken,
    TokenFetchFailed,
    DuplicateAccount,
    RefreshTokenExpired,
    NetworkError,
    ParseError,
    IoError,
    AccountNotFound,
    BoundAccountUnavailable,
  };
  CodexOAuthError(Kind kind, std::string payload = {}) : kind_(kind), payload_(std::move(payload)) {}
  Kind kind() const { return kind_; }
  const std::string& payload() const { return payload_; }
  // The display text callers log and show ("OAuth Token 获取失败: {}", "账号不存在: {}", ...).
  std::string to_string() const;
  friend bool operator==(const CodexOAuthError&, const CodexOAuthError&) = default;

 private:
  Kind kind_;
  std::string payload_;
};

template <class T>
using Outcome = std::expected<T, CodexOAuthError>;

// What adopting the Codex CLI login's tokens did.
enum class RefreshTokenAdoption : std::uint8_t {
  Unchanged,
  TimestampUpdated,
  Adopted,
  RejectedOlder,
  RejectedUndecidable,
  AccountMissing,
};

// The Codex CLI login's refresh material for a managed account.
struct LiveCredentials {
  std::string refresh_token;  // trimmed, never empty
  std::optional<std::string> id_token;
  std::optional<std::int64_t> last_refresh_ms;
};

// Where the manager reaches the sign-in service, and its clock. Defaults: hosts.h's constants and
// the system clock.
struct CodexOAuthSettings {
  std::string token_url;  // the token endpoint, "<origin>/oauth/token"
  std::string client_id;
  std::string scope;
  const Clock* clock = nullptr;
  static CodexOAuthSettings standard();
};

// The store file's text: read strictly (a repeated key, a missing required field or a wrong type is
// a ParseError with the reader's message, line and column), written pretty with two spaces.
Outcome<CodexOAuthStore> read_store_text(std::string_view text);
Outcome<CodexOAuthStore> read_store_value(const boost::json::value& value);
std::string store_text(const CodexOAuthStore& store);
// A successful token answer's body; ParseError with the reader's message otherwise.
Outcome<OAuthTokenResponse> read_token_response(std::string_view text);
// The claims of a JWT's payload; none for a token that is not three dot-separated parts with an
// unpadded base64url JSON object in the middle whose known claims have their types. Unverified.
std::optional<IdTokenClaims> parse_jwt_claims(std::string_view token);
// (ChatGPT account id, e-mail) from a token answer: the id token first, the access token for what
// the id token lacks (its e-mail only when the id token had none).
std::pair<std::optional<std::string>, std::optional<std::string>> extract_account_metadata_from_tokens(
    const std::optional<std::string>& id_token, std::string_view access_token);
// The id (map key) of the account with the greatest "authenticated_at", ties to the smallest id.
std::optional<std::string> fallback_default_account_id(const AccountMap& accounts);
// The lower-cased error code of an error body: "error" as a string, else "error"."code", else "code".
std::optional<std::string> extract_refresh_error_code(std::string_view body);
// Applies a refresh's new refresh token and changed workspace id; true when the account changed.
bool apply_refreshed_tokens(CodexAccountData& account, const OAuthTokenResponse& response);
// `now_ms` plus the lifetime (one hour without one), saturating.
std::int64_t compute_expires_at_ms(std::optional<std::int64_t> expires_in, std::int64_t now_ms);

class CodexOAuthManager final : public ::vevodaz::CodexOAuthManager,
                                public std::enable_shared_from_this<CodexOAuthManager> {
 public:
  // Loads "codex_oauth_auth.json" from `engine_dir`. Never fails; starts nothing; no network.
  static std::shared_ptr<CodexOAuthManager> create(std::filesystem::path engine_dir,
                                                   CodexOAuthSettings settings = CodexOAuthSettings::standard());

  const std::filesystem::path& store_path() const { return store_path_; }

  // --- Store (async) ---
  boost::asio::awaitable<std::optional<std::string>> resolve_default_account_id() const;
  // Writes the whole in-memory store under `store_lock_`.
  boost::asio::awaitable<Outcome<void>> save_to_disk() const;
  // The account's refresh lock, created on first use and kept for the manager's life.
  AsyncMutex get_refresh_lock(std::string_view account_id) override;

  // --- Token access ---
  boost::asio::awaitable<Outcome<std::string>> get_valid_token_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<std::string>> chatgpt_account_id_for_account(std::string account_id) const;
  boost::asio::awaitable<Outcome<ManagedTokenBundle>> get_valid_token_bundle(std::string account_id) const;
  boost::asio::awaitable<Outcome<CachedAccessToken>> resolve_valid_cached_token(std::string account_id) const;
  // The caller holds the account's refresh lock.
  boost::asio::awaitable<Outcome<CachedAccessToken>> resolve_valid_cached_token_under_lock(std::string account_id) const;
  // One refresh-token grant; reads and changes no state.
  boost::asio::awaitable<Outcome<OAuthTokenResponse>> refresh_with_token(std::string refresh_token) const;

  // --- The Codex CLI login ---
  Outcome<void> ensure_account_ready_for_use(std::string_view account_id) const;
  // Blocking file I/O.
  Outcome<std::optional<LiveCredentials>> read_live_credentials(std::string_view account_id) const;
  // The caller holds the account's refresh lock.
  boost::asio::awaitable<Outcome<RefreshTokenAdoption>> adopt_under_lock(std::string account_id, LiveCredentials live,
                                                                         bool forced) const;
  boost::asio::awaitable<Outcome<void>> ensure_absent_from_store(std::string account_id) const;

  // --- The tools-layer interface (blocking; display texts) ---
  std::shared_mutex& account_use_lock() override { return account_use_lock_; }
  bool has_account(std::string_view account_id) const override;
  std::expected<void, std::string> ensure_account_absent_from_store(std::string_view account_id) override;
  std::expected<ManagedTokenBundle, std::string> get_valid_token_bundle_for_account(std::string_view account_id) override;
  std::expected<std::optional<CodexManagedLiveRefresh>, std::string> read_managed_live_auth_refresh_for_account(
      std::string_view account_id) override;
  std::expected<RefreshAdoption, std::string> adopt_account_refresh_token_under_lock(
      std::string_view account_id, const CodexManagedLiveRefresh& live) override;

  // Tests and benchmarks: copies of the in-memory state.
  AccountMap accounts() const;
  std::optional<std::string> stored_default() const;
  std::optional<CachedAccessToken> cached_token(std::string_view account_id) const;

  CodexOAuthManager(std::filesystem::path engine_dir, CodexOAuthSettings settings);

 private:
  std::int64_t now_ms() const;
  std::optional<CachedAccessToken> usable_cached(const std::string& account_id, bool& known) const;
  // Whether the id token carries a subject; remembered per token text, since every token request
  // asks and a token's claims never change.
  bool proves_identity(const std::string& id_token) const;

  std::filesystem::path store_path_;
  CodexOAuthSettings settings_;
  std::shared_mutex account_use_lock_;
  mutable std::shared_mutex accounts_mutex_;
  mutable AccountMap accounts_;  // guarded by accounts_mutex_
  mutable std::shared_mutex default_mutex_;
  mutable std::optional<std::string> default_account_id_;  // guarded by default_mutex_
  mutable std::shared_mutex tokens_mutex_;
  mutable std::map<std::string, CachedAccessToken, std::less<>> access_tokens_;  // guarded by tokens_mutex_
  mutable std::mutex refresh_locks_mutex_;
  mutable std::map<std::string, AsyncMutex, std::less<>> refresh_locks_;  // guarded by refresh_locks_mutex_
  mutable AsyncMutex store_lock_;
  mutable std::shared_mutex identity_mutex_;  // innermost: taken inside accounts_mutex_ only
  mutable std::map<std::string, bool, std::less<>> identity_proven_;  // guarded by identity_mutex_
};

}  // namespace vevodaz::proxy::providers::codex_oauth_auth
