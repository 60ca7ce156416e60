// process_end: how the application process ends once it has decided to.
//
//   process_end::end(status, session_bus);   // never returns
//
// The process ends at once, without static destructors or atexit handlers: pool threads may still be
// inside a tool operation, and must not run on torn-down state. What it has already said on the
// session bus still leaves first: GDBus writes a connection's messages from its own worker thread,
// so the reply to a tray host's call that asked for the quit (the menu's "clicked" event, answered
// before the item acts on it) may still be queued when the process decides to end.
#pragma once

#include <chrono>

typedef struct _GDBusConnection GDBusConnection;

namespace vevodaz::desktop::process_end {

// How long the end waits for the bus to take what is queued: a bus that stops reading does not keep
// the process alive.
inline constexpr std::chrono::milliseconds kBusWait{2000};

// Flushes standard output and error, writes out what is queued on `bus` (null: none; a connection
// already closed has nothing to write), waiting at most `wait` for it, and ends the process with
// `status`. Any thread; the caller's main loop is not run meanwhile.
[[noreturn]] void end(int status, GDBusConnection* bus, std::chrono::milliseconds wait = kBusWait);

}  // namespace vevodaz::desktop::process_end
