#include "desktop/background.h"

#include <libayatana-appindicator/app-indicator.h>

#include <filesystem>
#include <system_error>

#include "desktop/app_config.h"
#include "desktop/app_icon.h"
#include "desktop/main_window.h"
#include "desktop/single_instance.h"

namespace vevodaz::desktop::background {

namespace {

struct MenuActions {
  std::function<void()> open;
  std::function<void()> quit;
};

// The indicator takes its image from a file; a private copy of the window icon serves.
std::string icon_dir() {
  auto dir = SingleInstance::default_dir() / "vantrel-desktop-icons";
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  std::filesystem::permissions(dir, std::filesystem::perms::owner_all, ec);
  if (!write_app_icon_png(dir / "vantrel-tray.png")) return {};
  return dir.string();
}

}  // namespace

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

  const std::string dir = icon_dir();
  AppIndicator* indicator =
      dir.empty() ? app_indicator_new(std::string(kTrayId).c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS)
                  : app_indicator_new_with_path(std::string(kTrayId).c_str(), "vantrel-tray",
                                                APP_INDICATOR_CATEGORY_APPLICATION_STATUS, dir.c_str());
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
