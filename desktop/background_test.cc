#include "desktop/background.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <signal.h>
#include <sys/stat.h>

#include <sstream>

#include <gtest/gtest.h>

#include "desktop/app_icon.h"
#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

namespace fs = std::filesystem;
using vevodaz::testing::file_mode;
using vevodaz::testing::read_file;

ino_t inode(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
}

TEST(TrayIcon, IsInstalledWhereIconThemesLookAndOnlyRewrittenWhenItDiffers) {
  vevodaz::testing::TempHome home;
  const fs::path data = home.path() / ".local" / "share";
  const fs::path file = background::tray_icon_file(data);
  EXPECT_EQ(file, data / "icons/hicolor/32x32/apps/vantrel-tray.png");

  ASSERT_TRUE(background::install_tray_icon(data));
  EXPECT_EQ(file_mode(file), 0644u);
  EXPECT_EQ(read_file(file), app_icon_png());
  GdkPixbuf* pb = gdk_pixbuf_new_from_file(file.c_str(), nullptr);
  ASSERT_NE(pb, nullptr);
  EXPECT_EQ(gdk_pixbuf_get_width(pb), kIconSize);
  EXPECT_EQ(gdk_pixbuf_get_height(pb), kIconSize);
  g_object_unref(pb);

  const ino_t first = inode(file);
  ASSERT_TRUE(background::install_tray_icon(data));
  EXPECT_EQ(inode(file), first);

  home.write(".local/share/icons/hicolor/32x32/apps/vantrel-tray.png", "not a png");
  ASSERT_TRUE(background::install_tray_icon(data));
  EXPECT_EQ(read_file(file), app_icon_png());
}

TEST(TrayHost, TheWindowClosesToTheTrayOnlyWhenSomethingShowsTheIcon) {
  struct Case {
    bool tray, notifier, xembed, hides;
  } cases[] = {
      {true, true, false, true},    {true, false, true, true},    {true, true, true, true},
      {true, false, false, false},  {false, true, true, false},   {false, false, false, false},
  };
  for (const auto& c : cases) {
    Background bg;
    bg.tray = c.tray;
    bg.notifier_host = c.notifier;
    bg.xembed_host = [&c] { return c.xembed; };
    EXPECT_EQ(background::closes_to_tray(bg), c.hides) << c.tray << c.notifier << c.xembed;
    EXPECT_FALSE(background::handle_close_request(bg, nullptr, "main"));
  }
}

TEST(TrayHost, StartupTimeIsReadFromTheTokensTimeSuffix) {
  EXPECT_EQ(background::startup_time("xfce4-panel/vantrel-desktop/42-0-host_TIME123456"), 123456u);
  EXPECT_EQ(background::startup_time("_TIME7"), 7u);
  for (const char* none : {"", "wayland-token-3f9c", "id_TIME", "id_TIME12x", "id_TIME99999999999"})
    EXPECT_EQ(background::startup_time(none), 0u) << none;
}

// A session bus of the test's own, and a second connection to it that plays the tray host's watcher.
class TrayHostBus : public ::testing::Test {
 protected:
  void SetUp() override {
    gchar* out = nullptr;
    const gchar* argv[] = {"dbus-daemon", "--session", "--fork", "--print-address=1", "--print-pid=1", nullptr};
    GError* error = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, const_cast<gchar**>(argv), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr,
                             &out, nullptr, &status, &error))
        << (error ? error->message : "");
    std::istringstream lines(out ? out : "");
    g_free(out);
    lines >> address_ >> daemon_pid_;
    ASSERT_FALSE(address_.empty());
    ASSERT_GT(daemon_pid_, 0);
    bus_ = connect();
    watcher_ = connect();
    ASSERT_NE(bus_, nullptr);
    ASSERT_NE(watcher_, nullptr);
  }
  void TearDown() override {
    if (watch_) g_bus_unwatch_name(watch_);
    if (bus_) g_object_unref(bus_);
    if (watcher_) g_object_unref(watcher_);
    if (daemon_pid_ > 0) ::kill(daemon_pid_, SIGTERM);
  }

  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  // Runs the main loop until `done` holds; false when it did not within the bound.
  static bool until(const std::function<bool()>& done) {
    bool gave_up = false;
    guint guard = g_timeout_add_seconds(
        20, +[](gpointer p) {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        &gave_up);
    while (!done() && !gave_up) g_main_context_iteration(nullptr, TRUE);
    if (!gave_up) g_source_remove(guard);
    return done();
  }

  std::string address_;
  int daemon_pid_ = 0;
  Background bg_;  // outlives the watch
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  GDBusConnection* watcher_ = nullptr;
};

TEST_F(TrayHostBus, FollowsTheWatchersNameAsItComesAndGoesAndTheBusGoingAway) {
  Background& bg = bg_;
  bg.tray = true;
  bool answered = false;
  // The first answer (nobody owns the name) arrives through the main loop; a round trip on the
  // same connection after it shows that it has.
  watch_ = background::follow_tray_host(bg, bus_);
  ASSERT_NE(watch_, 0u);
  g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                         nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                         +[](GObject*, GAsyncResult*, gpointer p) { *static_cast<bool*>(p) = true; }, &answered);
  ASSERT_TRUE(until([&] { return answered; }));
  EXPECT_FALSE(bg.notifier_host);
  EXPECT_FALSE(background::closes_to_tray(bg));

  const guint owned = g_bus_own_name_on_connection(watcher_, std::string(background::kNotifierWatcherName).c_str(),
                                                   G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  EXPECT_TRUE(until([&] { return bg.notifier_host.load(); })) << "a watcher that appears later is seen";
  EXPECT_TRUE(background::closes_to_tray(bg));

  g_bus_unown_name(owned);
  EXPECT_TRUE(until([&] { return !bg.notifier_host.load(); })) << "a watcher that goes is seen";

  g_bus_own_name_on_connection(watcher_, std::string(background::kNotifierWatcherName).c_str(),
                               G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(until([&] { return bg.notifier_host.load(); }));
  ::kill(daemon_pid_, SIGTERM);
  daemon_pid_ = 0;
  EXPECT_TRUE(until([&] { return !bg.notifier_host.load(); })) << "a bus that goes away leaves no host";
  EXPECT_FALSE(background::closes_to_tray(bg));
}

TEST(TrayHost, NoSessionBusMeansNoHost) {
  Background bg;
  bg.tray = true;
  bg.notifier_host = true;
  EXPECT_EQ(background::follow_tray_host(bg, nullptr), 0u);
  EXPECT_FALSE(bg.notifier_host);
  EXPECT_FALSE(background::closes_to_tray(bg));
}

}  // namespace
}  // namespace vevodaz::desktop
