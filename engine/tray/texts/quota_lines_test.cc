/*
 * Feeds hand-built usage results and subscription quotas through the formatters and compares the
 * tray lines, statuses and reset notes that come out. Small builders make the inputs, `texts_of`
 * flattens a view into strings, and table-driven tests walk the cases. The note tests start one
 * step later: they build lines with `tier_line` or a formatter and pass them to `quota_note` with
 * a fixed clock and zone, so no result depends on the machine's time. Expected strings are the
 * real English, Chinese or other table texts, so rewording a table breaks these tests too.
 */
#include "engine/tray/texts/quota_lines.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <vector>

namespace vevodaz::tray {
namespace {

using services::subscription::CredentialStatus;
using services::subscription::QuotaTier;
using services::subscription::SubscriptionQuota;
using std::chrono::hours;
using std::chrono::seconds;

// Serves both as a broken utilization that must be dropped and as the expected `remaining` of a
// balance that still has money.
constexpr double kInf = std::numeric_limits<double>::infinity();

// Built once on first use and kept for the whole run, so callers may hold the reference and the
// string views inside it.
const TrayTexts& en() {
  static const TrayTexts texts = TrayTexts::for_language("en");
  return texts;
}

// No view gives "(none)" and a status gives its integer, so an empty line list stays
// distinguishable from both. The integers tie the expectations to the enumerator values of
// `QuotaStatus`: renumbering them changes "status 1" and the like.
std::vector<std::string> texts_of(const std::optional<QuotaView>& view) {
  std::vector<std::string> out;
  if (!view) return {"(none)"};
  if (const auto* status = std::get_if<QuotaStatus>(&*view)) return {fmt::format("status {}", int(*status))};
  for (const auto& line : std::get<std::vector<QuotaLine>>(*view)) out.push_back(line.text);
  return out;
}

// Leaves `remaining` unset, so the share has to be worked out from `used` and `total`: 65 of 100
// becomes 35% left.
UsageData tier(std::string plan, double used, double total, std::optional<std::string> extra = std::nullopt) {
  return UsageData{.total = total, .used = used, .plan_name = std::move(plan), .extra = std::move(extra)};
}

UsageResult script(std::vector<UsageData> data) { return UsageResult{.success = true, .data = std::move(data)}; }

// `utilization` is the used share in percent, not a fraction: 42.0 is expected to show as 58%
// left.
QuotaTier quota_tier(std::string name, double utilization) {
  QuotaTier tier;
  tier.name = std::move(name);
  tier.utilization = utilization;
  return tier;
}

// Sets `success` but not the credential status, which keeps its default; the tiers alone decide
// the outcome.
SubscriptionQuota answered(std::vector<QuotaTier> tiers) {
  SubscriptionQuota quota;
  quota.success = true;
  quota.tiers = std::move(tiers);
  return quota;
}

// Leaves `success` and the tiers at their defaults, so the credential status is what tells the
// failed cases apart.
SubscriptionQuota failed(CredentialStatus status) {
  SubscriptionQuota quota;
  quota.credential_status = status;
  return quota;
}

TEST(QuotaLinesTest, ScriptResults) {
  struct Case {
    std::string name;
    UsageResult result;
    std::vector<std::string> lines;
  };
  // Shares are rounded before they are judged: 99.6 used counts as 100 and reads "used up", while
  // 0.5 used still reads 100% left. Tiers of one group collapse into one line, where the larger
  // used share wins: 40 and 70 give 30% left. On a tie the later entry supplies the label too,
  // hence "30-day" rather than "Monthly". For the unit "requests" the share comes from the
  // remainder, 125 of 500 being 25%; any other spelling of the unit makes the entry a plain
  // balance.
  const std::vector<Case> cases = {
      {"tiers in group order whatever the data order",
       script({tier("seven_day", 65, 100), tier("five_hour", 20, 100)}), {"5-hour 80% left", "Weekly 35% left"}},
      {"largest used share of a group wins", script({tier("seven_day", 40, 100), tier("seven_day_opus", 70, 100)}),
       {"Weekly 30% left"}},
      {"equal shares: the later entry", script({tier("monthly", 50, 100), tier("30_day", 50, 100)}),
       {"30-day 50% left"}},
      {"monthly label", script({tier("monthly", 10, 100)}), {"Monthly 90% left"}},
      {"99.6% used is used up", script({tier("five_hour", 99.6, 100)}), {"5-hour used up"}},
      {"0.5% used rounds to 100 left", script({tier("five_hour", 0.5, 100)}), {"5-hour 100% left"}},
      {"over 100% used is used up", script({tier("weekly_limit", 130, 100)}), {"Weekly used up"}},
      {"a known tier with total 0 makes no line at all", script({tier("five_hour", 0, 0)}), {"(none)"}},
      {"a known tier without used makes no line",
       script({UsageData{.total = 100.0, .plan_name = "five_hour"}}), {"(none)"}},
      {"requests: premium share", script({UsageData{.total = 500.0, .remaining = 125.0, .unit = "requests"}}),
       {"Credits 25% left"}},
      {"requests without total: no line", script({UsageData{.remaining = 125.0, .unit = "requests"}}), {"(none)"}},
      {"requests with total -1: no line",
       script({UsageData{.total = -1.0, .remaining = 1.0, .unit = "requests"}}), {"(none)"}},
      {"unit Requests is a balance", script({UsageData{.remaining = 3.0, .unit = "Requests"}}),
       {"Balance 3.00 Requests"}},
      {"balance rounded, unit trimmed", script({UsageData{.remaining = 3.456, .unit = "  USD "}}),
       {"Balance 3.46 USD"}},
      {"balance below zero shows 0.00", script({UsageData{.remaining = -0.001}}), {"Balance 0.00"}},
      {"used amount", script({UsageData{.used = 12.5, .unit = "USD"}}), {"Used 12.50 USD"}},
      {"expired plan", script({UsageData{.remaining = 5.0, .is_valid = false}}), {"Plan expired"}},
      {"unknown plan name is an other line", script({UsageData{.total = 10.0, .used = 2.0, .plan_name = "Five_Hour"}}),
       {"Used 2.00"}},
      {"tiers first, then other lines in data order",
       script({UsageData{.used = 1.0}, tier("gemini_flash", 10, 100), UsageData{.remaining = 2.0},
               tier("gemini_pro", 30, 100)}),
       {"Pro 70% left", "Flash 90% left", "Used 1.00", "Balance 2.00"}},
      {"nothing usable", script({UsageData{}}), {"(none)"}},
      {"failed script", UsageResult{.success = false, .error = "boom"}, {"status 0"}},
      {"no data", UsageResult{.success = true}, {"(none)"}},
  };
  // EXPECT rather than ASSERT lets the remaining cases run after a mismatch, and the case name
  // says which one failed.
  for (const auto& c : cases) EXPECT_EQ(texts_of(format_script_result(en(), c.result)), c.lines) << c.name;
}

TEST(QuotaLinesTest, LineFieldsCarryShareResetAndAmount) {
  // One call carries all five entries, so the indexes below also check that the lines after the
  // tier keep their data order.
  const auto view = format_script_result(
      en(), script({tier("five_hour", 90, 100, R"( {"resetsAt":"2026-03-03T06:30:00Z"} )"), UsageData{.remaining = 8.0},
                    UsageData{.remaining = 0.0}, UsageData{.is_valid = false}, UsageData{.remaining = 0.004}}));
  // Must stop the test here, since the next line dereferences the optional.
  ASSERT_TRUE(view.has_value());
  const auto& lines = std::get<std::vector<QuotaLine>>(*view);
  // Guards the indexing below; a shorter list would be read past its end.
  ASSERT_EQ(lines.size(), 5u);
  // Whole records are compared, so fields not named here must hold their defaults. Only this tier
  // line has a label and a reset time, the latter taken from JSON with blanks around it.
  EXPECT_EQ(lines[0], (QuotaLine{.text = "5-hour 10% left", .resets_at = "2026-03-03T06:30:00Z", .remaining = 10.0,
                                 .label = "5-hour"}));
  // A balance has no percentage, so a positive one gets infinity and ranks above every finite
  // share when the lowest line is sought.
  EXPECT_EQ(lines[1], (QuotaLine{.text = "Balance 8.00", .amount = "8.00", .remaining = kInf}));
  EXPECT_EQ(lines[2], (QuotaLine{.text = "Balance 0.00", .remaining = 0.0}));
  // An expired plan ranks below even an empty balance, -1 against 0.
  EXPECT_EQ(lines[3], (QuotaLine{.text = "Plan expired", .remaining = -1.0}));
  // A balance that shows as 0.00 counts as none left: no amount, nothing to spend.
  EXPECT_EQ(lines[4], (QuotaLine{.text = "Balance 0.00", .remaining = 0.0}));
}

// Malformed reset information only loses the reset time.
TEST(QuotaLinesTest, ResetTimeFromExtraText) {
  // Bare text must look like a time to be kept, so "tomorrow" is dropped. A string under
  // `resetsAt` is passed on unchecked, even "not a time"; `quota_note` later gives no note for
  // text it can't parse. A number there, a trailing comma or a cut-off object yields no reset
  // time.
  const std::vector<std::pair<std::optional<std::string>, std::optional<std::string>>> cases = {
      {std::nullopt, std::nullopt},
      {"   ", std::nullopt},
      {" 2026-03-03T06:30:00+08:00 ", "2026-03-03T06:30:00+08:00"},
      {"tomorrow", std::nullopt},
      {R"({"resetsAt":"not a time"})", "not a time"},
      {R"({"resetsAt":17})", std::nullopt},
      {R"({"resetsAt": "2026-03-03T06:30:00Z",})", std::nullopt},
      {R"({"other":"x"})", std::nullopt},
      {"{", std::nullopt},
  };
  for (const auto& [extra, reset] : cases) {
    const auto view = format_script_result(en(), script({tier("five_hour", 10, 100, extra)}));
    ASSERT_TRUE(view.has_value());
    // `at(0)` also requires the tier line itself to survive bad extra text; with no line it throws
    // instead of reading past the end.
    EXPECT_EQ(std::get<std::vector<QuotaLine>>(*view).at(0).resets_at, reset) << extra.value_or("(none)");
  }
}

TEST(QuotaLinesTest, SubscriptionQuotas) {
  struct Case {
    std::string name;
    SubscriptionQuota quota;
    std::vector<std::string> lines;
  };
  // When every tier is dropped the result is no view at all, not an empty list. NaN compares false
  // with everything, so it needs care in the pick of the largest share: here 20 must stay the
  // weekly value beside a NaN from the same group. Of the failures, three credential states give a
  // status to show, while `NotOAuth` and `Unusable` show nothing.
  const std::vector<Case> cases = {
      {"tiers", answered({quota_tier("five_hour", 42.0), quota_tier("seven_day", 7.0)}),
       {"5-hour 58% left", "Weekly 93% left"}},
      {"non-finite shares and unknown tiers make no line",
       answered({quota_tier("five_hour", std::nan("")), quota_tier("seven_day", kInf), quota_tier("2_hour", 5.0)}),
       {"(none)"}},
      {"a non-finite share does not displace a finite one",
       answered({quota_tier("seven_day", 20.0), quota_tier("seven_day_opus", std::nan(""))}),
       {"Weekly 80% left"}},
      {"failed, valid credential", failed(CredentialStatus::Valid), {"status 0"}},
      {"failed, expired sign-in", failed(CredentialStatus::Expired), {"status 1"}},
      {"failed, refresh pending", failed(CredentialStatus::AwaitingRefresh),
       {"status 2"}},
      {"failed, not an OAuth login", failed(CredentialStatus::NotOAuth), {"(none)"}},
      {"failed, unusable", failed(CredentialStatus::Unusable), {"(none)"}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts_of(format_subscription_quota(en(), c.quota)), c.lines) << c.name;
}

TEST(QuotaLinesTest, ShowUsedAndLanguages) {
  // The last argument of `tier_line` is the used share whichever way it is displayed: 20 reads
  // "20% used" here and would read 80% left by default. At 100 the used-up text replaces both
  // forms.
  const TrayTexts used = TrayTexts::for_language("en", /*show_used=*/true);
  EXPECT_EQ(tier_line(used, used.tier_weekly, std::nullopt, 20).text, "Weekly 20% used");
  EXPECT_EQ(tier_line(used, used.tier_weekly, std::nullopt, 100).text, "Weekly used up");
  const TrayTexts zh = TrayTexts::for_language("zh");
  // The label "5 小时" ends in an ideograph and joins the next word directly, while "Pro" below
  // needs a space after it.
  EXPECT_EQ(tier_line(zh, zh.tier_five_hour, std::nullopt, 60).text, "5 小时剩余 40%");
  EXPECT_EQ(tier_line(zh, zh.tier_pro, std::nullopt, 60).text, "Pro 剩余 40%");
  const TrayTexts tr = TrayTexts::for_language("tr");
  // Turkish puts the percent sign before the number, so the sign has to come from the language's
  // own text and not from the formatter.
  EXPECT_EQ(tier_line(tr, tr.tier_weekly, std::nullopt, 60).text, "Haftalık %40 kaldı");
  const TrayTexts de = TrayTexts::for_language("de", true);
  EXPECT_EQ(tier_line(de, de.tier_weekly, std::nullopt, 60).text, "Woche: 60 % verbraucht");
  // Tier names are matched with case, and the empty name is unknown; an unknown plan name sends a
  // script entry to the other lines.
  EXPECT_TRUE(is_known_tier("seven_day_sonnet"));
  EXPECT_FALSE(is_known_tier("Seven_day"));
  EXPECT_FALSE(is_known_tier(""));
}

// The clock of these notes: 2026-03-03 09:00 in a zone eight hours ahead of UTC.
const auto kNow = std::chrono::sys_days(std::chrono::March / 3 / 2026) + hours(1);
// The same offset at every instant puts local midnight at 16:00 UTC, which is why a reset at
// 16:00Z on Mar 3 is expected as Mar 4.
const UtcOffsetAt kPlusEight = [](auto) { return std::optional<seconds>(hours(8)); };

// The view must be present and hold lines: the optional is dereferenced unchecked, and `std::get`
// throws on a status.
std::vector<QuotaLine> lines_of(std::optional<QuotaView> view) { return std::get<std::vector<QuotaLine>>(*view); }

// The default of 90 used leaves 10, low enough for a note. Notes stop at 20 left, so a caller
// passing 80 gets none.
QuotaView weekly_at(std::optional<std::string> reset, double used = 90) {
  return std::vector<QuotaLine>{tier_line(en(), en().tier_weekly, std::move(reset), used)};
}

TEST(QuotaNoteTest, ResetNotesAtAnInjectedTimeAndZone) {
  struct Case {
    std::string name;
    QuotaView view;
    std::optional<std::string> note;
  };
  // A reset later on the same local day shows its time, 06:30Z plus eight hours being 14:30; a
  // later day shows the date. The reset must lie strictly after now. With several lines the one
  // with the least left decides alone: 10 left without a reset gives no note, although the line
  // with 15 left has one. Equal lines go to the first.
  const std::vector<Case> cases = {
      {"today, later: the time", weekly_at("2026-03-03T06:30:00Z"), "Weekly quota resets at 14:30"},
      {"tomorrow: the date", weekly_at("2026-03-04T06:30:00Z"), "Weekly quota resets Mar 4"},
      {"the same UTC day but past local midnight: the date", weekly_at("2026-03-03T16:00:00Z"),
       "Weekly quota resets Mar 4"},
      {"offset in the text", weekly_at("2026-03-03T23:59:00+08:00"), "Weekly quota resets at 23:59"},
      {"already past: none", weekly_at("2026-03-03T00:59:59Z"), std::nullopt},
      {"exactly now: none", weekly_at("2026-03-03T01:00:00Z"), std::nullopt},
      {"not RFC 3339: none", weekly_at("next Tuesday"), std::nullopt},
      {"no reset: none", weekly_at(std::nullopt), std::nullopt},
      {"far beyond what the clock holds: none", weekly_at("9999-12-31T00:00:00Z"), std::nullopt},
      {"20 or more left: none", weekly_at("2026-03-03T06:30:00Z", 80), std::nullopt},
      {"status notes", QuotaStatus::Unavailable, "Quota unavailable"},
      {"", QuotaStatus::LoginExpired, "Quota unavailable: sign-in expired"},
      {"", QuotaStatus::TokenPending, "Quota unavailable: token refresh pending"},
      {"the lowest line decides, and it has no reset",
       std::vector<QuotaLine>{tier_line(en(), en().tier_five_hour, "2026-03-04T06:30:00Z", 85),
                              tier_line(en(), en().tier_weekly, std::nullopt, 90)},
       std::nullopt},
      {"the first of equal lines",
       std::vector<QuotaLine>{tier_line(en(), en().tier_five_hour, "2026-03-03T02:00:00Z", 90),
                              tier_line(en(), en().tier_weekly, "2026-03-05T02:00:00Z", 90)},
       "5-hour quota resets at 10:00"},
      {"a balance line has no label",
       lines_of(format_script_result(en(), script({UsageData{.remaining = -3.0}}))), std::nullopt},
      {"an expired plan has no label",
       lines_of(format_script_result(en(), script({UsageData{.is_valid = false}}))), std::nullopt},
      {"a used-up tier", weekly_at("2026-03-03T02:00:00Z", 100), "Weekly quota resets at 10:00"},
  };
  for (const auto& c : cases) EXPECT_EQ(quota_note(en(), c.view, kNow, kPlusEight), c.note) << c.name;
}

TEST(QuotaNoteTest, DatePatternsPerLanguage) {
  // The reset falls at 14:30 local time on the day after `kNow`, so each language takes its date
  // form. Turkish and Russian pad the numbers to 04.03, German writes 4.3. without padding.
  const std::vector<std::pair<std::string_view, std::string_view>> cases = {
      {"zh", "每周额度 3 月 4 日重置"},
      {"zh-TW", "每週額度 3 月 4 日重置"},
      {"en", "Weekly quota resets Mar 4"},
      {"ja", "週間の枠は 3月4日 にリセット"},
      {"ko", "3월 4일에 주간 할당량 초기화"},
      {"tr", "Haftalık kotası 04.03 tarihinde sıfırlanır"},
      {"ru", "Квота Неделя сбросится 04.03"},
      {"de", "Kontingent Woche wird am 4.3. zurückgesetzt"},
  };
  for (const auto& [code, note] : cases) {
    const TrayTexts texts = TrayTexts::for_language(code);
    // Label and note text must come from the same `texts`, otherwise the sentence would mix two
    // languages.
    const QuotaView view = std::vector<QuotaLine>{tier_line(texts, texts.tier_weekly, "2026-03-04T06:30:00Z", 95)};
    EXPECT_EQ(quota_note(texts, view, kNow, kPlusEight), std::optional<std::string>(note)) << code;
  }
  const TrayTexts zh = TrayTexts::for_language("zh");
  // The same-day form uses another text, with the time 06:05Z shown as 14:05. "Pro" also checks
  // the space after a Latin label, which "每周" above does not get.
  const QuotaView today = std::vector<QuotaLine>{tier_line(zh, zh.tier_pro, "2026-03-03T06:05:00Z", 95)};
  EXPECT_EQ(quota_note(zh, today, kNow, kPlusEight), "Pro 额度 14:05 重置");
}

// The zone is asked at each instant: the reset's own offset decides its local day.
TEST(QuotaNoteTest, OffsetIsTakenAtTheResetInstant) {
  // The offset flips at 03:00Z, between now at 01:00Z and the reset at 10:00Z. Using the present
  // offset for both would give 18:00 instead of 02:00.
  const auto change = kNow + hours(2);
  const UtcOffsetAt shifting = [&](std::chrono::system_clock::time_point at) {
    return std::optional<seconds>(at < change ? hours(8) : hours(-8));
  };
  // 2026-03-03T10:00Z is 02:00 local on the same day under -8, i.e. still "today" (Mar 3).
  EXPECT_EQ(quota_note(en(), weekly_at("2026-03-03T10:00:00Z"), kNow, shifting), "Weekly quota resets at 02:00");
  // Without an offset neither the local day nor the time can be told, so the note is left out
  // rather than shown in UTC.
  const UtcOffsetAt none = [](auto) { return std::optional<seconds>(); };
  EXPECT_EQ(quota_note(en(), weekly_at("2026-03-03T06:30:00Z"), kNow, none), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::tray
