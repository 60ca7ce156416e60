#include "engine/proxy/sign_in/codex_oauth_auth.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <fstream>
#include <limits>
#include <sstream>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/runtime.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/sign_in/store.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/tools/codex_config/live_auth.h"
#include "engine/tools/codex_config/login.h"


namespace vevodaz::proxy::providers::codex_oauth_auth {

namespace {

namespace asio = boost::asio;
using Kind = CodexOAuthError::Kind;

constexpr std::size_t kMaxTokenAnswer = 1024 * 1024;
constexpr std::string_view kStaleResponse = "账号凭据已更新，已丢弃旧刷新响应";

std::shared_ptr<spdlog::logger> logger() { return log::get("codex_oauth_auth"); }

CodexOAuthError not_found(std::string_view id) { return {Kind::AccountNotFound, std::string(id)}; }

std::string trimmed(std::string_view s) { return std::string(trim_unicode_whitespace(s)); }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// Runs blocking file work on the runtime's pool; a pool that cannot run it is an I/O error.
template <class T, class F>
asio::awaitable<Outcome<T>> on_pool(F work) {
  auto wrapped = [work = std::move(work)]() mutable -> Result<Outcome<T>> {
    return Result<Outcome<T>>(std::in_place, work());
  };
  auto op = runtime::off_runtime(std::move(wrapped));
  Result<Outcome<T>> done = co_await std::move(op);
  if (!done) co_return std::unexpected(CodexOAuthError(Kind::IoError, done.error().to_string()));
  co_return std::move(*done);
}

// The tools layer's blocking crossing: the body on the shared runtime, errors as display texts.
template <class T>
std::expected<T, std::string> block(asio::awaitable<Outcome<T>> body) {
  auto rt = runtime::shared();
  if (!rt) return std::unexpected(std::move(rt).error());
  auto done = (*rt)->block_on(std::move(body));
  if (!done) return std::unexpected(std::move(done).error());
  if (!*done) return std::unexpected(done->error().to_string());
  if constexpr (std::is_void_v<T>) {
    return {};
  } else {
    return std::move(**done);
  }
}

std::optional<std::string> read_file_text(const std::filesystem::path& path, std::string& error) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error = std::error_code(errno, std::generic_category()).message();
    return std::nullopt;
  }
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) {
    error = "read failed";
    return std::nullopt;
  }
  return std::move(out).str();
}

}  // namespace

// ---- Construction and store ------------------------------------------------------------------

CodexOAuthManager::CodexOAuthManager(std::filesystem::path engine_dir, CodexOAuthSettings settings)
    : store_path_(std::move(engine_dir) / "codex_oauth_auth.json"), settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = &Clock::system();
  std::error_code ec;
  (void)std::filesystem::status(store_path_, ec);
  if (ec || !std::filesystem::exists(store_path_, ec)) return;
  std::string read_error;
  auto text = read_file_text(store_path_, read_error);
  std::optional<CodexOAuthError> failure;
  std::optional<CodexOAuthStore> store;
  if (!text) {
    failure = CodexOAuthError(Kind::IoError, read_error);
  } else if (auto parsed = read_store_text(*text); !parsed) {
    failure = parsed.error();
  } else {
    store = std::move(*parsed);
  }
  if (failure) {
    logger()->warn("[CodexOAuth] 加载存储失败: {}", failure->to_string());
    return;
  }
  accounts_ = std::move(store->accounts);
  logger()->info("[CodexOAuth] 从磁盘加载 {} 个账号", accounts_.size());
  default_account_id_ = store->default_account_id ? store->default_account_id : fallback_default_account_id(accounts_);
}

std::shared_ptr<CodexOAuthManager> CodexOAuthManager::create(std::filesystem::path engine_dir,
                                                             CodexOAuthSettings settings) {
  return std::make_shared<CodexOAuthManager>(std::move(engine_dir), std::move(settings));
}

std::int64_t CodexOAuthManager::now_ms() const { return sign_in::unix_ms(*settings_.clock); }

