/*
 * Checks which providers the controller accepts as a proxy route or as a member of the
 * aggregation, and what the live snapshot reports for a tool. The guard tests build Provider
 * values in memory and need no database. The snapshot tests store one current Claude provider in a
 * temporary home and then pass LiveNow::of hand-built mode states, so each combination of
 * attachment, route and contract can be tried without entering proxy mode.
 */
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/controller/controller.h"
#include "engine/settings/accessors.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::controller {
namespace {

// The name starts out equal to the id, so a test that cares about names in messages must set its
// own. Settings have to be valid JSON, because value() throws on a failed parse.
Provider make_guarded(std::string id, std::string_view settings, std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = std::move(id);
  p.name = p.id;
  p.category = std::move(category);
  p.settings_config = formats::json::parse(settings).value();
  return p;
}

constexpr std::string_view kClaudeTool =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://c.example","ANTHROPIC_AUTH_TOKEN":"sk","CLAUDE_CODE_DISABLE_ARTIFACT":"1"}})";

TEST(ControllerGuards, OnlyTheFiveRoutableToolsAndNoOfficialRoutes) {
  EXPECT_TRUE(require_proxy_app(AppType::GrokBuild).has_value());
  EXPECT_EQ(require_proxy_app(AppType::Pi).error(), "pi 不支持本地路由");
  EXPECT_EQ(require_proxy_app(AppType::OpenCode).error(), "opencode 不支持本地路由");

  const std::string refused = "代理模式下不能切换到官方供应商 (Cannot switch to an official provider in proxy mode)";
  struct Case {
    AppType app;
    Provider provider;
    bool allowed;
  };
  // The three Codex rows share the official category. "o2" passes without the id "codex-official",
  // so the id is not what decides; "o" differs from it by an API key in auth and is refused.
  const Case cases[] = {
      {AppType::Gemini, make_guarded("g", "{}", "official"), false},
      {AppType::Claude, make_guarded("c", "{}", "official"), false},
      {AppType::Claude, make_guarded("c", "{}", "Official"), true},  // letter case matters
      {AppType::Codex, make_guarded("codex-official", R"({"auth":{},"config":""})", "official"), true},
      {AppType::Codex, make_guarded("o2", R"({"auth":{},"config":""})", "official"), true},
      {AppType::Codex, make_guarded("o", R"({"auth":{"OPENAI_API_KEY":"sk"},"config":""})", "official"), false},
      {AppType::Gemini, make_guarded("g", "{}"), true},
  };
  for (const auto& c : cases) {
    auto r = reject_unsupported_official(c.app, c.provider);
    EXPECT_EQ(r.has_value(), c.allowed) << as_str(c.app) << " " << c.provider.id;
    if (!r) {
      EXPECT_EQ(r.error(), refused);
    }
  }
}

TEST(ControllerGuards, AddDefaultKeysAMemberOnceAndSkipsOfficialAccounts) {
  StackState stack;
  const Provider p = make_guarded("p1", kClaudeTool);
  add_default(AppType::Claude, stack, p);
  // The repeat must change nothing: the provider already has its key and its place in the list.
  add_default(AppType::Claude, stack, p);
  EXPECT_EQ(stack.members, std::vector<std::string>{"p1"});
  EXPECT_EQ(stack.keys.size(), 1u);

  // The settings are the same as those of p1, so the refusal can come only from the category.
  add_default(AppType::Claude, stack, make_guarded("o1", kClaudeTool, "official"));
  EXPECT_EQ(stack.members, std::vector<std::string>{"p1"});
  EXPECT_EQ(stack.keys.size(), 1u);
  EXPECT_EQ(check_stack_member(AppType::Claude, make_guarded("o1", kClaudeTool, "official")).error(),
            "官方账号不能加入聚合 (An official account cannot join the aggregation)");
}

// A Codex member is written into the stack's config.toml: one whose settings do not project must
// be refused before it joins, and add_default must drop it silently.
TEST(ControllerGuards, CodexMembersMustProject) {
  constexpr std::string_view kProjects =
      R"({"auth":{"OPENAI_API_KEY":"sk"},"config":"model_provider = \"acme\"\nmodel = \"m\"\n[model_providers.acme]\nname = \"Acme\"\nbase_url = \"https://api.acme.test/v1\"\nwire_api = \"responses\"\n"})";
  struct Case {
    std::string_view settings;
    bool accepted;
  };
  // Each text is valid JSON, so the failures lie in the TOML inside "config": one has an unclosed
  // array, the other selects a provider for which it has no table.
  const Case cases[] = {
      {kProjects, true},
      {R"({"auth":{},"config":"model = ["})", false},
      {R"({"auth":{},"config":"model_provider = \"missing\"\n"})", false},
  };
  for (const auto& c : cases) {
    Provider p = make_guarded("c1", c.settings);
    // A name that differs from the id "c1" shows that the message quotes the name.
    p.name = "Acme";
    auto r = check_stack_member(AppType::Codex, p);
    ASSERT_EQ(r.has_value(), c.accepted) << c.settings;
    StackState stack;
    add_default(AppType::Codex, stack, p);
    EXPECT_EQ(stack.is_member("c1"), c.accepted) << c.settings;
    // No key may be left behind for a refused member, which holds because add_default runs the
    // check before it allocates.
    EXPECT_EQ(stack.keys.size(), c.accepted ? 1u : 0u) << c.settings;
    if (!r) {
      // Only the fixed opening is compared; the text after the colon is the cause and differs
      // between the two broken rows.
      EXPECT_TRUE(r.error().starts_with(
          "「Acme」的配置有问题，不能加入聚合 (The configuration of \"Acme\" is invalid, so it cannot join the "
          "aggregation): "))
          << r.error();
    }
  }
  // The same broken settings are no concern of another tool's guard.
  EXPECT_TRUE(check_stack_member(AppType::Claude, make_guarded("c2", R"({"auth":{},"config":"model = ["})")));
}

