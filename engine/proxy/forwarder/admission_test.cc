#include "engine/proxy/forwarder/admission.h"

#include <atomic>
#include <future>
#include <mutex>
#include <vector>

#include <boost/json/parse.hpp>
#include <gtest/gtest.h>

#include "engine/core/provider_meta.h"
#include "engine/proxy/forwarder/rectifier_hooks.h"
#include "engine/proxy/forwarder/seams.h"
#include "testing/io_runner.h"
#include "testing/manual_timer.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace json = boost::json;
using namespace std::chrono_literals;

// The ChatGPT manager of one bound account "acc", whose workspace id is scripted.
class CodexSignIn final : public SignInManagers {
 public:
  std::expected<std::optional<std::string>, std::string> workspace = std::optional<std::string>("ws-1");

  boost::asio::awaitable<std::optional<std::string>> codex_resolve_default_account_id(
      std::optional<std::string>) const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> codex_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<std::optional<std::string>, std::string>> codex_chatgpt_account_id_for_account(
      std::string) const override {
    co_return workspace;
  }
  boost::asio::awaitable<std::optional<std::string>> copilot_resolve_default_account_id() const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_token_for_account(
      std::string) const override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> copilot_api_endpoint(std::string) const override {
    co_return std::unexpected(std::string("unused"));
  }
  boost::asio::awaitable<std::optional<std::string>> xai_resolve_default_account_id() const override {
    co_return std::nullopt;
  }
  boost::asio::awaitable<std::expected<std::string, std::string>> xai_token_for_account(std::string) const override {
    co_return std::unexpected(std::string("unused"));
  }
};

// Quota protection that blocks when told to and records what was stored.
class QuotaHooks final : public RectifierHooks {
 public:
  std::optional<std::string> block;
  std::string codex_quota_account_key(std::string_view token, std::optional<std::string_view> account) const override {
    return std::string(token) + "|" + std::string(account.value_or("-"));
  }
  codex_quota::Snapshot codex_quota_store_lookup(std::string_view key, codex_quota::Snapshot snapshot,
                                                 std::int64_t) const override {
    std::lock_guard lock(mutex_);
    stored.emplace_back(std::string(key), snapshot);
    return snapshot;
  }
  std::optional<std::string> codex_quota_check(const codex_quota::Snapshot&,
                                               const settings::CodexQuotaProtection&) const override {
    return block;
  }
  mutable std::mutex mutex_;
  mutable std::vector<std::pair<std::string, codex_quota::Snapshot>> stored;
};

// A usage query that answers, fails, or waits for the manual timer's far future.
class ScriptedUsage final : public CodexUsageQuery {
 public:
  enum class Mode { Answer, Fail, Hang } mode = Mode::Fail;
  const Timer* timer = nullptr;
  mutable std::atomic<int> calls{0};
  boost::asio::awaitable<std::expected<services::subscription::SubscriptionQuota, std::string>> query(
      std::string, std::optional<std::string>) const override {
    ++calls;
    if (mode == Mode::Answer) {
      services::subscription::SubscriptionQuota quota;
      quota.tool = "codex";
      quota.success = true;
      quota.tiers = {{"five_hour", 97.0, std::nullopt}, {"seven_day", 10.0, std::nullopt}};
      co_return quota;
    }
    if (mode == Mode::Hang) co_await timer->wait_until(timer->now() + 24h);
    co_return std::unexpected(std::string("usage endpoint unreachable"));
  }
};

Provider official(bool managed) {
  Provider provider;
  provider.id = "codex-official";
  provider.category = "official";
  provider.settings_config = json::parse(R"({"auth":{}})");
  provider.meta = ProviderMeta{};
  if (managed) {
    provider.meta->auth_binding =
        AuthBinding{.source = AuthBindingSource::ManagedAccount, .auth_provider = "codex_oauth", .account_id = "acc"};
  }
  return provider;
}

HeaderMap headers_with(std::initializer_list<std::pair<std::string_view, std::string_view>> pairs) {
  HeaderMap map;
  for (auto [name, value] : pairs) map.append(name, std::string(value));
  return map;
}

