// The managed ChatGPT sign-in steps of a Codex switch, against a sign-in manager fake that keeps
// accounts, a store and the manager's locks.
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/runtime.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/live.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::provider {
namespace {

using Kind = CodexLiveAuthSwitchGuard::Kind;

// Whether some thread holds the lock: an exclusive try from a thread of its own (the calling
// thread may hold it shared itself, and must not try it).
bool held_by_someone(std::shared_mutex& lock) {
  return std::async(std::launch::async, [&] {
           if (!lock.try_lock()) return true;
           lock.unlock();
           return false;
         }).get();
}

class FakeManager final : public CodexOAuthManager {
 public:
  std::shared_mutex& account_use_lock() override { return use_lock_; }
  bool has_account(std::string_view id) const override {
    std::scoped_lock l(mutex_);
    return memory.contains(std::string(id));
  }
  std::expected<void, std::string> ensure_account_absent_from_store(std::string_view) override {
    note("ensure_absent");
    if (store_error) return std::unexpected(*store_error);
    return {};
  }
  std::expected<ManagedTokenBundle, std::string> get_valid_token_bundle_for_account(std::string_view) override {
    note("bundle");
    if (throw_in == "bundle") throw std::runtime_error("manager bug");
    if (token_error) return std::unexpected(*token_error);
    return bundle;
  }
  AsyncMutex get_refresh_lock(std::string_view id) override {
    std::scoped_lock l(mutex_);
    return refresh_locks_[std::string(id)];
  }
  std::expected<std::optional<CodexManagedLiveRefresh>, std::string> read_managed_live_auth_refresh_for_account(
      std::string_view) override {
    note("read_live");
    if (read_error) return std::unexpected(*read_error);
    return live;
  }
  std::expected<RefreshAdoption, std::string> adopt_account_refresh_token_under_lock(
      std::string_view, const CodexManagedLiveRefresh& material) override {
    note("adopt " + material.refresh_token);
    if (throw_in == "adopt") throw std::runtime_error("manager bug");
    if (adopt_error) return std::unexpected(*adopt_error);
    return adoption;
  }

  // Each call, with the locks that were held while it ran and whether it ran off the caller's
  // thread and off the runtime's io threads.
  void note(const std::string& call) {
    const bool use = held_by_someone(use_lock_);
    const bool refresh = !get_refresh_lock("acct").try_lock().owns_lock();
    const bool on_pool = std::this_thread::get_id() != caller && !(*runtime::shared())->is_own_thread();
    std::scoped_lock l(mutex_);
    calls.push_back(fmt::format("{} use={} refresh={} pool={}", call, use, refresh, on_pool));
  }
  std::vector<std::string> take_calls() {
    std::scoped_lock l(mutex_);
    return std::exchange(calls, {});
  }

  std::set<std::string> memory = {"acct"};
  std::optional<std::string> store_error;
  std::optional<std::string> token_error;
  ManagedTokenBundle bundle{.access_token = "at", .refresh_token = "rt", .id_token = "id",
                            .chatgpt_account_id = "ws", .last_refresh = "2026-01-02T03:04:05.000000006Z"};
  std::optional<std::string> read_error;
  std::optional<CodexManagedLiveRefresh> live;
  std::optional<std::string> adopt_error;
  RefreshAdoption adoption = RefreshAdoption::Unchanged;
  std::string throw_in;
  std::thread::id caller = std::this_thread::get_id();

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> calls;
  std::shared_mutex use_lock_;
  std::map<std::string, AsyncMutex> refresh_locks_;
};

class ManagedLogin : public ::testing::Test {
 protected:
  void SetUp() override {
    auto table = std::make_shared<tools::Modules>(tools::Modules::standard());
    table->codex_oauth = manager_;
    state_.modules = table;
  }

  std::string switch_to() {
    auto r = live::get_codex_managed_oauth_live_auth_value(state_, "acct");
    return r ? formats::json::write_compact(*r).value() : r.error().to_string();
  }
  std::string switch_away() {
    auto r = live::prepare_codex_managed_oauth_live_auth_switch_away(state_, "acct");
    if (!r) return r.error().to_string();
    switch (r->kind) {
      case Kind::NoLiveAuth: return "NoLiveAuth";
      case Kind::AccountAbsent: return "AccountAbsent";
      case Kind::ExpectRefreshToken: return "ExpectRefreshToken " + r->refresh_token;
    }
    return "?";
  }

  std::shared_ptr<FakeManager> manager_ = std::make_shared<FakeManager>();
  AppState state_;
};

TEST_F(ManagedLogin, SwitchToGivesTheManagedFileOrTheExactError) {
  struct Case {
    std::string name;
    std::function<void(FakeManager&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"tokens in the managed shape", [](FakeManager&) {},
       R"({"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{"id_token":"id","access_token":"at",)"
       R"("refresh_token":"rt","account_id":"ws"},"last_refresh":"2026-01-02T03:04:05.000000006Z"})"},
      {"blank id_token", [](FakeManager& m) { m.bundle.id_token = " \t"; },
       "Codex OAuth 账号 acct 缺少 id_token，请在认证中心重新登录后再保存"},
      {"no id_token", [](FakeManager& m) { m.bundle.id_token.reset(); },
       "Codex OAuth 账号 acct 缺少 id_token，请在认证中心重新登录后再保存"},
      {"token request fails", [](FakeManager& m) { m.token_error = "Refresh Token 失效或已过期"; },
       "Codex OAuth 账号 acct 认证失败，请重新登录 ChatGPT 账号: Refresh Token 失效或已过期"},
      {"gone from memory and store", [](FakeManager& m) { m.memory.clear(); },
       "绑定的 ChatGPT 账号不可用，请在供应商卡片中点击“选择账号”并重新绑定: acct"},
      {"gone from memory, still stored",
       [](FakeManager& m) {
         m.memory.clear();
         m.store_error = "Codex 账号仍在磁盘存储中，请重启应用后重试";
       },
       "Codex 账号仍在磁盘存储中，请重启应用后重试"},
      {"the manager throws", [](FakeManager& m) { m.throw_in = "bundle"; }, "Codex OAuth token 获取线程异常退出"},
  };
  for (const auto& c : cases) {
    manager_ = std::make_shared<FakeManager>();
    SetUp();
    c.setup(*manager_);
    EXPECT_EQ(switch_to(), c.expected) << c.name;
  }
}

TEST_F(ManagedLogin, SwitchToChecksTheAccountUnderTheUseLockThenReleasesIt) {
  EXPECT_TRUE(switch_to().starts_with("{"));
  // The bundle request takes the account-use lock itself: the step must not hold it then.
  EXPECT_EQ(manager_->take_calls(), (std::vector<std::string>{"bundle use=false refresh=false pool=true"}));
  manager_->memory.clear();
  (void)switch_to();
  EXPECT_EQ(manager_->take_calls(), (std::vector<std::string>{"ensure_absent use=true refresh=false pool=true"}));
}

TEST_F(ManagedLogin, SwitchAwayGuardFormsAndTexts) {
  const CodexManagedLiveRefresh material{"rt-live", std::nullopt, std::nullopt};
  struct Case {
    std::string name;
    std::function<void(FakeManager&)> setup;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"no live file of this account", [](FakeManager&) {}, "NoLiveAuth"},
      {"account gone from memory and store", [](FakeManager& m) { m.memory.clear(); }, "AccountAbsent"},
      {"gone from memory, store damaged",
       [](FakeManager& m) {
         m.memory.clear();
         m.store_error = "Codex 账号存储缺少有效 accounts 字段";
       },
       "Codex 账号存储缺少有效 accounts 字段"},
      {"unchanged", [&](FakeManager& m) { m.live = material; }, "ExpectRefreshToken rt-live"},
      {"time stamp aligned",
       [&](FakeManager& m) {
         m.live = material;
         m.adoption = RefreshAdoption::TimestampAligned;
       },
       "ExpectRefreshToken rt-live"},
      {"live token adopted",
       [&](FakeManager& m) {
         m.live = material;
         m.adoption = RefreshAdoption::Adopted;
       },
       "ExpectRefreshToken rt-live"},
      {"stored copy newer",
       [&](FakeManager& m) {
         m.live = material;
         m.adoption = RefreshAdoption::StoredNewer;
       },
       "ExpectRefreshToken rt-live"},
      {"undecidable",
       [&](FakeManager& m) {
         m.live = material;
         m.adoption = RefreshAdoption::Undecidable;
       },
       "OAuth Token 获取失败: Codex CLI 账号 acct 的磁盘凭据已变化，但无法安全判断 refresh token "
       "新旧；为避免覆盖或删除有效登录，本次操作已取消。请先在认证中心重新登录该账号；若仍失败，请移除后重新登录"},
      {"account vanished meanwhile",
       [&](FakeManager& m) {
         m.live = material;
         m.adoption = RefreshAdoption::AccountMissing;
       },
       "账号不存在: acct"},
      {"live file unreadable",
       [](FakeManager& m) { m.read_error = "Codex OAuth 账号 acct 的 workspace 与磁盘凭据不一致，本次操作已取消"; },
       "Codex OAuth 账号 acct 的 workspace 与磁盘凭据不一致，本次操作已取消"},
      {"adoption cannot save",
       [&](FakeManager& m) {
         m.live = material;
         m.adopt_error = "IO 错误: disk full";
       },
       "IO 错误: disk full"},
      {"the manager throws",
       [&](FakeManager& m) {
         m.live = material;
         m.throw_in = "adopt";
       },
       "Codex OAuth live 凭据采纳线程异常退出"},
  };
  for (const auto& c : cases) {
    manager_ = std::make_shared<FakeManager>();
    SetUp();
    c.setup(*manager_);
    EXPECT_EQ(switch_away(), c.expected) << c.name;
  }
}

TEST_F(ManagedLogin, SwitchAwayHoldsBothLocksThroughout) {
  manager_->live = CodexManagedLiveRefresh{"rt-live", std::nullopt, std::nullopt};
  EXPECT_EQ(switch_away(), "ExpectRefreshToken rt-live");
  EXPECT_EQ(manager_->take_calls(), (std::vector<std::string>{"read_live use=true refresh=true pool=true",
                                                              "adopt rt-live use=true refresh=true pool=true"}));
  // Both are released afterwards.
  EXPECT_FALSE(held_by_someone(manager_->account_use_lock()));
  EXPECT_TRUE(manager_->get_refresh_lock("acct").try_lock().owns_lock());
}

TEST_F(ManagedLogin, SwitchAwayWaitsForARefreshInFlight) {
  manager_->live = CodexManagedLiveRefresh{"rt-live", std::nullopt, std::nullopt};
  AsyncMutexGuard refreshing = manager_->get_refresh_lock("acct").lock_blocking();
  std::promise<std::string> result;
  std::thread switching([&] { result.set_value(switch_away()); });
  manager_->note("refresh done");  // recorded while the refresh still holds the lock
  refreshing.unlock();
  switching.join();
  EXPECT_EQ(result.get_future().get(), "ExpectRefreshToken rt-live");
  auto calls = manager_->take_calls();
  ASSERT_EQ(calls.size(), 3U);
  EXPECT_TRUE(calls[0].starts_with("refresh done")) << calls[0];
  EXPECT_TRUE(calls[1].starts_with("read_live")) << calls[1];
}

// The callers may themselves run on one of the runtime's io threads: the fresh thread keeps that
// from deadlocking or being refused.
boost::asio::awaitable<std::string> from_an_io_thread(const AppState* state) {
  auto r = live::prepare_codex_managed_oauth_live_auth_switch_away(*state, "acct");
  co_return r ? std::string("ok") : r.error().to_string();
}

TEST_F(ManagedLogin, WorksWhenCalledOnARuntimeThreadAndTheRuntimeOutlivesAFailure) {
  manager_->throw_in = "adopt";
  manager_->live = CodexManagedLiveRefresh{"rt-live", std::nullopt, std::nullopt};
  EXPECT_EQ(switch_away(), "Codex OAuth live 凭据采纳线程异常退出");
  manager_->throw_in.clear();
  auto r = (*runtime::shared())->block_on(from_an_io_thread(&state_));
  ASSERT_TRUE(r.has_value()) << r.error();
  EXPECT_EQ(*r, "ok");
  EXPECT_TRUE(switch_to().starts_with("{"));
}

}  // namespace
}  // namespace vevodaz::services::provider