// Gives the tests a database and settings that both name "cur" as the current Claude provider, so
// the fallback lookup has the same answer from either. The row is saved before it is made current.
class LiveNowTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    state_ = AppState::create(*db);
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, std::nullopt).has_value());
    ASSERT_TRUE(state_.db->save_provider(AppType::Claude, current_).has_value());
    ASSERT_TRUE(state_.db->set_current_provider(AppType::Claude, "cur").has_value());
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, "cur").has_value());
  }
  AppState state_;
  Provider current_ = make_guarded("cur", kClaudeTool);
};

TEST_F(LiveNowTest, AnAttachedToolWhoseRouteRowIsGoneShowsTheCurrentProviderAndKeepsItsContract) {
  ModeState mode;
  mode.mode = Mode::Proxy;
  mode.attached = true;
  // No row with this id was saved, so the route lookup succeeds with an empty result and the
  // snapshot falls back to "cur".
  mode.proxy_route = "deleted";
  mode.contract = Contract{1, std::string(64, 'a'), boost::json::object{{"ONLY_MINE", "x"}}};
  auto now = LiveNow::of(state_, AppType::Claude, mode);
  ASSERT_TRUE(now.has_value()) << now.error();
  EXPECT_TRUE(now->attached);
  ASSERT_TRUE(now->provider.has_value());
  EXPECT_EQ(now->provider->id, "cur");
  EXPECT_TRUE(now->has_contract(std::string(64, 'a')));
  EXPECT_FALSE(now->has_contract(std::string(64, 'b')));
  // With a contract only the contract's entries are owned, whatever the provider holds.
  auto owner = now->claude_exclusive_owner();
  ASSERT_TRUE(owner.has_value());
  // The settings of "cur" hold CLAUDE_CODE_DISABLE_ARTIFACT; its absence here shows that the
  // provider was not projected.
  EXPECT_EQ(owner->exclusive, (boost::json::object{{"ONLY_MINE", "x"}}));
  EXPECT_TRUE(owner->env.empty());
  EXPECT_EQ(now->codex_owner().kind, CodexOwner::Kind::Proxy);
}

TEST_F(LiveNowTest, ADirectSnapshotNeverMatchesAContract) {
  ModeState mode;
  // The contract is set while attached keeps its default, so LiveNow::of must drop it and
  // has_contract must fail even for the matching key.
  mode.contract = Contract{1, std::string(64, 'a'), {}};
  auto now = LiveNow::of(state_, AppType::Claude, mode);
  ASSERT_TRUE(now.has_value());
  EXPECT_FALSE(now->attached);
  EXPECT_FALSE(now->has_contract(std::string(64, 'a')));
  // Without a contract the exclusive entries come from the settings of "cur".
  EXPECT_EQ(now->claude_exclusive_owner()->exclusive.at("CLAUDE_CODE_DISABLE_ARTIFACT"), "1");
  const CodexOwner owner = now->codex_owner();
  EXPECT_EQ(owner.kind, CodexOwner::Kind::Direct);
  EXPECT_EQ(owner.provider->id, "cur");

  // The reverse case: attached, but with no contract and no route. The current provider is used
  // and the owner is still Direct.
  mode.attached = true;
  mode.contract.reset();
  auto attached = LiveNow::of(state_, AppType::Claude, mode);
  ASSERT_TRUE(attached.has_value());
  EXPECT_FALSE(attached->has_contract(std::string(64, 'a')));
  EXPECT_EQ(attached->codex_owner().kind, CodexOwner::Kind::Direct);
}

}  // namespace
}  // namespace vevodaz::mode::controller
