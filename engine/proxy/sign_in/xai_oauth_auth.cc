#include "engine/proxy/sign_in/xai_oauth_auth.h"

#include <charconv>
#include <fstream>
#include <limits>
#include <sstream>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/runtime.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/record_impl.h"
#include "engine/formats/url/url.h"
#include "engine/proxy/error.h"
#include "engine/proxy/providers/hosts.h"
#include "engine/proxy/sign_in/store.h"
#include "engine/proxy/upstream/http_client.h"

namespace vevodaz::formats::json {
namespace xa = vevodaz::proxy::providers::xai_oauth_auth;
template <>
struct RecordInfo<xa::XaiAccountData> {
  using T = xa::XaiAccountData;
  static constexpr std::string_view name = "XaiAccountData";
  static constexpr auto fields =
      std::make_tuple(field("account_id", &T::account_id), field("login", &T::login).skip_if_none(),
                      field("refresh_token", &T::refresh_token), field("authenticated_at", &T::authenticated_at),
                      field("requires_reauth", &T::requires_reauth).defaulted());
};
template <>
struct RecordInfo<xa::XaiOAuthStore> {
  using T = xa::XaiOAuthStore;
  static constexpr std::string_view name = "XaiOAuthStore";
  static constexpr auto fields =
      std::make_tuple(field("version", &T::version).defaulted(), field("accounts", &T::accounts).defaulted(),
                      field("default_account_id", &T::default_account_id).skip_if_none());
};
template <>
struct RecordInfo<xa::DiscoveryDocument> {
  using T = xa::DiscoveryDocument;
  static constexpr std::string_view name = "DiscoveryDocument";
  static constexpr auto fields =
      std::make_tuple(field("issuer", &T::issuer), field("token_endpoint", &T::token_endpoint),
                      field("device_authorization_endpoint", &T::device_authorization_endpoint));
};
template <>
struct RecordInfo<xa::OAuthTokenResponse> {
  using T = xa::OAuthTokenResponse;
  static constexpr std::string_view name = "OAuthTokenResponse";
  static constexpr auto fields = std::make_tuple(field("access_token", &T::access_token),
                                                 field("refresh_token", &T::refresh_token),
                                                 field("id_token", &T::id_token), field("expires_in", &T::expires_in));
};
}  // namespace vevodaz::formats::json

