#include "desktop/background.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include <charconv>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include "desktop/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/main_window.h"
#include "engine/platform/atomic_file.h"
#include "engine/platform/paths.h"

// Last: Xlib's macros (None, Status, Bool) would clash with the headers above.
#ifdef GDK_WINDOWING_X11
#include <X11/Xlib.h>
#include <gdk/gdkx.h>
#endif

namespace vevodaz::desktop::background {

namespace {

struct MenuActions {
  std::function<void()> open;
  std::function<void()> quit;
};

}  // namespace

bool install_tray_icon(const std::filesystem::path& data_dir) {
  const std::string png = app_icon_png();
  if (png.empty()) return false;
  const auto file = tray_icon_file(data_dir);
  std::ifstream in(file, std::ios::binary);
  const std::string have{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
  if (have == png) return true;
  platform::AtomicFileOptions options;
  options.mode = 0644;
  options.durable = false;  // rewritten at the next start if lost
  return platform::replace_file(file, png, options).has_value();
}

std::filesystem::path tray_icon_file(const std::filesystem::path& data_dir) {
  return data_dir / "icons" / "hicolor" / fmt::format("{0}x{0}", kIconSize) / "apps" /
         fmt::format("{}.png", kTrayIconName);
}

std::expected<void, std::string> install(Background& bg, std::function<void()> on_open,
                                         std::function<void()> on_quit) {
  bg.tray.store(false, std::memory_order_relaxed);
  auto* actions = new MenuActions{std::move(on_open), std::move(on_quit)};
  GtkWidget* menu = gtk_menu_new();
  GtkWidget* open = gtk_menu_item_new_with_label(std::string(kOpenText).c_str());
  GtkWidget* quit = gtk_menu_item_new_with_label(std::string(kQuitText).c_str());
  gtk_widget_set_name(open, "open");
  gtk_widget_set_name(quit, "quit");
  g_signal_connect(open, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     static_cast<MenuActions*>(p)->open();
                   }),
                   actions);
  g_signal_connect(quit, "activate", G_CALLBACK(+[](GtkMenuItem*, gpointer p) {
                     static_cast<MenuActions*>(p)->quit();
                   }),
                   actions);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), open);
  gtk_menu_shell_append(GTK_MENU_SHELL(menu), quit);
  gtk_widget_show_all(menu);

  // By name from the icon theme, never with a folder of our own: see install_tray_icon.
  auto data = platform::app_data_dir();
  const bool icon = data && install_tray_icon(*data);
  if (icon) gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
  AppIndicator* indicator = app_indicator_new(std::string(kTrayId).c_str(), icon ? std::string(kTrayIconName).c_str() : "",
                                              APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) {
    gtk_widget_destroy(menu);
    delete actions;
    return std::unexpected(std::string("the tray icon could not be created"));
  }
  app_indicator_set_title(indicator, std::string(kTooltip).c_str());
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator and the menu live as long as the process.
  bg.tray.store(true, std::memory_order_relaxed);
  return {};
}

guint follow_tray_host(Background& bg, GDBusConnection* bus) {
  bg.notifier_host.store(false, std::memory_order_relaxed);
  if (!bus) return 0;
  // An error of the lookup, and the connection closing, are reported as the name vanishing.
  return g_bus_watch_name_on_connection(
      bus, std::string(kNotifierWatcherName).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) {
        static_cast<Background*>(p)->notifier_host.store(true, std::memory_order_relaxed);
      },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        static_cast<Background*>(p)->notifier_host.store(false, std::memory_order_relaxed);
      },
      &bg, nullptr);
}

bool xembed_tray_manager_present() {
#ifdef GDK_WINDOWING_X11
  GdkDisplay* display = gdk_display_get_default();
  if (!display || !GDK_IS_X11_DISPLAY(display)) return false;
  GdkScreen* screen = gdk_display_get_default_screen(display);
  const std::string selection = fmt::format("_NET_SYSTEM_TRAY_S{}", gdk_x11_screen_get_screen_number(screen));
  Display* xdisplay = GDK_DISPLAY_XDISPLAY(display);
  return XGetSelectionOwner(xdisplay, gdk_x11_get_xatom_by_name_for_display(display, selection.c_str())) != None;
#else
  return false;
#endif
}

bool closes_to_tray(const Background& bg) {
  if (!bg.tray.load(std::memory_order_relaxed)) return false;
  if (bg.notifier_host.load(std::memory_order_relaxed)) return true;
  return bg.xembed_host && bg.xembed_host();
}

std::uint32_t startup_time(std::string_view token) {
  const auto at = token.rfind("_TIME");
  if (at == std::string_view::npos) return 0;
  const std::string_view digits = token.substr(at + 5);
  std::uint32_t time = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), time);
  if (ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return time;
}

void show_main_window(MainWindow* window, std::string activation_token) {
  on_main_thread([window, token = std::move(activation_token)] {
    GtkWindow* w = window ? window->window() : nullptr;
    if (!w) return;
    const std::uint32_t time = token.empty() ? GDK_CURRENT_TIME : startup_time(token);
#ifdef GDK_WINDOWING_X11
    // A window manager decides at the map whether a window may take the focus, from its user time.
    GdkWindow* gdk_window = gtk_widget_get_window(GTK_WIDGET(w));
    if (time != GDK_CURRENT_TIME && gdk_window && GDK_IS_X11_WINDOW(gdk_window))
      gdk_x11_window_set_user_time(gdk_window, time);
#endif
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    if (!token.empty()) {
      // Once mapped (a map drops the id a hidden window was given): on X11 the window carries the
      // launch's id and user time, and the launcher's startup notification ends; on Wayland the
      // focus request below hands the token to the compositor.
      gtk_window_set_startup_id(w, token.c_str());
#ifdef GDK_WINDOWING_WAYLAND
      GdkDisplay* display = gtk_widget_get_display(GTK_WIDGET(w));
      if (GDK_IS_WAYLAND_DISPLAY(display)) gdk_wayland_display_set_startup_notification_id(display, token.c_str());
#endif
    }
    gtk_window_present_with_time(w, time);
  });
}

bool handle_close_request(const Background& bg, MainWindow* window, std::string_view label) {
  if (label != kMainWindowLabel || !window || !window->window() || !closes_to_tray(bg)) return false;
  gtk_widget_hide(GTK_WIDGET(window->window()));
  return true;
}

}  // namespace vevodaz::desktop::background
