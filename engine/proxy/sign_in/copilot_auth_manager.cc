#include "engine/proxy/sign_in/copilot_auth_manager.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <system_error>

#include <boost/algorithm/string/case_conv.hpp>
#include <boost/algorithm/string/join.hpp>
#include <boost/algorithm/string/trim.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/core/runtime.h"
#include "engine/proxy/sign_in/copilot_auth.h"
#include "engine/proxy/sign_in/store.h"
#include "engine/proxy/upstream/http_client.h"

namespace vevodaz::proxy::providers::copilot_auth {

namespace {

namespace asio = boost::asio;
using Kind = CopilotAuthError::Kind;

constexpr std::int64_t kFreshSeconds = 60;
// Token and user answers are a few hundred bytes; a model list of a few hundred models stays far
// below its limit.
constexpr std::size_t kMaxSmallAnswer = 1 << 20;
constexpr std::size_t kMaxModelsAnswer = 16 << 20;
constexpr std::string_view kMigrationFailed = "Legacy Copilot auth migration failed: {}";

std::shared_ptr<spdlog::logger> logger() { return log::get("copilot_auth"); }

CopilotAuthError network_error(const http_client::SendError& error) { return {Kind::NetworkError, error.describe()}; }

// The GitHub sign-in requests' smaller editor identity, after the GitHub token.
http_client::Request github_request(std::string url, std::string_view github_token,
                                    std::chrono::milliseconds timeout) {
  http_client::Request request;
  request.method = "GET";
  request.url = std::move(url);
  request.headers.append("Authorization", fmt::format("token {}", github_token));
  request.headers.append("User-Agent", std::string(kUserAgent));
  request.headers.append("Editor-Version", std::string(kEditorVersion));
  request.headers.append("Editor-Plugin-Version", std::string(kEditorPluginVersion));
  request.timeout = timeout;
  return request;
}

// The body as text, decoded from its declared charset (sign_in::body_text); empty when it cannot
// be read.
asio::awaitable<std::string> body_or_empty(ProxyResponse response) {
  const auto content_type = response.headers().get("content-type");
  const std::optional<std::string> declared = content_type ? std::optional<std::string>(*content_type) : std::nullopt;
  auto body = co_await std::move(response).bytes_with_limit(kMaxSmallAnswer);
  co_return body ? sign_in::body_text(*body, declared) : std::string();
}

// A 2xx body read whole, or ParseError with the reader's text.
asio::awaitable<Outcome<std::string>> read_body(ProxyResponse response, std::size_t limit) {
  auto body = co_await std::move(response).bytes_with_limit(limit);
  if (!body) co_return std::unexpected(CopilotAuthError(Kind::ParseError, body.error().to_string()));
  co_return std::move(*body);
}

bool is_visible_ascii(std::string_view text) {
  for (unsigned char c : text) {
    if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
  }
  return true;
}

// GitHub's rate-limit answer to "/user": an exhausted "x-ratelimit-remaining", a "retry-after", or
// a body that says so.
bool is_rate_limited(const HeaderMap& headers, std::string_view body) {
  if (auto remaining = headers.get("x-ratelimit-remaining");
      remaining && is_visible_ascii(*remaining) && boost::algorithm::trim_copy(std::string(*remaining)) == "0") {
    return true;
  }
  if (headers.contains("retry-after")) return true;
  const std::string lower = boost::algorithm::to_lower_copy(std::string(body));
  for (std::string_view signal : {"rate limit", "secondary rate", "abuse detection"}) {
    if (lower.find(signal) != std::string::npos) return true;
  }
  return false;
}

bool is_success(unsigned status) { return status >= 200 && status <= 299; }

}  // namespace

// ---- Construction and the store ----------------------------------------------------------------

CopilotAuthManager::CopilotAuthManager(std::filesystem::path storage_path, CopilotAuthSettings settings)
    : storage_path_(std::move(storage_path)), settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = &Clock::system();
  std::error_code ec;
  if (!std::filesystem::exists(storage_path_, ec) || ec) return;
  std::ifstream in(storage_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    load_error_ = std::error_code(errno, std::generic_category()).message();
    return;
  }
  auto store = parse_store(std::move(text).str());
  if (!store) {
    load_error_ = std::move(store).error();
    logger()->warn("[CopilotAuth] 加载存储失败: {}", *load_error_);
    return;
  }
  accounts_ = std::move(store->accounts);
  default_account_id_ = std::move(store->default_account_id);
  // The older single-account form: its token becomes an account on first use.
  if (accounts_.empty() && store->github_token) pending_migration_ = std::move(store->github_token);
}

