// TrayHost: everything the engine tray asks of the desktop that embeds it: the engine state, a
// tray icon by id (its menu from an entry tree, its image, its template mark), a window by label
// and an event to it, the default window icon, a clock with deferred tasks, the blocking pool, and
// the two desktop actions the engine's menu asks for (open the main window, quit).
//
//   auto host = std::make_shared<GtkTrayHost>(...);       // the desktop's implementation
//   tray::refresh_tray_menu(host);                         // engine/tray/refresh.h
//   tray::handle_menu_event(host, "show_main");            // a selection (engine/tray/actions.h)
//
// Tests use testing::FakeTrayHost (testing/fake_tray_host.h), which records every call and runs
// deferred and blocking tasks when the test says so. Every member may be called from any thread;
// none waits for the desktop's main thread.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "engine/tray/indicator.h"
#include "engine/tray/menu.h"

namespace vevodaz {
struct AppState;
class Clock;
}  // namespace vevodaz

namespace vevodaz::tray {

// A tray icon whose menu the engine supplies.
class TrayIcon : public TrayIconHandle {
 public:
  // Replaces the icon's menu with native items made from `entries`, each item keeping its entry's
  // id for the selection handler. May return before the desktop shows the new menu; the error is
  // the desktop's display text.
  virtual std::expected<void, std::string> set_menu(std::vector<TrayEntry> entries) = 0;
};

class TrayHost : public IndicatorHost {
 public:
  // The engine state registered with the desktop; null when none was.
  virtual std::shared_ptr<const AppState> engine_state() = 0;
  // The tray icon with that id, or null; the pointer is used only during the call.
  virtual TrayIcon* tray_icon(std::string_view id) = 0;
  TrayIconHandle* tray_icon_by_id(std::string_view id) final { return tray_icon(id); }

  // Whether a window with that label exists.
  virtual bool has_window(std::string_view label) = 0;
  // Sends `event` with an empty payload to the window `label` only; the failure text when it cannot.
  virtual std::expected<void, std::string> emit_to(std::string_view label, std::string_view event) = 0;

  // The clock deferred tasks are measured on.
  virtual const Clock& clock() = 0;
  // Runs `task` on the desktop's async runtime once `delay` has passed on `clock()`.
  virtual void defer(std::chrono::nanoseconds delay, std::function<void()> task) = 0;
  // Runs `task` on the blocking pool; nobody waits for it.
  virtual void run_blocking(std::function<void()> task) = 0;

  // Brings the main window to the front (visible, not minimised, focused).
  virtual void show_main_window() = 0;
  // Ends the application as its own quit does.
  virtual void quit() = 0;
};

}  // namespace vevodaz::tray
