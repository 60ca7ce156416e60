// A program that ends through `process_end::end` as the application does after a tray host's quit
// click: it answers a method call, and ends on its main loop's next turn. Its D-Bus connection is a
// peer-to-peer one on the socket at descriptor 3 whose output is held back: everything it sends
// waits in a buffer that only a flush of the connection writes to the socket. An answer reaches the
// peer only when the end writes out what is queued, however fast or slow the machine is.
//
//   exit_reply_probe answer   answers Quit on /probe (interface vantrel.test.Probe) with "bye",
//                             then ends with status 7
//   exit_reply_probe stuck    the socket is full and its peer never reads: queues a signal and ends
//                             with status 7 all the same, once the end's wait is over
//
// "error <text>" on standard error and status 1 when the setup fails.
#include <fcntl.h>
#include <gio/gio.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "desktop/process_end.h"

namespace {

constexpr int kSocket = 3;
constexpr const char* kIntrospection = R"(
<node>
  <interface name="vantrel.test.Probe">
    <method name="Quit"><arg name="word" type="s" direction="out"/></method>
    <signal name="Leaving"/>
  </interface>
</node>)";

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "error %s\n", what.c_str());
  ::_exit(1);
}

// Writes to the socket until the kernel takes no more.
void fill(int fd) {
  const int flags = ::fcntl(fd, F_GETFL);
  ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
  const std::vector<char> junk(65536, 'x');
  while (::write(fd, junk.data(), junk.size()) > 0) {
  }
  ::fcntl(fd, F_SETFL, flags);
}

GDBusConnection* held_connection() {
  GError* error = nullptr;
  GSocket* socket = g_socket_new_from_fd(kSocket, &error);
  if (!socket) fail(error->message);
  GSocketConnection* raw = g_socket_connection_factory_create_connection(socket);
  // Large enough for every message the probe sends, so nothing passes before a flush.
  GOutputStream* held = g_buffered_output_stream_new_sized(g_io_stream_get_output_stream(G_IO_STREAM(raw)), 1 << 20);
  GIOStream* stream = g_simple_io_stream_new(g_io_stream_get_input_stream(G_IO_STREAM(raw)), held);
  GDBusConnection* bus =
      g_dbus_connection_new_sync(stream, nullptr, G_DBUS_CONNECTION_FLAGS_DELAY_MESSAGE_PROCESSING, nullptr, nullptr,
                                 &error);
  if (!bus) fail(error->message);
  return bus;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "stuck") {
    fill(kSocket);
    GDBusConnection* bus = held_connection();
    g_dbus_connection_emit_signal(bus, nullptr, "/probe", "vantrel.test.Probe", "Leaving", nullptr, nullptr);
    vevodaz::desktop::process_end::end(7, bus);
  }
  if (mode != "answer") fail("usage: exit_reply_probe answer|stuck");

  GDBusConnection* bus = held_connection();
  GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kIntrospection, nullptr);
  GMainLoop* loop = g_main_loop_new(nullptr, FALSE);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar*, GVariant*,
          GDBusMethodInvocation* invocation, gpointer loop) {
        // As a menu answers its "clicked" event and acts on it afterwards.
        g_dbus_method_invocation_return_value(invocation, g_variant_new("(s)", "bye"));
        g_idle_add(+[](gpointer loop) -> gboolean {
          g_main_loop_quit(static_cast<GMainLoop*>(loop));
          return G_SOURCE_REMOVE;
        }, loop);
      },
      nullptr, nullptr, {}};
  GError* error = nullptr;
  if (!g_dbus_connection_register_object(bus, "/probe", node->interfaces[0], &vtable, loop, nullptr, &error))
    fail(error->message);
  g_dbus_connection_start_message_processing(bus);
  g_main_loop_run(loop);
  // A wait no machine's load reaches: whether the answer leaves must not depend on timing.
  vevodaz::desktop::process_end::end(7, bus, std::chrono::minutes(1));
}