std::shared_ptr<CopilotAuthManager> CopilotAuthManager::create(std::filesystem::path storage_path,
                                                               CopilotAuthSettings settings) {
  return std::make_shared<CopilotAuthManager>(std::move(storage_path), std::move(settings));
}

std::int64_t CopilotAuthManager::now_seconds() const {
  return std::chrono::duration_cast<std::chrono::seconds>(settings_.clock->utc_now().time_since_epoch()).count();
}

AccountMap CopilotAuthManager::accounts() const {
  std::shared_lock lock(accounts_mutex_);
  return accounts_;
}

std::optional<std::string> CopilotAuthManager::stored_default() const {
  std::shared_lock lock(default_mutex_);
  return default_account_id_;
}

std::optional<std::string> CopilotAuthManager::pending_migration() const {
  std::shared_lock lock(pending_mutex_);
  return pending_migration_;
}

std::optional<std::string> CopilotAuthManager::migration_error() const {
  std::shared_lock lock(migration_error_mutex_);
  return migration_error_;
}

std::string CopilotAuthManager::github_user_url_for(std::string_view domain) const {
  return github_api_base_for(settings_.hosts, domain) + "/user";
}

std::string CopilotAuthManager::copilot_token_url_for(std::string_view domain) const {
  return github_api_base_for(settings_.hosts, domain) + "/copilot_internal/v2/token";
}

asio::awaitable<std::optional<std::string>> CopilotAuthManager::resolve_default_account_id() const {
  std::optional<std::string> stored = stored_default();
  std::shared_lock lock(accounts_mutex_);
  if (stored && accounts_.contains(*stored)) co_return stored;
  co_return fallback_default_account_id(accounts_);
}

std::string CopilotAuthManager::get_account_domain(std::string_view account_id) const {
  std::shared_lock lock(accounts_mutex_);
  auto it = accounts_.find(std::string(account_id));
  return it == accounts_.end() ? settings_.hosts.github_domain : it->second.github_domain;
}

Outcome<void> CopilotAuthManager::write_store(const CopilotAuthStore& store) const {
  const std::string bytes = store_text(store);
  if (auto written = sign_in::write_owner_only(storage_path_, bytes, *settings_.clock); !written) {
    return std::unexpected(CopilotAuthError(Kind::IoError, std::move(written).error()));
  }
  logger()->info("[CopilotAuth] 保存到磁盘成功（{} 个账号）", store.accounts.size());
  return {};
}

asio::awaitable<Outcome<GitHubAccount>> CopilotAuthManager::add_account_internal(
    std::string github_token, GitHubUser user, std::optional<CopilotTokenResponse> copilot_token,
    std::string github_domain) const {
  std::string id = composite_account_id(settings_.hosts, github_domain, user.id);
  GitHubAccountData data{std::move(github_token), std::move(user), now_seconds(), std::move(github_domain)};
  GitHubAccount account = to_account(id, data);

  AccountMap copy = accounts();
  copy.insert_or_assign(id, std::move(data));
  std::optional<std::string> next = stored_default();
  if (!next) {
    next = id;
  } else if (!copy.contains(*next)) {
    next = fallback_default_account_id(copy);
  }
  // On disk first: no reader sees the account before the store holds it. The caller's store lock
  // keeps every other change of the maps out meanwhile.
  CopilotAuthStore store{3, copy, next, std::nullopt, std::nullopt};
  auto write = [self = shared_from_this(), store = std::move(store)]() -> Result<Outcome<void>> {
    return Result<Outcome<void>>(std::in_place, self->write_store(store));
  };
  auto op = runtime::off_runtime(std::move(write));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(CopilotAuthError(Kind::IoError, done.error().to_string()));
  if (!*done) co_return std::unexpected(done->error());

  {
    std::unique_lock accounts_lock(accounts_mutex_);
    std::unique_lock default_lock(default_mutex_);
    std::unique_lock tokens_lock(tokens_mutex_);
    std::unique_lock pending_lock(pending_mutex_);
    std::unique_lock error_lock(migration_error_mutex_);
    store_generation_.fetch_add(1);
    pending_migration_.reset();
    migration_error_.reset();
    if (copilot_token) copilot_tokens_.insert_or_assign(id, std::move(*copilot_token));
    default_account_id_ = std::move(next);
    accounts_ = std::move(copy);
  }
  logger()->info("[CopilotAuth] 添加账号成功: {}", account.login);
  co_return account;
}

