// The provider service end to end through the real Claude Code and Gemini CLI writers, in a
// temporary home: the first add writes the tool's files, later adds only store rows, a switch and
// an update of the current provider rewrite the files keeping what the user wrote, and the
// provider in use cannot be deleted.

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/mode/live_state.h"
#include "engine/mode/state.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

class ClaudeServiceTest : public ServiceTest {
 protected:
  void SetUp() override {
    claude_direct::use_manual_time_for_testing();
    ServiceTest::SetUp();
  }
  void TearDown() override { EXPECT_TRUE(claude_direct::settle_claude_tombstones().has_value()); }

  fs::path settings_path() const { return home_.path() / ".claude" / "settings.json"; }
  json::value settings() const { return parse(read_file(settings_path()).value_or("null")); }
  std::string env(std::string_view key) const {
    const json::value all = settings();
    const json::value* v = all.at("env").as_object().if_contains(key);
    return v && v->is_string() ? std::string(v->get_string()) : "<absent>";
  }
  // The user's own keys, which every engine write must keep.
  void expect_user_keys_kept() const {
    EXPECT_EQ(settings().at("permissions"), parse(R"({"allow":["Bash"]})"));
    EXPECT_EQ(env("MY_VAR"), "mine");
  }
  std::string current() {
    auto c = ProviderService::current(state_, AppType::Claude);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c.value_or("<error>");
  }

  Provider a_ = make_provider(
      "a", R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"token-a","ANTHROPIC_MODEL":"m-a"}})");
  Provider b_ = make_provider("b", R"({"env":{"ANTHROPIC_BASE_URL":"https://b.example","ANTHROPIC_AUTH_TOKEN":"token-b"}})");
};

TEST_F(ClaudeServiceTest, AddSwitchUpdateAndDeleteThroughTheRealWriter) {
  home_.write(".claude/settings.json",
              "{\n  \"permissions\": {\n    \"allow\": [\"Bash\"]\n  },\n  \"env\": {\n    \"MY_VAR\": \"mine\"\n  }\n}\n");

  // The first provider becomes current: its keys are written (tiers filled in by the add).
  ASSERT_TRUE(ProviderService::add(state_, AppType::Claude, a_, true).value());
  EXPECT_EQ(env("ANTHROPIC_BASE_URL"), "https://a.example");
  EXPECT_EQ(env("ANTHROPIC_DEFAULT_SONNET_MODEL"), "m-a");
  expect_user_keys_kept();
  EXPECT_EQ(file_mode(settings_path()), 0600u);
  EXPECT_EQ(current(), "a");
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), "a");
  EXPECT_EQ(db_->get_current_provider(AppType::Claude).value(), "a");
  EXPECT_EQ(row(AppType::Claude, "a")->meta->common_config_enabled, true);

  // Beside a current provider an add only saves the row.
  const std::string before = read_file(settings_path()).value();
  ASSERT_TRUE(ProviderService::add(state_, AppType::Claude, b_, true).value());
  EXPECT_TRUE(row(AppType::Claude, "b").has_value());
  EXPECT_EQ(read_file(settings_path()).value(), before);
  EXPECT_EQ(current(), "a");

  // A switch rewrites the provider's keys and keeps the user's; MCP servers are re-projected.
  auto switched = ProviderService::switch_provider(state_, AppType::Claude, "b");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_TRUE(switched->warnings.empty());
  EXPECT_EQ(env("ANTHROPIC_BASE_URL"), "https://b.example");
  EXPECT_EQ(env("ANTHROPIC_AUTH_TOKEN"), "token-b");
  EXPECT_NE(env("ANTHROPIC_MODEL"), "m-a");
  expect_user_keys_kept();
  EXPECT_EQ(current(), "b");
  EXPECT_TRUE(mcp_->log.saw("sync:claude"));

  // An update of the current provider rewrites the file too.
  mcp_->log.calls.clear();
  Provider b2 = b_;
  b2.settings_config.as_object()["env"].as_object()["ANTHROPIC_BASE_URL"] = "https://b2.example";
  ASSERT_TRUE(ProviderService::update(state_, AppType::Claude, std::nullopt, b2).value());
  EXPECT_EQ(env("ANTHROPIC_BASE_URL"), "https://b2.example");
  expect_user_keys_kept();
  EXPECT_TRUE(mcp_->log.saw("sync:claude"));

  // An update of a provider that is not current only saves its row.
  const std::string after_update = read_file(settings_path()).value();
  Provider a2 = a_;
  a2.name = "renamed";
  ASSERT_TRUE(ProviderService::update(state_, AppType::Claude, std::nullopt, a2).value());
  EXPECT_EQ(row(AppType::Claude, "a")->name, "renamed");
  EXPECT_EQ(read_file(settings_path()).value(), after_update);

  // The provider in use cannot be deleted; another one can.
  auto refused = ProviderService::delete_provider(state_, AppType::Claude, "b");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(), "无法删除当前正在使用的供应商");
  EXPECT_TRUE(row(AppType::Claude, "b").has_value());
  ASSERT_TRUE(ProviderService::delete_provider(state_, AppType::Claude, "a").has_value());
  EXPECT_FALSE(row(AppType::Claude, "a").has_value());

  // A key change is only for catalog tools, refused before anything is written.
  Provider moved = b_;
  moved.id = "c";
  auto key_change = ProviderService::update(state_, AppType::Claude, std::string("b"), moved);
  ASSERT_FALSE(key_change.has_value());
  EXPECT_EQ(key_change.error().to_string(), "Only additive-mode providers support changing provider key");
  EXPECT_FALSE(row(AppType::Claude, "c").has_value());
}

