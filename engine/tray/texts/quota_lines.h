// Quota and usage lines: what the tray shows for a provider's usage figures, built from a usage
// script's result or a subscription quota, and the one note under them (when the tier closest to
// running out resets, or why there are no figures).
//
//   const TrayTexts texts = TrayTexts::for_language("en");
//   std::optional<QuotaView> view = format_subscription_quota(texts, quota);
//   // lines: "5-hour 80% left", "Weekly 35% left"; or a status such as QuotaStatus::LoginExpired
//   std::optional<std::string> note = quota_note(texts, *view, now);   // "Weekly quota resets Mar 4"
//
// Everything here is a pure function of its arguments (and, for the note, the time and the local
// time zone it is given). Bad input never fails: a malformed reset time only loses its note.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "engine/core/usage_result.h"
#include "engine/services/subscription/subscription_quota.h"
#include "engine/tray/texts/tray_texts.h"

namespace vevodaz::tray {

// One finished line.
struct QuotaLine {
  std::string text{};
  // The reset time as the source wrote it; read as RFC 3339 only when a note is made.
  std::optional<std::string> resets_at{};
  // The formatted balance, on a balance line with a positive balance only.
  std::optional<std::string> amount{};
  // Remaining share in percent: 0 for a used-up line, -1 for an expired plan, +infinity for
  // balance and used-amount lines (0 for a balance that is not positive).
  double remaining = 0.0;
  // The tier label (one of the texts' tier fields); none on balance, amount and expiry lines.
  std::optional<std::string> label{};
  friend bool operator==(const QuotaLine&, const QuotaLine&) = default;
};

// Why a provider shows no figures; selects quota_unavailable, quota_login_expired, quota_token_pending.
enum class QuotaStatus : std::uint8_t { Unavailable = 0, LoginExpired = 1, TokenPending = 2 };

// What the tray shows for one provider: a non-empty list of lines (tier lines first), or a status.
using QuotaView = std::variant<std::vector<QuotaLine>, QuotaStatus>;

// One quota window before grouping.
struct TierEntry {
  std::optional<std::string> resets_at{};
  std::string tier{};  // the tier key ("five_hour", "seven_day", ...)
  double used_percent = 0.0;
};

// A usage script's result as a view: Unavailable when it failed; none when it has no data or no
// figure makes a line.
std::optional<QuotaView> format_script_result(const TrayTexts& texts, const UsageResult& result);

// A subscription quota as a view: its tiers' lines when it succeeded (none when no tier makes one);
// when it failed, the status of its credential (valid: Unavailable, expired: LoginExpired,
// awaiting a refresh: TokenPending; none for the other credential states).
std::optional<QuotaView> format_subscription_quota(const TrayTexts& texts,
                                                   const services::subscription::SubscriptionQuota& quota);

// True for the thirteen tier keys the tray knows, compared exactly.
bool is_known_tier(std::string_view tier);

// One line per tier group, in group order (5-hour, weekly, fable, monthly/30-day, credits, pro,
// flash, flash lite, premium): of a group's entries with a finite share, the one with the largest
// used share (the last among equals). Unknown keys and non-finite shares make no line.
std::vector<QuotaLine> grouped_tier_lines(const TrayTexts& texts, const std::vector<TierEntry>& entries);

// The line of one tier: remaining = 100 - used rounded half away from zero (below 0 or not a
// number: 0); "used up" at 0, else the remaining share (or the used one when `texts.show_used`).
QuotaLine tier_line(const TrayTexts& texts, std::string_view label, std::optional<std::string> resets_at,
                    double used_percent);

// The local time zone's offset from UTC at an instant; none when the instant has no local time.
using UtcOffsetAt = std::function<std::optional<std::chrono::seconds>(std::chrono::system_clock::time_point)>;
// This machine's time zone (the C library's local time).
std::optional<std::chrono::seconds> local_utc_offset(std::chrono::system_clock::time_point at);

// The note under a provider's lines: a status's text; else, for the line with the smallest
// remaining share under 20 (the first among equals), when it resets later than `now`: "%H:%M" when
// that is today in the local zone, else the texts' date pattern (with "%b" in English whatever
// the process locale). None when that line has no label or no readable reset time.
std::optional<std::string> quota_note(const TrayTexts& texts, const QuotaView& view,
                                      std::chrono::system_clock::time_point now,
                                      const UtcOffsetAt& utc_offset = local_utc_offset);

}  // namespace vevodaz::tray
