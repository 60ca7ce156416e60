#include "desktop/process_end.h"

#include <gio/gio.h>
#include <unistd.h>

#include <cstdio>

namespace vevodaz::desktop::process_end {

namespace {

// g_dbus_connection_flush_sync takes no time limit (its cancellable is not consulted), so the flush
// runs on GIO's own thread (the asynchronous form) and this thread waits on a context of its own
// for its answer or the limit, whichever comes first.
void write_out(GDBusConnection* bus, std::chrono::milliseconds wait) {
  if (!bus || g_dbus_connection_is_closed(bus)) return;
  GMainContext* context = g_main_context_new();
  g_main_context_push_thread_default(context);
  bool over = false;
  g_dbus_connection_flush(
      bus, nullptr,
      +[](GObject* source, GAsyncResult* result, gpointer p) {
        g_dbus_connection_flush_finish(G_DBUS_CONNECTION(source), result, nullptr);
        *static_cast<bool*>(p) = true;
      },
      &over);
  GSource* limit = g_timeout_source_new(static_cast<guint>(wait.count()));
  g_source_set_callback(
      limit,
      +[](gpointer p) -> gboolean {
        *static_cast<bool*>(p) = true;
        return G_SOURCE_REMOVE;
      },
      &over, nullptr);
  g_source_attach(limit, context);
  g_source_unref(limit);
  while (!over) g_main_context_iteration(context, TRUE);
  // Nothing is released: the process ends next, and a flush still running answers into a context
  // nobody turns again.
}

}  // namespace

void end(int status, GDBusConnection* bus, std::chrono::milliseconds wait) {
  std::fflush(stdout);
  std::fflush(stderr);
  write_out(bus, wait);
  ::_exit(status);
}

}  // namespace vevodaz::desktop::process_end
