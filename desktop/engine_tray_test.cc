#include "desktop/engine_tray.h"

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "desktop/tessary.h"
#include "desktop/testing/tray_desktop.h"
#include "testing/temp_home.h"

// fontconfig keeps its caches for the life of the process, where LeakSanitizer cannot follow the
// pointers to them. GTK's status icon loads them: an indicator that no watcher shows (a test's
// watcher that went, one that refused the item) falls back to one a moment later.
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace vevodaz::desktop::engine_tray_test {
namespace {

using Entry = tray::TrayEntry;

using test_support::PrivateDesktop;
using test_support::TestWatcher;
using test_support::until;

// A D-Bus client of its own on the private bus; each call turns the main loop until its answer, so
// the indicator (served from this thread) can answer it.
class Client {
 public:
  Client() {
    GError* error = nullptr;
    conn_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (error) g_error_free(error);
  }
  ~Client() {
    if (conn_) g_object_unref(conn_);
  }
  bool ok() const { return conn_ != nullptr; }

  // The reply, or none on an error.
  GVariant* call(const std::string& dest, const std::string& path, const char* iface, const char* method,
                 GVariant* args) {
    struct Wait {
      bool done = false;
      GVariant* reply = nullptr;
    } wait;
    g_dbus_connection_call(
        conn_, dest.c_str(), path.c_str(), iface, method, args, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
        [](GObject* source, GAsyncResult* result, gpointer data) {
          auto* w = static_cast<Wait*>(data);
          GError* error = nullptr;
          w->reply = g_dbus_connection_call_finish(G_DBUS_CONNECTION(source), result, &error);
          if (error) g_error_free(error);
          w->done = true;
        },
        &wait);
    while (!wait.done) g_main_context_iteration(nullptr, TRUE);
    return wait.reply;
  }

 private:
  GDBusConnection* conn_ = nullptr;
};

// Dispatches whatever is ready on the main loop, without waiting.
void drain() {
  for (int i = 0; i < 200 && g_main_context_pending(nullptr); ++i) g_main_context_iteration(nullptr, FALSE);
}

// The exported menu of the tray item `id` of this process, as a tray host reads it.
struct ExportedMenu {
  std::string bus_name;
  std::string path;
};

std::optional<ExportedMenu> exported_menu(Client& client, const std::string& id) {
  GDBusConnection* own = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr);
  if (!own) return std::nullopt;
  const std::string name = g_dbus_connection_get_unique_name(own);
  g_object_unref(own);
  const std::string item = "/org/ayatana/NotificationItem/" + id;
  // The indicator registers once it has the bus; each attempt is a round trip through the bus.
  for (int attempt = 0; attempt < 500; ++attempt) {
    GVariant* reply = client.call(name, item, "org.freedesktop.DBus.Properties", "Get",
                                  g_variant_new("(ss)", "org.kde.StatusNotifierItem", "Menu"));
    if (reply) {
      GVariant* inner = nullptr;
      g_variant_get(reply, "(v)", &inner);
      std::string path = g_variant_get_string(inner, nullptr);
      g_variant_unref(inner);
      g_variant_unref(reply);
      return ExportedMenu{name, path};
    }
    drain();
  }
  return std::nullopt;
}

// The layout as lines: "sep", "item <label>", "[x] <label>", "[ ] <label>", "menu <label>", with
// " (disabled)" for insensitive items and children indented. Fills `ids` with each label's item id.
void render_layout(GVariant* node, int depth, std::string& out, std::map<std::string, int>& ids) {
  gint32 id = 0;
  GVariant* props = nullptr;
  GVariant* children = nullptr;
  g_variant_get(node, "(i@a{sv}@av)", &id, &props, &children);
  if (depth >= 0) {
    const char* type = nullptr;
    const char* label = "";
    const char* toggle = nullptr;
    const char* display = nullptr;
    gboolean enabled = TRUE;
    gint32 state = 0;
    g_variant_lookup(props, "type", "&s", &type);
    g_variant_lookup(props, "label", "&s", &label);
    g_variant_lookup(props, "toggle-type", "&s", &toggle);
    g_variant_lookup(props, "children-display", "&s", &display);
    g_variant_lookup(props, "enabled", "b", &enabled);
    g_variant_lookup(props, "toggle-state", "i", &state);
    out += std::string(depth * 2, ' ');
    if (type && std::string_view(type) == "separator") {
      out += "sep\n";
    } else {
      std::string kind = "item";
      if (display && std::string_view(display) == "submenu") kind = "menu";
      if (toggle && std::string_view(toggle) == "checkmark") kind = state == 1 ? "[x]" : "[ ]";
      out += fmt::format("{} {}{}\n", kind, label, enabled ? "" : " (disabled)");
      ids[label] = id;
    }
  }
  const gsize n = g_variant_n_children(children);
  for (gsize i = 0; i < n; ++i) {
    GVariant* boxed = g_variant_get_child_value(children, i);
    GVariant* child = g_variant_get_variant(boxed);
    render_layout(child, depth + 1, out, ids);
    g_variant_unref(child);
    g_variant_unref(boxed);
  }
  g_variant_unref(props);
  g_variant_unref(children);
}

std::string layout(Client& client, const ExportedMenu& menu, std::map<std::string, int>& ids) {
  GVariant* reply = client.call(menu.bus_name, menu.path, "com.canonical.dbusmenu", "GetLayout",
                                g_variant_new("(ii@as)", 0, -1, g_variant_new_strv(nullptr, 0)));
  if (!reply) return "no layout";
  guint32 revision = 0;
  GVariant* root = nullptr;
  g_variant_get(reply, "(u@(ia{sv}av))", &revision, &root);
  std::string out;
  render_layout(root, -1, out, ids);
  g_variant_unref(root);
  g_variant_unref(reply);
  return out;
}

class EngineTrayGtkTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(PrivateDesktop::get().failure(), "") << "the GTK tray tests need Xvfb and dbus-daemon";
    client_ = std::make_unique<Client>();
    ASSERT_TRUE(client_->ok());
    host_ = std::make_shared<EngineTrayHost>(
        EngineTrayHost::Actions{[this] { ++shown_; }, [this] { ++quits_; }, nullptr, nullptr}, &pool_);
  }

  ::vevodaz::testing::TempHome home_;
  tessary::BlockingPool pool_{1};
  std::shared_ptr<EngineTrayHost> host_;
  std::unique_ptr<Client> client_;  // on the private bus, so made once it exists
  int shown_ = 0;
  int quits_ = 0;
};

