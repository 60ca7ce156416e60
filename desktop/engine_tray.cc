/*
 * Shows the engine's tray icons as AppIndicator items and gives the engine the host services it
 * needs: windows, timers, blocking work and its own state. The host owns the icons in a map under
 * its mutex and creates each id once. Menus and pictures come in as plain data and are turned into
 * GTK calls on the main thread. A click travels back through the item's stored id to the icon's
 * callback, which reaches the engine's menu handler as long as the host is alive.
 */
#include "desktop/engine_tray.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>

#include <atomic>
#include <fstream>
#include <functional>
#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "desktop/app_icon.h"
#include "desktop/background.h"
#include "desktop/main_window.h"
#include "desktop/tessary.h"
#include "engine/core/app_state.h"
#include "engine/core/clock.h"
#include "engine/platform/atomic_file.h"
#include "engine/platform/paths.h"
#include "engine/tray/actions.h"
#include "engine/tray/reports.h"

namespace vevodaz::desktop {

// One engine tray icon. Created on the main thread and kept for the life of the process; its menu
// and image are replaced on the main thread, whichever thread asks. Its item registers again with a
// watcher that was not ready for the indicator's own registration, as the shell's icon does.
class EngineTrayIcon final : public tray::TrayIcon {
 public:
  EngineTrayIcon(std::string id, AppIndicator* indicator, std::function<void(std::string_view)> on_select)
      : id_(std::move(id)), indicator_(indicator), on_select_(std::move(on_select)), registration_(indicator) {
    GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);  // kept for the process
    host_watch_ = background::watch_notifier_host(bus, [this](bool present) { registration_.host(present); });
  }
  ~EngineTrayIcon() override {
    // The watch's callback captures this object, so the watch has to end before the members it
    // uses go away.
    if (host_watch_) g_bus_unwatch_name(host_watch_);
  }

  std::expected<void, std::string> set_menu(std::vector<tray::TrayEntry> entries) override {
    // The entries move into the closure, so it does not depend on the caller's data. The success
    // returned below does not depend on what happens in there.
    on_main_thread([this, entries = std::move(entries)] {
      GtkWidget* menu = gtk_menu_new();
      append(GTK_MENU_SHELL(menu), entries);
      // Menu items start hidden; without this call the new menu would show nothing.
      gtk_widget_show_all(menu);
      app_indicator_set_menu(indicator_, GTK_MENU(menu));
    });
    return {};
  }

