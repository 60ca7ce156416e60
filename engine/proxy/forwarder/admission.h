// Codex official admission: before a Codex request for the official ChatGPT-backed provider is
// prepared any further, one attempt checks that the user has not paused the official route, that
// the login the request carries is the one the provider is bound to, and that the account still
// has quota left under the user's quota-protection thresholds.
//
//   AdmissionInput in{.client_headers = &headers, .provider = &provider, .method = "POST", .body = &body,
//                     .sign_in = sign_in, .official_login_paused = paused, .hooks = &hooks, ...};
//   auto admitted = co_await codex_official_admission(in);
//   if (!admitted) co_return std::unexpected(admitted.error());   // nothing built, nothing sent
//   quota_token = *admitted;    // observed against the answer's rate-limit headers later
//
// A quota check that cannot be made never blocks: a usage query that fails or takes longer than
// five seconds stores an empty snapshot and admits, and so do a disabled or invalid protection
// record. The client's bearer token is only compared and used as the quota cache's key; it is
// never logged.
#pragma once

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/settings/sub_records.h"

namespace vevodaz::proxy::forwarder {

class SignInManagers;
class RectifierHooks;
class CodexUsageQuery;
class Timer;

// How long the quota step waits for the usage query.
inline constexpr std::chrono::seconds kQuotaFetchTimeout{5};
// The model of Codex's automatic reviews, which the quota check lets through.
inline constexpr std::string_view kCodexAutoReviewModel = "codex-auto-review";

// Everything is borrowed and must outlive the call.
struct AdmissionInput {
  const HeaderMap* client_headers = nullptr;
  const Provider* provider = nullptr;
  std::string_view method;
  const boost::json::value* body = nullptr;
  // The ChatGPT sign-in manager; null without an application handle.
  const SignInManagers* sign_in = nullptr;
  // The user paused the official login for proxied requests.
  bool official_login_paused = false;
  const RectifierHooks* hooks = nullptr;
  const CodexUsageQuery* usage = nullptr;
  const Timer* timer = nullptr;
  std::int64_t now_unix = 0;
  // Whether Codex's live login file is the managed account's and holds this token (blocking file
  // I/O: run off the io threads). Empty: codex_config::codex_live_auth_matches_managed_request.
  std::function<Result<bool>(std::string_view account_id, std::string_view access_token)> live_auth_matches;
  // The settings' quota protection record, read only when the quota step is reached.
  std::function<settings::CodexQuotaProtection()> quota_record;
};

// Admits the request or gives its refusal: CodexOfficialLoginPaused; AuthError "Codex OAuth
// 认证不可用（无 AppHandle）", "Codex OAuth 账号解析失败: {}", "Codex OAuth 会话校验失败: {}", the
// authorization check's errors, "Codex official route requires a bearer token"; CodexQuotaProtected
// with the check's text. On admission: the quota token to observe the answer with, none when the
// quota step was not reached (methods other than POST).
[[nodiscard]] boost::asio::awaitable<std::expected<std::optional<std::string>, ProxyError>> codex_official_admission(
    const AdmissionInput& input);

}  // namespace vevodaz::proxy::forwarder
