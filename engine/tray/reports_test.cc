// The engine's reports and Codex's quota snapshots reaching the tray through the recording host:
// each problem record lights the dot (and its going clears it), and a fresh quota snapshot puts the
// account's quota lines into Codex's submenu.

#include "engine/tray/reports.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/proxy/resilience/codex_quota_protection.h"
#include "engine/tray/records.h"
#include "engine/tray/report/report.h"
#include "engine/tray/tray_host_test_support.h"
#include "engine/tray/tray_test_support.h"
#include "testing/fake_tray_host.h"

namespace vevodaz::tray::reports_test {
namespace {

using namespace std::chrono_literals;
using ::vevodaz::testing::FakeTrayHost;
using ::vevodaz::testing::FakeTrayIcon;

class TrayReportsTest : public test::TrayHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    ASSERT_TRUE(db_->save_provider(AppType::Gemini, test::provider("g", "Relay")).has_value());
    ASSERT_TRUE(db_->set_current_provider(AppType::Gemini, "g").has_value());
    host_->set_engine_state(state_);
    settings(R"({"nativeTrayMenu": true, "language": "en"})");
    install_reports(host_, sources());
    install_codex_quota_feed(host_, cache_, sources());
    refresh_tray_menu(host_, sources());
    ASSERT_EQ(icon_.menus().size(), 1u);
  }
  void TearDown() override {
    uninstall_reports();
    // A queued task holds the host: run what is left so that nothing keeps it alive.
    for (int i = 0; i < 10 && host_->run_blocking_tasks() > 0; ++i) {
    }
  }

  // Runs what the report handed to the blocking pool (the status check and its refresh).
  void settle() { host_->run_blocking_tasks(); }
  std::vector<TrayEntry> menu() const { return icon_.menus().back(); }

  FakeTrayIcon& icon_ = host_->add_tray_icon("vevodaz");
};

// Each report where trouble arises becomes its problem at the top of the menu with the dot; the
// dot goes when the problem does.
TEST_F(TrayReportsTest, EachProblemRecordLightsTheDot) {
  struct Case {
    const char* name;
    std::function<void()> before;  // sets the scene, reported or not
    std::function<void()> report;
    std::string problem_id;
    std::function<void()> clear;
  };
  const std::vector<Case> cases = {
      {"a tool that could not return to its route at start-up", [] {},
       [] { report::attach_failed(AppType::Gemini, report::RouteKind::Routing); }, "nav:app:gemini:attach",
       [this] {
         // Routed again: the collector lets the failure go.
         home_.write(".vantrel/vevodaz/live-state.json", R"({"apps":{"gemini":{"mode":"proxy","proxy_route":"g"}}})");
       }},
      {"a failover that could not move the route", [] {},
       [] { report::switch_done(AppType::Gemini, "供应商不存在: gone"); }, "nav:app:gemini:failed",
       [] { report::switch_done(AppType::Gemini, std::nullopt); }},
      {"start-up settled while a routed tool's service is not running",
       [this] {
         home_.write(".vantrel/vevodaz/live-state.json", R"({"apps":{"gemini":{"mode":"proxy","proxy_route":"g"}}})");
       },
       [] { report::startup_settled(); }, "nav:settings:routing",
       [this] { home_.write(".vantrel/vevodaz/live-state.json", R"({"apps":{}})"); }},
  };
  std::size_t images = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.before();
    refresh_tray_menu(host_, sources());
    EXPECT_EQ(menu()[0].id, "show_main") << "no problem before the report";
    c.report();
    settle();
    ASSERT_FALSE(menu().empty());
    EXPECT_EQ(menu()[0].id, c.problem_id);
    EXPECT_EQ(icon_.images(), ++images) << "the dot";

    c.clear();
    refresh_tray_menu(host_, sources());
    settle();
    EXPECT_EQ(menu()[0].id, "show_main");
    EXPECT_EQ(icon_.images(), ++images) << "the plain icon again";
  }
}

// A snapshot of the managed ChatGPT account that Codex's current provider is bound to puts its
// windows into Codex's submenu title and note at once; the same figures again rebuild nothing.
TEST_F(TrayReportsTest, FreshQuotaSnapshotShowsTheToolsQuotaLine) {
  Provider official = test::provider("codex-official", "OpenAI Official");
  official.category = "official";
  official.settings_config = boost::json::object{{"auth", boost::json::object{}}};
  official.meta = test::meta();
  official.meta->auth_binding = test::managed("codex_oauth", "acct-1");
  ASSERT_TRUE(db_->save_provider(AppType::Codex, official).has_value());
  ASSERT_TRUE(db_->set_current_provider(AppType::Codex, "codex-official").has_value());
  refresh_tray_menu(host_, sources());
  std::vector<TrayEntry> shown = menu();
  const TrayEntry* title = nullptr;
  for (const TrayEntry& e : shown) {
    if (e.id == "submenu_codex") title = &e;
  }
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Codex · OpenAI Official");
  const std::size_t menus = icon_.menus().size();

  // Far enough ahead of any clock this test runs under for the note to name a date.
  const std::int64_t reset = 4'102'444'800;  // 2100-01-01T00:00:00Z
  const proxy::codex_quota::Snapshot snapshot{
      .five_hour = proxy::codex_quota::UsageWindow{.used_percent = 85.2, .reset_at = reset},
      .weekly = proxy::codex_quota::UsageWindow{.used_percent = 40.0, .reset_at = std::nullopt},
      .observed_at = 1'700'000'000};
  proxy::codex_quota::publish_snapshot(std::string("acct-1"), snapshot);
  EXPECT_EQ(host_->run_blocking_tasks(), 1) << "one refresh";
  ASSERT_EQ(icon_.menus().size(), menus + 1);
  title = nullptr;
  shown = menu();
  for (const TrayEntry& e : shown) {
    if (e.id == "submenu_codex") title = &e;
  }
  ASSERT_NE(title, nullptr);
  EXPECT_EQ(title->text, "Codex · OpenAI Official · 5-hour 15% left · Weekly 60% left · almost out");
  bool note = false;
  for (const TrayEntry& e : title->children) note = note || e.id == "nav:app:codex:quota";
  EXPECT_TRUE(note) << "the reset note of the five-hour window";

  // Figures that round the same rebuild nothing; another account's go to that account only.
  proxy::codex_quota::Snapshot same = snapshot;
  same.five_hour->used_percent = 84.9;
  proxy::codex_quota::publish_snapshot(std::string("acct-1"), same);
  EXPECT_EQ(host_->run_blocking_tasks(), 0);
  proxy::codex_quota::publish_snapshot(std::nullopt, snapshot);
  EXPECT_TRUE(cache_->with_subscription(AppType::Codex, TrayTexts::for_language("en")).has_value());
}

// The snapshot's windows as the tiers the tray formats.
TEST(TrayQuotaOfSnapshot, WindowsBecomeTiers) {
  proxy::codex_quota::Snapshot snapshot;
  snapshot.weekly = proxy::codex_quota::UsageWindow{.used_percent = 12.5, .reset_at = 1'700'000'000};
  const auto quota = quota_of_snapshot(snapshot);
  EXPECT_TRUE(quota.success);
  ASSERT_EQ(quota.tiers.size(), 1u);
  EXPECT_EQ(quota.tiers[0].name, "seven_day");
  EXPECT_EQ(quota.tiers[0].utilization, 12.5);
  EXPECT_EQ(quota.tiers[0].resets_at, std::optional<std::string>("2023-11-14T22:13:20+00:00"));
}

}  // namespace
}  // namespace vevodaz::tray::reports_test