  std::expected<void, std::string> set_image(const tray::TrayImage& image) override {
    // The first factor is widened so that the product is computed in size_t. A 32 by 32 picture
    // needs 4096 bytes; with fewer, the PNG encoder would read past the end of the buffer.
    if (image.width == 0 || image.height == 0 || image.rgba.size() != std::size_t{image.width} * image.height * 4)
      return std::unexpected(std::string("the image's size does not match its pixels"));
    auto data = platform::app_data_dir();
    if (!data) return std::unexpected(std::string("no data directory for the icon theme"));
    // One name per distinct picture, so that a tray host that caches by name shows the new one.
    const std::string bytes(reinterpret_cast<const char*>(image.rgba.data()), image.rgba.size());
    // The hash is padded to sixteen hex digits, so a hash of 0xab ends the name with
    // "00000000000000ab".
    const std::string name = fmt::format("vevodaz-tray-{:016x}", std::hash<std::string>{}(bytes));
    auto png = encode_png(image);
    if (!png) return std::unexpected(png.error());
    // The indicator is given only an icon name, so the file has to sit in the icon theme's folder
    // layout; a 32 by 32 picture goes under "32x32/apps".
    const auto file = *data / "icons" / "hicolor" / fmt::format("{}x{}", image.width, image.height) / "apps" /
                      (name + ".png");
    std::ifstream in(file, std::ios::binary);
    const std::string have{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // A missing file reads as empty and so differs from any PNG. A picture already on disk is not
    // written again.
    if (have != *png) {
      platform::AtomicFileOptions options;
      options.mode = 0644;
      options.durable = false;
      if (auto written = platform::replace_file(file, *png, options); !written)
        return std::unexpected(written.error().to_string());
    }
    on_main_thread([indicator = indicator_, name] {
      // The theme has to notice the new file before the indicator is told its name, hence the
      // rescan first.
      gtk_icon_theme_rescan_if_needed(gtk_icon_theme_get_default());
      app_indicator_set_icon_full(indicator, name.c_str(), "vevodaz");
    });
    return {};
  }

  std::expected<void, std::string> set_icon_as_template(bool is_template) override {
    is_template_.store(is_template, std::memory_order_relaxed);
    return {};
  }

  AppIndicator* indicator() const { return indicator_; }

 private:
  static std::expected<std::string, std::string> encode_png(const tray::TrayImage& image) {
    // The pixbuf borrows the pixels without copying or freeing them, so it must not outlive the
    // image; it is released right after encoding. Rows are packed, four bytes per pixel without
    // padding.
    GdkPixbuf* pixbuf = gdk_pixbuf_new_from_data(image.rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                                 static_cast<int>(image.width), static_cast<int>(image.height),
                                                 static_cast<int>(image.width) * 4, nullptr, nullptr);
    gchar* buffer = nullptr;
    gsize size = 0;
    GError* error = nullptr;
    const gboolean saved = gdk_pixbuf_save_to_buffer(pixbuf, &buffer, &size, "png", &error, nullptr);
    g_object_unref(pixbuf);
    if (!saved) {
      std::string text = error ? error->message : "the image could not be encoded";
      if (error) g_error_free(error);
      return std::unexpected(std::move(text));
    }
    // PNG data contains zero bytes, so the length must be passed along; the buffer is ours to free
    // after the copy.
    std::string out(buffer, size);
    g_free(buffer);
    return out;
  }

  // Builds the widgets of `entries` into `shell`. Labels are plain text: no mnemonic, no markup.
  void append(GtkMenuShell* shell, const std::vector<tray::TrayEntry>& entries) {
    using Kind = tray::TrayEntry::Kind;
    for (const tray::TrayEntry& entry : entries) {
      GtkWidget* item = nullptr;
      switch (entry.kind) {
        case Kind::Separator:
          gtk_menu_shell_append(shell, gtk_separator_menu_item_new());
          // A separator has no id, state or handler, so it skips the common steps after the
          // switch.
          continue;
        case Kind::Item:
          item = gtk_menu_item_new_with_label(entry.text.c_str());
          break;
        case Kind::Check:
          item = gtk_check_menu_item_new_with_label(entry.text.c_str());
          // Set before the handler is connected: setting the state activates the item.
          gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(item), entry.checked);
          // Keeps the engine's value with the widget, because the widget's own state changes on a
          // click before the handler can look at it.
          g_object_set_data(G_OBJECT(item), kEntryCheckedKey, GINT_TO_POINTER(entry.checked ? 1 : 0));
          break;
        case Kind::Submenu: {
          item = gtk_menu_item_new_with_label(entry.text.c_str());
          GtkWidget* sub = gtk_menu_new();
          append(GTK_MENU_SHELL(sub), entry.children);
          gtk_menu_item_set_submenu(GTK_MENU_ITEM(item), sub);
          break;
        }
      }
      // The item owns a copy of the id, freed with it; a click can come long after the entries are
      // gone.
      g_object_set_data_full(G_OBJECT(item), kEntryIdKey, g_strdup(entry.id.c_str()), g_free);
      // A submenu can be opened whatever its enabled flag says.
      gtk_widget_set_sensitive(item, entry.kind == Kind::Submenu ? TRUE : entry.enabled);
      // A submenu gets no handler, as merely opening it could otherwise be reported as a
      // selection.
      if (entry.kind != Kind::Submenu) {
        g_signal_connect(item, "activate", G_CALLBACK(&EngineTrayIcon::activated), this);
      }
      gtk_menu_shell_append(shell, item);
    }
  }

  // A check item has toggled itself by the time this runs: it is put back at once, so that it
  // shows the engine's state until the menu rebuilt after the selection shows the new one.
  static void activated(GtkMenuItem* widget, gpointer self) {
    if (GTK_IS_CHECK_MENU_ITEM(widget)) {
      const bool checked = GPOINTER_TO_INT(g_object_get_data(G_OBJECT(widget), kEntryCheckedKey)) != 0;
      // Setting the state activates the item again, so the handler is blocked meanwhile; otherwise
      // it would call itself and report extra selections. For example, an item stored as checked
      // is unticked by the click and ticked again here. Blocking and unblocking match on the same
      // function and object used to connect.
      g_signal_handlers_block_by_func(widget, reinterpret_cast<gpointer>(&EngineTrayIcon::activated), self);
      gtk_check_menu_item_set_active(GTK_CHECK_MENU_ITEM(widget), checked);
      g_signal_handlers_unblock_by_func(widget, reinterpret_cast<gpointer>(&EngineTrayIcon::activated), self);
    }
    const auto* id = static_cast<const char*>(g_object_get_data(G_OBJECT(widget), kEntryIdKey));
    static_cast<EngineTrayIcon*>(self)->on_select_(id ? id : "");
  }

  std::string id_;
  AppIndicator* indicator_;
  std::function<void(std::string_view)> on_select_;
  std::atomic<bool> is_template_{false};
  NotifierRegistration registration_;
  guint host_watch_ = 0;
};

