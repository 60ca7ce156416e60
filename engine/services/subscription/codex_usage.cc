/*
 * Asks the ChatGPT backend for an account's usage and turns the JSON answer into a
 * SubscriptionQuota. query_codex_usage drives the path: it sends one GET, sorts the outcome by
 * status, reads the body into private structs and hands the parts to tier_of,
 * parse_codex_credits_balance and codex_plan_label. Those helpers return nullopt for data they
 * cannot use, so a missing part leaves only its own field empty. install_codex_usage_query plugs
 * the query into the forwarder, whose calls then use the configured origin and the system clock.
 */
#include "engine/services/subscription/codex_usage.h"

#include <charconv>
#include <chrono>
#include <cmath>
#include <memory>
#include <utility>
#include <vector>

#include <boost/beast/http/status.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/record_impl.h"
#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/settings/accessors.h"

namespace vevodaz::services::subscription {
namespace {

// Every member is optional so that an answer without it still reads; tier_of decides what a gap
// means. A used_percent of the wrong type is different: it fails the read of the whole answer.
struct CodexRateLimitWindow {
  std::optional<double> used_percent;
  std::optional<std::int64_t> limit_window_seconds;
  std::optional<std::int64_t> reset_at;
};
struct CodexRateLimit {
  std::optional<CodexRateLimitWindow> primary_window;
  std::optional<CodexRateLimitWindow> secondary_window;
};
struct CodexUsageResponse {
  std::optional<CodexRateLimit> rate_limit;
  // Kept as raw JSON because the balance is accepted both as a string and as a number;
  // parse_codex_credits_balance checks the shape by hand.
  std::optional<boost::json::value> credits;
  std::optional<std::string> plan_type;
};

}  // namespace
}  // namespace vevodaz::services::subscription

namespace vevodaz::formats::json {

using services::subscription::CodexRateLimit;
using services::subscription::CodexRateLimitWindow;
using services::subscription::CodexUsageResponse;

// These specialisations pair JSON member names with the struct members they fill, for read_text.
// They must stand in the namespace of the RecordInfo template and ahead of the read_text call, so
// the anonymous namespace is closed above and opened again below.
template <>
struct RecordInfo<CodexRateLimitWindow> {
  using T = CodexRateLimitWindow;
  static constexpr std::string_view name = "CodexRateLimitWindow";
  static constexpr auto fields =
      std::make_tuple(field("used_percent", &T::used_percent), field("limit_window_seconds", &T::limit_window_seconds),
                      field("reset_at", &T::reset_at));
};
template <>
struct RecordInfo<CodexRateLimit> {
  using T = CodexRateLimit;
  static constexpr std::string_view name = "CodexRateLimit";
  static constexpr auto fields =
      std::make_tuple(field("primary_window", &T::primary_window), field("secondary_window", &T::secondary_window));
};
template <>
struct RecordInfo<CodexUsageResponse> {
  using T = CodexUsageResponse;
  static constexpr std::string_view name = "CodexUsageResponse";
  static constexpr auto fields = std::make_tuple(field("rate_limit", &T::rate_limit), field("credits", &T::credits),
                                                 field("plan_type", &T::plan_type));
};

}  // namespace vevodaz::formats::json

namespace vevodaz::services::subscription {
namespace {

constexpr std::chrono::seconds kQueryTimeout{15};
constexpr std::size_t kBodyLimit = 16 * 1024 * 1024;

std::int64_t now_millis(const Clock& clock) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(clock.utc_now().time_since_epoch()).count();
  return ms > 0 ? ms : 0;
}

// Gives "401 Unauthorized" for a code Beast knows. For others Beast returns the placeholder
// "<unknown-status>", which is dropped so that 299 becomes plain "299".
std::string status_text(std::uint16_t status) {
  const auto reason = boost::beast::http::obsolete_reason(static_cast<boost::beast::http::status>(status));
  if (reason.empty() || reason == "<unknown-status>") return std::to_string(status);
  return fmt::format("{} {}", status, std::string_view(reason.data(), reason.size()));
}

// The percentage is the one required value: without it there is no tier at all, while a missing
// window length still gives a tier, named "unknown".
std::optional<QuotaTier> tier_of(const std::optional<CodexRateLimitWindow>& window) {
  if (!window || !window->used_percent) return std::nullopt;
  QuotaTier tier;
  tier.name = window->limit_window_seconds ? window_seconds_to_tier_name(*window->limit_window_seconds) : "unknown";
  tier.utilization = *window->used_percent;
  // A window that is not used at all has no reset time.
  if (window->reset_at && *window->used_percent != 0.0) tier.resets_at = unix_ts_to_iso(*window->reset_at);
  return tier;
}

class CodexUsageService final : public proxy::forwarder::CodexUsageQuery {
 public:
  boost::asio::awaitable<std::expected<SubscriptionQuota, std::string>> query(
      std::string access_token, std::optional<std::string> chatgpt_account_id) const override {
    // Not a coroutine itself: it hands back the awaitable of query_codex_usage, which owns the
    // moved strings, so nothing refers to this object once the call returns.
    return query_codex_usage(std::move(access_token), std::move(chatgpt_account_id), "codex",
                             std::string(kCodexExpiredMessage));
  }
};

}  // namespace

