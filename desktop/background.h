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
inline constexpr std::string_view kOpenText = "打开 vantrel";
inline constexpr std::string_view kQuitText = "退出";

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
