/*
 * Turns Codex usage figures, read from a subscription query's tiers or an answer's rate-limit
 * headers, into a Snapshot of two windows, and refuses requests once a window reaches its
 * threshold. Snapshots live in a bounded map under a hashed account key, so lookups and
 * observe_response must derive that key alike to meet on one entry. check does not look at a
 * snapshot's age; callers get a usable one through fresh or store_lookup first. The cache and the
 * listener slot each have their own mutex, and the listener is called with the slot's mutex
 * released.
 */
#include "engine/proxy/resilience/codex_quota_protection.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <iterator>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include <boost/algorithm/hex.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <fmt/ranges.h>

#include "engine/core/clock.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/text/base64.h"
#include "engine/proxy/forwarder/headers.h"
#include "engine/proxy/json_canonical.h"
#include "engine/tools/codex_config/live_auth.h"

namespace vevodaz::proxy::codex_quota {
namespace {

// check appends this to its list of windows. The 5 minutes named here correspond to
// kRecheckSeconds (300), and a test compares the whole text, so these change together.
constexpr std::string_view kAdvice = "已暂停新的官方请求，第三方模型仍可使用。使用率回落到阈值以下或窗口重置后自动恢复（约 5 分钟内重新确认）；可在 Vevodaz 设置 → 应用配置 → Codex 调整或关闭官方额度保护。如果额度已经用完、Codex 锁住了发送键，在 Vevodaz 的 Codex 页面打开路由或聚合页签右侧的设置，打开「暂停使用官方登录」并重启 Codex。 (Official requests paused; third-party models remain available. Requests resume once usage is below the thresholds or the window resets, rechecked within about 5 minutes. Adjust or disable protection in Vevodaz settings. If the quota is already used up and Codex has locked the send button, open the Routing or Aggregation settings on the Codex page in Vevodaz, turn on \"Pause the official login\" and restart Codex.)";
// Shown when a window has no reset time or when its reset time cannot be written as a
// four-digit-year date.
constexpr std::string_view kUnknownReset = "未知 / unknown";

std::string_view trim_blanks(std::string_view text) {
  const auto first = text.find_first_not_of(" \t");
  // Text of blanks alone becomes an empty view, not an absent value, which is why from_headers
  // also tests the active limit for emptiness.
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(" \t");
  return text.substr(first, last - first + 1);
}

// A header's value when it is readable text, trimmed.
std::optional<std::string_view> header_text(const HeaderMap& headers, std::string_view name) {
  auto value = headers.get(name);
  if (!value || !forwarder::is_readable_header_text(*value)) return std::nullopt;
  return trim_blanks(*value);
}

// A number as the backend writes it: an optional leading "+" is accepted beside "-".
template <typename T>
std::optional<T> parse_number(std::string_view text) {
  // std::from_chars takes a leading "-" but not "+", so the plus is removed by hand. Without the
  // second test "+-5" would then parse as -5.
  if (text.starts_with('+')) {
    text.remove_prefix(1);
    if (text.starts_with('-')) return std::nullopt;
  }
  T value{};
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
  // The whole text must be consumed, so "42x" fails, as do empty text and integers out of range.
  // "inf" and "nan" do parse as doubles, so callers must test for finiteness themselves.
  if (ec != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

// Whole-second RFC 3339 text in UTC, "+00:00"; none outside the years 0000 to 9999.
std::optional<std::string> reset_text(std::int64_t unix_seconds) { return rfc3339_utc_from_unix_seconds(unix_seconds); }

// The snapshot one limit's headers give, and whether any of its windows had a parsable used percent.
std::pair<Snapshot, bool> read_limit(const HeaderMap& headers, std::string_view limit, std::uint64_t now) {
  Snapshot snapshot{.observed_at = now};
  bool seen = false;
  for (std::string_view window : {"primary", "secondary"}) {
    auto field = [&](std::string_view name) {
      return header_text(headers, fmt::format("x-{}-{}-{}", limit, window, name));
    };
    const auto used_text = field("used-percent");
    const auto used = used_text ? parse_number<double>(*used_text) : std::nullopt;
    if (!used) continue;
    // Set before the range test: a percent of "-1" still counts as this limit being reported,
    // which stops from_headers from moving on to the next limit.
    seen = true;
    if (!std::isfinite(*used) || *used < 0) continue;
    const auto minutes_text = field("window-minutes");
    const auto minutes = minutes_text ? parse_number<std::int64_t>(*minutes_text) : std::nullopt;
    // The window is chosen by its length, not by its primary or secondary position: a primary of
    // 10080 minutes fills the weekly slot. A missing length equals neither constant and leaves the
    // slot null.
    std::optional<UsageWindow>* slot = nullptr;
    if (minutes == kFiveHourWindowMinutes) slot = &snapshot.five_hour;
    if (minutes == kWeeklyWindowMinutes) slot = &snapshot.weekly;
    if (slot == nullptr) continue;
    UsageWindow usage{.used_percent = *used};
    const auto reset_at_text = field("reset-at");
    const auto after_text = field("reset-after-seconds");
    // An absolute time wins; one that does not parse falls through to the relative one.
    if (auto at = reset_at_text ? parse_number<std::int64_t>(*reset_at_text) : std::nullopt) {
      usage.reset_at = at;
    } else if (auto after = after_text ? parse_number<std::int64_t>(*after_text) : std::nullopt) {
      std::int64_t sum = 0;
      // With now at 1750000000 and 60 seconds to go the reset is 1750000060. A sum that overflows
      // leaves the window without a reset time.
      if (!__builtin_add_overflow(static_cast<std::int64_t>(now), *after, &sum)) usage.reset_at = sum;
    }
    *slot = usage;
  }
  return {std::move(snapshot), seen};
}

// The identity of a login: its JWT payload's "sub" when there is one, else the whole token.
std::string_view token_identity(std::string_view token, std::string& holder) {
  const auto first_dot = token.find('.');
  if (first_dot == std::string_view::npos) return token;
  std::string_view payload = token.substr(first_dot + 1);
  // With no second dot, find gives npos and substr keeps everything after the first dot.
  payload = payload.substr(0, payload.find('.'));
  auto bytes = formats::text::base64_decode(payload, formats::text::Base64Alphabet::kUrlSafe,
                                             formats::text::Base64Padding::kForbidden);
  if (!bytes) return token;
  auto parsed = formats::json::parse(*bytes);
  if (!parsed || !parsed->is_object()) return token;
  const auto* sub = parsed->as_object().if_contains("sub");
  if (sub == nullptr || !sub->is_string()) return token;
  // The subject is copied out because the parsed JSON dies on return. The returned view points
  // into either the token or holder, so both must outlive it.
  holder.assign(sub->as_string().data(), sub->as_string().size());
  return holder;
}

}  // namespace

Snapshot Snapshot::from_quota(const services::subscription::SubscriptionQuota& quota, std::uint64_t now) {
  Snapshot snapshot{.observed_at = now};
  for (const auto& tier : quota.tiers) {
    std::optional<UsageWindow>* slot = nullptr;
    if (tier.name == "five_hour") slot = &snapshot.five_hour;
    if (tier.name == "seven_day" || tier.name == "weekly_limit") slot = &snapshot.weekly;
    // A skipped tier leaves the slot as it was, so a bad later tier does not erase a good earlier
    // one.
    if (slot == nullptr || !std::isfinite(tier.utilization) || tier.utilization < 0) continue;
    UsageWindow usage{.used_percent = tier.utilization};
    if (tier.resets_at) {
      if (auto millis = codex_config::rfc3339_to_unix_millis(*tier.resets_at)) {
        // Rounds down rather than toward zero: -1500 ms divides to -1 with remainder -500, and the
        // correction makes it -2.
        usage.reset_at = *millis / 1000 - (*millis % 1000 < 0 ? 1 : 0);
      }
    }
    *slot = usage;
  }
  return snapshot;
}

std::optional<Snapshot> Snapshot::from_headers(const HeaderMap& headers, std::uint64_t now) {
  std::vector<std::string_view> limits;
  const auto active = header_text(headers, "x-codex-active-limit");
  // "codex" is pushed below in any case; leaving it out here avoids reading the same headers
  // twice.
  if (active && !active->empty() && *active != "codex") limits.push_back(*active);
  limits.push_back("codex");
  for (std::string_view limit : limits) {
    auto [snapshot, seen] = read_limit(headers, limit, now);
    // The first limit with a parsable percent ends the search, even if neither of its windows
    // could be filled.
    if (seen) return std::move(snapshot);
  }
  return std::nullopt;
}

bool Snapshot::valid_at(std::int64_t now) const {
  // Made signed so that the differences below can go negative when the observation lies ahead of
  // now.
  const auto observed = static_cast<std::int64_t>(observed_at);
  // A snapshot from the future (the clock was set back) is as untrustworthy as an old one.
  if (now - observed >= kRecheckSeconds || observed - now >= kRecheckSeconds) return false;
  // One window past its reset discards the whole snapshot, the other window included. A reset at
  // 1100 is still good at 1099 and not at 1100.
  for (const auto* window : {&five_hour, &weekly}) {
    if (*window && (*window)->reset_at && now >= *(*window)->reset_at) return false;
  }
  return true;
}

std::expected<void, ProxyError> Snapshot::check(const settings::CodexQuotaProtection& record) const {
  std::vector<std::string> lines;
  auto add = [&](const std::optional<UsageWindow>& window, std::string_view label, std::uint8_t threshold) {
    // The comparison is inclusive and uses the unrounded figure: 95.0 against 95 refuses, while
    // 97.999 against 98 passes although two decimals would show it as 98.00.
    if (!window || window->used_percent < static_cast<double>(threshold)) return;
    std::optional<std::string> reset = window->reset_at ? reset_text(*window->reset_at) : std::nullopt;
    lines.push_back(fmt::format("{}: {:.2f}% ≥ {}%（重置 / reset: {}）", label, window->used_percent, threshold,
                                reset ? std::string_view(*reset) : kUnknownReset));
  };
  add(five_hour, "五小时 (5h)", record.five_hour_threshold);
  add(weekly, "每周 (weekly)", record.weekly_threshold);
  if (lines.empty()) return {};
  return std::unexpected(ProxyError::codex_quota_protected(fmt::format("{}。{}", fmt::join(lines, "; "), kAdvice)));
}

std::string account_key(std::string_view access_token, std::optional<std::string_view> account_id) {
  // Declared before the identity is taken, because the view token_identity returns may point into
  // it.
  std::string holder;
  std::string material(token_identity(access_token, holder));
  // The zero byte marks where the identity ends, so "ab" with "c" and "a" with "bc" hash
  // differently.
  material.push_back('\0');
  if (account_id) material.append(*account_id);
  const auto digest = json_canonical::sha256_digest(material);
  std::string key;
  key.reserve(2 * digest.size());
  boost::algorithm::hex_lower(digest.begin(), digest.end(), std::back_inserter(key));
  return key;
}

std::optional<std::string> account_id_header(const HeaderMap& request_headers) {
  auto value = request_headers.get("chatgpt-account-id");
  if (!value || !forwarder::is_readable_header_text(*value)) return std::nullopt;
  return std::string(*value);
}

std::optional<Snapshot> QuotaCache::fresh(std::string_view key, std::int64_t now) const {
  std::lock_guard lock(mutex_);
  // The map looks up by std::string, so the view is copied into one.
  auto found = entries_.find(std::string(key));
  if (found == entries_.end() || !found->second.valid_at(now)) return std::nullopt;
  return found->second;
}

Snapshot QuotaCache::store_lookup(const std::string& key, Snapshot snapshot, std::int64_t now) {
  std::lock_guard lock(mutex_);
  // Test and store share one lock, so of two queries finishing together the second sees the first
  // one's entry.
  if (auto found = entries_.find(key); found != entries_.end() && found->second.valid_at(now)) return found->second;
  insert_locked(key, snapshot);
  return snapshot;
}

void QuotaCache::insert(const std::string& key, Snapshot snapshot) {
  std::lock_guard lock(mutex_);
  insert_locked(key, std::move(snapshot));
}

// The caller must already hold mutex_; locking it again here would be undefined, since std::mutex
// is not recursive.
void QuotaCache::insert_locked(const std::string& key, Snapshot snapshot) {
  // Replacing a known key does not grow the map, so it needs no eviction even when full.
  if (entries_.size() >= kCacheCapacity && !entries_.contains(key)) {
    // A linear scan, bounded by the 256 entries; the map is full here, so there is an element to
    // erase.
    auto oldest = std::min_element(entries_.begin(), entries_.end(), [](const auto& a, const auto& b) {
      return a.second.observed_at < b.second.observed_at;
    });
    entries_.erase(oldest);
  }
  entries_.insert_or_assign(key, std::move(snapshot));
}

std::size_t QuotaCache::size() const {
  std::lock_guard lock(mutex_);
  return entries_.size();
}

QuotaCache& QuotaCache::shared() {
  static QuotaCache cache;
  return cache;
}

void observe_response(QuotaCache& cache, const settings::CodexQuotaProtection& record, std::string_view access_token,
                      const HeaderMap& request_headers, const HeaderMap& response_headers, std::uint64_t now) {
  if (!record.enabled) return;
  auto snapshot = Snapshot::from_headers(response_headers, now);
  if (!snapshot) return;
  const auto account = account_id_header(request_headers);
  // Uses insert, not store_lookup: the answer's figures must replace a cached entry that is still
  // valid, or usage would appear frozen until that entry expired.
  cache.insert(account_key(access_token, account ? std::optional<std::string_view>(*account) : std::nullopt),
               std::move(*snapshot));
}

namespace {

struct ListenerSlot {
  std::mutex mutex;
  // Shared ownership lets publish_snapshot finish a call on a listener that has meanwhile been
  // replaced.
  std::shared_ptr<const SnapshotListener> listener;  // guarded by mutex
};

ListenerSlot& listener_slot() {
  static ListenerSlot* slot = new ListenerSlot();  // never destroyed: io threads may outlive statics
  return *slot;
}

}  // namespace

void set_snapshot_listener(SnapshotListener listener) {
  ListenerSlot& slot = listener_slot();
  std::lock_guard lock(slot.mutex);
  // An empty function becomes a null pointer, so publish_snapshot only has to test the pointer.
  slot.listener = listener ? std::make_shared<const SnapshotListener>(std::move(listener)) : nullptr;
}

void publish_snapshot(const std::optional<std::string>& managed_account, const Snapshot& snapshot) {
  if (!snapshot.five_hour && !snapshot.weekly) return;
  std::shared_ptr<const SnapshotListener> listener;
  {
    ListenerSlot& slot = listener_slot();
    std::lock_guard lock(slot.mutex);
    // Only the pointer is copied under the lock. Calling the listener inside it would make other
    // threads wait, and a listener that installs another one would deadlock.
    listener = slot.listener;
  }
  if (listener) (*listener)(managed_account, snapshot);
}

}  // namespace vevodaz::proxy::codex_quota