asio::awaitable<Outcome<CopilotTokenResponse>> CopilotAuthManager::fetch_copilot_token_with_github_token(
    std::string github_token, std::string account_id, std::string domain) const {
  logger()->debug("[CopilotAuth] 获取账号 {} 的 Copilot Token (domain: {})", account_id, domain);
  std::string url = copilot_token_url_for(domain);
  auto client = http_client::get_for_url(url);
  auto answer = co_await client.send(github_request(std::move(url), github_token, settings_.request_timeout));
  if (!answer) co_return std::unexpected(network_error(answer.error()));
  const unsigned status = answer->status();
  if (status == 403) co_return std::unexpected(CopilotAuthError(Kind::NoCopilotSubscription));
  if (status == 401) co_return std::unexpected(CopilotAuthError(Kind::GitHubTokenInvalid));
  if (!is_success(status)) {
    std::string body = co_await body_or_empty(std::move(*answer));
    co_return std::unexpected(
        CopilotAuthError(Kind::CopilotTokenFetchFailed, fmt::format("{}: {}", sign_in::status_text(status), body)));
  }
  auto body = co_await read_body(std::move(*answer), kMaxSmallAnswer);
  if (!body) co_return std::unexpected(body.error());
  auto token = parse_token_response(*body);
  if (!token) co_return std::unexpected(CopilotAuthError(Kind::ParseError, std::move(token).error()));
  logger()->info("[CopilotAuth] 账号 {} 的 Copilot Token 获取成功，过期时间: {}", account_id, token->expires_at);
  co_return std::move(*token);
}

// ---- The legacy single-token store -------------------------------------------------------------

void CopilotAuthManager::set_pending_migration(std::optional<std::string> github_token) const {
  std::unique_lock lock(pending_mutex_);
  pending_migration_ = std::move(github_token);
}

void CopilotAuthManager::set_migration_error(std::optional<std::string> value) const {
  std::unique_lock lock(migration_error_mutex_);
  migration_error_ = std::move(value);
}

void CopilotAuthManager::clear_pending_migration() const {
  store_generation_.fetch_add(1);
  {
    std::unique_lock lock(pending_mutex_);
    pending_migration_.reset();
  }
  set_migration_error(std::nullopt);
}

asio::awaitable<Outcome<void>> CopilotAuthManager::ensure_migration_for_account(std::string account_id) const {
  {
    std::shared_lock lock(accounts_mutex_);
    if (accounts_.contains(account_id)) co_return Outcome<void>{};
  }
  co_return co_await ensure_migration_complete();
}

asio::awaitable<Outcome<void>> CopilotAuthManager::ensure_migration_for_default() const {
  {
    std::shared_lock lock(accounts_mutex_);
    if (!accounts_.empty()) co_return Outcome<void>{};
  }
  co_return co_await ensure_migration_complete();
}