TEST_F(ClaudeServiceTest, AddWithoutSwitchingWritesNoFileEvenForTheFirstProvider) {
  ASSERT_TRUE(ProviderService::add_without_switching(state_, AppType::Claude, a_).value());
  EXPECT_TRUE(row(AppType::Claude, "a").has_value());
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_EQ(current(), "");
}

TEST_F(ClaudeServiceTest, UnknownAndUndecodableRows) {
  save(AppType::Claude, a_);
  save(AppType::Claude, b_);
  {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch("UPDATE providers SET settings_config = '{' WHERE id = 'b'").has_value());
  }
  auto missing = ProviderService::switch_provider(state_, AppType::Claude, "nope");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "供应商 nope 不存在");

  auto undecodable = ProviderService::switch_provider(state_, AppType::Claude, "b");
  ASSERT_FALSE(undecodable.has_value());
  EXPECT_TRUE(undecodable.error().is<AppError::Database>()) << undecodable.error().to_string();
  EXPECT_FALSE(fs::exists(settings_path()));

  // Listing leaves the undecodable row out without failing; deleting it (not in use) works.
  auto listed = ProviderService::list(state_, AppType::Claude);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_NE(listed->find("a"), nullptr);
  ASSERT_TRUE(ProviderService::delete_provider(state_, AppType::Claude, "b").has_value());
  EXPECT_EQ(row_count(AppType::Claude), 1u);
}

// In proxy mode a switch only moves the local route (not available in this build); an official
// provider is refused first. The tool's files are never written by the switch.
TEST_F(ClaudeServiceTest, ProxyModeSwitchGoesToTheRoute) {
  save(AppType::Claude, a_);
  Provider official = make_provider("claude-official", R"({"env":{}})", "official");
  save(AppType::Claude, official);
  mode::LiveState doc;
  doc.apps["claude"].mode = mode::Mode::Proxy;
  doc.apps["claude"].proxy_route = "a";
  ASSERT_TRUE(mode::state::save(mode::state::engine_dir(), doc).has_value());

  auto blocked = ProviderService::switch_provider(state_, AppType::Claude, "claude-official");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_EQ(blocked.error().key(), "switch.official_blocked_by_proxy");

  auto routed = ProviderService::switch_provider(state_, AppType::Claude, "a");
  ASSERT_FALSE(routed.has_value());
  EXPECT_EQ(routed.error().to_string(), "切换路由失败: the local route is not available yet");
  EXPECT_FALSE(fs::exists(settings_path()));
  EXPECT_FALSE(mcp_->log.saw("sync:claude"));
  EXPECT_EQ(current(), "a");  // the route's provider
}

TEST_F(ServiceTest, GeminiFirstAddWritesAPrivateEnv) {
  Provider g = make_provider("g", R"({"env":{"GEMINI_API_KEY":"key-g","GOOGLE_GEMINI_BASE_URL":"https://g.example"}})");
  ASSERT_TRUE(ProviderService::add(state_, AppType::Gemini, g, false).value());
  const fs::path env = home_.path() / ".gemini" / ".env";
  ASSERT_TRUE(fs::exists(env));
  EXPECT_EQ(file_mode(env), 0600u);
  EXPECT_NE(read_file(env).value().find("GEMINI_API_KEY=key-g"), std::string::npos);
  EXPECT_EQ(ProviderService::current(state_, AppType::Gemini).value(), "g");
}

TEST_F(ServiceTest, AntigravityIsNeverSwitched) {
  // Refused before anything is read: an unknown id gets the same refusal.
  for (const char* id : {"default", "nope"}) {
    auto r = ProviderService::switch_provider(state_, AppType::Agy, id);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(),
              "Antigravity 的卡片不需要启用，用「打开终端」启动即可 (Antigravity cards are not enabled; use Open "
              "terminal to start one)");
  }
  // It is stored like a direct tool and its add writes nothing.
  ASSERT_TRUE(ProviderService::add(state_, AppType::Agy, make_provider("x", R"({"env":{}})"), true).value());
  EXPECT_TRUE(row(AppType::Agy, "x").has_value());
  EXPECT_FALSE(fs::exists(home_.path() / ".gemini"));
}

TEST_F(ServiceTest, OnlyCodexOfficialProvidersMayBeTakenOver) {
  auto codex = std::make_shared<FakeCodex>();
  codex->official = true;
  modules_.codex = codex;
  install();
  Provider p = make_provider("x", "{}", "official");
  for (AppType app : kAllAppTypes) {
    EXPECT_EQ(official_provider_supports_proxy_takeover(state_, app, p), app == AppType::Codex) << as_str(app);
  }
}

}  // namespace
}  // namespace vevodaz::services::provider