namespace vevodaz::proxy::providers::xai_oauth_auth {

namespace {

namespace asio = boost::asio;
using Kind = XaiOAuthError::Kind;

constexpr std::int64_t kFreshMs = 60'000;
constexpr std::size_t kMaxAnswer = 65'536;
constexpr std::string_view kUserAgent = "vevodaz-xai-oauth";

XaiOAuthError parse_error(std::string text) { return {Kind::ParseError, std::move(text)}; }

std::int64_t saturating_add(std::int64_t a, std::int64_t b) {
  if (b > 0 && a > std::numeric_limits<std::int64_t>::max() - b) return std::numeric_limits<std::int64_t>::max();
  if (b < 0 && a < std::numeric_limits<std::int64_t>::min() - b) return std::numeric_limits<std::int64_t>::min();
  return a + b;
}

// The default kept when it is still usable in `accounts` (and is not `leaving`), else the fallback.
std::optional<std::string> next_default(const AccountMap& accounts, const std::optional<std::string>& current,
                                        std::string_view leaving = {}) {
  if (current && *current != leaving && is_usable_account(accounts, *current)) return current;
  return fallback_default_account_id(accounts);
}

}  // namespace

std::string XaiOAuthError::to_string() const {
  switch (kind_) {
    case Kind::AuthorizationPending: return "等待用户授权中";
    case Kind::AccessDenied: return "用户拒绝授权";
    case Kind::ExpiredToken: return "Device Code 已过期";
    case Kind::TokenFetchFailed: return fmt::format("OAuth Token 获取失败: {}", payload_);
    case Kind::RefreshTokenExpired: return "Refresh Token 失效或已过期，请重新登录 xAI";
    case Kind::ReauthRequired: return fmt::format("账号需要重新登录: {}", payload_);
    case Kind::NetworkError: return fmt::format("网络错误: {}", payload_);
    case Kind::ParseError: return fmt::format("解析错误: {}", payload_);
    case Kind::IoError: return fmt::format("IO 错误: {}", payload_);
    case Kind::AccountNotFound: return fmt::format("账号不存在: {}", payload_);
  }
  return payload_;
}

XaiOAuthSettings XaiOAuthSettings::standard() {
  return {std::string(kXaiAuthHost), std::string(kXaiOAuthClientId), std::string(kXaiOAuthScope), &Clock::system()};
}

bool is_usable_account(const AccountMap& accounts, std::string_view account_id) {
  auto it = accounts.find(std::string(account_id));
  return it != accounts.end() && !it->second.requires_reauth;
}

std::optional<std::string> fallback_default_account_id(const AccountMap& accounts) {
  const std::pair<const std::string, XaiAccountData>* best = nullptr;
  for (const auto& entry : accounts) {  // ids ascending: ">" keeps the smallest id on ties
    if (entry.second.requires_reauth) continue;
    if (!best || entry.second.authenticated_at > best->second.authenticated_at) best = &entry;
  }
  if (!best) return std::nullopt;
  return best->first;
}

Outcome<DiscoveryDocument> parse_discovery_document(const boost::json::value& value) {
  auto document = formats::json::read_value<DiscoveryDocument>(value);
  if (!document) return std::unexpected(parse_error("xAI discovery 响应字段无效"));
  return std::move(*document);
}

Outcome<void> validate_xai_endpoint(std::string_view url, std::string_view host) {
  auto parsed = formats::url::Url::parse(url);
  if (!parsed) return std::unexpected(parse_error("xAI 认证端点 URL 无效"));
  const bool trusted = parsed->scheme() == "https" && parsed->host_text() == host &&
                       parsed->port_or_default() == std::optional<std::uint16_t>(443) && parsed->username().empty() &&
                       parsed->password().empty();
  if (!trusted) return std::unexpected(parse_error("xAI discovery 返回了不受信任的认证端点"));
  return {};
}

asio::awaitable<Outcome<boost::json::value>> read_json_response(hyper_client::ProxyResponse response) {
  constexpr std::string_view kTooLarge = "OAuth 响应超过大小限制";
  if (auto declared = response.headers().get("content-length")) {
    std::uint64_t length = 0;
    const auto* end = declared->data() + declared->size();
    auto [ptr, ec] = std::from_chars(declared->data(), end, length);
    if (ec == std::errc::result_out_of_range || (ec == std::errc() && ptr == end && length > kMaxAnswer)) {
      co_return std::unexpected(parse_error(std::string(kTooLarge)));
    }
  }
  auto body = co_await std::move(response).bytes_with_limit(kMaxAnswer);
  if (!body) {
    if (body.error().kind() == ProxyError::Kind::UpstreamBodyTooLarge) {
      co_return std::unexpected(parse_error(std::string(kTooLarge)));
    }
    co_return std::unexpected(XaiOAuthError(Kind::NetworkError, body.error().text()));
  }
  auto value = formats::json::parse(*body);
  if (!value) co_return std::unexpected(parse_error("OAuth 响应不是有效 JSON"));
  co_return std::move(*value);
}

std::optional<std::string> oauth_error_code(const boost::json::value& body) {
  if (!body.is_object()) return std::nullopt;
  const boost::json::value* error = body.as_object().if_contains("error");
  if (!error || !error->is_string()) return std::nullopt;
  std::string code;
  for (char c : error->get_string()) {
    const bool kept = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
                      c == '.' || c == '-';
    if (!kept) continue;
    code.push_back(c);
    if (code.size() == 64) break;
  }
  if (code.empty()) return std::nullopt;
  return code;
}

std::string format_oauth_error(unsigned status, const boost::json::value& body) {
  if (auto code = oauth_error_code(body)) return fmt::format("HTTP {} ({})", sign_in::status_text(status), *code);
  return fmt::format("HTTP {}", sign_in::status_text(status));
}

Outcome<OAuthTokenResponse> parse_token_response(const boost::json::value& body) {
  auto response = formats::json::read_value<OAuthTokenResponse>(body);
  if (!response) return std::unexpected(parse_error("OAuth Token 响应字段无效"));
  return std::move(*response);
}

Outcome<void> validate_access_token(std::string_view token) {
  if (trim_unicode_whitespace(token).empty()) {
    return std::unexpected(XaiOAuthError(Kind::TokenFetchFailed, "成功响应缺少 access_token"));
  }
  return {};
}

std::int64_t compute_expires_at_ms(std::optional<std::int64_t> expires_in, std::int64_t now_ms) {
  std::int64_t lifetime = 3'600'000;
  if (expires_in) {
    const std::int64_t seconds = std::max<std::int64_t>(*expires_in, 1);
    lifetime = seconds > std::numeric_limits<std::int64_t>::max() / 1000 ? std::numeric_limits<std::int64_t>::max()
                                                                          : seconds * 1000;
  }
  return saturating_add(now_ms, lifetime);
}

// ---- The manager -------------------------------------------------------------------------------

XaiOAuthManager::XaiOAuthManager(std::filesystem::path store_path, XaiOAuthSettings settings)
    : store_path_(std::move(store_path)), settings_(std::move(settings)) {
  if (!settings_.clock) settings_.clock = &Clock::system();
  std::error_code ec;
  if (!std::filesystem::exists(store_path_, ec) || ec) return;
  std::ifstream in(store_path_, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  if (!in) {
    load_error_ = std::error_code(errno, std::generic_category()).message();
    return;
  }
  auto store = formats::json::read_text<XaiOAuthStore>(std::move(text).str());
  if (!store) {
    load_error_ = store.error().to_string();
    return;
  }
  accounts_ = std::move(store->accounts);
  default_account_id_ = store->default_account_id;
}

std::shared_ptr<XaiOAuthManager> XaiOAuthManager::create(std::filesystem::path store_path,
                                                         XaiOAuthSettings settings) {
  return std::make_shared<XaiOAuthManager>(std::move(store_path), std::move(settings));
}

std::int64_t XaiOAuthManager::now_ms() const { return sign_in::unix_ms(*settings_.clock); }

AccountMap XaiOAuthManager::accounts() const {
  std::shared_lock lock(accounts_mutex_);
  return accounts_;
}

std::optional<std::string> XaiOAuthManager::stored_default() const {
  std::shared_lock lock(default_mutex_);
  return default_account_id_;
}

asio::awaitable<std::optional<std::string>> XaiOAuthManager::resolve_default_account_id() const {
  std::optional<std::string> stored = stored_default();
  std::shared_lock lock(accounts_mutex_);
  co_return next_default(accounts_, stored);
}

std::optional<std::string> XaiOAuthManager::cached_token(std::string_view account_id) const {
  std::shared_lock lock(tokens_mutex_);
  auto it = access_tokens_.find(account_id);
  if (it == access_tokens_.end() || saturating_add(it->second.expires_at_ms, -now_ms()) < kFreshMs) return std::nullopt;
  return it->second.access_token;
}

std::optional<std::string> XaiOAuthManager::cached_token_for_usable_account(std::string_view account_id) const {
  {
    std::shared_lock lock(accounts_mutex_);
    if (!is_usable_account(accounts_, account_id)) return std::nullopt;
  }
  return cached_token(account_id);
}

AsyncMutex XaiOAuthManager::get_refresh_lock(std::string_view account_id) const {
  std::scoped_lock lock(refresh_locks_mutex_);
  auto it = refresh_locks_.find(account_id);
  if (it == refresh_locks_.end()) it = refresh_locks_.emplace(std::string(account_id), AsyncMutex()).first;
  return it->second;
}

asio::awaitable<Outcome<std::string>> XaiOAuthManager::get_valid_token() const {
  auto account = co_await resolve_default_account_id();
  if (!account) co_return std::unexpected(XaiOAuthError(Kind::AccountNotFound, "无可用的 xAI 账号，请登录或重新登录"));
  co_return co_await get_valid_token_for_account(std::move(*account));
}

asio::awaitable<Outcome<std::string>> XaiOAuthManager::get_valid_token_for_account(std::string account_id) const {
  if (auto cached = cached_token_for_usable_account(account_id)) co_return std::move(*cached);
  AsyncMutex refresh = get_refresh_lock(account_id);
  AsyncMutexGuard held = co_await refresh.lock();
  if (auto cached = cached_token_for_usable_account(account_id)) co_return std::move(*cached);
  XaiAccountData account;
  {
    std::shared_lock lock(accounts_mutex_);
    auto it = accounts_.find(account_id);
    if (it == accounts_.end()) co_return std::unexpected(XaiOAuthError(Kind::AccountNotFound, account_id));
    account = it->second;
  }
  if (account.requires_reauth) co_return std::unexpected(XaiOAuthError(Kind::ReauthRequired, account_id));
  auto endpoints = co_await discover_endpoints();
  if (!endpoints) co_return std::unexpected(endpoints.error());
  auto response = co_await refresh_with_token(endpoints->token_endpoint, account.refresh_token);
  if (!response) {
    if (response.error().kind() != Kind::RefreshTokenExpired) co_return std::unexpected(response.error());
    if (auto marked = co_await mark_reauth_required(account_id); !marked) co_return std::unexpected(marked.error());
    co_return std::unexpected(XaiOAuthError(Kind::ReauthRequired, account_id));
  }
  co_return co_await commit_refreshed_tokens(std::move(account_id), account.refresh_token, std::move(*response));
}

asio::awaitable<Outcome<OAuthEndpoints>> XaiOAuthManager::discover_endpoints() const {
  {
    std::shared_lock lock(endpoints_mutex_);
    if (endpoints_) co_return *endpoints_;
  }
  http_client::Request request;
  request.method = "GET";
  request.url = fmt::format("https://{}/.well-known/openid-configuration", settings_.host);
  request.headers.append("User-Agent", std::string(kUserAgent));
  auto answer = co_await http_client::get().send(std::move(request));
  if (!answer) co_return std::unexpected(XaiOAuthError(Kind::NetworkError, answer.error().describe()));
  const unsigned status = answer->status();
  auto value = co_await read_json_response(std::move(*answer));
  if (!value) co_return std::unexpected(value.error());
  if (status < 200 || status > 299) {
    co_return std::unexpected(
        XaiOAuthError(Kind::NetworkError, fmt::format("xAI discovery 请求失败: HTTP {}", sign_in::status_text(status))));
  }
  auto document = parse_discovery_document(*value);
  if (!document) co_return std::unexpected(document.error());
  std::string_view issuer = document->issuer;
  while (issuer.ends_with('/')) issuer.remove_suffix(1);
  if (issuer != "https://" + settings_.host) co_return std::unexpected(parse_error("xAI discovery issuer 不匹配"));
  if (auto ok = validate_xai_endpoint(document->token_endpoint, settings_.host); !ok) co_return std::unexpected(ok.error());
  if (auto ok = validate_xai_endpoint(document->device_authorization_endpoint, settings_.host); !ok) {
    co_return std::unexpected(ok.error());
  }
  OAuthEndpoints endpoints{document->token_endpoint, document->device_authorization_endpoint};
  {
    std::unique_lock lock(endpoints_mutex_);
    endpoints_ = endpoints;
  }
  co_return endpoints;
}

asio::awaitable<Outcome<OAuthTokenResponse>> XaiOAuthManager::refresh_with_token(std::string token_endpoint,
                                                                                 std::string refresh_token) const {
  http_client::Request request;
  request.method = "POST";
  request.url = token_endpoint;
  request.headers.append("User-Agent", std::string(kUserAgent));
  request.headers.append("Content-Type", "application/x-www-form-urlencoded");
  request.body = sign_in::form_body({{"grant_type", "refresh_token"},
                                     {"client_id", settings_.client_id},
                                     {"refresh_token", refresh_token},
                                     {"scope", settings_.scope}});
  auto answer = co_await http_client::get_for_url(token_endpoint).send(std::move(request));
  if (!answer) co_return std::unexpected(XaiOAuthError(Kind::NetworkError, answer.error().describe()));
  const unsigned status = answer->status();
  auto body = co_await read_json_response(std::move(*answer));
  if (status == 401 || status == 403) co_return std::unexpected(XaiOAuthError(Kind::RefreshTokenExpired));
  if (!body) {
    if (status == 400) co_return std::unexpected(XaiOAuthError(Kind::RefreshTokenExpired));
    co_return std::unexpected(body.error());
  }
  if (auto code = oauth_error_code(*body)) {
    if (*code == "invalid_grant" || *code == "invalid_token") {
      co_return std::unexpected(XaiOAuthError(Kind::RefreshTokenExpired));
    }
    co_return std::unexpected(XaiOAuthError(Kind::TokenFetchFailed, format_oauth_error(status, *body)));
  }
  if (status < 200 || status > 299) {
    co_return std::unexpected(XaiOAuthError(Kind::TokenFetchFailed, format_oauth_error(status, *body)));
  }
  auto response = parse_token_response(*body);
  if (!response) co_return std::unexpected(response.error());
  if (auto ok = validate_access_token(response->access_token); !ok) co_return std::unexpected(ok.error());
  co_return std::move(*response);
}

asio::awaitable<Outcome<std::string>> XaiOAuthManager::commit_refreshed_tokens(std::string account_id,
                                                                               std::string sent_refresh_token,
                                                                               OAuthTokenResponse response) const {
  AsyncMutexGuard held = co_await store_lock_.lock();
  AccountMap copy = accounts();
  auto it = copy.find(account_id);
  if (it == copy.end()) co_return std::unexpected(XaiOAuthError(Kind::AccountNotFound, account_id));
  if (it->second.requires_reauth) co_return std::unexpected(XaiOAuthError(Kind::ReauthRequired, account_id));
  if (it->second.refresh_token != sent_refresh_token) {
    co_return std::unexpected(XaiOAuthError(Kind::TokenFetchFailed, "账号认证状态已变化，请重试请求"));
  }
  if (response.refresh_token && !trim_unicode_whitespace(*response.refresh_token).empty() &&
      *response.refresh_token != it->second.refresh_token) {
    it->second.refresh_token = *response.refresh_token;
    auto next = next_default(copy, stored_default());
    if (auto committed = co_await persist_and_commit(std::move(copy), std::move(next)); !committed) {
      co_return std::unexpected(committed.error());
    }
  }
  {
    std::unique_lock lock(tokens_mutex_);
    access_tokens_.insert_or_assign(account_id,
                                    Cached{response.access_token, compute_expires_at_ms(response.expires_in, now_ms())});
  }
  co_return std::move(response.access_token);
}

asio::awaitable<Outcome<void>> XaiOAuthManager::mark_reauth_required(std::string account_id) const {
  AsyncMutexGuard held = co_await store_lock_.lock();
  AccountMap copy = accounts();
  auto it = copy.find(account_id);
  if (it == copy.end()) co_return std::unexpected(XaiOAuthError(Kind::AccountNotFound, account_id));
  it->second.requires_reauth = true;
  auto next = next_default(copy, stored_default(), account_id);
  if (auto committed = co_await persist_and_commit(std::move(copy), std::move(next)); !committed) {
    co_return std::unexpected(committed.error());
  }
  std::unique_lock lock(tokens_mutex_);
  access_tokens_.erase(account_id);
  co_return Outcome<void>{};
}

asio::awaitable<Outcome<void>> XaiOAuthManager::persist_and_commit(AccountMap accounts,
                                                                   std::optional<std::string> default_account_id) const {
  XaiOAuthStore store{1, accounts, default_account_id};
  const std::string bytes = formats::json::to_pretty_text(store);
  auto write = [path = store_path_, bytes, clock = settings_.clock]() -> Result<std::expected<void, std::string>> {
    return Result<std::expected<void, std::string>>(std::in_place, sign_in::write_owner_only(path, bytes, *clock));
  };
  auto op = runtime::off_runtime(std::move(write));
  auto done = co_await std::move(op);
  if (!done) co_return std::unexpected(XaiOAuthError(Kind::IoError, done.error().to_string()));
  if (!*done) co_return std::unexpected(XaiOAuthError(Kind::IoError, done->error()));
  {
    std::unique_lock lock(accounts_mutex_);
    accounts_ = std::move(accounts);
  }
  {
    std::unique_lock lock(default_mutex_);
    default_account_id_ = std::move(default_account_id);
  }
  co_return Outcome<void>{};
}

}  // namespace vevodaz::proxy::providers::xai_oauth_auth