// An entry tree becomes the exported menu: labels exactly as written, sensitivity, check marks,
// separators and submenus; the template mark changes nothing on screen.
TEST_F(EngineTrayGtkTest, TreesBecomeMenus) {
  ASSERT_TRUE(host_->create_icon("vevodaz").has_value());
  tray::TrayIcon* icon = host_->tray_icon("vevodaz");
  ASSERT_NE(icon, nullptr);
  EXPECT_EQ(host_->tray_icon("main"), nullptr);
  std::vector<Entry> tree = {
      Entry::disabled("info:feedback", "Codex switched to <b>Relay</b>"),
      Entry::separator(),
      Entry::item("show_main", "Open Vevodaz"),
      Entry::submenu("submenu_codex", "Codex · Routing · Relay_one",
                     {Entry::disabled("info:codex:header", "Routing"),
                      Entry::check("prov:codex:a", "Relay_one", true, true),
                      Entry::check("prov:codex:b", "Relay & Co", true, false),
                      Entry::separator(),
                      Entry::item("nav:app:codex", "Open Codex page")},
                     AppType::Codex),
      Entry::check("lightweight_mode", "Lightweight mode", true, false),
      Entry::item("quit", "Quit Vevodaz"),
  };
  ASSERT_TRUE(icon->set_menu(tree).has_value());
  ASSERT_TRUE(icon->set_icon_as_template(true).has_value());

  auto menu = exported_menu(*client_, "vevodaz");
  ASSERT_TRUE(menu.has_value()) << "the indicator never exported its menu";
  std::map<std::string, int> ids;
  // Underscores are doubled on the wire: a tray host shows "Relay_one" with no access key.
  EXPECT_EQ(layout(*client_, *menu, ids),
            "item Codex switched to <b>Relay</b> (disabled)\n"
            "sep\n"
            "item Open Vevodaz\n"
            "menu Codex · Routing · Relay__one\n"
            "  item Routing (disabled)\n"
            "  [x] Relay__one\n"
            "  [ ] Relay & Co\n"
            "  sep\n"
            "  item Open Codex page\n"
            "[ ] Lightweight mode\n"
            "item Quit Vevodaz\n");

  // A later tree replaces the whole menu.
  ASSERT_TRUE(icon->set_menu({Entry::item("quit", "Quit Vevodaz (stops the routing service)")}).has_value());
  ids.clear();
  EXPECT_EQ(layout(*client_, *menu, ids), "item Quit Vevodaz (stops the routing service)\n");
  EXPECT_EQ(shown_ + quits_, 0) << "building a menu activates nothing";
}

