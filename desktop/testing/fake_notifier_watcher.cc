// A StatusNotifierWatcher for the window test, on the session bus that DBUS_SESSION_BUS_ADDRESS
// names, that takes its bus name first and exports its object only when told: the order a real
// host's watcher may take, made deterministic.
//
//   fake_notifier_watcher            (stdin: commands, stdout: events, one line each)
//
// Events: "owned" once the name is ours (or "lost" when the bus refused it, and the program ends);
// "call <sender> <argument> exported|unexported" for each RegisterStatusNotifierItem that reaches
// us, before any answer; "exported" once the object is on the bus; "registered <item>" when an item
// registration succeeded (<item> is the sender's unique name followed by the object path, as it then
// appears in RegisteredStatusNotifierItems); "unregistered <item>" when its owner left the bus.
// Commands: "export" exports the object. The end of stdin ends the program.
//
// Before the export, calls to /StatusNotifierWatcher are answered by GDBus itself with an error, as
// they are by a watcher that owns its name but has not exported its object yet.
#include <gio/gio.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr const char* kName = "org.kde.StatusNotifierWatcher";
constexpr const char* kPath = "/StatusNotifierWatcher";

constexpr const char* kIntrospection = R"(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
    <method name="RegisterStatusNotifierHost"><arg name="service" type="s" direction="in"/></method>
    <property name="RegisteredStatusNotifierItems" type="as" access="read"/>
    <property name="IsStatusNotifierHostRegistered" type="b" access="read"/>
    <property name="ProtocolVersion" type="i" access="read"/>
    <signal name="StatusNotifierItemRegistered"><arg type="s"/></signal>
    <signal name="StatusNotifierItemUnregistered"><arg type="s"/></signal>
    <signal name="StatusNotifierHostRegistered"/>
  </interface>
</node>)";

std::mutex out_mutex;  // the filter runs on GDBus's worker thread, the rest on the main loop
void say(const std::string& line) {
  std::lock_guard lock(out_mutex);
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

struct Watcher {
  GDBusConnection* bus = nullptr;
  GDBusNodeInfo* node = nullptr;
  std::vector<std::string> items;  // main thread
  guint object = 0;                // main thread
  std::atomic<bool> exported{false};
  GMainLoop* loop = nullptr;
};

GDBusMessage* filter(GDBusConnection*, GDBusMessage* message, gboolean incoming, gpointer p) {
  auto* w = static_cast<Watcher*>(p);
  if (incoming && g_dbus_message_get_message_type(message) == G_DBUS_MESSAGE_TYPE_METHOD_CALL &&
      g_strcmp0(g_dbus_message_get_path(message), kPath) == 0 &&
      g_strcmp0(g_dbus_message_get_member(message), "RegisterStatusNotifierItem") == 0) {
    GVariant* body = g_dbus_message_get_body(message);
    const gchar* service = "";
    if (body && g_variant_is_of_type(body, G_VARIANT_TYPE("(s)"))) g_variant_get(body, "(&s)", &service);
    say(std::string("call ") + (g_dbus_message_get_sender(message) ? g_dbus_message_get_sender(message) : "?") +
        " " + service + (w->exported.load() ? " exported" : " unexported"));
  }
  return message;
}

void method_call(GDBusConnection* bus, const gchar* sender, const gchar*, const gchar*, const gchar* method,
                 GVariant* params, GDBusMethodInvocation* invocation, gpointer p) {
  auto* w = static_cast<Watcher*>(p);
  if (g_strcmp0(method, "RegisterStatusNotifierItem") == 0) {
    const gchar* service = nullptr;
    g_variant_get(params, "(&s)", &service);
    // An object path names an item of the sender; anything else is a bus name at the default path.
    const std::string item = service[0] == '/' ? std::string(sender) + service : std::string(service) + "/StatusNotifierItem";
    bool known = false;
    for (const auto& i : w->items) known = known || i == item;
    if (!known) w->items.push_back(item);
    g_dbus_method_invocation_return_value(invocation, nullptr);
    g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemRegistered",
                                  g_variant_new("(s)", item.c_str()), nullptr);
    say("registered " + item);
    return;
  }
  g_dbus_method_invocation_return_value(invocation, nullptr);  // RegisterStatusNotifierHost
}

