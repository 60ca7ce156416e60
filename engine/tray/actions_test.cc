// Clicks on the engine tray's provider and project rows, through the recording host: a provider
// click switches the tool through the provider service (its files name the provider afterwards), a
// failed one leaves every check mark and says why, and bad input changes nothing.

#include "engine/tray/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/parse.hpp>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/settings/accessors.h"
#include "engine/tray/records.h"
#include "engine/tray/tray_host_test_support.h"
#include "engine/tray/tray_test_support.h"
#include "testing/fake_tray_host.h"
#include "testing/temp_home.h"

namespace vevodaz::tray::actions_test {
namespace {

using namespace std::chrono_literals;
using ::vevodaz::testing::FakeTrayHost;
using ::vevodaz::testing::FakeTrayIcon;
using services::provider::ProviderService;

// The entry with `id` anywhere in the tree, or null.
const TrayEntry* find(const std::vector<TrayEntry>& entries, std::string_view id) {
  for (const TrayEntry& e : entries) {
    if (e.id == id) return &e;
    if (const TrayEntry* inner = find(e.children, id)) return inner;
  }
  return nullptr;
}

// The ids of the checked rows of one submenu, in order.
std::vector<std::string> checked_in(const std::vector<TrayEntry>& menu, std::string_view submenu) {
  std::vector<std::string> out;
  const TrayEntry* sub = find(menu, submenu);
  if (!sub) return {"<no submenu>"};
  for (const TrayEntry& e : sub->children) {
    if (e.kind == TrayEntry::Kind::Check && e.checked) out.push_back(e.id);
  }
  return out;
}

Provider gemini(std::string id) {
  Provider p = test::provider(id, "Provider " + id);
  p.settings_config = boost::json::parse(
      fmt::format(R"({{"env":{{"GEMINI_API_KEY":"key-{0}","GOOGLE_GEMINI_BASE_URL":"https://{0}.example"}}}})", id));
  return p;
}

class TrayActionsTest : public test::TrayHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    for (AppType app : {AppType::Gemini, AppType::Codex}) {
      ASSERT_TRUE(settings::set_current_provider(app, std::nullopt).has_value());
    }
    ASSERT_TRUE(db_->save_provider(AppType::Gemini, gemini("a")).has_value());
    ASSERT_TRUE(db_->save_provider(AppType::Gemini, gemini("b")).has_value());
    auto first = ProviderService::switch_provider(*state_, AppType::Gemini, "a");
    ASSERT_TRUE(first.has_value()) << first.error().to_string();
    ASSERT_EQ(gemini_key(), "key-a");
    host_->set_engine_state(state_);
    settings(R"({"nativeTrayMenu": true, "language": "en"})");
  }

  void live_state(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", text); }

  // Clicks the item: the action runs on the blocking pool, then the menu is rebuilt.
  void click(std::string_view id) {
    ASSERT_TRUE(handle_menu_event(host_, id, sources())) << id;
    const std::size_t before = icon_.menus().size();
    EXPECT_EQ(host_->run_blocking_tasks(), 1) << id;
    EXPECT_EQ(icon_.menus().size(), before + 1) << "rebuilt after " << id;
  }
  std::vector<TrayEntry> menu() const {
    const auto menus = icon_.menus();
    return menus.empty() ? std::vector<TrayEntry>{} : menus.back();
  }
  // The GEMINI_API_KEY line of Gemini's .env.
  std::string gemini_key() const {
    const auto text = ::vevodaz::testing::read_file(home_.path() / ".gemini" / ".env").value_or("");
    const auto at = text.find("GEMINI_API_KEY=");
    if (at == std::string::npos) return "<none>";
    return text.substr(at + 15, text.find('\n', at) - at - 15);
  }
  // A copy of the entry `id` of the last menu.
  std::optional<TrayEntry> entry(std::string_view id) const {
    const auto m = menu();
    const TrayEntry* e = find(m, id);
    return e ? std::optional<TrayEntry>(*e) : std::nullopt;
  }
  std::optional<TrayFeedback> feedback() { return records_.fresh_feedback(host_->clock().steady_now()); }

  FakeTrayIcon& icon_ = host_->add_tray_icon("vevodaz");
};

// A click on another provider switches the tool through the provider service: Gemini's .env names
// it afterwards, the rebuilt menu checks it alone, and the feedback line says so.
TEST_F(TrayActionsTest, ProviderClickSwitchesTheTool) {
  refresh();
  EXPECT_EQ(checked_in(menu(), "submenu_gemini"), (std::vector<std::string>{"prov:gemini:a"}));

  click("prov:gemini:b");
  EXPECT_EQ(gemini_key(), "key-b");
  EXPECT_EQ(ProviderService::current(*state_, AppType::Gemini).value_or(""), "b");
  EXPECT_EQ(checked_in(menu(), "submenu_gemini"), (std::vector<std::string>{"prov:gemini:b"}));
  const auto line = entry("info:feedback");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "Gemini CLI switched to Provider b. Restart Gemini CLI to apply");
  EXPECT_FALSE(line->enabled);

  // A click on the provider in use writes nothing and shows it checked again.
  const auto env_before = ::vevodaz::testing::read_file(home_.path() / ".gemini" / ".env");
  click("prov:gemini:b");
  EXPECT_EQ(::vevodaz::testing::read_file(home_.path() / ".gemini" / ".env"), env_before);
  EXPECT_EQ(checked_in(menu(), "submenu_gemini"), (std::vector<std::string>{"prov:gemini:b"}));
}

// In proxy mode the click moves the route; when that fails (no local route in this process), every
// check mark stays, the reason is the feedback and a standing problem (one line, with the dot),
// and nothing is written. A later switch that goes through clears the problem and the dot.
TEST_F(TrayActionsTest, FailedSwitchLeavesTheCheckMarksAndSaysWhy) {
  live_state(R"({"apps":{"gemini":{"mode":"proxy","proxy_route":"a"}}})");
  refresh();
  EXPECT_EQ(checked_in(menu(), "submenu_gemini"), (std::vector<std::string>{"prov:gemini:a"}));

  click("prov:gemini:b");
  EXPECT_EQ(checked_in(menu(), "submenu_gemini"), (std::vector<std::string>{"prov:gemini:a"}));
  EXPECT_EQ(gemini_key(), "key-a");
  const auto said = feedback();
  ASSERT_TRUE(said.has_value());
  EXPECT_EQ(said->kind, FeedbackKind::Failed);
  EXPECT_EQ(said->name, "切换路由失败: the local route is not available yet");
  ASSERT_GE(menu().size(), 2u);
  EXPECT_EQ(menu()[0].id, "nav:app:gemini:failed");
  EXPECT_EQ(menu()[0].text, "Gemini CLI didn't switch: 切换路由失败: the local route is not available yet");
  EXPECT_FALSE(entry("info:feedback").has_value()) << "the same words are not shown twice";
  EXPECT_EQ(menu()[1].kind, TrayEntry::Kind::Separator);
  EXPECT_EQ(icon_.images(), 1u) << "the problem dot";

  live_state(R"({"apps":{"gemini":{"mode":"direct"}}})");
  click("prov:gemini:b");
  EXPECT_EQ(gemini_key(), "key-b");
  EXPECT_EQ(menu()[0].id, "info:feedback");
  EXPECT_FALSE(entry("nav:app:gemini:failed").has_value());
  EXPECT_EQ(icon_.images(), 2u) << "the plain icon again";
}

// A provider that no longer exists, and a tool whose switch lock another switch holds: the
// feedback line says so and nothing else changes (no file, no check mark, no problem).
TEST_F(TrayActionsTest, BadInputGivesFeedbackAndChangesNothing) {
  refresh();
  struct Case {
    const char* name;
    const char* id;
    std::string reason;
    bool hold_lock;
  };
  const std::vector<Case> cases = {
      {"a provider deleted since the menu was built", "prov:gemini:gone", "供应商 gone 不存在", false},
      {"the tool's switch lock is held", "prov:gemini:b",
       "正在切换中，稍后再试 (a switch is in progress; try again shortly)", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    AsyncMutexGuard held;
    if (c.hold_lock) held = state_->proxy->lock_switch_for_app_blocking("gemini");
    click(c.id);
    EXPECT_EQ(gemini_key(), "key-a");
    EXPECT_EQ(checked_in(menu(), "submenu_gemini"), (std::vector<std::string>{"prov:gemini:a"}));
    const auto line = entry("info:feedback");
    ASSERT_TRUE(line.has_value());
    EXPECT_EQ(line->text, "Gemini CLI didn't switch: " + truncate_chars(c.reason, 60));
    EXPECT_TRUE(menu_.last_status().problems.empty());
    EXPECT_EQ(icon_.images(), 0u);
  }
}

// While a tool aggregates, a click adds a provider that is not a member and takes out one that is,
// through the mode controller; its refusal is the feedback.
TEST_F(TrayActionsTest, AggregationClickAddsOrRemovesTheMember) {
  ASSERT_TRUE(db_->save_provider(AppType::Codex, test::provider("x1", "One")).has_value());
  ASSERT_TRUE(db_->save_provider(AppType::Codex, test::provider("x2", "Two")).has_value());
  live_state(R"({"apps":{"codex":{"mode":"proxy","proxy_route":"x1","stack":{"enabled":true,"members":["x1"]}}}})");
  std::vector<std::string> calls;
  std::optional<std::string> refuse;
  mode::controller::RouteOperations operations;
  operations.set_stack_member = [&](const AppState&, AppType app, std::string id,
                                    bool member) -> boost::asio::awaitable<std::expected<void, std::string>> {
    calls.push_back(fmt::format("{} {} {}", as_str(app), id, member ? "add" : "remove"));
    if (refuse) co_return std::unexpected(*refuse);
    co_return std::expected<void, std::string>{};
  };
  mode::controller::install_route_operations(std::move(operations));

  click("prov:codex:x2");
  click("prov:codex:x1");
  refuse = "the stack is full";
  click("prov:codex:x2");
  mode::controller::install_route_operations({});
  EXPECT_EQ(calls, (std::vector<std::string>{"codex x2 add", "codex x1 remove", "codex x2 add"}));
  const auto line = entry("info:feedback");
  ASSERT_TRUE(line.has_value());
  EXPECT_EQ(line->text, "Codex didn't switch: the stack is full");
  EXPECT_TRUE(menu_.last_status().problems.empty()) << "a membership is no switch";
}

// A project row sets the tool's current project (the setting the menu reads); the no-project row
// clears it; a project deleted since the menu was built changes nothing.
TEST_F(TrayActionsTest, ProjectClickSetsTheCurrentProject) {
  settings(R"({"nativeTrayMenu": true, "language": "en", "showProfileSwitcher": true})");
  ASSERT_TRUE(db_->save_provider(AppType::Codex, test::provider("x1", "One")).has_value());
  {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->execute_batch("INSERT INTO profiles (id, name, payload, sort_order) VALUES "
                                    "('p1', 'Alpha', '{}', 1), ('p2', 'Beta', '{}', 2);")
                    .has_value());
  }
  auto checked_projects = [&] {
    std::vector<std::string> out;
    for (const char* id : {"profile_none_codex", "profile_codex_p1", "profile_codex_p2"}) {
      const auto e = entry(id);
      if (!e) return std::vector<std::string>{"<missing>"};
      if (e->checked) out.emplace_back(id);
    }
    return out;
  };

  click("profile_codex_p2");
  EXPECT_EQ(db_->get_setting("current_profile_id_codex").value(), std::optional<std::string>("p2"));
  EXPECT_EQ(checked_projects(), (std::vector<std::string>{"profile_codex_p2"}));
  EXPECT_EQ(entry("info:feedback").value_or(TrayEntry{}).text, "Applied project “Beta” to Codex");

  click("profile_codex_gone");
  EXPECT_EQ(db_->get_setting("current_profile_id_codex").value(), std::optional<std::string>("p2"));
  EXPECT_EQ(checked_projects(), (std::vector<std::string>{"profile_codex_p2"}));
  EXPECT_EQ(entry("info:feedback").value_or(TrayEntry{}).text, "Codex didn't switch: 项目 gone 不存在");

  click("profile_none_codex");
  EXPECT_EQ(db_->get_setting("current_profile_id_codex").value(), std::optional<std::string>(""));
  EXPECT_EQ(checked_projects(), (std::vector<std::string>{"profile_none_codex"}));
  EXPECT_EQ(db_->get_setting("current_profile_id_claude").value(), std::nullopt) << "only that tool's";
}

// The ids and what they ask for; tools and keys the menu never shows ask for nothing.
TEST(TrayMenuActionParse, IdsAndTheirActions) {
  struct Case {
    const char* id;
    std::optional<MenuAction> want;
  };
  const std::vector<Case> cases = {
      {"prov:claude-desktop:p:1", ProviderClick{AppType::ClaudeDesktop, "p:1"}},
      {"prov:grokbuild:k", ProviderClick{AppType::GrokBuild, "k"}},
      {"prov:pi:k", std::nullopt},
      {"prov:codex", std::nullopt},
      {"profile_none_claude-desktop", ProjectClick{AppType::ClaudeDesktop, "claude-desktop", std::nullopt}},
      {"profile_claude_p_1", ProjectClick{AppType::Claude, "claude", "p_1"}},
      {"profile_claude-desktop_p", ProjectClick{AppType::ClaudeDesktop, "claude-desktop", "p"}},
      {"profile_none_gemini", std::nullopt},
      {"profile_codex_", std::nullopt},
      {"nav:app:codex", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(parse_menu_action(c.id), c.want);
  }
}

}  // namespace
}  // namespace vevodaz::tray::actions_test