// The pool is borrowed, not owned: it must not be null when run_blocking is called and must
// outlive its use here.
EngineTrayHost::EngineTrayHost(Actions actions, tessary::BlockingPool* pool)
    : actions_(std::move(actions)), pool_(pool) {}

EngineTrayHost::~EngineTrayHost() = default;

void EngineTrayHost::set_engine_state(std::shared_ptr<const AppState> state) {
  // From now on the engine's reports and Codex's quota reach this tray.
  tray::install_reports(weak_from_this());
  // Both installs need the host to be held by a shared_ptr already, or the weak pointers are
  // empty. The state is read here before it is moved away below, and the mutex is not held, so a
  // call back into engine_state cannot block on it.
  tray::install_codex_quota_feed(weak_from_this(), state ? state->usage_cache : nullptr);
  std::lock_guard lock(mutex_);
  state_ = std::move(state);
}

std::expected<void, std::string> EngineTrayHost::create_icon(std::string_view id) {
  {
    std::lock_guard lock(mutex_);
    // Asking again for an existing id succeeds and keeps the icon with its menu and picture.
    if (icons_.contains(id)) return {};
  }
  AppIndicator* indicator =
      app_indicator_new(std::string(id).c_str(), "", APP_INDICATOR_CATEGORY_APPLICATION_STATUS);
  if (!indicator) return std::unexpected(fmt::format("the tray icon {} could not be created", id));
  // A new indicator is passive, which means hidden, until it is made active.
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  // An indicator needs a menu to be shown, so an empty one serves until set_menu brings the first
  // real one.
  GtkWidget* empty = gtk_menu_new();
  app_indicator_set_menu(indicator, GTK_MENU(empty));
  // The host owns the icon and the icon owns this callback; a shared pointer here would form a
  // cycle that keeps both alive. Once the host is gone, a selection is dropped.
  std::weak_ptr<EngineTrayHost> weak = weak_from_this();
  auto icon = std::make_unique<EngineTrayIcon>(std::string(id), indicator, [weak](std::string_view selected) {
    if (auto host = weak.lock()) tray::handle_menu_event(host, selected);
  });
  EngineTrayIcon* raw = icon.get();
  {
    std::lock_guard lock(mutex_);
    icons_.emplace(std::string(id), std::move(icon));
  }
  // Runs after the lock is released, since it is handed the host, whose lookups take the same
  // mutex. A failure to set the picture is ignored and the icon still counts as created.
  if (const auto& base = tray::base_tray_icon(*this)) (void)raw->set_image(base->image);
  return {};
}

std::shared_ptr<const AppState> EngineTrayHost::engine_state() {
  std::lock_guard lock(mutex_);
  // The caller gets its own share, so the state stays alive after the lock is released, even if it
  // is replaced.
  return state_;
}

tray::TrayIcon* EngineTrayHost::tray_icon(std::string_view id) {
  std::lock_guard lock(mutex_);
  auto it = icons_.find(id);
  // The map keeps ownership; the pointer must not be used after the host is destroyed.
  return it == icons_.end() ? nullptr : it->second.get();
}

std::optional<tray::TrayImage> EngineTrayHost::default_window_icon() {
  const auto& rgba = app_icon_rgba();
  return tray::TrayImage{std::vector<std::uint8_t>(rgba.begin(), rgba.end()), kIconSize, kIconSize};
}

// An unset action counts as having no window.
bool EngineTrayHost::has_window(std::string_view label) { return actions_.has_window && actions_.has_window(label); }

std::expected<void, std::string> EngineTrayHost::emit_to(std::string_view label, std::string_view event) {
  if (!actions_.emit_to) return std::unexpected(std::string("no window"));
  return actions_.emit_to(label, event);
}

const Clock& EngineTrayHost::clock() { return Clock::system(); }

void EngineTrayHost::defer(std::chrono::nanoseconds delay, std::function<void()> task) {
  // Rounding up keeps a task from running early: 1 ns becomes 1 ms. A negative delay is clamped to
  // 0 below, because -5 converted to unsigned would mean a wait of about 49 days.
  const auto ms = std::chrono::ceil<std::chrono::milliseconds>(delay).count();
  // The C timer carries only a pointer, so the task lives on the heap. It runs once; removing the
  // source then calls the last lambda, which deletes it.
  auto* boxed = new std::function<void()>(std::move(task));
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(ms < 0 ? 0 : ms),
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      boxed, [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

void EngineTrayHost::run_blocking(std::function<void()> task) { pool_->post(std::move(task)); }

void EngineTrayHost::show_main_window() {
  if (actions_.show_main) actions_.show_main();
}

void EngineTrayHost::quit() {
  if (actions_.quit) actions_.quit();
}

}  // namespace vevodaz::desktop
