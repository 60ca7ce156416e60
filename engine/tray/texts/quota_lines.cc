/*
 * Turns usage figures into the lines a tray shows, and picks the one reset note to go under them.
 * Script results and subscription quotas are both reduced to TierEntry values, which
 * grouped_tier_lines condenses to at most one line per entry of kGroups; script figures outside
 * that table go through other_line instead. Each line carries a numeric remaining share beside its
 * text, and quota_note later ranks the lines by that number alone. Nothing is shared between calls
 * except the constant table and a C locale created on first use.
 */
#include "engine/tray/texts/quota_lines.h"

#include <locale.h>
#include <time.h>

#include <array>
#include <cmath>
#include <limits>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/clock.h"
#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::tray {
namespace {

namespace json = boost::json;
using services::subscription::CredentialStatus;
using services::subscription::SubscriptionQuota;

// As a remaining share this never passes the under-20 test in quota_note, so a balance or spent
// amount cannot be taken for the line closest to running out.
constexpr double kInfinity = std::numeric_limits<double>::infinity();

// The tier groups in display order; each gives at most one line.
struct TierGroup {
  // Groups with fewer than four keys leave the rest as empty views, which in_group has to skip.
  std::array<std::string_view, 4> keys;
  // A member pointer keeps the table constant and free of any language; grouped_tier_lines applies
  // it to the texts it is given.
  std::string_view TrayTexts::*label;
};
// Row order is display order. A key added here also becomes known to is_known_tier, so script
// figures of that name stop reaching other_line and then need a total and a used value to show.
constexpr std::array<TierGroup, 9> kGroups = {{
    {{"five_hour"}, &TrayTexts::tier_five_hour},
    {{"weekly_limit", "seven_day", "seven_day_opus", "seven_day_sonnet"}, &TrayTexts::tier_weekly},
    {{"seven_day_fable"}, &TrayTexts::tier_fable},
    {{"monthly", "30_day"}, &TrayTexts::tier_monthly},
    {{"credits"}, &TrayTexts::tier_credits},
    {{"gemini_pro"}, &TrayTexts::tier_pro},
    {{"gemini_flash"}, &TrayTexts::tier_flash},
    {{"gemini_flash_lite"}, &TrayTexts::tier_flash_lite},
    {{"premium"}, &TrayTexts::tier_premium},
}};

bool in_group(const TierGroup& group, std::string_view tier) {
  for (const std::string_view key : group.keys) {
    // Without the empty check, a figure with an empty tier name would match the unused slots of
    // every group but the weekly one.
    if (!key.empty() && key == tier) return true;
  }
  return false;
}

// The reset time carried by a script figure's extra text: a JSON object's "resetsAt" string, or
// the text itself when it is an RFC 3339 time.
std::optional<std::string> reset_from_extra(const std::optional<std::string>& extra) {
  if (!extra) return std::nullopt;
  const std::string_view text = trim_unicode_whitespace(*extra);
  if (text.empty()) return std::nullopt;
  if (text.front() == '{') {
    auto parsed = formats::json::parse(text);
    if (!parsed || !parsed->is_object()) return std::nullopt;
    const json::value* at = parsed->as_object().if_contains("resetsAt");
    if (at == nullptr || !at->is_string()) return std::nullopt;
    // The string is passed on unchecked, since quota_note parses it later and just gives no note
    // if it is unreadable. Plain text is checked below because it may be any remark, not a time.
    return std::string(at->as_string());
  }
  if (!rfc3339_to_unix_millis(text)) return std::nullopt;
  return std::string(text);
}

// A money or amount figure with two decimals and its unit: "12.50 USD", "0.00".
std::string amount_text(double value, const std::optional<std::string>& unit) {
  std::string text = fmt::format("{:.2f}", value);
  if (unit) {
    const std::string_view trimmed = trim_unicode_whitespace(*unit);
    if (!trimmed.empty()) text.append(" ").append(trimmed);
  }
  return text;
}

// A figure that shows as 0.00 counts as zero (never "-0.00").
double shown_value(double value) { return std::fabs(value) < 0.005 ? 0.0 : value; }

// The line of a script figure that is not a known tier.
std::optional<QuotaLine> other_line(const TrayTexts& texts, const UsageData& data) {
  // The -1 ranks below even a used-up tier, so quota_note selects this line and, finding no label,
  // shows no note at all.
  if (!data.is_valid) return QuotaLine{.text = std::string(texts.plan_expired), .remaining = -1.0};
  if (data.unit == std::optional<std::string>("requests")) {
    // The total is the divisor below; writing the test as a negated "greater than" also turns away
    // NaN.
    if (!data.total || !data.remaining || *data.total == -1.0 || !(*data.total > 0)) return std::nullopt;
    // With 75 of 300 requests remaining, (300 - 75) / 300 * 100 gives 75 percent used, hence 25
    // left.
    return tier_line(texts, texts.tier_premium, std::nullopt, (*data.total - *data.remaining) / *data.total * 100.0);
  }
  // A figure with both values shows its balance; the used amount is only the fallback.
  if (data.remaining) {
    const double v = shown_value(*data.remaining);
    std::string value = amount_text(v, data.unit);
    QuotaLine line{.text = fill(texts.balance, {{"value", value}}), .remaining = v > 0 ? kInfinity : 0.0};
    // Moved only after fill has read the value for the line's text.
    if (v > 0) line.amount = std::move(value);
    return line;
  }
  if (data.used) {
    const std::string value = amount_text(shown_value(*data.used), data.unit);
    return QuotaLine{.text = fill(texts.used_amount, {{"value", value}}), .remaining = kInfinity};
  }
  return std::nullopt;
}

std::optional<QuotaView> lines_view(std::vector<QuotaLine> lines) {
  if (lines.empty()) return std::nullopt;
  return QuotaView(std::move(lines));
}

// A local date and time, as strftime takes it.
std::tm local_tm(std::chrono::system_clock::time_point utc, std::chrono::seconds offset) {
  using namespace std::chrono;
  // floor rounds towards the past, so times before 1970 land on the right second and day. Adding
  // the offset first makes the calendar split below yield local fields: 23:30 UTC at +3600 seconds
  // becomes 00:30 of the next day.
  const auto local = floor<seconds>(utc) + offset;
  const auto day = floor<days>(local);
  const year_month_day date(day);
  const hh_mm_ss<seconds> time(local - day);
  std::tm tm{};
  tm.tm_year = static_cast<int>(date.year()) - 1900;
  tm.tm_mon = static_cast<int>(static_cast<unsigned>(date.month())) - 1;
  tm.tm_mday = static_cast<int>(static_cast<unsigned>(date.day()));
  tm.tm_hour = static_cast<int>(time.hours().count());
  tm.tm_min = static_cast<int>(time.minutes().count());
  tm.tm_sec = static_cast<int>(time.seconds().count());
  tm.tm_wday = static_cast<int>(weekday(day).c_encoding());
  // Counted from 0 on January 1; quota_note relies on it, with the year, to tell whether two times
  // share a day.
  tm.tm_yday = static_cast<int>((day - sys_days(date.year() / January / 1)).count());
  return tm;
}

// strftime in the C locale, so "%b" is the English month abbreviation whatever the process's locale.
std::string format_c_locale(const char* pattern, const std::tm& tm) {
  // Created once and kept for the life of the process. If creation fails, plain strftime is used
  // and month names follow the process locale.
  static const locale_t c_locale = ::newlocale(LC_ALL_MASK, "C", locale_t(nullptr));
  std::array<char, 64> buffer{};
  const std::size_t n = c_locale != locale_t(nullptr) ? ::strftime_l(buffer.data(), buffer.size(), pattern, &tm, c_locale)
                                                      : ::strftime(buffer.data(), buffer.size(), pattern, &tm);
  // strftime returns 0 when the result does not fit the buffer, which gives an empty string here.
  return std::string(buffer.data(), n);
}

}  // namespace

