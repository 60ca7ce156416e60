#include "engine/proxy/forwarder/admission.h"

#include <algorithm>
#include <memory>
#include <utility>
#include <variant>

#include <boost/json/value.hpp>

#include "engine/core/blocking.h"
#include "engine/core/provider_meta.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/forwarder/timer.h"
#include "engine/proxy/resilience/codex_quota_protection.h"
#include "engine/tools/codex_config/live_auth.h"

namespace vevodaz::proxy::forwarder {
namespace {

std::optional<std::string_view> body_model(const boost::json::value* body) {
  if (body == nullptr || !body->is_object()) return std::nullopt;
  const auto* model = body->as_object().if_contains("model");
  if (model == nullptr || !model->is_string()) return std::nullopt;
  return std::string_view(model->as_string());
}

Result<bool> real_live_auth_matches(std::string_view account_id, std::string_view token) {
  return codex_config::codex_live_auth_matches_managed_request(account_id, token);
}

// Whether the request's login is the bound account's: the expected ChatGPT workspace and the
// live-login match, or the refusal.
boost::asio::awaitable<std::expected<std::pair<std::optional<std::string>, bool>, ProxyError>> managed_login(
    const AdmissionInput& in, const std::string& account) {
  using Out = std::pair<std::optional<std::string>, bool>;
  if (in.sign_in == nullptr) co_return std::unexpected(ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));
  auto expected = co_await in.sign_in->codex_chatgpt_account_id_for_account(account);
  if (!expected) co_return std::unexpected(ProxyError::auth("Codex OAuth 账号解析失败: " + expected.error()));
  const auto token = codex_bearer_access_token(*in.client_headers);
  if (!token) co_return Out{std::move(*expected), false};
  auto matcher = in.live_auth_matches ? in.live_auth_matches : real_live_auth_matches;
  auto check = [matcher, account, token = *token] { return matcher(account, token); };
  Result<bool> matched = co_await run_blocking(std::move(check));
  if (!matched) co_return std::unexpected(codex_live_auth_check_error(matched.error().to_string()));
  co_return Out{std::move(*expected), *matched};
}

boost::asio::awaitable<void> query_into(const CodexUsageQuery& usage, std::string token,
                                       std::optional<std::string> account,
                                       std::expected<services::subscription::SubscriptionQuota, std::string>& out) {
  out = co_await usage.query(std::move(token), std::move(account));
}

// The account's snapshot: the fresh one, else the usage query's (bounded; a failure or a timeout
// gives an empty snapshot), stored for the next request unless a racing admission stored one first.
boost::asio::awaitable<codex_quota::Snapshot> quota_snapshot(const AdmissionInput& in, const std::string& key,
                                                             const std::string& token,
                                                             const std::optional<std::string>& account) {
  if (auto fresh = in.hooks->codex_quota_fresh(key, in.now_unix)) co_return *fresh;
  const auto now = static_cast<std::uint64_t>(std::max<std::int64_t>(in.now_unix, 0));
  codex_quota::Snapshot snapshot{.observed_at = now};
  if (in.usage != nullptr && in.timer != nullptr) {
    const auto deadline = in.timer->now() + kQuotaFetchTimeout;
    std::expected<services::subscription::SubscriptionQuota, std::string> quota = std::unexpected(std::string());
    auto query = query_into(*in.usage, token, account, quota);
    if (co_await run_until(*in.timer, deadline, std::move(query)) && quota && quota->success) {
      snapshot = codex_quota::Snapshot::from_quota(*quota, now);
    }
  }
  co_return in.hooks->codex_quota_store_lookup(key, std::move(snapshot), in.now_unix);
}

}  // namespace

boost::asio::awaitable<std::expected<std::optional<std::string>, ProxyError>> codex_official_admission(
    const AdmissionInput& in) {
  if (in.official_login_paused) co_return std::unexpected(ProxyError::codex_official_login_paused());

  const auto& provider = *in.provider;
  std::optional<std::string> managed =
      provider.meta ? provider.meta->managed_account_id_for("codex_oauth") : std::nullopt;
  std::optional<std::string> expected_account;
  bool live_login_matches = false;
  if (managed) {
    auto login = co_await managed_login(in, *managed);
    if (!login) co_return std::unexpected(std::move(login).error());
    expected_account = std::move(login->first);
    live_login_matches = login->second;
  }
  auto authorized =
      validate_codex_official_authorization(*in.client_headers, provider, expected_account, live_login_matches);
  if (!authorized) co_return std::unexpected(std::move(authorized).error());

  if (in.method != "POST") co_return std::optional<std::string>{};
  auto token = codex_bearer_access_token(*in.client_headers);
  if (!token) co_return std::unexpected(ProxyError::auth("Codex official route requires a bearer token"));
  if (auto model = body_model(in.body); model && iequals_ascii(*model, kCodexAutoReviewModel)) co_return token;

  const settings::CodexQuotaProtection record = in.quota_record ? in.quota_record() : settings::CodexQuotaProtection{};
  const auto account = codex_quota::account_id_header(*in.client_headers);
  const std::string key =
      in.hooks->codex_quota_account_key(*token, account ? std::optional<std::string_view>(*account) : std::nullopt);
  if (!record.enabled) co_return token;
  if (!settings::CodexQuotaProtection::validate(record)) co_return token;
  const codex_quota::Snapshot snapshot = co_await quota_snapshot(in, key, *token, account);
  codex_quota::publish_snapshot(managed, snapshot);
  if (auto blocked = in.hooks->codex_quota_check(snapshot, record)) {
    co_return std::unexpected(ProxyError::codex_quota_protected(std::move(*blocked)));
  }
  co_return token;
}

}  // namespace vevodaz::proxy::forwarder
