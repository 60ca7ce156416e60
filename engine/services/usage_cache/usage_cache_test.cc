/*
 * Fills a UsageCache through its put calls, reads it back through the with calls and compares the
 * answers as short strings. Small builders make quota records with just the fields a case needs,
 * and first_text turns an answer of whatever kind into one string. The tests build their own
 * caches and share nothing but the English texts, so their order does not matter. The last one
 * works a single cache from four threads and checks its content once they have joined.
 */
#include "engine/services/usage_cache/usage_cache.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>
#include <vector>

namespace vevodaz::services::usage_cache {
namespace {

using subscription::CredentialStatus;
using subscription::SubscriptionQuota;
using tray::QuotaLine;
using tray::QuotaStatus;
using tray::QuotaView;

// Built at the first call; C++ makes other threads wait while a local static is initialized, which
// matters because the threads of ConcurrentUse call this too.
const tray::TrayTexts& en() {
  static const tray::TrayTexts texts = tray::TrayTexts::for_language("en");
  return texts;
}

// `used` is the percentage consumed, while the formatted line gives what remains: 20 here reads
// back as "5-hour 80% left".
SubscriptionQuota five_hour(double used) {
  subscription::QuotaTier tier;
  tier.name = "five_hour";
  tier.utilization = used;
  SubscriptionQuota quota;
  quota.success = true;
  quota.tiers = {tier};
  return quota;
}

SubscriptionQuota failed(CredentialStatus status) {
  SubscriptionQuota quota;
  quota.credential_status = status;
  return quota;
}

// Keeps three outcomes apart: no view, a bare status, or lines, of which the first is taken. at(0)
// throws on an empty list, so a view without lines fails the test.
std::string first_text(const std::optional<QuotaView>& view) {
  if (!view) return "(none)";
  // The status is printed as its enumerator value, so reordering QuotaStatus changes the "status
  // 0" and "status 1" expected below.
  if (const auto* status = std::get_if<QuotaStatus>(&*view)) return fmt::format("status {}", int(*status));
  return std::get<std::vector<QuotaLine>>(*view).at(0).text;
}

TEST(UsageCacheTest, FreshCacheAnswersNothing) {
  const UsageCache cache;
  for (const AppType app : kAllAppTypes) {
    EXPECT_EQ(cache.with_subscription(app, en()), std::nullopt);
    EXPECT_EQ(cache.with_script(app, "p1", en()), std::nullopt);
  }
  EXPECT_EQ(cache.with_codex_oauth("acct", en()), std::nullopt);
  EXPECT_EQ(cache.with_claude_account("", en()), std::nullopt);
}

// Each store answers for its own keys only, formatted in the texts it is asked with.
TEST(UsageCacheTest, StoresAreKeyedApartAndFormatOnRead) {
  UsageCache cache;
  cache.put_subscription(AppType::Codex, five_hour(20));
  // The same account key goes into both account stores with different content; a shared map would
  // let the second put overwrite the first.
  cache.put_codex_oauth("acct-1", five_hour(30));
  cache.put_claude_account("acct-1", failed(CredentialStatus::Expired));
  // One provider id under two tools: the script key has to include the tool for both results to
  // survive.
  cache.put_script(AppType::Claude, "p1", UsageResult{.success = false});
  cache.put_script(AppType::ClaudeDesktop, "p1",
                   UsageResult{.success = true, .data = std::vector<UsageData>{{.remaining = 4.0, .unit = "USD"}}});

  EXPECT_EQ(first_text(cache.with_subscription(AppType::Codex, en())), "5-hour 80% left");
  EXPECT_EQ(first_text(cache.with_subscription(AppType::Claude, en())), "(none)");
  EXPECT_EQ(first_text(cache.with_codex_oauth("acct-1", en())), "5-hour 70% left");
  EXPECT_EQ(first_text(cache.with_codex_oauth("acct-2", en())), "(none)");
  EXPECT_EQ(first_text(cache.with_claude_account("acct-1", en())), "status 1");
  EXPECT_EQ(first_text(cache.with_script(AppType::Claude, "p1", en())), "status 0");
  EXPECT_EQ(first_text(cache.with_script(AppType::ClaudeDesktop, "p1", en())), "Balance 4.00 USD");
  EXPECT_EQ(first_text(cache.with_script(AppType::Claude, "p2", en())), "(none)");
  // Nothing is stored again before this read, so the German line shows that entries are kept
  // unformatted.
  const auto de = tray::TrayTexts::for_language("de");
  EXPECT_EQ(first_text(cache.with_subscription(AppType::Codex, de)), "5 Stunden: 80 % übrig");

  // An entry that makes no line reads as nothing.
  SubscriptionQuota empty;
  empty.success = true;
  cache.put_subscription(AppType::Gemini, empty);
  EXPECT_EQ(cache.with_subscription(AppType::Gemini, en()), std::nullopt);
  // A newer entry replaces the older one.
  cache.put_subscription(AppType::Codex, five_hour(90));
  EXPECT_EQ(first_text(cache.with_subscription(AppType::Codex, en())), "5-hour 10% left");
}

TEST(UsageCacheTest, InvalidateRemovesOnlyItsKey) {
  UsageCache cache;
  cache.put_subscription(AppType::Codex, five_hour(20));
  cache.put_subscription(AppType::Claude, five_hour(20));
  cache.put_script(AppType::Codex, "p1", UsageResult{.success = false});
  cache.put_script(AppType::Codex, "p2", UsageResult{.success = false});

  cache.invalidate_subscription(AppType::Gemini);  // absent: nothing changes
  cache.invalidate_script(AppType::Claude, "p1");
  cache.invalidate_subscription(AppType::Codex);
  cache.invalidate_script(AppType::Codex, "p1");

  EXPECT_EQ(cache.with_subscription(AppType::Codex, en()), std::nullopt);
  EXPECT_NE(cache.with_subscription(AppType::Claude, en()), std::nullopt);
  EXPECT_EQ(cache.with_script(AppType::Codex, "p1", en()), std::nullopt);
  EXPECT_NE(cache.with_script(AppType::Codex, "p2", en()), std::nullopt);
  // Removing the same key twice is harmless, and its neighbour under the same tool stays.
  cache.invalidate_script(AppType::Codex, "p1");  // already gone
  EXPECT_NE(cache.with_script(AppType::Codex, "p2", en()), std::nullopt);
}

// Readers, writers and removers of all four stores at once (the sanitizer build watches for races).
TEST(UsageCacheTest, ConcurrentUse) {
  UsageCache cache;
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&cache, t] {
      for (int i = 0; i < 200; ++i) {
        // Seven ids for 200 rounds make the four threads collide on the same keys.
        const std::string id = std::to_string(i % 7);
        cache.put_script(AppType::Codex, id, UsageResult{.success = false});
        cache.put_subscription(AppType::Claude, five_hour(t));
        cache.put_codex_oauth(id, five_hour(i % 100));
        // Results are dropped because another thread may have removed or replaced the entry since
        // the put above.
        static_cast<void>(cache.with_script(AppType::Codex, id, en()));
        static_cast<void>(cache.with_subscription(AppType::Claude, en()));
        static_cast<void>(cache.with_codex_oauth(id, en()));
        static_cast<void>(cache.with_claude_account(id, en()));
        // Removes an id other than the one just stored: round 5 stores "5" and removes "1".
        cache.invalidate_script(AppType::Codex, std::to_string((i + 3) % 7));
        cache.invalidate_subscription(AppType::Claude);
      }
    });
  }
  for (auto& thread : threads) thread.join();
  // Codex accounts are never removed here and each thread stored all seven ids, so every one must
  // be present after the joins.
  for (int i = 0; i < 7; ++i) {
    const auto view = cache.with_codex_oauth(std::to_string(i), en());
    EXPECT_TRUE(view.has_value()) << i;
  }
}

}  // namespace
}  // namespace vevodaz::services::usage_cache
