// What the desktop's tray tests run against: an X server and a session bus of the test program's
// own (`PrivateDesktop`, started once and ended with the program), and a StatusNotifierWatcher on
// that bus whose steps the test takes one at a time (`TestWatcher`).
//
//   ASSERT_EQ(PrivateDesktop::get().failure(), "");
//   TestWatcher watcher;
//   ASSERT_TRUE(watcher.own());          // the name first ...
//   watcher.export_object();             // ... its object when the test says so
//   ASSERT_TRUE(until([&] { return watcher.registered(item); }));
#pragma once

#include <gio/gio.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

namespace vevodaz::desktop::test_support {

class PrivateDesktop {
 public:
  static PrivateDesktop& get() {
    static PrivateDesktop desktop;
    return desktop;
  }
  const std::string& failure() const { return failure_; }

  ~PrivateDesktop() {
    if (bus_pid_ > 0) ::kill(bus_pid_, SIGTERM);
    if (xvfb_pid_ > 0) {
      ::kill(xvfb_pid_, SIGTERM);
      ::waitpid(xvfb_pid_, nullptr, 0);
    }
  }

 private:
  PrivateDesktop() {
    // Xvfb picks a free display and writes its number to the pipe once it accepts clients.
    int fds[2];
    if (::pipe(fds) != 0) {
      failure_ = "no pipe for Xvfb";
      return;
    }
    xvfb_pid_ = ::fork();
    if (xvfb_pid_ == 0) {
      ::close(fds[0]);
      const std::string fd = std::to_string(fds[1]);
      ::execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", "640x480x24", "-nolisten", "tcp",
               static_cast<char*>(nullptr));
      ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c = 0;
    while (::read(fds[0], &c, 1) == 1 && c != '\n') number += c;
    ::close(fds[0]);
    if (number.empty()) {
      failure_ = "Xvfb did not start (is it installed? scripts/setup installs it)";
      return;
    }
    ::setenv("DISPLAY", (":" + number).c_str(), 1);

    gchar* out = nullptr;
    gint status = 0;
    GError* error = nullptr;
    if (!g_spawn_command_line_sync("dbus-daemon --session --fork --print-address=1 --print-pid=1", &out, nullptr,
                                   &status, &error) ||
        status != 0 || out == nullptr) {
      failure_ = error ? error->message : "dbus-daemon did not start";
      if (error) g_error_free(error);
      g_free(out);
      return;
    }
    gchar** lines = g_strsplit(g_strstrip(out), "\n", 2);
    if (lines[0] && lines[1]) {
      address_ = lines[0];
      bus_pid_ = std::atoi(lines[1]);
    }
    g_strfreev(lines);
    g_free(out);
    if (address_.empty()) {
      failure_ = "dbus-daemon gave no address";
      return;
    }
    ::setenv("DBUS_SESSION_BUS_ADDRESS", address_.c_str(), 1);
    ::unsetenv("WAYLAND_DISPLAY");
    // No accessibility bridge: its bus would be started by the private bus in the real home's
    // ~/.cache/at-spi, which every other session of the user on the machine shares.
    ::setenv("NO_AT_BRIDGE", "1", 1);
    if (!gtk_init_check(nullptr, nullptr)) failure_ = "GTK cannot open the private display";
  }

  std::string failure_;
  std::string address_;
  pid_t xvfb_pid_ = -1;
  pid_t bus_pid_ = -1;
};

// Runs the main loop until `done` holds; false when it did not within the bound.
inline bool until(const std::function<bool()>& done) {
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

// A StatusNotifierWatcher on the session bus (DBUS_SESSION_BUS_ADDRESS), on a connection of its own.
// Before `export_object`, calls to its path are answered by GDBus with an error, as they are by a
// watcher that owns its name but has not exported its object yet. Items are named as they appear in
// RegisteredStatusNotifierItems: the sender's unique name followed by the object path. Main thread.
class TestWatcher {
 public:
  static constexpr const char* kName = "org.kde.StatusNotifierWatcher";
  static constexpr const char* kPath = "/StatusNotifierWatcher";

  struct Call {
    std::string item;
    bool exported = false;  // whether the object was there when the call arrived
  };

  TestWatcher() {
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                             G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, nullptr);
    if (bus_) filter_ = g_dbus_connection_add_filter(bus_, &TestWatcher::filter, this, nullptr);
    node_ = g_dbus_node_info_new_for_xml(R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
  </interface>
</node>)",
                                         nullptr);
  }
  ~TestWatcher() {
    if (object_) g_dbus_connection_unregister_object(bus_, object_);
    if (owner_) g_bus_unown_name(owner_);
    if (bus_) {
      g_dbus_connection_remove_filter(bus_, filter_);
      g_dbus_connection_close_sync(bus_, nullptr, nullptr);
      g_object_unref(bus_);
    }
    g_dbus_node_info_unref(node_);
  }
  TestWatcher(const TestWatcher&) = delete;
  TestWatcher& operator=(const TestWatcher&) = delete;

