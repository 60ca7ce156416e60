// The configuration generation: one process-wide counter raised whenever something a proxied
// request's configuration is read from may have changed (the database tables it reads, the
// settings file, the live-state file). Readers that keep a copy of that configuration in memory
// note the generation before they read and trust the copy while the generation stays the same.
//
//   const std::uint64_t seen = config_generation::current();    // before reading
//   ... read the database, the settings, the live-state file ...
//   if (config_generation::current() == seen) ...                // the copy is still current
//
// Writers raise it once their change is visible to a new reader: after the rename of a file, or
// while still holding the lock that a reader of the changed value must take. A raise with no real
// change only costs a reader one more read. Never decreases; lock-free; callable from any thread.
#pragma once

#include <cstdint>

namespace vevodaz::config_generation {

std::uint64_t current();
void advance();

}  // namespace vevodaz::config_generation
