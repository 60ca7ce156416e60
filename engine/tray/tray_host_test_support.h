// The engine tray over a fresh engine home, as the tray's host-driven tests set it up: a database and
// the engine state over it, the recording host, the settings store, the records and menu records, and
// a problem indicator with a blank base icon, all named by `sources()`.
//
//   class TrayRefreshTest : public test::TrayHostTest {
//     void SetUp() override {
//       ASSERT_NO_FATAL_FAILURE(open_engine());
//       ASSERT_TRUE(db_->save_provider(AppType::Codex, test::provider("relay", "Relay")).has_value());
//       host_->set_engine_state(state_);
//       settings(R"({"nativeTrayMenu": true, "language": "en"})");
//     }
//   };
//
// The host has no icon until a test adds one (`host_->add_tray_icon("vevodaz")`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/services/usage_cache/usage_cache.h"
#include "engine/settings/store.h"
#include "engine/tray/indicator.h"
#include "engine/tray/records.h"
#include "engine/tray/refresh.h"
#include "testing/fake_credential_store.h"
#include "testing/fake_tray_host.h"
#include "testing/temp_home.h"

namespace vevodaz::tray::test {

class TrayHostTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Opens the home's engine database and builds the engine state over it and `cache_`; the host is
  // not given the state (the test does that once its rows are in place).
  void open_engine() {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    state_ = std::make_shared<AppState>(AppState::create(db_, nullptr, services::proxy::ProxyService::create(db_), cache_));
  }

  // Writes the engine's settings.json and opens a fresh store over it.
  void settings(std::string_view text) {
    home_.write(".vantrel/vevodaz/settings.json", text);
    const std::filesystem::path path = home_.path() / ".vantrel" / "vevodaz" / "settings.json";
    store_ = std::make_unique<settings::SettingsStore>(settings::SettingsStore::Options{
        [path] { return path; }, std::make_shared<::vevodaz::testing::FakeCredentialStore>(),
        std::chrono::milliseconds(0)});
  }

  RefreshSources sources() {
    return RefreshSources{.status = {.settings = store_.get(), .records = &records_, .clock = &host_->clock()},
                          .menu = &menu_,
                          .indicator = &indicator_};
  }
  void refresh() { refresh_tray_menu(host_, sources()); }

  std::shared_ptr<database::Database> db_;
  std::shared_ptr<services::usage_cache::UsageCache> cache_ = std::make_shared<services::usage_cache::UsageCache>();
  std::shared_ptr<AppState> state_;
  std::shared_ptr<::vevodaz::testing::FakeTrayHost> host_ = std::make_shared<::vevodaz::testing::FakeTrayHost>();
  std::unique_ptr<settings::SettingsStore> store_;
  TrayRecords records_;
  TrayMenuRecords menu_;
  ProblemIndicator indicator_{[](IndicatorHost&) -> const std::optional<BaseTrayIcon>& {
    static const std::optional<BaseTrayIcon> icon =
        BaseTrayIcon{TrayImage{std::vector<std::uint8_t>(72 * 72 * 4), 72, 72}, true};
    return icon;
  }};
};

}  // namespace vevodaz::tray::test