bool is_known_tier(std::string_view tier) {
  for (const TierGroup& group : kGroups) {
    if (in_group(group, tier)) return true;
  }
  return false;
}

QuotaLine tier_line(const TrayTexts& texts, std::string_view label, std::optional<std::string> resets_at,
                    double used_percent) {
  double remaining = std::round(100.0 - used_percent);  // halves away from zero
  // NaN needs its own test because it compares false with everything. Assigning 0.0 also replaces
  // the negative zero that rounding -0.4 produces.
  if (std::isnan(remaining) || remaining <= 0) remaining = 0.0;
  std::string text;
  if (remaining == 0.0) {
    text = fill_label(texts.quota_used_up, label);
  } else {
    // The used share is derived from the rounded remainder so the two always add up to 100: 79.5
    // used leaves 20.5, rounded to 21, and shows as 79 used.
    const std::string value = fmt::format("{:.0f}", texts.show_used ? 100.0 - remaining : remaining);
    text = fill_label(texts.show_used ? texts.quota_used : texts.quota_left, label, FillPair{"value", value});
  }
  return QuotaLine{.text = std::move(text), .resets_at = std::move(resets_at), .remaining = remaining,
                   .label = std::string(label)};
}

std::vector<QuotaLine> grouped_tier_lines(const TrayTexts& texts, const std::vector<TierEntry>& entries) {
  std::vector<QuotaLine> lines;
  for (const TierGroup& group : kGroups) {
    const TierEntry* chosen = nullptr;
    for (const TierEntry& entry : entries) {
      // A NaN that got in as the chosen entry would make the comparison below meaningless.
      if (!in_group(group, entry.tier) || !std::isfinite(entry.used_percent)) continue;
      // The negated "less than" lets an equal later entry replace the earlier one. With seven_day
      // at 40 and seven_day_opus at 65, the weekly line shows the 65.
      if (chosen == nullptr || !(entry.used_percent < chosen->used_percent)) chosen = &entry;
    }
    if (chosen == nullptr) continue;
    // "30_day" shares a group with "monthly" but keeps its own label when it is the entry chosen.
    const std::string_view label =
        chosen->tier == "30_day" ? texts.tier_thirty_day : texts.*(group.label);
    lines.push_back(tier_line(texts, label, chosen->resets_at, chosen->used_percent));
  }
  return lines;
}

