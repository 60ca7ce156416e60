// Codex quota protection: holds back requests to the official Codex (ChatGPT) backend once an
// account's five-hour or weekly subscription window has reached the user's threshold. It keeps one
// snapshot of the two windows per ChatGPT account, filled from the subscription usage query or from
// the rate-limit headers the Codex backend sends with every answer, and trusts a snapshot for 300
// seconds or until one of its windows resets.
//
//   using namespace vevodaz::proxy::codex_quota;
//   const std::string key = account_key(token, account_id_header(client_headers));
//   auto snapshot = QuotaCache::shared().fresh(key, now);
//   if (!snapshot) snapshot = QuotaCache::shared().store_lookup(key, Snapshot::from_quota(quota, now), now);
//   if (auto refused = snapshot->check(record); !refused) fail(refused.error());   // 403 to the tool
//   ...
//   observe_response(QuotaCache::shared(), record, token, client_headers, answer_headers, now);
//
// The forwarder reaches all of this through its RectifierHooks (the Codex official admission step and
// the answer's observation); this module never queries anything itself and never blocks on I/O. The
// one process-wide cache is guarded by one mutex, held for a single lookup or store only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/proxy/error.h"
#include "engine/proxy/http_message.h"
#include "engine/services/subscription/subscription_quota.h"
#include "engine/settings/sub_records.h"

namespace vevodaz::proxy::codex_quota {

// Greatest age, in seconds, of a snapshot that is trusted without asking again.
inline constexpr std::int64_t kRecheckSeconds = 300;
// Accounts the cache holds at most.
inline constexpr std::size_t kCacheCapacity = 256;
// Lengths, in minutes, of the two windows as the backend's headers name them.
inline constexpr std::int64_t kFiveHourWindowMinutes = 300;
inline constexpr std::int64_t kWeeklyWindowMinutes = 10080;

// One usage window: the percentage used (finite, not negative) and when it resets.
struct UsageWindow {
  double used_percent = 0.0;
  std::optional<std::int64_t> reset_at;  // Unix seconds
  friend bool operator==(const UsageWindow&, const UsageWindow&) = default;
};

// The quota state of one account. Neither window present means nothing is known: requests pass.
struct Snapshot {
  std::optional<UsageWindow> five_hour;
  std::optional<UsageWindow> weekly;
  std::uint64_t observed_at = 0;  // Unix seconds

  // The windows of a usage query's tiers: "five_hour" is the five-hour window, "seven_day" or
  // "weekly_limit" the weekly one (a later tier replaces an earlier one); other names and
  // utilizations that are not finite or are negative are skipped; a reset text that is not RFC
  // 3339 gives a window without reset time.
  static Snapshot from_quota(const services::subscription::SubscriptionQuota& quota, std::uint64_t now);
  // The windows of an answer's rate-limit headers, under the limit named by "x-codex-active-limit"
  // first and then under "codex". None when no candidate limit has a parsable used percent.
  static std::optional<Snapshot> from_headers(const HeaderMap& headers, std::uint64_t now);

  // Whether the snapshot may still be trusted at `now`: younger than 300 seconds, not observed 300
  // seconds or more in the future (a clock set back), and no window past its reset time.
  bool valid_at(std::int64_t now) const;

  // Success, or the CodexQuotaProtected refusal listing each window at or over its threshold
  // (five-hour first) with the advice that follows. The thresholds are used as given.
  std::expected<void, ProxyError> check(const settings::CodexQuotaProtection& record) const;

  friend bool operator==(const Snapshot&, const Snapshot&) = default;
};

// The cache key of a ChatGPT account: SHA-256, as 64 lower-case hex digits, of the identity (the
// token's JWT "sub", else the whole token), one zero byte and the account id. One login keeps its
// key across token refreshes; two workspaces of one login get two keys.
std::string account_key(std::string_view access_token, std::optional<std::string_view> account_id);

// The request's "chatgpt-account-id" when its first value is readable header text; else none.
std::optional<std::string> account_id_header(const HeaderMap& request_headers);

// The snapshots of up to 256 accounts. Thread-safe; `mutex_` is held for one call only and never
// while anything waits.
class QuotaCache {
 public:
  // A copy of the key's snapshot when it is still valid at `now`; never removes an entry.
  std::optional<Snapshot> fresh(std::string_view key, std::int64_t now) const;
  // The key's snapshot when it is still valid at `now` (the given one is dropped: a racing query
  // stored first), else `snapshot`, stored.
  Snapshot store_lookup(const std::string& key, Snapshot snapshot, std::int64_t now);
  // Stores `snapshot` under `key`, replacing whatever was there, valid or not. A new key in a full
  // cache first evicts the entry observed longest ago.
  void insert(const std::string& key, Snapshot snapshot);
  std::size_t size() const;

  // The process-wide cache, created empty on first use.
  static QuotaCache& shared();

 private:
  void insert_locked(const std::string& key, Snapshot snapshot);

  mutable std::mutex mutex_;
  std::unordered_map<std::string, Snapshot> entries_;  // guarded by mutex_
};

// Reads the answer's rate-limit headers into the cache for the account behind `access_token` and
// the request's "chatgpt-account-id". Nothing when protection is off (thresholds are not checked
// here) or the answer carries no usable header.
void observe_response(QuotaCache& cache, const settings::CodexQuotaProtection& record, std::string_view access_token,
                      const HeaderMap& request_headers, const HeaderMap& response_headers, std::uint64_t now);

// Who hears of the windows the official route checked a request against: the tray's usage figures.
// `managed_account` is the provider's managed ChatGPT account id, none for Codex's own login. Runs on
// the io thread that admitted the request: it must not block.
using SnapshotListener =
    std::function<void(const std::optional<std::string>& managed_account, const Snapshot& snapshot)>;
// Installs the process's listener (empty: nobody hears).
void set_snapshot_listener(SnapshotListener listener);
// Hands `snapshot` to the listener when it knows at least one window.
void publish_snapshot(const std::optional<std::string>& managed_account, const Snapshot& snapshot);

}  // namespace vevodaz::proxy::codex_quota