GVariant* get_property(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* property, GError**,
                       gpointer p) {
  auto* w = static_cast<Watcher*>(p);
  if (g_strcmp0(property, "RegisteredStatusNotifierItems") == 0) {
    GVariantBuilder b;
    g_variant_builder_init(&b, G_VARIANT_TYPE("as"));
    for (const auto& i : w->items) g_variant_builder_add(&b, "s", i.c_str());
    return g_variant_builder_end(&b);
  }
  if (g_strcmp0(property, "IsStatusNotifierHostRegistered") == 0) return g_variant_new_boolean(TRUE);
  return g_variant_new_int32(0);
}

const GDBusInterfaceVTable kVtable = {method_call, get_property, nullptr, {}};

gboolean on_stdin(GIOChannel* channel, GIOCondition, gpointer p) {
  auto* w = static_cast<Watcher*>(p);
  gchar* line = nullptr;
  gsize length = 0;
  const GIOStatus status = g_io_channel_read_line(channel, &line, &length, nullptr, nullptr);
  if (status != G_IO_STATUS_NORMAL) {
    g_free(line);
    if (status == G_IO_STATUS_AGAIN) return G_SOURCE_CONTINUE;
    g_main_loop_quit(w->loop);
    return G_SOURCE_REMOVE;
  }
  const std::string command = g_strstrip(line);
  g_free(line);
  if (command == "export" && !w->object) {
    GError* error = nullptr;
    w->object = g_dbus_connection_register_object(w->bus, kPath, w->node->interfaces[0], &kVtable, w, nullptr, &error);
    if (!w->object) {
      say(std::string("error ") + (error ? error->message : "the object could not be exported"));
      if (error) g_error_free(error);
    } else {
      w->exported = true;
      say("exported");
    }
  }
  return G_SOURCE_CONTINUE;
}

}  // namespace

int main() {
  Watcher w;
  GError* error = nullptr;
  w.bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (!w.bus) {
    say(std::string("error ") + (error ? error->message : "no session bus"));
    return 1;
  }
  w.node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  w.loop = g_main_loop_new(nullptr, FALSE);
  g_dbus_connection_add_filter(w.bus, filter, &w, nullptr);
  // An item whose owner leaves the bus leaves the list.
  g_dbus_connection_signal_subscribe(
      w.bus, "org.freedesktop.DBus", "org.freedesktop.DBus", "NameOwnerChanged", "/org/freedesktop/DBus", nullptr,
      G_DBUS_SIGNAL_FLAGS_NONE,
      +[](GDBusConnection* bus, const gchar*, const gchar*, const gchar*, const gchar*, GVariant* params, gpointer p) {
        auto* w = static_cast<Watcher*>(p);
        const gchar *name, *old_owner, *new_owner;
        g_variant_get(params, "(&s&s&s)", &name, &old_owner, &new_owner);
        if (name[0] != ':' || new_owner[0] != '\0') return;
        const std::string prefix = std::string(name) + "/";
        for (auto it = w->items.begin(); it != w->items.end();) {
          if (it->rfind(prefix, 0) == 0) {
            g_dbus_connection_emit_signal(bus, nullptr, kPath, kName, "StatusNotifierItemUnregistered",
                                          g_variant_new("(s)", it->c_str()), nullptr);
            say("unregistered " + *it);
            it = w->items.erase(it);
          } else {
            ++it;
          }
        }
      },
      &w, nullptr);
  g_bus_own_name_on_connection(
      w.bus, kName, G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, +[](GDBusConnection*, const gchar*, gpointer) { say("owned"); },
      +[](GDBusConnection*, const gchar*, gpointer p) {
        say("lost");
        g_main_loop_quit(static_cast<Watcher*>(p)->loop);
      },
      &w, nullptr);
  GIOChannel* in = g_io_channel_unix_new(STDIN_FILENO);
  g_io_add_watch(in, static_cast<GIOCondition>(G_IO_IN | G_IO_HUP | G_IO_ERR), on_stdin, &w);
  g_main_loop_run(w.loop);
  return 0;
}
