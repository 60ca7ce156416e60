#include "desktop/background.h"

#include <gdk/gdk.h>
#ifdef GDK_WINDOWING_WAYLAND
#include <gdk/gdkwayland.h>
#endif
#include <libayatana-appindicator/app-indicator.h>

#include <algorithm>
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

namespace vevodaz::desktop {

std::optional<RegistrationRetry::Delay> RegistrationRetry::host(bool present) {
  host_ = present;
  attempts_ = 0;
  // A watcher that comes back is a new one: what the last one knew of us is gone with it.
  if (!present) registered_ = false;
  if (!present || registered_) return std::nullopt;
  return kFirstLook;
}

std::optional<RegistrationRetry::Delay> RegistrationRetry::connection(bool registered) {
  registered_ = registered;
  attempts_ = 0;
  if (registered || !host_) return std::nullopt;
  return kFirstLook;
}

RegistrationRetry::Look RegistrationRetry::look() {
  if (!host_ || registered_ || attempts_ >= kAttempts) return {};
  ++attempts_;
  if (attempts_ == kAttempts) return {true, std::nullopt};
  return {true, std::min<Delay>(kFirstLook * (1 << attempts_), kLongestWait)};
}

namespace {

// The indicator registers its item with the watcher each time its menu is set while it holds a proxy
// of the watcher ("connected"), and reports the outcome through "connection-changed": setting the same
// menu again is the one public way to have it register once more. It has no proxy when the watcher's
// name appeared before its own connection to the bus was ready (the indicator then never makes one);
// the item is then registered by this connection itself, the same one the indicator exports the item
// on (the process's session bus), under the path the indicator exports it at.
void register_again(AppIndicator* indicator, GCancellable* cancel, GAsyncReadyCallback done, gpointer self) {
  gboolean connected = FALSE;
  g_object_get(indicator, "connected", &connected, nullptr);
  if (connected) {
    GtkMenu* menu = app_indicator_get_menu(indicator);
    if (!menu) return;
    g_object_ref(menu);  // the indicator drops its own reference before it takes the new one
    app_indicator_set_menu(indicator, menu);
    g_object_unref(menu);
    return;
  }
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  const gchar* id = app_indicator_get_id(indicator);
  if (!bus || !id) {
    if (bus) g_object_unref(bus);
    return;
  }
  std::string path = "/org/ayatana/NotificationItem/";
  for (const char* c = id; *c; ++c) path += g_ascii_isalnum(*c) ? *c : '_';
  g_dbus_connection_call(bus, std::string(background::kNotifierWatcherName).c_str(), "/StatusNotifierWatcher",
                         std::string(background::kNotifierWatcherName).c_str(), "RegisterStatusNotifierItem",
                         g_variant_new("(s)", path.c_str()), nullptr, G_DBUS_CALL_FLAGS_NONE, -1, cancel, done, self);
  g_object_unref(bus);
}

}  // namespace

NotifierRegistration::NotifierRegistration(AppIndicator* indicator, std::function<void(bool)> on_change)
    : indicator_(indicator), on_change_(std::move(on_change)) {
  handler_ = g_signal_connect(indicator, APP_INDICATOR_SIGNAL_CONNECTION_CHANGED,
                              G_CALLBACK(+[](AppIndicator*, gboolean connected, gpointer p) {
                                auto* self = static_cast<NotifierRegistration*>(p);
                                self->after(self->retry_.connection(connected == TRUE));
                                self->changed();
                              }),
                              this);
}

NotifierRegistration::~NotifierRegistration() {
  g_cancellable_cancel(cancel_);
  g_object_unref(cancel_);
  if (timer_) g_source_remove(timer_);
  if (handler_) g_signal_handler_disconnect(indicator_, handler_);
}

void NotifierRegistration::host(bool present) {
  after(retry_.host(present));
  changed();
}

void NotifierRegistration::after(std::optional<RegistrationRetry::Delay> delay) {
  if (timer_) g_source_remove(timer_);
  timer_ = 0;
  if (!delay) return;
  timer_ = g_timeout_add(static_cast<guint>(delay->count()), +[](gpointer p) -> gboolean {
    auto* self = static_cast<NotifierRegistration*>(p);
    self->timer_ = 0;
    const RegistrationRetry::Look look = self->retry_.look();
    if (look.register_now) {
      register_again(self->indicator_, self->cancel_,
                     +[](GObject* bus, GAsyncResult* result, gpointer p) {
                       GError* error = nullptr;
                       GVariant* reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(bus), result, &error);
                       if (reply) g_variant_unref(reply);
                       const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
                       if (error) g_error_free(error);
                       if (cancelled || !reply) return;  // a failure: the next look tries again
                       auto* self = static_cast<NotifierRegistration*>(p);
                       self->after(self->retry_.connection(true));
                       self->changed();
                     },
                     self);
    }
    self->after(look.next);
    return G_SOURCE_REMOVE;
  }, this);
}

void NotifierRegistration::changed() {
  const bool now = shown();
  if (now == was_shown_) return;
  was_shown_ = now;
  if (on_change_) on_change_(now);
}

}  // namespace vevodaz::desktop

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
  bg.notifier_item.store(false, std::memory_order_relaxed);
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
  // Before the menu: with the menu set the indicator may register, and its answer must be heard.
  bg.registration = std::make_unique<NotifierRegistration>(
      indicator, [&bg](bool shown) { bg.notifier_item.store(shown, std::memory_order_relaxed); });
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  bg.registration->host(bg.notifier_host.load(std::memory_order_relaxed));
  // The indicator and the menu live as long as the process.
  bg.tray.store(true, std::memory_order_relaxed);
  return {};
}

guint watch_notifier_host(GDBusConnection* bus, std::function<void(bool present)> on_change) {
  if (!bus) return 0;
  using Callback = std::function<void(bool)>;
  // An error of the lookup, and the connection closing, are reported as the name vanishing.
  return g_bus_watch_name_on_connection(
      bus, std::string(kNotifierWatcherName).c_str(), G_BUS_NAME_WATCHER_FLAGS_NONE,
      +[](GDBusConnection*, const gchar*, const gchar*, gpointer p) { (*static_cast<Callback*>(p))(true); },
      +[](GDBusConnection*, const gchar*, gpointer p) { (*static_cast<Callback*>(p))(false); },
      new Callback(std::move(on_change)), +[](gpointer p) { delete static_cast<Callback*>(p); });
}

guint follow_tray_host(Background& bg, GDBusConnection* bus) {
  bg.notifier_host.store(false, std::memory_order_relaxed);
  if (bg.registration) bg.registration->host(false);
  return watch_notifier_host(bus, [&bg](bool present) {
    bg.notifier_host.store(present, std::memory_order_relaxed);
    if (bg.registration) bg.registration->host(present);
  });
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
  if (bg.notifier_host.load(std::memory_order_relaxed) && bg.notifier_item.load(std::memory_order_relaxed))
    return true;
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
