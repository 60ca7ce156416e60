#include "desktop/background.h"

#include <gdk-pixbuf/gdk-pixbuf.h>
#include <libayatana-appindicator/app-indicator.h>
#include <signal.h>
#include <sys/stat.h>

#include <memory>
#include <optional>
#include <sstream>
#include <vector>

#include <gtest/gtest.h>

#include "desktop/app_icon.h"
#include "desktop/testing/tray_desktop.h"
#include "testing/temp_home.h"

namespace vevodaz::desktop {
namespace {

using test_support::until;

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
  // A watcher that owns its name shows nothing until our item is registered with it.
  struct Case {
    bool tray, notifier, item, xembed, hides;
  } cases[] = {
      {true, true, true, false, true},     {true, true, false, false, false}, {true, false, true, false, false},
      {true, false, false, true, true},    {true, true, false, true, true},   {true, true, true, true, true},
      {true, false, false, false, false},  {false, true, true, true, false},  {false, false, false, false, false},
  };
  for (const auto& c : cases) {
    Background bg;
    bg.tray = c.tray;
    bg.notifier_host = c.notifier;
    bg.notifier_item = c.item;
    bg.xembed_host = [&c] { return c.xembed; };
    EXPECT_EQ(background::closes_to_tray(bg), c.hides) << c.tray << c.notifier << c.item << c.xembed;
    EXPECT_FALSE(background::handle_close_request(bg, nullptr, "main"));
  }
}

// The retry's answers to what the bus and the indicator report, step by step.
TEST(TrayRegistration, RegistersAgainWhileAWatcherIsThereAndOurItemIsNotRegisteredWithIt) {
  using D = RegistrationRetry::Delay;
  using std::nullopt;
  enum Event { kHost, kGone, kRegistered, kDropped, kLook };
  struct Step {
    Event event;
    bool register_now;       // for kLook
    std::optional<D> next;   // the delay of the next look; none: no timer
  };
  struct Case {
    const char* what;
    std::vector<Step> steps;
    bool shown;
  } cases[] = {
      {"the indicator's own registration answers first",
       {{kHost, false, D{500}}, {kRegistered, false, nullopt}, {kLook, false, nullopt}}, true},
      {"registered before the name's owner was seen",
       {{kRegistered, false, nullopt}, {kHost, false, nullopt}}, true},
      {"a watcher not ready yet: attempts further apart each time, then the registration",
       {{kHost, false, D{500}}, {kLook, true, D{1000}}, {kLook, true, D{2000}}, {kLook, true, D{4000}},
        {kRegistered, false, nullopt}, {kLook, false, nullopt}},
       true},
      {"a watcher that never takes the item: eight attempts, the waits capped, then none",
       {{kHost, false, D{500}}, {kLook, true, D{1000}}, {kLook, true, D{2000}}, {kLook, true, D{4000}},
        {kLook, true, D{8000}}, {kLook, true, D{16000}}, {kLook, true, D{30000}}, {kLook, true, D{30000}},
        {kLook, true, nullopt}, {kLook, false, nullopt}},
       false},
      {"a watcher that goes ends the attempts and the registration",
       {{kHost, false, D{500}}, {kRegistered, false, nullopt}, {kGone, false, nullopt}, {kLook, false, nullopt}},
       false},
      {"a new watcher starts the series afresh and must take the item again",
       {{kHost, false, D{500}}, {kLook, true, D{1000}}, {kLook, true, D{2000}}, {kGone, false, nullopt},
        {kHost, false, D{500}}, {kLook, true, D{1000}}},
       false},
      {"the item dropped while the watcher stays: registered again",
       {{kHost, false, D{500}}, {kRegistered, false, nullopt}, {kDropped, false, D{500}}, {kLook, true, D{1000}}},
       false},
      {"no watcher: nothing to register with", {{kLook, false, nullopt}, {kDropped, false, nullopt}}, false},
      // What the watcher that went knew of us went with it: until the new one takes the item, nothing
      // shows it, and a close of the window must end the application rather than hide it.
      {"a watcher that comes back does not show the item it showed before",
       {{kHost, false, D{500}}, {kRegistered, false, nullopt}, {kGone, false, nullopt}, {kHost, false, D{500}},
        {kLook, true, D{1000}}},
       false},
      {"a watcher that comes back after every attempt was spent gets them all again",
       {{kHost, false, D{500}}, {kLook, true, D{1000}}, {kLook, true, D{2000}}, {kLook, true, D{4000}},
        {kLook, true, D{8000}}, {kLook, true, D{16000}}, {kLook, true, D{30000}}, {kLook, true, D{30000}},
        {kLook, true, nullopt}, {kGone, false, nullopt}, {kHost, false, D{500}}, {kLook, true, D{1000}},
        {kLook, true, D{2000}}},
       false},
      {"the item dropped after attempts were made: the series starts again from the first",
       {{kHost, false, D{500}}, {kLook, true, D{1000}}, {kLook, true, D{2000}}, {kLook, true, D{4000}},
        {kRegistered, false, nullopt}, {kDropped, false, D{500}}, {kLook, true, D{1000}}, {kLook, true, D{2000}}},
       false},
  };
  for (const auto& c : cases) {
    RegistrationRetry retry;
    int n = 0;
    for (const Step& step : c.steps) {
      std::optional<D> next;
      bool register_now = false;
      switch (step.event) {
        case kHost: next = retry.host(true); break;
        case kGone: next = retry.host(false); break;
        case kRegistered: next = retry.connection(true); break;
        case kDropped: next = retry.connection(false); break;
        case kLook: {
          const auto look = retry.look();
          register_now = look.register_now;
          next = look.next;
          break;
        }
      }
      EXPECT_EQ(register_now, step.register_now) << c.what << ", step " << n;
      EXPECT_EQ(next, step.next) << c.what << ", step " << n;
      ++n;
    }
    EXPECT_EQ(retry.host() && retry.registered(), c.shown) << c.what;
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
  // The bus daemon with its stock session configuration, or with `policy` (rules for its default
  // context) in a configuration of the test's own.
  void start_bus(const std::string& policy = {}) {
    std::vector<std::string> argv = {"dbus-daemon", "--fork", "--print-address=1", "--print-pid=1"};
    if (policy.empty()) {
      argv.push_back("--session");
    } else {
      const auto conf = home_.path() / "bus.conf";
      home_.write("bus.conf", "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\" "
                              "\"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                              "<busconfig><type>session</type><listen>unix:dir=" + home_.path().string() +
                              "</listen><auth>EXTERNAL</auth><policy context=\"default\">" + policy +
                              "</policy></busconfig>\n");
      argv.push_back("--config-file=" + conf.string());
    }
    std::vector<gchar*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    gchar* out = nullptr;
    GError* error = nullptr;
    gint status = 0;
    ASSERT_TRUE(g_spawn_sync(nullptr, args.data(), nullptr, G_SPAWN_SEARCH_PATH, nullptr, nullptr, &out, nullptr,
                             &status, &error))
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

  // Starts following the host on `bus_`, and returns once the watch's first lookup was answered:
  // it is sent at once, so the answer to a call made after it comes after its own.
  void follow_and_settle() {
    watch_ = background::follow_tray_host(bg_, bus_);
    ASSERT_NE(watch_, 0u);
    bool answered = false;
    g_dbus_connection_call(bus_, "org.freedesktop.DBus", "/org/freedesktop/DBus", "org.freedesktop.DBus", "GetId",
                           nullptr, nullptr, G_DBUS_CALL_FLAGS_NONE, -1, nullptr,
                           +[](GObject*, GAsyncResult*, gpointer p) { *static_cast<bool*>(p) = true; }, &answered);
    ASSERT_TRUE(until([&] { return answered; }));
  }

  guint own_watcher_name() {
    return g_bus_own_name_on_connection(watcher_, std::string(background::kNotifierWatcherName).c_str(),
                                        G_BUS_NAME_OWNER_FLAGS_NONE, nullptr, nullptr, nullptr, nullptr);
  }

  GDBusConnection* connect() {
    return g_dbus_connection_new_for_address_sync(
        address_.c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
  }

  std::string address_;
  int daemon_pid_ = 0;
  vevodaz::testing::TempHome home_;
  Background bg_;  // outlives the watch
  GDBusConnection* bus_ = nullptr;
  guint watch_ = 0;
  GDBusConnection* watcher_ = nullptr;
};

TEST_F(TrayHostBus, FollowsTheWatchersNameAsItComesAndGoesAndTheBusGoingAway) {
  ASSERT_NO_FATAL_FAILURE(start_bus());
  Background& bg = bg_;
  bg.tray = true;
  ASSERT_NO_FATAL_FAILURE(follow_and_settle());
  EXPECT_FALSE(bg.notifier_host);
  EXPECT_FALSE(background::closes_to_tray(bg));

  const guint owned = own_watcher_name();
  EXPECT_TRUE(until([&] { return bg.notifier_host.load(); })) << "a watcher that appears later is seen";
  EXPECT_FALSE(background::closes_to_tray(bg)) << "its name alone shows no icon";
  bg.notifier_item = true;
  EXPECT_TRUE(background::closes_to_tray(bg));

  g_bus_unown_name(owned);
  EXPECT_TRUE(until([&] { return !bg.notifier_host.load(); })) << "a watcher that goes is seen";

  own_watcher_name();
  ASSERT_TRUE(until([&] { return bg.notifier_host.load(); }));
  ::kill(daemon_pid_, SIGTERM);
  daemon_pid_ = 0;
  EXPECT_TRUE(until([&] { return !bg.notifier_host.load(); })) << "a bus that goes away leaves no host";
  EXPECT_FALSE(background::closes_to_tray(bg));
}

// The watcher is there before the watch starts: a bus that answers the lookup shows it, one that
// refuses the lookup counts as no host.
TEST_F(TrayHostBus, AWatcherAlreadyThereIsSeenUnlessTheBusRefusesTheLookup) {
  // The stock session bus's rules.
  const std::string kOpen = "<allow send_destination=\"*\" eavesdrop=\"true\"/><allow eavesdrop=\"true\"/>"
                            "<allow own=\"*\"/>";
  struct Case {
    std::string policy;
    bool host;
  } cases[] = {
      {kOpen, true},
      {kOpen + "<deny send_destination=\"org.freedesktop.DBus\" send_interface=\"org.freedesktop.DBus\" "
               "send_member=\"GetNameOwner\"/>",
       false},
  };
  for (const auto& c : cases) {
    ASSERT_NO_FATAL_FAILURE(start_bus(c.policy));
    own_watcher_name();
    // The name is owned once the watcher's own connection has had its answer.
    ASSERT_TRUE(until([&] {
      GVariant* r = g_dbus_connection_call_sync(watcher_, "org.freedesktop.DBus", "/org/freedesktop/DBus",
                                                "org.freedesktop.DBus", "NameHasOwner",
                                                g_variant_new("(s)", background::kNotifierWatcherName.data()),
                                                G_VARIANT_TYPE("(b)"), G_DBUS_CALL_FLAGS_NONE, -1, nullptr, nullptr);
      gboolean has = FALSE;
      if (r) {
        g_variant_get(r, "(b)", &has);
        g_variant_unref(r);
      }
      return has == TRUE;
    }));
    ASSERT_NO_FATAL_FAILURE(follow_and_settle());
    EXPECT_EQ(bg_.notifier_host.load(), c.host) << c.policy;
    TearDown();
    watch_ = 0;
    bus_ = watcher_ = nullptr;
    daemon_pid_ = 0;
    address_.clear();
  }
}

// An indicator that never made its proxy of the watcher (its connection was not ready when the
// watcher's name appeared) says so through "connected"; this one always does, and has no menu, so it
// never registers by itself.
struct UnconnectedIndicator {
  AppIndicator parent;
};
struct UnconnectedIndicatorClass {
  AppIndicatorClass parent_class;
};
G_DEFINE_TYPE(UnconnectedIndicator, unconnected_indicator, APP_INDICATOR_TYPE)
void unconnected_indicator_init(UnconnectedIndicator*) {}
void unconnected_indicator_class_init(UnconnectedIndicatorClass* klass) {
  GObjectClass* object = G_OBJECT_CLASS(klass);
  object->get_property = +[](GObject* o, guint id, GValue* value, GParamSpec* pspec) {
    if (id == 1) {
      g_value_set_boolean(value, FALSE);
      return;
    }
    G_OBJECT_WARN_INVALID_PROPERTY_ID(o, id, pspec);
  };
  g_object_class_override_property(object, 1, "connected");
}

// Such an item is registered by its own call: on the process's session connection, under the path
// the indicator exports the item at. A refusal is no registration, and the next look asks again;
// the acceptance shows the item.
TEST(TrayRegistrationOnTheBus, AnIndicatorWithoutAProxyOfTheWatcherIsRegisteredByTheItemsOwnCall) {
  ASSERT_EQ(test_support::PrivateDesktop::get().failure(), "") << "the tray tests need Xvfb and dbus-daemon";
  test_support::TestWatcher watcher;
  ASSERT_TRUE(watcher.ok());
  ASSERT_TRUE(watcher.own());
  ASSERT_TRUE(watcher.export_object());
  // The process's shared session connection, held for the test: one that nobody holds is closed,
  // and the next one has another unique name.
  std::unique_ptr<GDBusConnection, decltype(&g_object_unref)> own(g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, nullptr),
                                                                  &g_object_unref);
  ASSERT_NE(own, nullptr);
  // A new id each run: the indicators of earlier runs in this process stay exported.
  static int run = 0;
  const std::string id = "vantrel own.call " + std::to_string(++run);
  const std::string item = std::string(g_dbus_connection_get_unique_name(own.get())) +
                           "/org/ayatana/NotificationItem/vantrel_own_call_" + std::to_string(run);
  watcher.refuse(item, 1);

  auto* indicator = static_cast<AppIndicator*>(g_object_new(unconnected_indicator_get_type(), "id", id.c_str(),
                                                            "category", "ApplicationStatus", "icon-name",
                                                            "vantrel-tray", nullptr));
  ASSERT_NE(indicator, nullptr);
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_ACTIVE);
  {
    std::vector<bool> changes;
    std::vector<bool> shown_at_call;  // whether the item counted as shown as each of its calls arrived
    NotifierRegistration registration(indicator, [&](bool shown) { changes.push_back(shown); });
    watcher.on_call([&](const std::string& called) {
      if (called == item) shown_at_call.push_back(registration.shown());
    });
    registration.host(true);
    const bool shown = test_support::until([&] { return registration.shown(); });
    watcher.on_call({});
    ASSERT_TRUE(shown) << "the item was never registered";
    EXPECT_EQ(watcher.calls_for(item).size(), 2u) << "a refusal, then the registration";
    EXPECT_EQ(shown_at_call, (std::vector<bool>{false, false}));
    EXPECT_EQ(changes, (std::vector<bool>{true}));
    EXPECT_TRUE(watcher.registered(item));
  }
  app_indicator_set_status(indicator, APP_INDICATOR_STATUS_PASSIVE);
  g_object_unref(indicator);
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
