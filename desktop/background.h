// background: the tray icon, bringing the main window back, and close-to-tray.
//
//   Background bg;
//   if (auto r = background::install(bg, quit); !r) warn(r.error());   // tray with "open" and "quit"
//   background::show_main_window(window);        // any thread
//   bool cancelled = background::handle_close_request(bg, window, label);
//
// While the tray icon exists, closing the main window hides it; without a tray the close goes ahead
// and the application ends with its last window.
#pragma once

#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace vevodaz::desktop {

class MainWindow;

// The tray-exists flag; written once at start-up, read afterwards.
struct Background {
  std::atomic<bool> tray{false};
};

namespace background {

inline constexpr std::string_view kTrayId = "main";
// The tray icon's name in the icon theme.
inline constexpr std::string_view kTrayIconName = "vantrel-tray";
inline constexpr std::string_view kOpenText = "打开 vantrel";
inline constexpr std::string_view kQuitText = "退出";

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

// Visible, not minimised, focused; each request is made on the main thread, in this order.
void show_main_window(MainWindow* window);

// For a close request of the window `label`: true (hide and cancel) when the tray exists and the
// window is "main"; false lets the close go ahead.
bool handle_close_request(const Background& bg, MainWindow* window, std::string_view label);

}  // namespace background
}  // namespace vevodaz::desktop
