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
// counts as no tray: hiding the window then would leave a running application with nothing on
// screen. Shown means our item is registered with the session's StatusNotifierWatcher (the
// indicator said so through "connection-changed"), or an XEmbed tray manager holds the screen's tray
// selection. A watcher that merely owns its name is not enough: a host's watcher may take its name
// before it exports its object, and the indicator's one registration, made as the name appears, then
// fails. While a watcher is there and our item is not registered with it, the item registers again
// a few times, further apart each time (`RegistrationRetry`).
#pragma once

#include <gio/gio.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

// libayatana-appindicator's indicator, as its header declares it.
typedef struct _AppIndicator AppIndicator;

namespace vevodaz::desktop {

class MainWindow;

// When a tray item registers again with a StatusNotifierWatcher, apart from the bus and the clock.
// The indicator registers by itself once, as the watcher's name appears; that call fails when the
// watcher has not exported its object yet, and the library never repeats it. This tells when to
// look again and whether to register then: the first look `kFirstLook` after the watcher appeared,
// then each attempt waits twice as long for its answer, up to `kLongestWait`, `kAttempts` attempts
// in all. A new watcher (its name lost and taken again) starts the series afresh; a registration
// ends it. Main thread.
class RegistrationRetry {
 public:
  using Delay = std::chrono::milliseconds;
  static constexpr Delay kFirstLook{500};
  static constexpr Delay kLongestWait{30000};
  static constexpr int kAttempts = 8;

  // The watcher's name got an owner (true) or lost it. Answers the delay of the next look, if any.
  [[nodiscard]] std::optional<Delay> host(bool present);
  // The indicator's "connection-changed": our item is registered with the watcher, or no longer is.
  [[nodiscard]] std::optional<Delay> connection(bool registered);
  // The look that the last answer asked for is due.
  struct Look {
    bool register_now = false;  // register the item again now
    std::optional<Delay> next;  // when to look again after that; none ends the series
  };
  [[nodiscard]] Look look();

  bool host() const { return host_; }
  bool registered() const { return registered_; }

 private:
  bool host_ = false;
  bool registered_ = false;
  int attempts_ = 0;
};

// Keeps one indicator's item registered with the watcher that `host` reports, by `RegistrationRetry`
// and timers on the main loop; `on_change` runs (main thread) each time `shown` changes. The
// indicator must outlive this. Main thread only.
class NotifierRegistration {
 public:
  explicit NotifierRegistration(AppIndicator* indicator, std::function<void(bool shown)> on_change = {});
  ~NotifierRegistration();
  NotifierRegistration(const NotifierRegistration&) = delete;
  NotifierRegistration& operator=(const NotifierRegistration&) = delete;

  // A StatusNotifierWatcher owns its name now (true), or none does.
  void host(bool present);
  // Our item is registered with the watcher that owns the name now.
  bool shown() const { return retry_.host() && retry_.registered(); }

 private:
  void after(std::optional<RegistrationRetry::Delay> delay);
  void changed();

  AppIndicator* indicator_;
  std::function<void(bool)> on_change_;
  RegistrationRetry retry_;
  unsigned long handler_ = 0;  // the "connection-changed" handler
  guint timer_ = 0;
  GCancellable* cancel_ = g_cancellable_new();  // our own registration calls, cancelled at the end
  bool was_shown_ = false;
};

struct Background {
  // The tray icon was built; written once at start-up, read afterwards.
  std::atomic<bool> tray{false};
  // A StatusNotifierWatcher owns its name on the session bus; kept by `follow_tray_host` on the
  // main thread.
  std::atomic<bool> notifier_host{false};
  // Our item is registered with that watcher, so the host shows it; kept on the main thread.
  std::atomic<bool> notifier_item{false};
  // Whether an XEmbed tray manager holds this screen's tray selection right now; asked at each
  // close request, on the main thread.
  std::function<bool()> xembed_host = [] { return false; };
  // The tray icon's registration, once `install` built it; main thread.
  std::unique_ptr<NotifierRegistration> registration;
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

// Keeps `bg.notifier_host` (and the tray icon's registration) following the owner of the watcher's
// name on `bus` until the returned watch is ended (g_bus_unwatch_name; the application never ends
// it). A null bus (none reachable), one that refuses the lookup or one that goes away means no host.
// Main thread; the answers arrive through its main loop. Returns 0 when there is no bus to watch.
guint follow_tray_host(Background& bg, GDBusConnection* bus);

// Calls `on_change` (main thread) with whether the watcher's name has an owner on `bus`, each time
// that changes, until the returned watch is ended; as `follow_tray_host` reads it. Returns 0 and
// calls nothing when `bus` is null.
guint watch_notifier_host(GDBusConnection* bus, std::function<void(bool present)> on_change);

// Whether an XEmbed tray manager owns the default screen's "_NET_SYSTEM_TRAY_S<n>" selection; false
// on a display that is not X11. Main thread.
bool xembed_tray_manager_present();

// Whether a close of the main window hides it: the icon exists and a host shows it (our item is
// registered with the watcher, or an XEmbed tray manager is there).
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