std::optional<QuotaView> format_script_result(const TrayTexts& texts, const UsageResult& result) {
  if (!result.success) return QuotaView(QuotaStatus::Unavailable);
  if (!result.data) return std::nullopt;
  std::vector<TierEntry> entries;
  for (const UsageData& data : *result.data) {
    if (!data.plan_name || !is_known_tier(*data.plan_name)) continue;
    // A known tier lacking these values gives no line at all, as the second loop skips it by name
    // alone.
    if (!data.total || !data.used || !(*data.total > 0)) continue;
    entries.push_back(TierEntry{.resets_at = reset_from_extra(data.extra), .tier = *data.plan_name,
                                .used_percent = *data.used / *data.total * 100.0});
  }
  std::vector<QuotaLine> lines = grouped_tier_lines(texts, entries);
  for (const UsageData& data : *result.data) {
    // The same name test as in the first loop, so no figure can produce a line both ways.
    if (data.plan_name && is_known_tier(*data.plan_name)) continue;
    if (auto line = other_line(texts, data)) lines.push_back(std::move(*line));
  }
  return lines_view(std::move(lines));
}

std::optional<QuotaView> format_subscription_quota(const TrayTexts& texts, const SubscriptionQuota& quota) {
  if (quota.success) {
    std::vector<TierEntry> entries;
    entries.reserve(quota.tiers.size());
    for (const auto& tier : quota.tiers) {
      entries.push_back(TierEntry{.resets_at = tier.resets_at, .tier = tier.name, .used_percent = tier.utilization});
    }
    return lines_view(grouped_tier_lines(texts, entries));
  }
  switch (quota.credential_status) {
    case CredentialStatus::Valid: return QuotaView(QuotaStatus::Unavailable);
    case CredentialStatus::Expired: return QuotaView(QuotaStatus::LoginExpired);
    case CredentialStatus::AwaitingRefresh: return QuotaView(QuotaStatus::TokenPending);
    case CredentialStatus::NotOAuth:
    case CredentialStatus::Unusable: break;
  }
  return std::nullopt;
}

