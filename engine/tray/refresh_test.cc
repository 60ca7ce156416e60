#include "engine/tray/refresh.h"
#include "engine/tray/actions.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/tray/records.h"
#include "engine/tray/tray_host_test_support.h"
#include "engine/tray/tray_test_support.h"
#include "testing/fake_tray_host.h"

namespace vevodaz::tray::refresh_test {
namespace {

using namespace std::chrono_literals;
using ::vevodaz::testing::FakeTrayHost;

class TrayRefreshTest : public test::TrayHostTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(open_engine());
    ASSERT_TRUE(db_->save_provider(AppType::Codex, test::provider("relay", "Relay")).has_value());
    ASSERT_TRUE(db_->set_current_provider(AppType::Codex, "relay").has_value());
    host_->set_engine_state(state_);
    settings(R"({"nativeTrayMenu": true, "language": "en"})");
  }

  void check() {
    schedule_tray_status_check(host_, sources());
    EXPECT_EQ(host_->run_blocking_tasks(), 1);
  }
};

// With the native menu on but no "vevodaz" icon, the menu is still built (the status and tool
// submenus are recorded, the indicator asks for the icon) and dropped; the panel is still told.
TEST_F(TrayRefreshTest, NativeMenuWithoutTheEngineIconIsBuiltAndDropped) {
  records_.record_switch_failure("disk full", AppType::Codex);
  host_->add_window(std::string(kTrayPanelLabel));
  refresh();
  EXPECT_EQ(menu_.last_status().problems.size(), 1u);
  EXPECT_TRUE(menu_.section_submenus().contains(AppType::Codex));
  EXPECT_EQ(host_->icon_lookups(), (std::vector<std::string>{"vevodaz", "vevodaz"})) << "indicator, then the menu";
  ASSERT_EQ(host_->events().size(), 1u);
  EXPECT_EQ(host_->events()[0].event, "tray-panel-changed");
}

// With the icon, the menu lands on it and the problem dot is drawn; each variant and a missing
// engine state end in the panel notification.
TEST_F(TrayRefreshTest, VariantsOfARefresh) {
  auto& icon = host_->add_tray_icon("vevodaz");
  host_->add_window(std::string(kTrayPanelLabel));
  records_.record_switch_failure("disk full", AppType::Codex);
  refresh();
  ASSERT_EQ(icon.menus().size(), 1u);
  EXPECT_EQ(icon.menus()[0].back().id, "quit");
  EXPECT_EQ(icon.images(), 1u) << "the dot for one problem";

  // The panel variant collects and records without building a menu.
  settings(R"({"nativeTrayMenu": false, "language": "en"})");
  menu_.set_section_submenus({});
  menu_.set_last_status({});
  host_->clock().advance(1s);
  refresh();
  EXPECT_EQ(icon.menus().size(), 1u);
  EXPECT_TRUE(menu_.section_submenus().empty());
  EXPECT_EQ(menu_.last_status().problems.size(), 1u);

  // Without an engine state nothing is collected, but the panel is told.
  host_->set_engine_state(nullptr);
  menu_.set_last_status({});
  host_->clock().advance(1s);
  refresh();
  EXPECT_TRUE(menu_.last_status().problems.empty());
  EXPECT_EQ(host_->events().size(), 3u);
}

// Three refreshes 100 ms apart after a quiet period: one event at once and one 250 ms after it;
// the later refreshes add nothing while the deferred event waits.
TEST_F(TrayRefreshTest, PanelEventsAreThrottled) {
  host_->add_window(std::string(kTrayPanelLabel));
  const auto start = host_->clock().steady_now();
  refresh();
  host_->clock().advance(100ms);
  refresh();
  host_->clock().advance(100ms);
  refresh();
  EXPECT_EQ(host_->deferred(), 1u);
  EXPECT_EQ(host_->run_due(), 0);
  host_->clock().advance(50ms);
  EXPECT_EQ(host_->run_due(), 1);
  const auto events = host_->events();
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[0].at, start);
  EXPECT_EQ(events[1].at, start + 250ms);
  EXPECT_EQ(events[1].label, "tray-panel");

  // A quiet period later, the next change is announced at once again.
  host_->clock().advance(250ms);
  refresh();
  EXPECT_EQ(host_->events().size(), 3u);
  EXPECT_EQ(host_->deferred(), 0u);
}