class AdmissionTest : public ::testing::Test {
 protected:
  std::expected<std::optional<std::string>, ProxyError> admit(const Provider& provider, const HeaderMap& headers,
                                                              std::string_view method = "POST",
                                                              std::string_view model = "gpt-5",
                                                              const SignInManagers* sign_in = nullptr,
                                                              bool paused = false,
                                                              Result<bool> live = true) {
    const json::value body = json::object{{"model", model}};
    AdmissionInput in{.client_headers = &headers,
                      .provider = &provider,
                      .method = method,
                      .body = &body,
                      .sign_in = sign_in,
                      .official_login_paused = paused,
                      .hooks = &hooks_,
                      .usage = &usage_,
                      .timer = &timer_,
                      .now_unix = 1'700'000'000,
                      .live_auth_matches = [live](std::string_view, std::string_view) { return live; },
                      .quota_record = [this] { return record_; }};
    return io_.run(codex_official_admission(in));
  }

  testing::IoRunner io_;
  testing::ManualTimer timer_;
  QuotaHooks hooks_;
  ScriptedUsage usage_;
  settings::CodexQuotaProtection record_;
};

TEST_F(AdmissionTest, RefusalTexts) {
  CodexSignIn sign_in;
  CodexSignIn unresolvable;
  unresolvable.workspace = std::unexpected(std::string("账号不存在: acc"));
  const HeaderMap bearer = headers_with({{"authorization", "Bearer tok-1"}, {"chatgpt-account-id", "ws-1"}});
  const HeaderMap basic = headers_with({{"authorization", "Basic abc"}});

  auto paused = admit(official(false), bearer, "POST", "gpt-5", nullptr, true);
  ASSERT_FALSE(paused.has_value());
  EXPECT_EQ(paused.error(), ProxyError::codex_official_login_paused());

  auto no_app = admit(official(true), bearer);
  ASSERT_FALSE(no_app.has_value());
  EXPECT_EQ(no_app.error(), ProxyError::auth("Codex OAuth 认证不可用（无 AppHandle）"));

  auto unresolved = admit(official(true), bearer, "POST", "gpt-5", &unresolvable);
  ASSERT_FALSE(unresolved.has_value());
  EXPECT_EQ(unresolved.error(), ProxyError::auth("Codex OAuth 账号解析失败: 账号不存在: acc"));

  auto unreadable = admit(official(true), bearer, "POST", "gpt-5", &sign_in, false,
                          std::unexpected(AppError::config("auth.json unreadable")));
  ASSERT_FALSE(unreadable.has_value());
  EXPECT_EQ(unreadable.error().kind(), ProxyError::Kind::AuthError);
  EXPECT_TRUE(unreadable.error().text().starts_with("Codex OAuth 会话校验失败: ")) << unreadable.error().text();

  auto other_login = admit(official(true), bearer, "POST", "gpt-5", &sign_in, false, false);
  ASSERT_FALSE(other_login.has_value());
  EXPECT_EQ(other_login.error(), ProxyError::auth("当前 Codex 会话未加载所选 ChatGPT 账号，请重启 Codex 或新建会话后重试"));

  auto not_bearer = admit(official(false), basic);
  ASSERT_FALSE(not_bearer.has_value());
  EXPECT_EQ(not_bearer.error(), ProxyError::auth("Codex official route requires a bearer token"));
  EXPECT_EQ(usage_.calls.load(), 0);
}

TEST_F(AdmissionTest, ManagedLoginThatMatchesIsAdmittedWithItsQuotaToken) {
  CodexSignIn sign_in;
  const HeaderMap bearer = headers_with({{"authorization", "Bearer tok-1"}, {"chatgpt-account-id", "ws-1"}});
  auto admitted = admit(official(true), bearer, "POST", "gpt-5", &sign_in);
  ASSERT_TRUE(admitted.has_value()) << admitted.error().to_string();
  EXPECT_EQ(*admitted, std::optional<std::string>("tok-1"));
}