AccountMap CodexOAuthManager::accounts() const {
  std::shared_lock lock(accounts_mutex_);
  return accounts_;
}

std::optional<std::string> CodexOAuthManager::stored_default() const {
  std::shared_lock lock(default_mutex_);
  return default_account_id_;
}

std::optional<CachedAccessToken> CodexOAuthManager::cached_token(std::string_view account_id) const {
  std::shared_lock lock(tokens_mutex_);
  auto it = access_tokens_.find(account_id);
  if (it == access_tokens_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::optional<std::string>> CodexOAuthManager::resolve_default_account_id() const {
  std::optional<std::string> stored;
  {
    std::shared_lock lock(default_mutex_);
    stored = default_account_id_;
  }
  std::shared_lock lock(accounts_mutex_);
  if (stored && accounts_.contains(*stored)) co_return stored;
  co_return fallback_default_account_id(accounts_);
}

AsyncMutex CodexOAuthManager::get_refresh_lock(std::string_view account_id) {
  std::scoped_lock lock(refresh_locks_mutex_);
  auto it = refresh_locks_.find(account_id);
  if (it == refresh_locks_.end()) it = refresh_locks_.emplace(std::string(account_id), AsyncMutex()).first;
  return it->second;
}

asio::awaitable<Outcome<void>> CodexOAuthManager::save_to_disk() const {
  AsyncMutexGuard held = co_await store_lock_.lock();
  CodexOAuthStore store;
  store.version = 2;
  {
    std::shared_lock lock(accounts_mutex_);
    store.accounts = accounts_;
  }
  store.default_account_id = co_await resolve_default_account_id();
  const std::size_t count = store.accounts.size();
  std::string bytes = store_text(store);
  auto write = [path = store_path_, bytes = std::move(bytes), clock = settings_.clock]() -> Outcome<void> {
    auto written = sign_in::write_owner_only(path, bytes, *clock);
    if (!written) return std::unexpected(CodexOAuthError(Kind::IoError, written.error()));
    return {};
  };
  auto done = co_await on_pool<void>(std::move(write));
  if (!done) co_return done;
  logger()->info("[CodexOAuth] 保存到磁盘成功（{} 个账号）", count);
  co_return Outcome<void>{};
}

// ---- Token refresh -----------------------------------------------------------------------------

asio::awaitable<Outcome<OAuthTokenResponse>> CodexOAuthManager::refresh_with_token(std::string refresh_token) const {
  http_client::Request request;
  request.method = "POST";
  request.url = settings_.token_url;
  request.headers.append("Content-Type", "application/x-www-form-urlencoded");
  request.headers.append("User-Agent", "vevodaz-codex-oauth");
  request.body = sign_in::form_body({{"grant_type", "refresh_token"},
                                     {"refresh_token", refresh_token},
                                     {"client_id", settings_.client_id},
                                     {"scope", settings_.scope}});
  request.timeout = std::chrono::seconds(30);
  auto answer = co_await http_client::get_for_url(settings_.token_url).send(std::move(request));
  if (!answer) co_return std::unexpected(CodexOAuthError(Kind::NetworkError, answer.error().describe()));
  const unsigned status = answer->status();
  const auto content_type = answer->headers().get("content-type");
  const std::optional<std::string> declared = content_type ? std::optional<std::string>(*content_type) : std::nullopt;
  auto body = co_await std::move(*answer).bytes_with_limit(kMaxTokenAnswer);
  if (status >= 200 && status <= 299) {
    if (!body) {
      // A read error says what failed in its text; a body past the limit only in its display text.
      const ProxyError& failed = body.error();
      co_return std::unexpected(
          CodexOAuthError(Kind::ParseError, failed.text().empty() ? failed.to_string() : failed.text()));
    }
    co_return read_token_response(*body);
  }
  // An error body reaches logs and the caller's message as text, never as raw bytes.
  const std::string text = body ? sign_in::body_text(*body, declared) : std::string();
  const auto code = extract_refresh_error_code(text);
  constexpr std::array<std::string_view, 4> kDead = {"invalid_grant", "refresh_token_reused", "refresh_token_expired",
                                                     "refresh_token_invalidated"};
  if (status == 401 || (code && std::find(kDead.begin(), kDead.end(), *code) != kDead.end())) {
    logger()->warn("[CodexOAuth] refresh token rejected: HTTP {}, code={}", sign_in::status_text(status),
                   code.value_or("none"));
    co_return std::unexpected(CodexOAuthError(Kind::RefreshTokenExpired));
  }
  co_return std::unexpected(
      CodexOAuthError(Kind::TokenFetchFailed, fmt::format("Refresh 失败: {} - {}", sign_in::status_text(status), text)));
}

// ---- Token access ------------------------------------------------------------------------------

std::optional<CachedAccessToken> CodexOAuthManager::usable_cached(const std::string& account_id, bool& known) const {
  std::shared_lock accounts(accounts_mutex_);
  known = accounts_.contains(account_id);
  if (!known) return std::nullopt;
  std::shared_lock tokens(tokens_mutex_);
  auto it = access_tokens_.find(account_id);
  if (it == access_tokens_.end() || it->second.is_expiring_soon(now_ms())) return std::nullopt;
  return it->second;
}

asio::awaitable<Outcome<std::string>> CodexOAuthManager::get_valid_token_for_account(std::string account_id) const {
  if (auto ready = ensure_account_ready_for_use(account_id); !ready) co_return std::unexpected(ready.error());
  auto token = co_await resolve_valid_cached_token(std::move(account_id));
  if (!token) co_return std::unexpected(token.error());
  co_return std::move(token->access_token);
}

asio::awaitable<Outcome<CachedAccessToken>> CodexOAuthManager::resolve_valid_cached_token(std::string account_id) const {
  bool known = false;
  if (auto cached = usable_cached(account_id, known)) co_return std::move(*cached);
  if (!known) co_return std::unexpected(not_found(account_id));
  logger()->info("[CodexOAuth] 账号 {} 的 access_token 需要刷新", account_id);
  AsyncMutex refresh = const_cast<CodexOAuthManager*>(this)->get_refresh_lock(account_id);
  AsyncMutexGuard held = co_await refresh.lock();
  co_return co_await resolve_valid_cached_token_under_lock(std::move(account_id));
}

asio::awaitable<Outcome<CachedAccessToken>> CodexOAuthManager::resolve_valid_cached_token_under_lock(
    std::string account_id) const {
  // Take over a newer refresh token that the Codex CLI stored meanwhile.
  auto self = shared_from_this();
  auto read_live = [self, account_id] { return self->read_live_credentials(account_id); };
  auto live = co_await on_pool<std::optional<LiveCredentials>>(read_live);
  if (!live) co_return std::unexpected(live.error());
  if (*live) {
    auto adopted = co_await adopt_under_lock(account_id, **live, false);
    if (!adopted) co_return std::unexpected(adopted.error());
  }

  bool known = false;
  if (auto cached = usable_cached(account_id, known)) co_return std::move(*cached);
  if (!known) co_return std::unexpected(not_found(account_id));

  std::string in_use;
  {
    std::shared_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return std::unexpected(not_found(account_id));
    in_use = it->second.refresh_token;
  }

  auto response = co_await refresh_with_token(in_use);
  if (!response && response.error().kind() == Kind::RefreshTokenExpired) {
    // One recovery: the Codex CLI may hold a newer refresh token than the one just refused.
    auto again = co_await on_pool<std::optional<LiveCredentials>>(read_live);
    if (!again) co_return std::unexpected(again.error());
    if (!*again || trimmed((*again)->refresh_token) == in_use) {
      co_return std::unexpected(CodexOAuthError(Kind::RefreshTokenExpired));
    }
    auto adopted = co_await adopt_under_lock(account_id, **again, true);
    if (!adopted) co_return std::unexpected(adopted.error());
    if (*adopted != RefreshTokenAdoption::Adopted) co_return std::unexpected(CodexOAuthError(Kind::RefreshTokenExpired));
    in_use = (*again)->refresh_token;
    response = co_await refresh_with_token(in_use);
  }
  if (!response) co_return std::unexpected(response.error());

  // Write back, unless the stored refresh token moved on while the request was out.
  const std::int64_t written_at = now_ms();
  bool changed = false;
  std::string refresh_token;
  std::optional<std::string> id_token;
  std::optional<std::string> workspace;
  {
    std::unique_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return std::unexpected(not_found(account_id));
    CodexAccountData& account = it->second;
    if (account.refresh_token != in_use) {
      co_return std::unexpected(CodexOAuthError(Kind::TokenFetchFailed, std::string(kStaleResponse)));
    }
    changed = apply_refreshed_tokens(account, *response);
    if (response->id_token && !trim_unicode_whitespace(*response->id_token).empty() &&
        account.id_token != response->id_token) {
      account.id_token = response->id_token;
      changed = true;
    }
    if (account.token_updated_at_ms != written_at) {
      account.token_updated_at_ms = written_at;
      changed = true;
    }
    refresh_token = account.refresh_token;
    id_token = account.id_token;
    workspace = account.chatgpt_account_id;
  }
  if (changed) {
    if (auto saved = co_await save_to_disk(); !saved) co_return std::unexpected(saved.error());
  }
  if (!workspace) {
    co_return std::unexpected(CodexOAuthError(Kind::ParseError, "无法从刷新后的 token 中提取 chatgpt_account_id"));
  }

  // Keep the Codex CLI's login in step while it still holds the token just used.
  const std::string last_refresh = sign_in::rfc3339_nanos_z(written_at, now_ms());
  boost::json::value login = codex_config::codex_managed_oauth_auth_value(
      *workspace, response->access_token,
      id_token ? std::optional<std::string_view>(*id_token) : std::nullopt, refresh_token, last_refresh);
  auto sync = [account_id, in_use, login = std::move(login)]() -> Outcome<bool> {
    auto wrote = codex_config::sync_codex_managed_oauth_live_auth_after_refresh(account_id, in_use, login);
    if (!wrote) return std::unexpected(CodexOAuthError(Kind::IoError, wrote.error().to_string()));
    return *wrote;
  };
  if (auto synced = co_await on_pool<bool>(std::move(sync)); !synced) {
    logger()->warn("[CodexOAuth] 同步刷新后的 Codex live auth 失败（account={}）: {}", account_id,
                   synced.error().payload());
  }

  CachedAccessToken token{response->access_token, compute_expires_at_ms(response->expires_in, now_ms()), written_at};
  {
    std::shared_lock accounts(accounts_mutex_);
    if (!accounts_.contains(account_id)) co_return std::unexpected(not_found(account_id));
    std::unique_lock tokens(tokens_mutex_);
    access_tokens_.insert_or_assign(account_id, token);
  }
  co_return token;
}

asio::awaitable<Outcome<std::string>> CodexOAuthManager::chatgpt_account_id_for_account(std::string account_id) const {
  std::shared_lock lock(accounts_mutex_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) co_return std::unexpected(not_found(account_id));
  if (!it->second.chatgpt_account_id) {
    co_return std::unexpected(CodexOAuthError(Kind::ParseError, "账号缺少 chatgpt_account_id，请重新认证"));
  }
  co_return *it->second.chatgpt_account_id;
}

asio::awaitable<Outcome<ManagedTokenBundle>> CodexOAuthManager::get_valid_token_bundle(std::string account_id) const {
  if (auto ready = ensure_account_ready_for_use(account_id); !ready) co_return std::unexpected(ready.error());
  AsyncMutex refresh = const_cast<CodexOAuthManager*>(this)->get_refresh_lock(account_id);
  AsyncMutexGuard held = co_await refresh.lock();
  auto token = co_await resolve_valid_cached_token_under_lock(account_id);
  if (!token) co_return std::unexpected(token.error());

  // The Codex CLI may have refreshed between the token and now: never hand out a mixed bundle.
  auto self = shared_from_this();
  auto read_live = [self, account_id] { return self->read_live_credentials(account_id); };
  auto live = co_await on_pool<std::optional<LiveCredentials>>(std::move(read_live));
  if (!live) co_return std::unexpected(live.error());
  if (*live) {
    auto adopted = co_await adopt_under_lock(account_id, **live, false);
    if (!adopted) co_return std::unexpected(adopted.error());
    switch (*adopted) {
      case RefreshTokenAdoption::Adopted:
        co_return std::unexpected(CodexOAuthError(
            Kind::TokenFetchFailed,
            fmt::format("Codex CLI 账号 {} 的磁盘凭据在准备写入期间已刷新；为避免写入混合 token bundle，本次操作已取消，请重试",
                        account_id)));
      case RefreshTokenAdoption::RejectedUndecidable:
        co_return std::unexpected(CodexOAuthError(
            Kind::TokenFetchFailed,
            fmt::format("Codex CLI 账号 {} 的磁盘凭据已变化，但无法安全判断 refresh token 新旧；为避免覆盖或删除有效登录，"
                        "本次操作已取消。请先在认证中心重新登录该账号；若仍失败，请移除后重新登录",
                        account_id)));
      case RefreshTokenAdoption::AccountMissing: co_return std::unexpected(not_found(account_id));
      default: break;
    }
  }
  const std::string last_refresh = sign_in::rfc3339_nanos_z(token->obtained_at_ms, now_ms());
  std::shared_lock lock(accounts_mutex_);
  auto it = accounts_.find(account_id);
  if (it == accounts_.end()) co_return std::unexpected(not_found(account_id));
  if (!it->second.chatgpt_account_id) {
    co_return std::unexpected(CodexOAuthError(Kind::ParseError, "账号缺少 chatgpt_account_id，请重新认证"));
  }
  ManagedTokenBundle bundle;
  bundle.chatgpt_account_id = *it->second.chatgpt_account_id;
  bundle.access_token = token->access_token;
  bundle.id_token = it->second.id_token;
  bundle.refresh_token = it->second.refresh_token;
  bundle.last_refresh = last_refresh;
  co_return bundle;
}

// ---- The Codex CLI login -----------------------------------------------------------------------

bool CodexOAuthManager::proves_identity(const std::string& id_token) const {
  {
    std::shared_lock lock(identity_mutex_);
    if (auto it = identity_proven_.find(id_token); it != identity_proven_.end()) return it->second;
  }
  const bool proven = codex_config::extract_codex_id_token_subject(id_token).has_value();
  std::unique_lock lock(identity_mutex_);
  // Id tokens change with refreshes: keep the few recent ones, never a growing history.
  if (identity_proven_.size() >= 64) identity_proven_.clear();
  identity_proven_.insert_or_assign(id_token, proven);
  return proven;
}

Outcome<void> CodexOAuthManager::ensure_account_ready_for_use(std::string_view account_id) const {
  std::shared_lock lock(accounts_mutex_);
  auto it = accounts_.find(std::string(account_id));
  if (it == accounts_.end()) return std::unexpected(not_found(account_id));
  const CodexAccountData& account = it->second;
  if (account.id_token && account.chatgpt_account_id && proves_identity(*account.id_token)) return {};
  return std::unexpected(CodexOAuthError(
      Kind::ParseError, fmt::format("账号 {} 缺少 id_token 中可证明的用户身份或 workspace，请重新认证", account_id)));
}

Outcome<std::optional<LiveCredentials>> CodexOAuthManager::read_live_credentials(std::string_view account_id) const {
  std::string workspace;
  std::optional<std::string> id_token;
  {
    std::shared_lock lock(accounts_mutex_);
    auto it = accounts_.find(std::string(account_id));
    if (it == accounts_.end()) return std::unexpected(not_found(account_id));
    if (!it->second.chatgpt_account_id) {
      return std::unexpected(
          CodexOAuthError(Kind::ParseError, fmt::format("账号 {} 缺少 workspace 身份，请重新认证", account_id)));
    }
    workspace = *it->second.chatgpt_account_id;
    id_token = it->second.id_token;
  }
  auto live = codex_config::read_codex_live_auth_refresh_for_managed_account(
      account_id, id_token ? std::optional<std::string_view>(*id_token) : std::nullopt);
  if (!live) return std::unexpected(CodexOAuthError(Kind::TokenFetchFailed, live.error().to_string()));
  if (!*live) return std::optional<LiveCredentials>();
  if ((*live)->chatgpt_account_id != workspace) {
    return std::unexpected(CodexOAuthError(
        Kind::TokenFetchFailed,
        fmt::format("Codex OAuth 账号 {} 的 workspace 与磁盘凭据不一致，本次操作已取消", account_id)));
  }
  return std::optional<LiveCredentials>(
      LiveCredentials{(*live)->refresh_token, (*live)->id_token, (*live)->last_refresh_ms});
}

asio::awaitable<Outcome<RefreshTokenAdoption>> CodexOAuthManager::adopt_under_lock(std::string account_id,
                                                                                   LiveCredentials live,
                                                                                   bool forced) const {
  if (live.id_token && trim_unicode_whitespace(*live.id_token).empty()) live.id_token.reset();
  const std::optional<std::int64_t> t = live.last_refresh_ms;
  RefreshTokenAdoption outcome = RefreshTokenAdoption::Unchanged;
  bool changed = false;
  {
    std::unique_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return RefreshTokenAdoption::AccountMissing;
    CodexAccountData& account = it->second;
    std::int64_t& y = account.token_updated_at_ms;
    const bool differ = account.refresh_token != live.refresh_token ||
                        (live.id_token && (!account.id_token || *account.id_token != *live.id_token));
    const bool newer = t && *t > y;
    bool drop_token = false;
    if (!differ) {
      const std::int64_t before = y;
      if (y <= 0) {
        y = (t && *t > 0) ? *t : now_ms();
      } else if (newer) {
        y = *t;
      }
      if (y != before) {
        outcome = RefreshTokenAdoption::TimestampUpdated;
        changed = true;
      }
    } else if (forced || (y > 0 && newer)) {
      if (account.refresh_token != live.refresh_token) {
        account.refresh_token = live.refresh_token;
        drop_token = true;
      }
      if (live.id_token && account.id_token != live.id_token) {
        account.id_token = live.id_token;
        drop_token = true;
      }
      if (forced) {
        y = newer ? *t : std::max(now_ms(), saturating_add(y, 1));
      } else {
        y = *t;
      }
      outcome = RefreshTokenAdoption::Adopted;
      changed = true;
    } else if (y > 0 && t && *t < y) {
      outcome = RefreshTokenAdoption::RejectedOlder;
    } else {
      outcome = RefreshTokenAdoption::RejectedUndecidable;
    }
    if (drop_token) {
      std::unique_lock tokens(tokens_mutex_);
      access_tokens_.erase(account_id);
    }
  }
  if (changed) {
    if (auto saved = co_await save_to_disk(); !saved) co_return std::unexpected(saved.error());
  }
  co_return outcome;
}

asio::awaitable<Outcome<void>> CodexOAuthManager::ensure_absent_from_store(std::string account_id) const {
  AsyncMutexGuard held = co_await store_lock_.lock();
  auto check = [path = store_path_, account_id]() -> Outcome<bool> {  // true: the file exists
    std::error_code ec;
    const bool exists = std::filesystem::exists(path, ec);
    if (ec) return std::unexpected(CodexOAuthError(Kind::IoError, ec.message()));
    if (!exists) return false;
    std::string read_error;
    auto text = read_file_text(path, read_error);
    if (!text) return std::unexpected(CodexOAuthError(Kind::IoError, read_error));
    auto value = formats::json::parse(*text);
    if (!value) return std::unexpected(CodexOAuthError(Kind::ParseError, value.error().to_string()));
    const boost::json::value* accounts = value->is_object() ? value->as_object().if_contains("accounts") : nullptr;
    if (!accounts || !accounts->is_object()) {
      return std::unexpected(CodexOAuthError(Kind::ParseError, "Codex 账号存储缺少有效 accounts 字段"));
    }
    auto store = read_store_value(*value);
    if (!store) return std::unexpected(store.error());
    bool valid = store->version == 1 || store->version == 2;
    for (const auto& [key, account] : store->accounts) {
      if (trim_unicode_whitespace(key).empty() || key != account.account_id) valid = false;
    }
    if (!valid) return std::unexpected(CodexOAuthError(Kind::ParseError, "Codex 账号存储版本或账号索引无效"));
    if (store->accounts.contains(account_id)) {
      return std::unexpected(CodexOAuthError(Kind::TokenFetchFailed, "Codex 账号仍在磁盘存储中，请重启应用后重试"));
    }
    return true;
  };
  auto exists = co_await on_pool<bool>(std::move(check));
  if (!exists) co_return std::unexpected(exists.error());
  if (!*exists) {
    std::shared_lock lock(accounts_mutex_);
    if (!accounts_.empty()) {
      co_return std::unexpected(
          CodexOAuthError(Kind::TokenFetchFailed, "Codex 账号存储缺失但内存中仍有账号，请重启应用后重试"));
    }
  }
  co_return Outcome<void>{};
}

// ---- The tools-layer interface -------------------------------------------------------------------

bool CodexOAuthManager::has_account(std::string_view account_id) const {
  std::shared_lock lock(accounts_mutex_);
  return accounts_.contains(std::string(account_id));
}

std::expected<void, std::string> CodexOAuthManager::ensure_account_absent_from_store(std::string_view account_id) {
  return block<void>(ensure_absent_from_store(std::string(account_id)));
}

std::expected<ManagedTokenBundle, std::string> CodexOAuthManager::get_valid_token_bundle_for_account(
    std::string_view account_id) {
  std::shared_lock use(account_use_lock_);
  return block<ManagedTokenBundle>(get_valid_token_bundle(std::string(account_id)));
}

std::expected<std::optional<CodexManagedLiveRefresh>, std::string>
CodexOAuthManager::read_managed_live_auth_refresh_for_account(std::string_view account_id) {
  auto live = read_live_credentials(account_id);
  if (!live) return std::unexpected(live.error().to_string());
  if (!*live) return std::optional<CodexManagedLiveRefresh>();
  CodexManagedLiveRefresh out;
  out.refresh_token = (*live)->refresh_token;
  out.id_token = (*live)->id_token;
  if ((*live)->last_refresh_ms) out.last_refresh = sign_in::rfc3339_nanos_z(*(*live)->last_refresh_ms, now_ms());
  return std::optional<CodexManagedLiveRefresh>(std::move(out));
}

std::expected<RefreshAdoption, std::string> CodexOAuthManager::adopt_account_refresh_token_under_lock(
    std::string_view account_id, const CodexManagedLiveRefresh& live) {
  LiveCredentials credentials{live.refresh_token, live.id_token, std::nullopt};
  if (live.last_refresh) credentials.last_refresh_ms = codex_config::rfc3339_to_unix_millis(*live.last_refresh);
  auto adopted = block<RefreshTokenAdoption>(adopt_under_lock(std::string(account_id), std::move(credentials), false));
  if (!adopted) return std::unexpected(std::move(adopted).error());
  switch (*adopted) {
    case RefreshTokenAdoption::Unchanged: return RefreshAdoption::Unchanged;
    case RefreshTokenAdoption::TimestampUpdated: return RefreshAdoption::TimestampAligned;
    case RefreshTokenAdoption::Adopted: return RefreshAdoption::Adopted;
    case RefreshTokenAdoption::RejectedOlder: return RefreshAdoption::StoredNewer;
    case RefreshTokenAdoption::RejectedUndecidable: return RefreshAdoption::Undecidable;
    case RefreshTokenAdoption::AccountMissing: break;
  }
  return RefreshAdoption::AccountMissing;
}

}  // namespace vevodaz::proxy::providers::codex_oauth_auth
