// The engine tray on this desktop: a `tray::TrayHost` over GTK and libayatana-appindicator. The
// engine's menus become GtkMenus on the main thread, each item keeping the engine's id; a selection
// goes to the engine (engine/tray/actions.h: the main window, quit, provider and project rows). A
// check item never keeps the mark its click gave it: the engine's rebuilt menu shows the outcome.
//
//   auto host = std::make_shared<EngineTrayHost>(EngineTrayHost::Actions{show_main, quit, to_window}, pool);
//   host->set_engine_state(engine);                       // once the tool-access port is open
//   if (tray::uses_native_menu()) host->create_icon(tray::kEngineTrayIconId);   // main thread
//   host->run_blocking([host] { tray::refresh_tray_menu(host); });
//
// Labels are shown exactly as written: no mnemonics, no markup. Images are given to the indicator by
// name from the icon theme (written under $XDG_DATA_HOME/icons/hicolor, as the shell's own tray
// icon is), never from an icon folder of our own. The template mark is only recorded: nothing on
// this desktop tints tray icons.
#pragma once

#include <expected>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tray/host.h"

namespace vevodaz::desktop {

namespace tessary {
class BlockingPool;
}

class EngineTrayIcon;

class EngineTrayHost final : public tray::TrayHost, public std::enable_shared_from_this<EngineTrayHost> {
 public:
  struct Actions {
    std::function<void()> show_main;  // brings the main window back (any thread)
    std::function<void()> quit;       // ends the application (any thread)
    // The shell's windows by label: whether one exists, and sending an event to it (empty payload).
    std::function<bool(std::string_view label)> has_window;
    std::function<std::expected<void, std::string>(std::string_view label, std::string_view event)> emit_to;
  };

  // `pool` runs the blocking tasks; it outlives the host.
  EngineTrayHost(Actions actions, tessary::BlockingPool* pool);
  ~EngineTrayHost() override;

  // Also makes this host the receiver of the engine's tray reports and of Codex's quota snapshots
  // (process-wide, held weakly).
  void set_engine_state(std::shared_ptr<const AppState> state);

  // Creates the tray icon `id` with an empty menu and the engine's base image. Main thread only.
  [[nodiscard]] std::expected<void, std::string> create_icon(std::string_view id);

  // ---- tray::TrayHost ----
  std::shared_ptr<const AppState> engine_state() override;
  tray::TrayIcon* tray_icon(std::string_view id) override;
  std::optional<tray::TrayImage> default_window_icon() override;
  bool has_window(std::string_view label) override;
  std::expected<void, std::string> emit_to(std::string_view label, std::string_view event) override;
  const Clock& clock() override;
  void defer(std::chrono::nanoseconds delay, std::function<void()> task) override;
  void run_blocking(std::function<void()> task) override;
  void show_main_window() override;
  void quit() override;

 private:
  Actions actions_;
  tessary::BlockingPool* pool_;
  std::mutex mutex_;
  std::shared_ptr<const AppState> state_;                          // guarded by mutex_
  std::map<std::string, std::unique_ptr<EngineTrayIcon>, std::less<>> icons_;  // guarded by mutex_; never removed
};

// The key under which each menu item's engine id is kept on its widget (g_object_get_data).
inline constexpr const char* kEntryIdKey = "vevodaz-entry-id";
// The key under which a check item's engine state is kept (1 checked, 0 not).
inline constexpr const char* kEntryCheckedKey = "vevodaz-entry-checked";

}  // namespace vevodaz::desktop