  bool ok() const { return bus_ != nullptr; }

  // Takes the name; true once it is ours.
  bool own() {
    owned_ = false;
    owner_ = g_bus_own_name_on_connection(
        bus_, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE,
        +[](GDBusConnection*, const gchar*, gpointer p) { static_cast<TestWatcher*>(p)->owned_ = true; }, nullptr,
        this, nullptr);
    return until([this] { return owned_; });
  }
  bool export_object() {
    static const GDBusInterfaceVTable vtable = {&TestWatcher::method_call, &TestWatcher::get_property, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, kPath, node_->interfaces[0], &vtable, this, nullptr, nullptr);
    exported_ = object_ != 0;
    return exported_;
  }
  // The next `n` registrations of `item` are refused with an error.
  void refuse(const std::string& item, int n) {
    refused_item_ = item;
    refusals_ = n;
  }
  // Runs with the item as each registration reaches the object, before its answer.
  void on_call(std::function<void(const std::string& item)> f) { on_call_ = std::move(f); }

  // Every RegisterStatusNotifierItem that reached this watcher's connection, exported or not.
  std::vector<Call> calls() const {
    std::lock_guard lock(mutex_);
    return calls_;
  }
  std::vector<Call> calls_for(const std::string& item) const {
    std::vector<Call> out;
    for (const Call& c : calls())
      if (c.item == item) out.push_back(c);
    return out;
  }
  // Registered and answered with success.
  bool registered(const std::string& item) const {
    for (const auto& i : registered_)
      if (i == item) return true;
    return false;
  }

  // The item an object path of `sender` names.
  static std::string item(const std::string& sender, const std::string& service) {
    return service.starts_with('/') ? sender + service : service + "/StatusNotifierItem";
  }

 private:
  // On GDBus's worker thread.
  static GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer p) {
    auto* self = static_cast<TestWatcher*>(p);
    if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
        g_strcmp0(g_dbus_message_get_path(message), kPath) == 0 &&
        g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") == 0) {
      GVariant* body = g_dbus_message_get_body(message);
      const gchar* service = "";
      if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &service);
      const char* sender = g_dbus_message_get_sender(message);
      std::lock_guard lock(self->mutex_);
      self->calls_.push_back({item(sender ? sender : "", service), self->exported_});
    }
    return message;
  }

  static void method_call(GDBusConnection*, const gchar* sender, const gchar*, const gchar*, const gchar*,
                          GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
    auto* self = static_cast<TestWatcher*>(p);
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    const std::string named = item(sender, service);
    if (self->on_call_) self->on_call_(named);
    if (named == self->refused_item_ && self->refusals_ > 0) {
      --self->refusals_;
      g_dbus_method_invocation_return_dbus_error(invocation, "org.freedesktop.DBus.Error.Failed", "refused");
      return;
    }
    self->registered_.push_back(named);
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  static GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GError**,
                                gpointer) {
    return g_variant_new_boolean(TRUE);
  }

  GDBusConnection* bus_ = nullptr;
  guint filter_ = 0;
  GDBusNodeInfo* node_ = nullptr;
  guint owner_ = 0;
  guint object_ = 0;
  bool owned_ = false;
  std::atomic<bool> exported_{false};
  std::string refused_item_;
  int refusals_ = 0;
  std::function<void(const std::string&)> on_call_;
  std::vector<std::string> registered_;
  mutable std::mutex mutex_;
  std::vector<Call> calls_;  // guarded by mutex_
};

}  // namespace vevodaz::desktop::test_support