TEST_F(AdmissionTest, QuotaStepOnlyForPostAndNotForAutoReview) {
  const HeaderMap bearer = headers_with({{"authorization", "Bearer tok-1"}});
  hooks_.block = "5h window at 97%";

  auto get = admit(official(false), bearer, "GET");
  ASSERT_TRUE(get.has_value());
  EXPECT_EQ(*get, std::nullopt);  // no token kept: nothing to observe

  auto review = admit(official(false), bearer, "POST", "Codex-Auto-Review");
  ASSERT_TRUE(review.has_value());
  EXPECT_EQ(*review, std::optional<std::string>("tok-1"));
  EXPECT_EQ(usage_.calls.load(), 0);

  record_.enabled = false;
  EXPECT_TRUE(admit(official(false), bearer).has_value());
  record_.enabled = true;
  record_.five_hour_threshold = 100;  // invalid: protection that is misconfigured never blocks
  EXPECT_TRUE(admit(official(false), bearer).has_value());
  EXPECT_EQ(usage_.calls.load(), 0);

  record_.five_hour_threshold = 95;
  usage_.mode = ScriptedUsage::Mode::Answer;
  auto blocked = admit(official(false), bearer);
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error(), ProxyError::codex_quota_protected("5h window at 97%"));
  ASSERT_EQ(hooks_.stored.size(), 1u);
  const codex_quota::Snapshot expected{.five_hour = codex_quota::UsageWindow{.used_percent = 97.0},
                                       .weekly = codex_quota::UsageWindow{.used_percent = 10.0},
                                       .observed_at = 1'700'000'000};
  EXPECT_EQ(hooks_.stored[0].second, expected);
}

TEST_F(AdmissionTest, UnreachableOrSlowUsageQueryAdmitsWithAnEmptySnapshot) {
  // An account header with a byte outside visible ASCII is not part of the key.
  const HeaderMap bearer = headers_with({{"authorization", "Bearer tok-1"}, {"chatgpt-account-id", "w\x80s"}});
  usage_.mode = ScriptedUsage::Mode::Fail;
  EXPECT_TRUE(admit(official(false), bearer).has_value());
  ASSERT_EQ(hooks_.stored.size(), 1u);
  EXPECT_EQ(hooks_.stored[0].first, "tok-1|-");
  EXPECT_EQ(hooks_.stored[0].second, codex_quota::Snapshot{.observed_at = 1'700'000'000});

  usage_.mode = ScriptedUsage::Mode::Hang;
  usage_.timer = &timer_;
  auto pending = std::async(std::launch::async, [&] { return admit(official(false), bearer); });
  timer_.wait_for_pending(2);  // the usage query and the five-second bound
  timer_.advance(kQuotaFetchTimeout);
  auto admitted = pending.get();
  EXPECT_TRUE(admitted.has_value());
  ASSERT_EQ(hooks_.stored.size(), 2u);
  EXPECT_EQ(hooks_.stored[1].second, codex_quota::Snapshot{.observed_at = 1'700'000'000});
}

// The windows a request was checked against are handed on with the provider's managed account
// (none for Codex's own login); a snapshot that knows no window is not.
TEST_F(AdmissionTest, CheckedWindowsAreHandedToTheSnapshotListener) {
  std::vector<std::pair<std::optional<std::string>, codex_quota::Snapshot>> heard;
  codex_quota::set_snapshot_listener(
      [&](const std::optional<std::string>& account, const codex_quota::Snapshot& s) { heard.emplace_back(account, s); });
  record_.enabled = true;
  record_.five_hour_threshold = 99;
  CodexSignIn sign_in;
  const HeaderMap bearer = headers_with({{"authorization", "Bearer tok-1"}, {"chatgpt-account-id", "ws-1"}});

  usage_.mode = ScriptedUsage::Mode::Fail;
  EXPECT_TRUE(admit(official(false), bearer).has_value());
  EXPECT_TRUE(heard.empty()) << "nothing known, nothing told";

  usage_.mode = ScriptedUsage::Mode::Answer;
  EXPECT_TRUE(admit(official(true), bearer, "POST", "gpt-5", &sign_in).has_value());
  EXPECT_TRUE(admit(official(false), bearer).has_value());
  codex_quota::set_snapshot_listener(nullptr);
  ASSERT_EQ(heard.size(), 2u);
  EXPECT_EQ(heard[0].first, std::optional<std::string>("acc"));
  ASSERT_TRUE(heard[0].second.five_hour.has_value());
  EXPECT_EQ(heard[0].second.five_hour->used_percent, 97.0);
  EXPECT_EQ(heard[1].first, std::nullopt);
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
