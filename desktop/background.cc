#include "desktop/background.h"

#include <libayatana-appindicator/app-indicator.h>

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
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  app_indicator_set_menu(indicator, GTK_MENU(menu));
  // The indicator and the menu live as long as the process.
  bg.tray.store(true, std::memory_order_relaxed);
  return {};
}

void show_main_window(MainWindow* window) {
  on_main_thread([window] {
    GtkWindow* w = window ? window->window() : nullptr;
    if (!w) return;
    gtk_widget_show(GTK_WIDGET(w));
    gtk_window_deiconify(w);
    gtk_window_present(w);
  });
}

bool handle_close_request(const Background& bg, MainWindow* window, std::string_view label) {
  if (!bg.tray.load(std::memory_order_relaxed) || label != kMainWindowLabel || !window || !window->window())
    return false;
  gtk_widget_hide(GTK_WIDGET(window->window()));
  return true;
}

}  // namespace vevodaz::desktop::background
