/*
 * Pins down the quota protection's rules at their edges: how account keys are formed, how headers
 * and tiers become snapshots, when a snapshot expires, what a refusal says and which cache entry
 * gives way. Times are passed in as plain numbers, so no test waits or depends on the real clock.
 * The cache tests build their own QuotaCache objects instead of using the shared one, which keeps
 * them independent of each other.
 */
#include "engine/proxy/resilience/codex_quota_protection.h"

#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/text/base64.h"

namespace vevodaz::proxy::codex_quota {
namespace {

using services::subscription::QuotaTier;
using services::subscription::SubscriptionQuota;

// 2025-06-15T15:06:40 UTC, in whole seconds.
constexpr std::uint64_t kNow = 1'750'000'000;

// Parts are encoded without padding, because token_identity's decoder forbids it. The header and
// ".sig" are filler: only the middle part is read for the identity.
std::string jwt(std::string_view payload_json) {
  using formats::text::Base64Alphabet;
  return formats::text::base64_encode(R"({"alg":"none"})", Base64Alphabet::kUrlSafe, false) + "." +
         formats::text::base64_encode(payload_json, Base64Alphabet::kUrlSafe, false) + ".sig";
}

HeaderMap headers_of(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (auto [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

// Without a second argument the window has no reset time, so only the snapshot's age can make it
// expire.
UsageWindow window(double used, std::optional<std::int64_t> reset = std::nullopt) {
  return UsageWindow{.used_percent = used, .reset_at = reset};
}

TEST(CodexQuotaAccountKey, IdentityIsTheTokensSubjectElseTheWholeToken) {
  // Digests computed apart from this code: SHA-256 of "plain-token\0" and of "user-1\0ws-9".
  EXPECT_EQ(account_key("plain-token", std::nullopt),
            "749075dd96bd0bf150b17c8215e0f18efc5d631a1d9575974a1ee76f8c36acec");
  EXPECT_EQ(account_key(jwt(R"({"sub":"user-1","exp":1})"), "ws-9"),
            "34a4468303c21b37bc9b417866d01dceda71876c52899db51c46ed232a633f52");

  // A refreshed token of one login keeps the key; another workspace of it does not.
  EXPECT_EQ(account_key(jwt(R"({"sub":"user-1","exp":1})"), "ws-9"), account_key(jwt(R"({"exp":2,"sub":"user-1"})"), "ws-9"));
  EXPECT_NE(account_key(jwt(R"({"sub":"user-1"})"), "ws-9"), account_key(jwt(R"({"sub":"user-1"})"), "ws-8"));
  // Without an account id the hashed text ends at the zero byte, so it differs from the same token
  // with "ws-9".
  EXPECT_NE(account_key("plain-token", "ws-9"), account_key("plain-token", std::nullopt));

  // Whatever gives no string "sub" keys the whole token.
  const std::string padded = "x." + formats::text::base64_encode(R"({"sub":"user-1"})", formats::text::Base64Alphabet::kUrlSafe, true) + ".y";
  // Each token fails at a different step: a subject that is a number, no subject, a payload that
  // is not JSON, padded base64, and characters outside the alphabet. The padded payload is 16
  // bytes long, which leaves one byte over after groups of three and so really does end in
  // padding.
  for (const std::string& token : {jwt(R"({"sub":7})"), jwt(R"({"name":"a"})"), jwt("not json"), padded,
                                   std::string("a.%%%.b")}) {
    // The padded token is the telling one: its payload does name "user-1", so accepting the
    // padding would make the two keys equal.
    EXPECT_NE(account_key(token, std::nullopt), account_key("user-1", std::nullopt)) << token;
  }
  // The identity is the subject itself, so a bare token equal to it shares the key.
  EXPECT_EQ(account_key(jwt(R"({"sub":"user-1"})"), std::nullopt), account_key("user-1", std::nullopt));
}

TEST(CodexQuotaSnapshot, FromHeaders) {
  struct Case {
    const char* name;
    HeaderMap headers;
    // No value means that no limit had a parsable percent; a Snapshot with two empty windows means
    // that a percent was seen but none could be used. The cases keep these two outcomes apart.
    std::optional<Snapshot> expected;
  };
  // The first case also covers blanks around a value, a header name in mixed case, and a relative
  // reset: kNow plus 60. In the second, the answer is 1750000100 and not kNow plus 5. "+3" further
  // down must read as 3, and its unparsable reset must not cost the window itself.
  const std::vector<Case> cases = {
      {"default limit, both windows",
       headers_of({{"X-Codex-Primary-Used-Percent", " 42.5 "}, {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-primary-reset-at", "1750003600"}, {"x-codex-secondary-used-percent", "7"},
                   {"x-codex-secondary-window-minutes", "10080"}, {"x-codex-secondary-reset-after-seconds", "60"}}),
       Snapshot{window(42.5, 1750003600), window(7, kNow + 60), kNow}},
      {"reset-at wins over reset-after-seconds",
       headers_of({{"x-codex-primary-used-percent", "1"}, {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-primary-reset-at", "1750000100"}, {"x-codex-primary-reset-after-seconds", "5"}}),
       Snapshot{window(1, 1750000100), std::nullopt, kNow}},
      {"secondary of the same length replaces primary",
       headers_of({{"x-codex-primary-used-percent", "10"}, {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-secondary-used-percent", "20"}, {"x-codex-secondary-window-minutes", "300"}}),
       Snapshot{window(20), std::nullopt, kNow}},
      {"unknown window length or none is seen but sets nothing",
       headers_of({{"x-codex-primary-used-percent", "10"}, {"x-codex-primary-window-minutes", "60"},
                   {"x-codex-secondary-used-percent", "20"}}),
       Snapshot{std::nullopt, std::nullopt, kNow}},
      {"negative or infinite percent is seen, not set",
       headers_of({{"x-codex-primary-used-percent", "-1"}, {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-secondary-used-percent", "inf"}, {"x-codex-secondary-window-minutes", "10080"}}),
       Snapshot{std::nullopt, std::nullopt, kNow}},
      {"non-ASCII or unparsable values count as absent",
       headers_of({{"x-codex-primary-used-percent", "9\xc3\xa9"}, {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-secondary-used-percent", "abc"}, {"x-codex-secondary-window-minutes", "10080"}}),
       std::nullopt},
      {"unparsable reset gives no reset time",
       headers_of({{"x-codex-primary-used-percent", "+3"}, {"x-codex-primary-window-minutes", "300"},
                   {"x-codex-primary-reset-at", "soon"}}),
       Snapshot{window(3), std::nullopt, kNow}},
      {"active limit read first",
       headers_of({{"x-codex-active-limit", "gpt-5-pro"}, {"x-gpt-5-pro-primary-used-percent", "80"},
                   {"x-gpt-5-pro-primary-window-minutes", "10080"}, {"x-codex-primary-used-percent", "1"},
                   {"x-codex-primary-window-minutes", "300"}}),
       Snapshot{std::nullopt, window(80), kNow}},
      {"active limit with a 60-minute window is seen: codex headers not read",
       headers_of({{"x-codex-active-limit", "other"}, {"x-other-primary-used-percent", "80"},
                   {"x-other-primary-window-minutes", "60"}, {"x-codex-primary-used-percent", "1"},
                   {"x-codex-primary-window-minutes", "300"}}),
       Snapshot{std::nullopt, std::nullopt, kNow}},
      {"active limit without a used percent falls back to codex",
       headers_of({{"x-codex-active-limit", "other"}, {"x-other-primary-window-minutes", "300"},
                   {"x-codex-primary-used-percent", "1"}, {"x-codex-primary-window-minutes", "300"}}),
       Snapshot{window(1), std::nullopt, kNow}},
      {"no rate-limit headers", headers_of({{"content-type", "application/json"}}), std::nullopt},
  };
  // The case name is printed on failure, since all cases share this one line.
  for (const auto& c : cases) EXPECT_EQ(Snapshot::from_headers(c.headers, kNow), c.expected) << c.name;
}

TEST(CodexQuotaSnapshot, FromQuotaReadsTheNamedTiers) {
  SubscriptionQuota quota{.tool = "codex", .success = true};
  // The weekly window ends up with 60 and that tier's reset, because "weekly_limit" comes after
  // "seven_day". The not-a-number and negative tiers come last on purpose: they must leave the
  // earlier 10.0 in place.
  quota.tiers = {QuotaTier{"five_hour", 10.0, "2025-06-15T12:00:00+00:00"},
                 QuotaTier{"30_day", 99.0, std::nullopt},
                 QuotaTier{"seven_day", 50.0, "not a date"},
                 QuotaTier{"weekly_limit", 60.0, "2025-06-20T00:00:00Z"},
                 QuotaTier{"five_hour", std::numeric_limits<double>::quiet_NaN(), std::nullopt},
                 QuotaTier{"five_hour", -0.5, std::nullopt}};
  // The five-hour reset, 1749988800, lies 11200 seconds before kNow and is still kept: from_quota
  // only converts, and valid_at judges expiry.
  EXPECT_EQ(Snapshot::from_quota(quota, kNow), (Snapshot{window(10.0, 1749988800), window(60.0, 1750377600), kNow}));

  // Negative zero is not less than zero, so the tier is accepted, and it compares equal to 0.0.
  quota.tiers = {QuotaTier{"five_hour", -0.0, std::nullopt}};
  EXPECT_EQ(Snapshot::from_quota(quota, kNow), (Snapshot{window(0.0), std::nullopt, kNow}));
  // A quota without tiers still gives a snapshot stamped with the time, just with both windows
  // unknown.
  EXPECT_EQ(Snapshot::from_quota(SubscriptionQuota{}, kNow), (Snapshot{std::nullopt, std::nullopt, kNow}));
}

TEST(CodexQuotaSnapshot, ValidityAgeResetsAndClockSetBack) {
  const Snapshot plain{window(50), window(50), 1000};
  // The reset at 1100 falls well inside the 300 seconds of trust, so the refusal at 1100 can come
  // from the reset alone.
  const Snapshot resetting{window(50, 1100), window(50), 1000};
  struct Case {
    const Snapshot* snapshot;
    std::int64_t now;
    bool valid;
  };
  // At 1299 the age is 299 seconds and passes; at 1300 it is 300 and fails. Looking from 701 the
  // snapshot is 299 seconds ahead, from 700 it is 300.
  const std::vector<Case> cases = {
      {&plain, 1000, true},      {&plain, 1299, true},  {&plain, 1300, false},
      {&resetting, 1099, true},  {&resetting, 1100, false},
      // The clock set back: a snapshot from less than 300 s ahead is still trusted, one from
      // 300 s or more ahead is not (else it would hold until the clock caught up).
      {&plain, 701, true},       {&plain, 700, false},  {&plain, 0, false},
  };
  for (const auto& c : cases) EXPECT_EQ(c.snapshot->valid_at(c.now), c.valid) << c.now;
}

TEST(CodexQuotaSnapshot, CheckRefusesAtTheThresholdWithTheFullText) {
  const settings::CodexQuotaProtection record{.enabled = true, .five_hour_threshold = 95, .weekly_threshold = 98};
  // Both figures sit just under their thresholds. 97.999 would print as 98.00, so this also shows
  // that the comparison is made before rounding.
  EXPECT_TRUE((Snapshot{window(94.99), window(97.999), kNow}.check(record)));
  EXPECT_TRUE((Snapshot{std::nullopt, std::nullopt, kNow}.check(record)));

  auto one = Snapshot{window(95.0), std::nullopt, kNow}.check(record);
  ASSERT_FALSE(one);
  EXPECT_EQ(one.error().kind(), ProxyError::Kind::CodexQuotaProtected);
  // Only the start of the text is compared here; the complete wording is checked once, in the
  // two-window case below.
  EXPECT_TRUE(one.error().text().starts_with("五小时 (5h): 95.00% ≥ 95%（重置 / reset: 未知 / unknown）。已暂停新的官方请求"))
      << one.error().text();

  // The largest 64-bit second count has no four-digit year, so the weekly line must fall back to
  // the unknown text while the refusal still stands.
  auto both = Snapshot{window(96.5, 1748779200), window(100, std::numeric_limits<std::int64_t>::max()), kNow}.check(record);
  ASSERT_FALSE(both);
  // to_string puts a title in front of what text() returns, which is why this expectation starts
  // differently from the one above.
  EXPECT_EQ(
      both.error().to_string(),
      "Codex 官方额度保护 (quota protection): 五小时 (5h): 96.50% ≥ 95%（重置 / reset: 2025-06-01T12:00:00+00:00）; "
      "每周 (weekly): 100.00% ≥ 98%（重置 / reset: 未知 / unknown）。"
      "已暂停新的官方请求，第三方模型仍可使用。使用率回落到阈值以下或窗口重置后自动恢复（约 5 分钟内重新确认）；"
      "可在 Vevodaz 设置 → 应用配置 → Codex 调整或关闭官方额度保护。如果额度已经用完、Codex 锁住了发送键，"
      "在 Vevodaz 的 Codex 页面打开路由或聚合页签右侧的设置，打开「暂停使用官方登录」并重启 Codex。 "
      "(Official requests paused; third-party models remain available. Requests resume once usage is below the "
      "thresholds or the window resets, rechecked within about 5 minutes. Adjust or disable protection in Vevodaz "
      "settings. If the quota is already used up and Codex has locked the send button, open the Routing or "
      "Aggregation settings on the Codex page in Vevodaz, turn on \"Pause the official login\" and restart Codex.)");
}

// Reset times are seconds; the calendar they are shown in reaches well past the nanosecond clock's 2262.
TEST(CodexQuotaSnapshot, ResetTimesAreShownForEveryFourDigitYear) {
  const settings::CodexQuotaProtection record{.enabled = true, .five_hour_threshold = 95, .weekly_threshold = 98};
  struct Case {
    std::int64_t reset;
    std::string_view shown;
  };
  // The pairs straddle both ends of the range: 253402300799 is the last second of year 9999 and
  // one more is unknown; -62167219200 is the first second of year 0 and one less is unknown.
  const Case cases[] = {
      {9'999'999'999, "2286-11-20T17:46:39+00:00"},
      {9'223'372'037, "2262-04-11T23:47:17+00:00"},  // the first second past the nanosecond clock
      {253'402'300'799, "9999-12-31T23:59:59+00:00"},
      {253'402'300'800, "未知 / unknown"},
      {-62'167'219'200, "0000-01-01T00:00:00+00:00"},
      {-62'167'219'201, "未知 / unknown"},
      {std::numeric_limits<std::int64_t>::min(), "未知 / unknown"},
  };
  for (const Case& c : cases) {
    // 99 against a threshold of 95 forces the refusal whose text carries the reset. Resets long
    // past are shown too, because check does not test them against any clock.
    auto refused = Snapshot{window(99, c.reset), std::nullopt, kNow}.check(record);
    ASSERT_FALSE(refused) << c.reset;
    EXPECT_TRUE(refused.error().text().starts_with(fmt::format("五小时 (5h): 99.00% ≥ 95%（重置 / reset: {}）。", c.shown)))
        << refused.error().text();
  }
}

TEST(CodexQuotaCache, LookupStoreAndEvictionOfTheOldest) {
  QuotaCache cache;
  const Snapshot early{window(10), std::nullopt, 1000};
  // With nothing cached, the given snapshot is both stored and returned.
  EXPECT_EQ(cache.store_lookup("a", early, 1000), early);
  // A racing query's snapshot yields to the valid one stored first...
  EXPECT_EQ(cache.store_lookup("a", Snapshot{window(99), std::nullopt, 1010}, 1010), early);
  // ...but replaces one that is no longer valid, and an observation always replaces.
  const Snapshot later{window(99), std::nullopt, 1300};
  // The entry observed at 1000 is exactly 300 seconds old here, so it no longer holds its place.
  EXPECT_EQ(cache.store_lookup("a", later, 1300), later);
  // Puts the snapshot observed at 1000 over the one from 1300: insert does not compare observation
  // times.
  cache.insert("a", early);
  EXPECT_EQ(cache.fresh("a", 1299), early);
  EXPECT_EQ(cache.fresh("a", 1300), std::nullopt);
  EXPECT_EQ(cache.size(), 1u) << "an entry is never removed for its age";

  // 256 accounts fill the cache; the 257th evicts the one observed longest ago.
  QuotaCache full;
  for (std::uint64_t i = 0; i < kCacheCapacity; ++i) {
    // Account 17 is made the oldest, at 5, while the others run from 100 to 355. It sits neither
    // first nor last in insertion order, so evicting by that order would pick the wrong one.
    full.insert("acct-" + std::to_string(i), Snapshot{std::nullopt, std::nullopt, i == 17 ? 5 : 100 + i});
  }
  // Moves account 3 back to 50, older than its neighbours but still newer than account 17, so the
  // next eviction must pass it over.
  full.insert("acct-3", Snapshot{std::nullopt, std::nullopt, 50});  // a known key never evicts
  EXPECT_EQ(full.size(), kCacheCapacity);
  full.insert("acct-new", Snapshot{std::nullopt, std::nullopt, 400});
  EXPECT_EQ(full.size(), kCacheCapacity);
  // Observed at 5 and asked for at 100, the entry would be only 95 seconds old and still valid, so
  // its absence proves that it was evicted.
  EXPECT_EQ(full.fresh("acct-17", 100), std::nullopt);
  EXPECT_TRUE(full.fresh("acct-3", 100));
  EXPECT_TRUE(full.fresh("acct-new", 400));
}

TEST(CodexQuotaCache, ObserveStoresUnderTheRequestsAccountUnlessDisabled) {
  const HeaderMap request = headers_of({{"chatgpt-account-id", "ws-1"}});
  const HeaderMap answer = headers_of({{"x-codex-primary-used-percent", "97"}, {"x-codex-primary-window-minutes", "300"}});
  QuotaCache cache;
  settings::CodexQuotaProtection record{.enabled = false};
  // The answer does carry a usable percent, so an empty cache afterwards can only be due to the
  // disabled record.
  observe_response(cache, record, "tok", request, answer, kNow);
  EXPECT_EQ(cache.size(), 0u);

  record.enabled = true;
  record.five_hour_threshold = 0;  // thresholds play no part in observing
  // An answer without rate-limit headers must store nothing, not even an empty snapshot, which
  // could replace known figures.
  observe_response(cache, record, "tok", request, headers_of({}), kNow);
  EXPECT_EQ(cache.size(), 0u);
  observe_response(cache, record, "tok", request, answer, kNow);
  // The entry is found under a key built separately from the same token and account id, which is
  // how a later lookup has to reach it.
  EXPECT_EQ(cache.fresh(account_key("tok", "ws-1"), kNow), (Snapshot{window(97), std::nullopt, kNow}));
  // The same token without the account id is another key, so the figures of one workspace are not
  // served for it.
  EXPECT_EQ(cache.fresh(account_key("tok", std::nullopt), kNow), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::proxy::codex_quota
