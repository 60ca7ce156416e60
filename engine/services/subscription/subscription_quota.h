// The answer of a ChatGPT subscription usage query: the account's usage windows ("tiers"), its plan
// label and credit balance, and how usable the login behind the query was. Codex quota protection
// turns one into a snapshot of the five-hour and weekly windows; the tray formats them.
//
//   SubscriptionQuota quota{.tool = "codex", .success = true,
//                           .tiers = {{.name = "five_hour", .utilization = 42.0,
//                                      .resets_at = "2025-06-01T12:00:00+00:00"}}};
//   for (const QuotaTier& tier : quota.tiers) show(tier.name, tier.utilization);
//
// Plain data with no dependencies beyond the standard library, so that the proxy's usage-query seam
// can name it without pulling the services in.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vevodaz::services::subscription {

// How usable a stored credential is. Shared with the tray's quota display.
enum class CredentialStatus : std::uint8_t { Valid, Expired, AwaitingRefresh, NotOAuth, Unusable };

// One usage window.
struct QuotaTier {
  // "five_hour", "seven_day", "30_day", "{n}_hour", "{n}_day" or "unknown".
  std::string name;
  double utilization = 0.0;  // percent used
  // RFC 3339 date-time in UTC (e.g. "2025-06-01T12:00:00+00:00"); none for an unused window.
  std::optional<std::string> resets_at;
  friend bool operator==(const QuotaTier&, const QuotaTier&) = default;
};

// The result of one usage query.
struct SubscriptionQuota {
  std::string tool;  // the caller's value, e.g. "codex"
  CredentialStatus credential_status = CredentialStatus::Valid;
  std::optional<std::string> credential_message;
  bool success = false;  // true only for an answer that was read completely
  std::vector<QuotaTier> tiers;  // primary window, then secondary window
  std::optional<double> credit_balance;
  std::optional<std::string> plan;  // the plan label
  std::optional<std::string> error;
  // Milliseconds since the Unix epoch when the record was made; 0 when the clock reads earlier.
  std::optional<std::int64_t> queried_at;
  friend bool operator==(const SubscriptionQuota&, const SubscriptionQuota&) = default;
};

}  // namespace vevodaz::services::subscription