// Without a "tray-panel" window nothing is sent or scheduled, and the throttle is untouched: the
// first notification once the window exists goes out at once.
TEST_F(TrayRefreshTest, NoPanelWindowNoEvent) {
  host_->add_window("main");
  refresh();
  refresh();
  EXPECT_TRUE(host_->events().empty());
  EXPECT_EQ(host_->deferred(), 0u);
  host_->add_window(std::string(kTrayPanelLabel));
  tray_panel::notify_changed(host_, &menu_);
  EXPECT_EQ(host_->events().size(), 1u);
  EXPECT_EQ(host_->deferred(), 0u);
}

// A status check collects once and refreshes only when something shown outside the tool submenus
// changed: nothing changed means no menu rebuild and nothing for the desktop to do.
TEST_F(TrayRefreshTest, StatusCheckRefreshesOnlyOnAChange) {
  auto& icon = host_->add_tray_icon("vevodaz");
  refresh();
  ASSERT_EQ(icon.menus().size(), 1u);
  const int lookups = host_->state_lookups();

  check();
  EXPECT_EQ(host_->state_lookups(), lookups + 1) << "one collection";
  EXPECT_EQ(icon.menus().size(), 1u) << "no rebuild";

  struct Change {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Change> changes = {
      {"a problem", [&] { records_.record_switch_failure("disk full", AppType::Codex); }},
      {"feedback", [&] { records_.record_feedback({.app = AppType::Codex, .name = "Relay"}, host_->clock().steady_now()); }},
      {"the feedback expires", [&] { records_.expire_feedback(); }},
  };
  std::size_t menus = 1;
  for (const Change& c : changes) {
    SCOPED_TRACE(c.name);
    c.make();
    check();
    EXPECT_EQ(icon.menus().size(), ++menus);
    check();
    EXPECT_EQ(icon.menus().size(), menus) << "unchanged the second time";
  }

  // Without an engine state the check ends at the lookup.
  host_->set_engine_state(nullptr);
  records_.record_switch_failure("again", AppType::Codex);
  check();
  EXPECT_EQ(icon.menus().size(), menus);
}

// The status check never runs on the caller's thread: it waits on the blocking pool.
TEST_F(TrayRefreshTest, StatusCheckGoesToTheBlockingPool) {
  const int lookups = host_->state_lookups();
  schedule_tray_status_check(host_, sources());
  EXPECT_EQ(host_->state_lookups(), lookups);
  EXPECT_EQ(host_->run_blocking_tasks(), 1);
}

// The engine menu's own two ids act through the host at once; a provider or project row is the
// engine's too, but goes to the blocking pool; every other id is left alone.
TEST(TrayMenuEvents, ShowMainAndQuitActOthersDoNot) {
  auto host = std::make_shared<FakeTrayHost>();
  EXPECT_TRUE(handle_menu_event(host, "show_main"));
  EXPECT_EQ(host->main_window_shown(), 1);
  EXPECT_EQ(host->quits(), 0);
  EXPECT_TRUE(handle_menu_event(host, "quit"));
  EXPECT_EQ(host->quits(), 1);
  for (const char* id : {"open", "open_website", "lightweight_mode", "nav:main", "", "QUIT", "prov:opencode:relay",
                         "prov:codex:", "profile_gemini_p1", "profile_none_"}) {
    SCOPED_TRACE(id);
    EXPECT_FALSE(handle_menu_event(host, id));
  }
  EXPECT_TRUE(handle_menu_event(host, "prov:codex:relay"));
  EXPECT_EQ(host->main_window_shown(), 1);
  EXPECT_EQ(host->quits(), 1);
  EXPECT_EQ(host->run_blocking_tasks(), 1) << "the provider row, off the caller's thread";
}

}  // namespace
}  // namespace vevodaz::tray::refresh_test
