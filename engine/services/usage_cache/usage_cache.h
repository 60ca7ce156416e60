// UsageCache: the quota and usage figures the tray shows beside providers, kept in memory for the
// life of the engine state: subscription quotas per tool, quotas of ChatGPT and Claude accounts,
// and usage-script results per tool and provider. Nothing is persisted and entries never expire;
// the tray drops the ones it finds outdated.
//
//   auto cache = std::make_shared<UsageCache>();            // held by AppState
//   cache->put_subscription(AppType::Codex, quota);
//   std::optional<tray::QuotaView> view = cache->with_subscription(AppType::Codex, texts);
//   cache->invalidate_subscription(AppType::Codex);
//
// Readers hand back the entry already formatted for the tray (tray/texts/quota_lines.h), never the
// stored record. Each of the four stores has its own reader-writer lock and no operation holds two:
// readers of one store run side by side, and a removal takes the write lock only when the key is
// there, so removing what is not stored never holds up a reader. Thread-safe.
#pragma once

#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "engine/core/app_type.h"
#include "engine/core/usage_result.h"
#include "engine/services/subscription/subscription_quota.h"
#include "engine/tray/texts/quota_lines.h"

namespace vevodaz::services::usage_cache {

class UsageCache {
 public:
  using SubscriptionQuota = subscription::SubscriptionQuota;

  // Formatted entries; none when the key holds nothing (or nothing that makes a line or status).
  std::optional<tray::QuotaView> with_subscription(AppType app, const tray::TrayTexts& texts) const;
  std::optional<tray::QuotaView> with_codex_oauth(std::string_view account_key, const tray::TrayTexts& texts) const;
  std::optional<tray::QuotaView> with_claude_account(std::string_view account_key, const tray::TrayTexts& texts) const;
  std::optional<tray::QuotaView> with_script(AppType app, std::string_view provider_id,
                                             const tray::TrayTexts& texts) const;

  // Removals; a key that is not stored changes nothing.
  void invalidate_subscription(AppType app);
  void invalidate_script(AppType app, std::string_view provider_id);

  // Store (or replace) an entry. Whoever queries usage records its answer here.
  void put_subscription(AppType app, SubscriptionQuota quota);
  void put_codex_oauth(std::string account_key, SubscriptionQuota quota);
  void put_claude_account(std::string account_key, SubscriptionQuota quota);
  void put_script(AppType app, std::string_view provider_id, UsageResult result);

 private:
  template <typename Key, typename Value>
  struct Store {
    mutable std::shared_mutex mutex;
    std::unordered_map<Key, Value> entries;
  };

  Store<AppType, SubscriptionQuota> subscriptions_;
  Store<std::string, SubscriptionQuota> codex_accounts_;
  Store<std::string, SubscriptionQuota> claude_accounts_;
  Store<std::string, UsageResult> scripts_;  // key: script_key(app, provider id)
};

}  // namespace vevodaz::services::usage_cache