std::optional<std::chrono::seconds> local_utc_offset(std::chrono::system_clock::time_point at) {
  const std::time_t t = std::chrono::system_clock::to_time_t(at);
  std::tm local{};
  if (::localtime_r(&t, &local) == nullptr) return std::nullopt;
  // The offset includes any daylight saving in force at that instant, so it holds for that instant
  // only.
  return std::chrono::seconds(local.tm_gmtoff);
}

std::optional<std::string> quota_note(const TrayTexts& texts, const QuotaView& view,
                                      std::chrono::system_clock::time_point now, const UtcOffsetAt& utc_offset) {
  using namespace std::chrono;
  if (const auto* status = std::get_if<QuotaStatus>(&view)) {
    switch (*status) {
      case QuotaStatus::Unavailable: return std::string(texts.quota_unavailable);
      case QuotaStatus::LoginExpired: return std::string(texts.quota_login_expired);
      case QuotaStatus::TokenPending: return std::string(texts.quota_token_pending);
    }
    return std::nullopt;
  }
  const QuotaLine* lowest = nullptr;
  for (const QuotaLine& line : std::get<std::vector<QuotaLine>>(view)) {
    // Tier shares are already rounded here: 80.5 used counts as 20 left and gets no note, 80.6
    // counts as 19 and may.
    if (!(line.remaining < 20.0)) continue;  // a NaN never counts
    if (lowest == nullptr || line.remaining < lowest->remaining) lowest = &line;
  }
  // The lowest line is settled before its label and time are checked, so an unlabelled one
  // silences the note instead of yielding to the next lowest.
  if (lowest == nullptr || !lowest->label || !lowest->resets_at) return std::nullopt;
  const std::optional<std::int64_t> millis = rfc3339_to_unix_millis(*lowest->resets_at);
  if (!millis) return std::nullopt;
  // A time the clock cannot hold has no local time either.
  constexpr std::int64_t kLimit = duration_cast<milliseconds>(system_clock::duration::max()).count() - 1;
  // Converting to the clock's finer ticks would overflow beyond this range.
  if (*millis > kLimit || *millis < -kLimit) return std::nullopt;
  const system_clock::time_point reset{duration_cast<system_clock::duration>(milliseconds(*millis))};
  if (reset <= now) return std::nullopt;
  // Each instant gets its own offset because a daylight saving change may lie between them.
  const auto reset_offset = utc_offset(reset);
  const auto now_offset = utc_offset(now);
  if (!reset_offset || !now_offset) return std::nullopt;
  const std::tm reset_local = local_tm(reset, *reset_offset);
  const std::tm now_local = local_tm(now, *now_offset);
  // Calendar days are compared, not elapsed time: at 23:50, a reset at 00:10 already takes the
  // date form.
  const bool today = reset_local.tm_year == now_local.tm_year && reset_local.tm_yday == now_local.tm_yday;
  if (today) {
    const std::string when = format_c_locale("%H:%M", reset_local);
    return fill_label(texts.quota_resets_at, *lowest->label, FillPair{"when", when});
  }
  // The temporary string supplies the terminating NUL that strftime needs and lives until the call
  // returns.
  const std::string when = format_c_locale(std::string(texts.reset_date_format).c_str(), reset_local);
  return fill_label(texts.quota_resets, *lowest->label, FillPair{"when", when});
}

}  // namespace vevodaz::tray