SubscriptionQuota quota_error(std::string tool, std::string message, CredentialStatus status, const Clock& clock) {
  SubscriptionQuota q;
  q.tool = std::move(tool);
  q.credential_status = status;
  // Has to copy here, because the same text is moved into the error field two lines on.
  q.credential_message = message;
  q.success = false;
  q.error = std::move(message);
  q.queried_at = now_millis(clock);
  return q;
}

std::string window_seconds_to_tier_name(std::int64_t seconds) {
  // Only exact lengths match: 18000 would otherwise come out as "5_hour" and 604800 as "7_day".
  switch (seconds) {
    case 18000: return "five_hour";
    case 604800: return "seven_day";
    case 2592000: return "30_day";
    default: break;
  }
  // Integer division drops the remainder, so 5400 gives "1_hour" and 90000 gives "1_day". Zero and
  // negative lengths also land here: -7200 gives "-2_hour".
  if (seconds < 86400) return fmt::format("{}_hour", seconds / 3600);
  return fmt::format("{}_day", seconds / 86400);
}

std::optional<std::string> unix_ts_to_iso(std::int64_t seconds) {
  using namespace std::chrono;
  // The calendar of the date library: years -262143 to 262142 (about 95.7 million days each way).
  constexpr std::int64_t kMaxDays = 95'000'000;
  std::int64_t day = seconds / 86400;
  std::int64_t second_of_day = seconds % 86400;
  // Division truncates toward zero, so times before 1970 leave a negative remainder. For -1 the
  // day is 0 and the remainder -1; the correction makes that day -1 and second 86399, which is
  // 1969-12-31T23:59:59.
  if (second_of_day < 0) {
    second_of_day += 86400;
    --day;
  }
  // Checked before any calendar conversion: INT64_MAX is about 107 trillion days and ends here.
  if (day > kMaxDays || day < -kMaxDays) return std::nullopt;
  const year_month_day date{sys_days{days{day}}};
  if (!date.ok()) return std::nullopt;
  const int y = static_cast<int>(date.year());
  // The sign is written apart from the digits so that padding applies to the digits alone: year -5
  // prints as "-0005". For 1748779200 the day is 20240 and the rest 43200 seconds, giving
  // 2025-06-01 at 12:00:00.
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}+00:00", y < 0 ? "-" : (y > 9999 ? "+" : ""), y < 0 ? -y : y,
                     static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()), second_of_day / 3600,
                     second_of_day % 3600 / 60, second_of_day % 60);
}

std::string title_case_words(std::string_view text) {
  std::string out;
  std::size_t start = 0;
  // Runs one step past the last character so that the end of the text closes the final word just
  // as a separator would.
  for (std::size_t i = 0; i <= text.size(); ++i) {
    if (i < text.size() && text[i] != '_' && text[i] != '-' && text[i] != ' ') continue;
    std::string_view word = text.substr(start, i - start);
    start = i + 1;
    // Neighbouring separators, or one at either end, produce empty words; skipping them keeps
    // doubled or outer blanks out of the result.
    if (word.empty()) continue;
    if (!out.empty()) out.push_back(' ');
    // Receives the byte length of the first character, which may be more than one in UTF-8, so the
    // upper-casing never cuts a character in half.
    std::size_t next = 0;
    (void)scalar_at(word, 0, next);
    out += unicode_upper(word.substr(0, next));
    out += word.substr(next);
  }
  return out;
}

std::optional<std::string> codex_plan_label(std::string_view plan_type) {
  std::string t(trim_unicode_whitespace(plan_type));
  // Lower-cases ASCII letters only, leaving the bytes of other characters alone. The fallback
  // label is built from this form as well, so "NEW_PLAN" becomes "New Plan".
  for (char& c : t) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (t.empty() || t == "unknown") return std::nullopt;
  // Compared as whole strings, so "pro" does not catch "prolite" and the order of the rows is
  // free. Labels can differ from the type they belong to: "team" shows as "Business" while
  // "business" shows as "Enterprise".
  static constexpr std::pair<std::string_view, std::string_view> kLabels[] = {
      {"free", "Free"},
      {"go", "Go"},
      {"plus", "Plus"},
      {"pro", "Pro 200"},
      {"prolite", "Pro 100"},
      {"promax", "Pro 500"},
      {"team", "Business"},
      {"self_serve_business_usage_based", "Business"},
      {"self_serve_business_prolite", "Business Premium"},
      {"business", "Enterprise"},
      {"ent26", "Enterprise"},
      {"edu", "Edu"},
      {"edu_plus", "Edu Plus"},
      {"edu_pro", "Edu Pro"},
  };
  for (const auto& [type, label] : kLabels) {
    if (t == type) return std::string(label);
  }
  // Catches suffixed types such as "enterprise_plus", which title-casing would turn into
  // "Enterprise Plus".
  if (t.starts_with("enterprise") && scalar_count(t) >= 10) return std::string("Enterprise");
  return title_case_words(t);
}