asio::awaitable<Outcome<void>> CopilotAuthManager::ensure_migration_complete() const {
  if (!pending_migration()) co_return Outcome<void>{};
  AsyncMutexGuard run = co_await migration_lock_.lock();
  const std::uint64_t generation = store_generation_.load();
  std::optional<std::string> token = pending_migration();
  if (!token) co_return Outcome<void>{};
  logger()->info("[CopilotAuth] 执行旧格式迁移");
  const std::string& domain = settings_.hosts.github_domain;

  auto user = co_await fetch_user_info_with_token(*token, domain);
  AsyncMutexGuard store = co_await store_lock_.lock();
  if (store_generation_.load() != generation) co_return Outcome<void>{};
  if (!user) {
    if (user.error().kind() == Kind::GitHubTokenInvalid) {
      std::unique_lock lock(pending_mutex_);
      pending_migration_.reset();
    }
    set_migration_error(fmt::format(kMigrationFailed, user.error().to_string()));
    logger()->warn("[CopilotAuth] 迁移失败: {}", user.error().to_string());
    co_return std::unexpected(user.error());
  }
  const std::string account_id = composite_account_id(settings_.hosts, domain, user->id);
  bool stored = false;
  {
    std::shared_lock lock(accounts_mutex_);
    stored = accounts_.contains(account_id);
  }
  if (stored) {
    clear_pending_migration();
    co_return Outcome<void>{};
  }
  store.unlock();

  std::optional<CopilotTokenResponse> copilot_token;
  auto exchanged = co_await fetch_copilot_token_with_github_token(*token, account_id, domain);
  if (exchanged) {
    copilot_token = std::move(*exchanged);
  } else {
    logger()->warn("[CopilotAuth] 迁移时验证 Copilot 订阅失败: {}", exchanged.error().to_string());
  }

  store = co_await store_lock_.lock();
  if (store_generation_.load() != generation) co_return Outcome<void>{};
  auto added = co_await add_account_internal(*token, std::move(*user), std::move(copilot_token), domain);
  if (!added) {
    set_migration_error(fmt::format(kMigrationFailed, added.error().to_string()));
    co_return std::unexpected(added.error());
  }
  logger()->info("[CopilotAuth] 旧格式迁移完成");
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<GitHubUser>> CopilotAuthManager::fetch_user_info_with_token(std::string github_token,
                                                                                    std::string domain) const {
  std::string url = github_user_url_for(domain);
  auto client = http_client::get_for_url(url);
  auto answer = co_await client.send(github_request(std::move(url), github_token, settings_.request_timeout));
  if (!answer) co_return std::unexpected(network_error(answer.error()));
  const unsigned status = answer->status();
  if (status == 403) {
    HeaderMap headers = answer->headers();
    std::string body = co_await body_or_empty(std::move(*answer));
    if (is_rate_limited(headers, body)) {
      co_return std::unexpected(CopilotAuthError(
          Kind::NetworkError, fmt::format("GitHub 用户信息请求被限流: HTTP {}", sign_in::status_text(status))));
    }
    co_return std::unexpected(CopilotAuthError(Kind::GitHubTokenInvalid));
  }
  if (status == 401) co_return std::unexpected(CopilotAuthError(Kind::GitHubTokenInvalid));
  if (!is_success(status)) {
    co_return std::unexpected(CopilotAuthError(
        Kind::NetworkError, fmt::format("GitHub 用户信息请求失败: HTTP {}", sign_in::status_text(status))));
  }
  auto body = co_await read_body(std::move(*answer), kMaxSmallAnswer);
  if (!body) co_return std::unexpected(body.error());
  auto user = parse_github_user(*body);
  if (!user) co_return std::unexpected(CopilotAuthError(Kind::ParseError, std::move(user).error()));
  logger()->info("[CopilotAuth] 获取用户信息成功: {}", user->login);
  co_return std::move(*user);
}

// ---- Tokens ------------------------------------------------------------------------------------

AsyncMutex CopilotAuthManager::lock_for(std::mutex& mutex, std::map<std::string, AsyncMutex, std::less<>>& locks,
                                        std::string_view account_id) const {
  std::scoped_lock lock(mutex);
  auto it = locks.find(account_id);
  if (it == locks.end()) it = locks.emplace(std::string(account_id), AsyncMutex()).first;
  return it->second;
}

std::optional<std::string> CopilotAuthManager::cached_token(std::string_view account_id) const {
  std::shared_lock lock(tokens_mutex_);
  auto it = copilot_tokens_.find(account_id);
  if (it == copilot_tokens_.end() || it->second.expires_at - now_seconds() < kFreshSeconds) return std::nullopt;
  return it->second.token;
}

asio::awaitable<Outcome<std::string>> CopilotAuthManager::get_valid_token_for_account(std::string account_id) const {
  if (auto migrated = co_await ensure_migration_for_account(account_id); !migrated) {
    co_return std::unexpected(migrated.error());
  }
  if (get_account_domain(account_id) != settings_.hosts.github_domain) {
    // Enterprise domains take the GitHub token itself.
    std::shared_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return std::unexpected(CopilotAuthError(Kind::AccountNotFound, account_id));
    co_return it->second.github_token;
  }
  if (auto cached = cached_token(account_id)) co_return std::move(*cached);
  logger()->info("[CopilotAuth] 账号 {} 的 Copilot Token 需要刷新", account_id);
  AsyncMutex refresh = lock_for(refresh_locks_mutex_, refresh_locks_, account_id);
  AsyncMutexGuard held = co_await refresh.lock();
  if (auto cached = cached_token(account_id)) co_return std::move(*cached);
  GitHubAccountData account;
  {
    std::shared_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return std::unexpected(CopilotAuthError(Kind::AccountNotFound, account_id));
    account = it->second;
  }
  auto response = co_await fetch_copilot_token_with_github_token(std::move(account.github_token), account_id,
                                                                 std::move(account.github_domain));
  if (!response) co_return std::unexpected(response.error());
  std::string token = response->token;
  {
    std::unique_lock lock(tokens_mutex_);
    copilot_tokens_.insert_or_assign(account_id, std::move(*response));
  }
  co_return token;
}

asio::awaitable<Outcome<std::string>> CopilotAuthManager::default_account() const {
  if (auto migrated = co_await ensure_migration_for_default(); !migrated) co_return std::unexpected(migrated.error());
  auto account = co_await resolve_default_account_id();
  if (!account) co_return std::unexpected(CopilotAuthError(Kind::GitHubTokenInvalid));
  co_return std::move(*account);
}

asio::awaitable<Outcome<std::string>> CopilotAuthManager::get_valid_token() const {
  auto account = co_await default_account();
  if (!account) co_return std::unexpected(account.error());
  co_return co_await get_valid_token_for_account(std::move(*account));
}

// ---- API bases ---------------------------------------------------------------------------------

std::optional<std::string> CopilotAuthManager::cached_endpoint(std::string_view account_id) const {
  std::shared_lock lock(endpoints_mutex_);
  auto it = api_endpoints_.find(account_id);
  if (it == api_endpoints_.end()) return std::nullopt;
  return it->second;
}

asio::awaitable<std::string> CopilotAuthManager::get_api_endpoint(std::string account_id) const {
  (void)co_await ensure_migration_for_account(account_id);
  if (auto cached = cached_endpoint(account_id)) co_return std::move(*cached);
  AsyncMutex fetch = lock_for(endpoint_locks_mutex_, endpoint_locks_, account_id);
  AsyncMutexGuard held = co_await fetch.lock();
  if (auto cached = cached_endpoint(account_id)) co_return std::move(*cached);
  auto fetched = co_await fetch_and_cache_endpoint(account_id);
  if (fetched) co_return std::move(*fetched);
  logger()->debug("[CopilotAuth] 获取账号 {} 动态 API 端点失败: {}，使用默认值", account_id,
                  fetched.error().to_string());
  co_return copilot_api_base(settings_.hosts, get_account_domain(account_id));
}

asio::awaitable<Outcome<std::string>> CopilotAuthManager::fetch_and_cache_endpoint(std::string account_id) const {
  std::string github_token;
  std::string domain;
  {
    std::shared_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return std::unexpected(CopilotAuthError(Kind::AccountNotFound, account_id));
    github_token = it->second.github_token;
    domain = it->second.github_domain;
  }
  logger()->debug("[CopilotAuth] 为账号 {} 惰性拉取动态 API 端点", account_id);
  http_client::Request request;
  request.method = "GET";
  request.url = copilot_usage_url(settings_.hosts, domain);
  request.headers.append("Authorization", fmt::format("token {}", github_token));
  request.headers.append("Content-Type", "application/json");
  request.headers.append("editor-version", std::string(kEditorVersion));
  request.headers.append("editor-plugin-version", std::string(kEditorPluginVersion));
  request.headers.append("user-agent", std::string(kUserAgent));
  request.headers.append("x-github-api-version", std::string(kApiVersion));
  auto answer = co_await http_client::get().send(std::move(request));
  if (!answer) co_return std::unexpected(network_error(answer.error()));
  const unsigned status = answer->status();
  if (status == 401) co_return std::unexpected(CopilotAuthError(Kind::GitHubTokenInvalid));
  if (!is_success(status)) {
    co_return std::unexpected(CopilotAuthError(Kind::CopilotTokenFetchFailed,
                                               fmt::format("获取 API 端点失败: {}", sign_in::status_text(status))));
  }
  auto body = co_await read_body(std::move(*answer), kMaxSmallAnswer);
  if (!body) co_return std::unexpected(body.error());
  auto api = parse_usage_api_endpoint(*body);
  if (!api) co_return std::unexpected(CopilotAuthError(Kind::ParseError, std::move(api).error()));
  std::string endpoint = *api ? std::move(**api) : copilot_api_base(settings_.hosts, domain);
  {
    std::unique_lock lock(endpoints_mutex_);
    api_endpoints_.insert_or_assign(account_id, endpoint);
  }
  logger()->debug("[CopilotAuth] 账号 {} 已缓存 API 端点", account_id);
  co_return endpoint;
}

asio::awaitable<std::string> CopilotAuthManager::get_default_api_endpoint() const {
  (void)co_await ensure_migration_for_default();
  auto account = co_await resolve_default_account_id();
  if (!account) co_return settings_.hosts.copilot_api_base;
  co_return co_await get_api_endpoint(std::move(*account));
}

// ---- Model lists -------------------------------------------------------------------------------

asio::awaitable<Outcome<CopilotAuthManager::CachedModels>> CopilotAuthManager::models_for_account(
    std::string account_id) const {
  if (auto migrated = co_await ensure_migration_for_account(account_id); !migrated) {
    co_return std::unexpected(migrated.error());
  }
  {
    std::shared_lock lock(models_mutex_);
    if (auto it = models_cache_.find(account_id); it != models_cache_.end()) co_return it->second;
  }
  auto all = co_await fetch_models_uncached(account_id);
  if (!all) co_return std::unexpected(all.error());
  auto picker = std::make_shared<std::vector<CopilotModel>>();
  for (const CopilotModel& model : **all) {
    if (model.model_picker_enabled) picker->push_back(model);
  }
  CachedModels entry{std::move(*all), std::move(picker)};
  {
    std::unique_lock lock(models_mutex_);
    models_cache_.insert_or_assign(account_id, entry);
  }
  co_return entry;
}

asio::awaitable<Outcome<ModelList>> CopilotAuthManager::fetch_models_uncached(std::string account_id) const {
  auto token = co_await get_valid_token_for_account(account_id);
  if (!token) co_return std::unexpected(token.error());
  std::string base = co_await get_api_endpoint(account_id);
  logger()->info("[CopilotAuth] 获取账号 {} 的 Copilot 可用模型", account_id);
  http_client::Request request;
  request.method = "GET";
  request.url = fmt::format("{}/models", base);
  request.headers.append("Authorization", fmt::format("Bearer {}", *token));
  request.headers.append("Content-Type", "application/json");
  request.headers.append("copilot-integration-id", std::string(kIntegrationId));
  request.headers.append("editor-version", std::string(kEditorVersion));
  request.headers.append("editor-plugin-version", std::string(kEditorPluginVersion));
  request.headers.append("user-agent", std::string(kUserAgent));
  request.headers.append("x-github-api-version", std::string(kApiVersion));
  auto answer = co_await http_client::get().send(std::move(request));
  if (!answer) co_return std::unexpected(network_error(answer.error()));
  const unsigned status = answer->status();
  if (!is_success(status)) {
    std::string body = co_await body_or_empty(std::move(*answer));
    co_return std::unexpected(CopilotAuthError(
        Kind::CopilotTokenFetchFailed, fmt::format("获取模型列表失败: {} - {}", sign_in::status_text(status), body)));
  }
  auto body = co_await read_body(std::move(*answer), kMaxModelsAnswer);
  if (!body) co_return std::unexpected(body.error());
  auto models = parse_models_response(*body);
  if (!models) co_return std::unexpected(CopilotAuthError(Kind::ParseError, std::move(models).error()));
  logger()->info("[CopilotAuth] 从 /models 获取到 {} 个模型（未按模型选择器过滤）", models->size());
  co_return std::make_shared<const std::vector<CopilotModel>>(std::move(*models));
}

asio::awaitable<Outcome<ModelList>> CopilotAuthManager::fetch_all_models_for_account(std::string account_id) const {
  auto models = co_await models_for_account(std::move(account_id));
  if (!models) co_return std::unexpected(models.error());
  co_return std::move(models->all);
}

asio::awaitable<Outcome<ModelList>> CopilotAuthManager::picker_models_for_account(std::string account_id) const {
  auto models = co_await models_for_account(account_id);
  if (!models) co_return std::unexpected(models.error());
  logger()->info("[CopilotAuth] 账号 {} 共 {} 个模型，其中可在模型选择器使用的 {} 个", account_id, models->all->size(),
                 models->picker->size());
  if (!models->all->empty() && models->picker->empty()) {
    std::vector<std::string> ids;
    for (const CopilotModel& model : *models->all) ids.push_back(model.id);
    logger()->info("[CopilotAuth] 账号 {} 没有可在模型选择器使用的模型，接口返回的模型 ID: {}", account_id,
                   boost::algorithm::join(ids, ", "));
  }
  co_return std::move(models->picker);
}

asio::awaitable<Outcome<std::vector<CopilotModel>>> CopilotAuthManager::fetch_models_for_account(
    std::string account_id) const {
  auto picker = co_await picker_models_for_account(std::move(account_id));
  if (!picker) co_return std::unexpected(picker.error());
  co_return **picker;
}

asio::awaitable<Outcome<std::vector<CopilotModel>>> CopilotAuthManager::fetch_models() const {
  auto account = co_await default_account();
  if (!account) co_return std::unexpected(account.error());
  co_return co_await fetch_models_for_account(std::move(*account));
}

asio::awaitable<Outcome<std::optional<ResolvedCopilotModel>>> CopilotAuthManager::resolve_model_for_account(
    std::string account_id, std::string requested_model, CopilotTransportPreference preference) const {
  auto models = co_await fetch_all_models_for_account(std::move(account_id));
  if (!models) co_return std::unexpected(models.error());
  co_return copilot_model_map::resolve_model_with_format(requested_model, **models, preference);
}

asio::awaitable<Outcome<std::optional<ResolvedCopilotModel>>> CopilotAuthManager::resolve_model(
    std::string requested_model, CopilotTransportPreference preference) const {
  auto account = co_await default_account();
  if (!account) co_return std::unexpected(account.error());
  co_return co_await resolve_model_for_account(std::move(*account), std::move(requested_model), preference);
}

asio::awaitable<Outcome<std::optional<CopilotModel>>> CopilotAuthManager::get_model_record_for_account(
    std::string account_id, std::string requested_model) const {
  auto models = co_await fetch_all_models_for_account(std::move(account_id));
  if (!models) co_return std::unexpected(models.error());
  auto match = copilot_model_map::match_copilot_model(requested_model, **models, std::nullopt);
  if (!match) co_return std::optional<CopilotModel>();
  co_return std::optional<CopilotModel>(*match->model);
}

asio::awaitable<Outcome<std::optional<CopilotModel>>> CopilotAuthManager::get_model_record(
    std::string requested_model) const {
  auto account = co_await default_account();
  if (!account) co_return std::unexpected(account.error());
  co_return co_await get_model_record_for_account(std::move(*account), std::move(requested_model));
}

}  // namespace vevodaz::proxy::providers::copilot_auth
