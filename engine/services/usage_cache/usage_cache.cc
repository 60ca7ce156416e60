/*
 * Holds the latest usage answers in four stores, keyed by app, by account (one store each for
 * Codex and Claude) and by app plus script provider. Callers put whole records in but read back
 * only tray views, formatted on the spot. All access goes through the read, remove and put
 * templates, which lock the store's own mutex, so work on one store does not wait for another.
 */
#include "engine/services/usage_cache/usage_cache.h"

#include <mutex>
#include <utility>

namespace vevodaz::services::usage_cache {
namespace {

// The tool's text name and the provider id, apart by a byte no tool name holds.
std::string script_key(AppType app, std::string_view provider_id) {
  std::string key(as_str(app));
  key.push_back('\n');
  key.append(provider_id);
  return key;
}

// The formatter runs while the shared lock is held, because it gets a reference into the map. It
// must not write to the same store, which would deadlock. An absent key gives nullopt.
template <typename Store, typename Key, typename Format>
std::optional<tray::QuotaView> read(const Store& store, const Key& key, Format&& format) {
  std::shared_lock lock(store.mutex);
  const auto it = store.entries.find(key);
  if (it == store.entries.end()) return std::nullopt;
  return format(it->second);
}

template <typename Store, typename Key>
void remove(Store& store, const Key& key) {
  {
    // Looks under the shared lock first, so that removing an absent key does not hold up readers.
    // The scope must end before the exclusive lock is taken, as a shared lock cannot be upgraded.
    // If another thread removes the entry in between, the erase does nothing.
    std::shared_lock lock(store.mutex);
    if (!store.entries.contains(key)) return;
  }
  std::unique_lock lock(store.mutex);
  store.entries.erase(key);
}

template <typename Store, typename Key, typename Value>
void put(Store& store, Key key, Value value) {
  std::unique_lock lock(store.mutex);
  // Replaces an older record for the key, where a plain insert would keep it.
  store.entries.insert_or_assign(std::move(key), std::move(value));
}

}  // namespace

std::optional<tray::QuotaView> UsageCache::with_subscription(AppType app, const tray::TrayTexts& texts) const {
  return read(subscriptions_, app, [&](const SubscriptionQuota& q) { return tray::format_subscription_quota(texts, q); });
}

std::optional<tray::QuotaView> UsageCache::with_codex_oauth(std::string_view account_key,
                                                            const tray::TrayTexts& texts) const {
  return read(codex_accounts_, std::string(account_key),
              [&](const SubscriptionQuota& q) { return tray::format_subscription_quota(texts, q); });
}

std::optional<tray::QuotaView> UsageCache::with_claude_account(std::string_view account_key,
                                                               const tray::TrayTexts& texts) const {
  return read(claude_accounts_, std::string(account_key),
              [&](const SubscriptionQuota& q) { return tray::format_subscription_quota(texts, q); });
}

std::optional<tray::QuotaView> UsageCache::with_script(AppType app, std::string_view provider_id,
                                                       const tray::TrayTexts& texts) const {
  // Built by the same script_key as in put_script and invalidate_script; all three must agree or
  // entries would not be found.
  return read(scripts_, script_key(app, provider_id),
              [&](const UsageResult& r) { return tray::format_script_result(texts, r); });
}

void UsageCache::invalidate_subscription(AppType app) { remove(subscriptions_, app); }

void UsageCache::invalidate_script(AppType app, std::string_view provider_id) {
  remove(scripts_, script_key(app, provider_id));
}

void UsageCache::put_subscription(AppType app, SubscriptionQuota quota) { put(subscriptions_, app, std::move(quota)); }

void UsageCache::put_codex_oauth(std::string account_key, SubscriptionQuota quota) {
  put(codex_accounts_, std::move(account_key), std::move(quota));
}

void UsageCache::put_claude_account(std::string account_key, SubscriptionQuota quota) {
  put(claude_accounts_, std::move(account_key), std::move(quota));
}

void UsageCache::put_script(AppType app, std::string_view provider_id, UsageResult result) {
  put(scripts_, script_key(app, provider_id), std::move(result));
}

}  // namespace vevodaz::services::usage_cache