std::optional<double> parse_codex_credits_balance(const boost::json::value& credits) {
  const auto* object = credits.if_object();
  if (!object) return std::nullopt;
  const auto* has = object->if_contains("has_credits");
  // Only a real JSON true counts; the string "true" gives no balance.
  if (!has || !has->is_bool() || !has->get_bool()) return std::nullopt;
  if (const auto* unlimited = object->if_contains("unlimited"); unlimited && unlimited->is_bool() && unlimited->get_bool()) {
    return std::nullopt;
  }
  const auto* balance = object->if_contains("balance");
  if (!balance) return std::nullopt;
  double value = 0;
  if (balance->is_string()) {
    const auto& raw = balance->get_string();
    std::string_view text = trim_unicode_whitespace(std::string_view(raw.data(), raw.size()));
    // from_chars does not accept a leading plus sign, so "+12.50" needs it removed to read as
    // 12.5.
    if (text.starts_with('+')) text.remove_prefix(1);
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // The end pointer must reach the end of the text, otherwise "12abc" would pass as 12.
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  } else if (balance->is_number()) {
    value = balance->to_number<double>();
  } else {
    return std::nullopt;
  }
  // from_chars also reads "inf" and "nan", which the finite check turns away.
  if (!std::isfinite(value) || value <= 0) return std::nullopt;
  return value;
}

// The strings are taken by value so that they live in the coroutine frame across each co_await.
// The clock is only pointed to and must outlive the query; null selects the system clock.
boost::asio::awaitable<std::expected<SubscriptionQuota, std::string>> query_codex_usage(
    std::string access_token, std::optional<std::string> account_id, std::string tool, std::string expired_message,
    std::optional<std::string> origin, const Clock* clock) {
  const Clock& c = clock ? *clock : Clock::system();
  proxy::http_client::Request request;
  request.method = "GET";
  request.url = (origin ? *origin : settings::chatgpt_backend_origin()) + std::string(kCodexUsagePath);
  request.headers.append("Authorization", "Bearer " + access_token);
  request.headers.append("User-Agent", "codex-cli");
  request.headers.append("Accept", "application/json");
  if (account_id) request.headers.append("ChatGPT-Account-Id", *account_id);
  request.timeout = std::chrono::duration_cast<std::chrono::milliseconds>(kQueryTimeout);
  // The client is chosen from the URL before the request is moved into send, after which the URL
  // may no longer be read.
  const proxy::http_client::Client client = proxy::http_client::get_for_url(request.url);
  auto sent = co_await client.send(std::move(request));
  if (!sent) co_return std::unexpected(fmt::format("Network error: {}", sent.error().describe()));
  const std::uint16_t status = sent->status();
  // Decided before the body is read, so a login failure is reported even when its body is
  // unreadable.
  if (status == 401 || status == 403) {
    co_return quota_error(std::move(tool), fmt::format("{} (HTTP {})", expired_message, status_text(status)),
                          CredentialStatus::Expired, c);
  }
  auto body = co_await std::move(*sent).bytes_with_limit(kBodyLimit);
  // Tested ahead of the body result: an error status whose body could not be read still yields a
  // record, with empty text after the colon. Only a 2xx answer gets as far as the read error
  // below.
  if (status < 200 || status > 299) {
    const std::string text = body ? std::move(*body) : std::string();
    co_return quota_error(std::move(tool), fmt::format("API error (HTTP {}): {}", status_text(status), text),
                          CredentialStatus::Valid, c);
  }
  if (!body) co_return std::unexpected(fmt::format("Failed to read API response: {}", body.error().to_string()));
  auto parsed = formats::json::read_text<CodexUsageResponse>(*body);
  if (!parsed) {
    co_return quota_error(std::move(tool), fmt::format("Failed to parse API response: {}", parsed.error().to_string()),
                          CredentialStatus::Valid, c);
  }
  SubscriptionQuota quota;
  quota.tool = std::move(tool);
  quota.credential_status = CredentialStatus::Valid;
  quota.success = true;
  if (parsed->rate_limit) {
    // Primary goes first, and a window without a percentage is skipped, so a lone tier may be the
    // secondary one.
    if (auto tier = tier_of(parsed->rate_limit->primary_window)) quota.tiers.push_back(std::move(*tier));
    if (auto tier = tier_of(parsed->rate_limit->secondary_window)) quota.tiers.push_back(std::move(*tier));
  }
  if (parsed->credits) quota.credit_balance = parse_codex_credits_balance(*parsed->credits);
  if (parsed->plan_type) quota.plan = codex_plan_label(*parsed->plan_type);
  quota.queried_at = now_millis(c);
  co_return quota;
}

void install_codex_usage_query() {
  // Starts from the seams already installed and replaces only the usage entry, so the others
  // survive the install.
  auto seams = proxy::forwarder::ForwarderSeams::installed();
  seams.usage = std::make_shared<const CodexUsageService>();
  proxy::forwarder::ForwarderSeams::install(std::move(seams));
}

}  // namespace vevodaz::services::subscription