// A click reaches the engine's handler with the item's id: "show_main" opens the main window,
// "quit" quits, anything else does neither.
TEST_F(EngineTrayGtkTest, ClicksReachTheHandlerWithTheItemsId) {
  ASSERT_TRUE(host_->create_icon("vevodazclicks").has_value());
  tray::TrayIcon* icon = host_->tray_icon("vevodazclicks");
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(icon->set_menu({Entry::item("show_main", "Open Vevodaz"),
                              Entry::check("prov:codex:a", "Relay", true, false),
                              Entry::item("open_website", "Open official website"),
                              Entry::item("quit", "Quit Vevodaz")})
                  .has_value());
  auto menu = exported_menu(*client_, "vevodazclicks");
  ASSERT_TRUE(menu.has_value());
  std::map<std::string, int> ids;
  layout(*client_, *menu, ids);
  ASSERT_EQ(ids.size(), 4u);

  auto click = [&](const std::string& label) {
    GVariant* reply = client_->call(menu->bus_name, menu->path, "com.canonical.dbusmenu", "Event",
                                   g_variant_new("(isvu)", ids.at(label), "clicked", g_variant_new_string(""), 0u));
    ASSERT_NE(reply, nullptr) << label;
    g_variant_unref(reply);
    drain();
  };
  click("Relay");
  click("Open official website");
  EXPECT_EQ(shown_, 0);
  EXPECT_EQ(quits_, 0);
  click("Open Vevodaz");
  EXPECT_EQ(shown_, 1);
  EXPECT_EQ(quits_, 0);
  click("Quit Vevodaz");
  EXPECT_EQ(quits_, 1);
  EXPECT_EQ(shown_, 1);
}

// A check item the user clicks does not keep the mark GTK gives it: the exported menu goes on
// showing the engine's state (until the engine's rebuilt menu shows the outcome).
TEST_F(EngineTrayGtkTest, ClickedCheckItemsKeepTheEnginesMark) {
  ASSERT_TRUE(host_->create_icon("vevodazchecks").has_value());
  tray::TrayIcon* icon = host_->tray_icon("vevodazchecks");
  ASSERT_NE(icon, nullptr);
  ASSERT_TRUE(icon->set_menu({Entry::check("prov:codex:a", "Relay A", true, true),
                              Entry::check("prov:codex:b", "Relay B", true, false)})
                  .has_value());
  auto menu = exported_menu(*client_, "vevodazchecks");
  ASSERT_TRUE(menu.has_value());
  std::map<std::string, int> ids;
  ASSERT_EQ(layout(*client_, *menu, ids), "[x] Relay A\n[ ] Relay B\n");
  for (const char* label : {"Relay B", "Relay A"}) {
    GVariant* reply = client_->call(menu->bus_name, menu->path, "com.canonical.dbusmenu", "Event",
                                    g_variant_new("(isvu)", ids.at(label), "clicked", g_variant_new_string(""), 0u));
    ASSERT_NE(reply, nullptr) << label;
    g_variant_unref(reply);
    drain();
    EXPECT_EQ(layout(*client_, *menu, ids), "[x] Relay A\n[ ] Relay B\n") << "after a click on " << label;
  }
}

// A tray host's watcher that takes its name before it exports its object: the indicator's own
// registration, made as the name appears, fails, and the library never repeats it. The engine's
// icon registers again, and is registered once the object is there.
TEST_F(EngineTrayGtkTest, TheIconRegistersWithAWatcherThatExportsItsObjectLate) {
  TestWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.own());
  // The process's shared session connection, held for the test: one that nobody holds is closed,
  // and the next one has another unique name.
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr),
                                                                  &g_object_unref);
  ASSERT_NE(own, nullptr);
  // A new id each run: the indicators of earlier runs in this process stay exported.
  static int run = 0;
  const std::string id = "vevodazlate" + std::to_string(++run);
  const std::string item = std::string(g_dbus_connection_get_unique_name(own.get())) + "/org/ayatana/NotificationItem/" + id;
  ASSERT_TRUE(host_->create_icon(id).has_value());

  ASSERT_TRUE(until([&] { return !watcher.calls_for(item).empty(); })) << "no registration reached the watcher";
  ASSERT_TRUE(watcher.export_object());
  EXPECT_TRUE(until([&] { return watcher.registered(item); })) << "the icon never registered with the watcher";
}

}  // namespace
}  // namespace vevodaz::desktop::engine_tray_test
