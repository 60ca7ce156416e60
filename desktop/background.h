// background: the tray icon, bringing the main window back, and close-to-tray.
//
//   Background bg;
//   background::follow_tray_host(bg, session_bus);                     // main thread, before the loop
//   if (auto r = background::install(bg, quit); !r) warn(r.error());   // tray with "open" and "quit"
//   background::show_main_window(window, token);  // any thread
//   bool cancelled = background::handle_close_request(bg, window, label);
//
// While the tray icon exists and something shows it, closing the main window hides it; without a
// tray the close goes ahead and the application ends with its last window. An icon nobody shows
// (no StatusNotifierWatcher on the session bus and no XEmbed tray manager on the screen, as on stock
// GNOME) counts as no tray: hiding the window then would leave a running application with nothing on
// screen. A host that appears later brings the close-to-tray back.
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vevodaz::desktop {

class MainWindow;

struct Background {
  // The tray icon was built; written once at start-up, read afterwards.
  std::atomic<bool> tray{false};
  // A StatusNotifierWatcher owns its name on the session bus; kept by `follow_tray_host` on the
  // main thread.
  std::atomic<bool> notifier_host{false};
  // Whether an XEmbed tray manager holds this screen's tray selection right now; asked at each
  // close request, on the main thread.
  std::function<bool()> xembed_host = [] { return false; };
};

namespace background {

inline constexpr std::string_view kTrayId = "main";
// The tray icon's name in the icon theme.
inline constexpr std::string_view kTrayIconName = "vantrel-tray";
inline constexpr std::string_view kOpenText = "打开 vantrel";
inline constexpr std::string_view kQuitText = "退出";
// What a tray host shows when the pointer rests on the icon (the item's title).
inline constexpr std::string_view kTooltip = "vantrel";
// The bus name a StatusNotifier host's watcher owns on the session bus.
inline constexpr std::string_view kNotifierWatcherName = "org.kde.StatusNotifierWatcher";

// The tray takes its image by name from the icon theme: the window icon, installed (0644, rewritten
// only when its bytes differ) where every icon theme looks, `data_dir`/icons/hicolor/32x32/apps,
// data_dir being $XDG_DATA_HOME. An icon folder of our own (app_indicator_new_with_path) is never
// used: with no tray host on the session bus, libayatana-appindicator's fallback reads past the end
// of GTK's icon search path when a folder was given, and the process dies at start-up.
bool install_tray_icon(const std::filesystem::path& data_dir);
std::filesystem::path tray_icon_file(const std::filesystem::path& data_dir);

// Builds the tray icon with the items "open" and "quit"; `on_open` and `on_quit` run on the main
// thread when chosen. Sets `bg.tray` only once the icon exists.
[[nodiscard]] std::expected<void, std::string> install(Background& bg, std::function<void()> on_open,
                                                       std::function<void()> on_quit);

// Keeps `bg.notifier_host` following the owner of the watcher's name on `bus` until the returned
// watch is ended (g_bus_unwatch_name; the application never ends it). A null bus (none reachable),
// one that refuses the lookup or one that goes away means no host. Main thread; the answers arrive
// through its main loop. Returns 0 when there is no bus to watch.
guint follow_tray_host(Background& bg, GDBusConnection* bus);

// Whether an XEmbed tray manager owns the default screen's "_NET_SYSTEM_TRAY_S<n>" selection; false
// on a display that is not X11. Main thread.
bool xembed_tray_manager_present();

// Whether a close of the main window hides it: the icon exists and a host shows it.
bool closes_to_tray(const Background& bg);

// Visible, not minimised, focused and in front; each request is made on the main thread, in this
// order. `activation_token` (a launch's XDG_ACTIVATION_TOKEN or DESKTOP_STARTUP_ID, or empty) is the
// permission the desktop gave that launch to raise a window: the window is presented with it, and the
// launcher's startup notification ends.
void show_main_window(MainWindow* window, std::string activation_token = {});

// The X server time a startup id carries ("..._TIME<n>", as launchers write it); 0 (the current
// time) when it carries none.
std::uint32_t startup_time(std::string_view activation_token);

// For a close request of the window `label`: true (hide and cancel) when `closes_to_tray` and the
// window is "main"; false lets the close go ahead.
bool handle_close_request(const Background& bg, MainWindow* window, std::string_view label);

}  // namespace background
}  // namespace vevodaz::desktop
