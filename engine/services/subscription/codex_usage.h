// The ChatGPT subscription usage query: how much of a ChatGPT (Codex) account's usage windows is
// used, read from the ChatGPT backend into a `SubscriptionQuota` with named tiers, a plan label and
// a credit balance. Codex quota protection asks it through the forwarder's usage seam.
//
//   auto quota = co_await subscription::query_codex_usage(token, account_id, "codex",
//                                                         "ChatGPT login needs refreshing");
//   if (quota && quota->success) for (const auto& tier : quota->tiers) show(tier.name, tier.utilization);
//   subscription::install_codex_usage_query();   // start-up: the forwarder's seam asks this query
//
// The backend is the setting "chatgptBackendOrigin" (`settings::chatgpt_backend_origin`). Failures that say
// something about the login (HTTP 401 and 403) are unsuccessful records marked expired; other HTTP
// failures and unreadable answers are unsuccessful records marked valid; only a failed send or a
// failed body read is an error text. Nothing is retried here.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>
#include <boost/json/fwd.hpp>

#include "engine/core/clock.h"
#include "engine/services/subscription/subscription_quota.h"

namespace vevodaz::services::subscription {

inline constexpr std::string_view kCodexUsagePath = "/backend-api/wham/usage";
// What quota protection passes as the expired message.
inline constexpr std::string_view kCodexExpiredMessage = "ChatGPT login needs refreshing";

// GET <origin>/backend-api/wham/usage with the bearer token ("ChatGPT-Account-Id" when an account
// id is given), 15 s in all. Error texts: "Network error: {}", "Failed to read API response: {}".
// Unsuccessful records: "{expired_message} (HTTP 401 Unauthorized)" (expired), "API error (HTTP
// {status}): {body}" and "Failed to parse API response: {}" (valid). `origin`: none reads the setting.
boost::asio::awaitable<std::expected<SubscriptionQuota, std::string>> query_codex_usage(
    std::string access_token, std::optional<std::string> account_id, std::string tool, std::string expired_message,
    std::optional<std::string> origin = std::nullopt, const Clock* clock = &Clock::system());

// An unsuccessful record: the message as credential message and error, no tiers, plan or balance,
// queried now.
SubscriptionQuota quota_error(std::string tool, std::string message, CredentialStatus status,
                              const Clock& clock = Clock::system());

// 18000 "five_hour", 604800 "seven_day", 2592000 "30_day"; below a day "{h}_hour", else "{d}_day".
std::string window_seconds_to_tier_name(std::int64_t seconds);
// "2025-06-01T12:00:00+00:00"; none outside the representable calendar.
std::optional<std::string> unix_ts_to_iso(std::int64_t seconds);
// The plan label of a plan type ("pro" -> "Pro 200", "k12_teacher" -> "K12 Teacher"); none for an
// empty or "unknown" type.
std::optional<std::string> codex_plan_label(std::string_view plan_type);
// Words split at "_", "-" and blanks, each with its first character upper-cased, joined by blanks.
std::string title_case_words(std::string_view text);
// The "balance" of a "credits" value that has credits and is not unlimited, when finite and above 0.
std::optional<double> parse_codex_credits_balance(const boost::json::value& credits);

// Makes the forwarder's Codex usage seam ask `query_codex_usage` ("codex", the expired message
// above). Called once at start-up.
void install_codex_usage_query();

}  // namespace vevodaz::services::subscription
