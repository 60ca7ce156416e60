// JSON arenas: the storage a request's JSON trees are built on, a monotonic arena whose large
// blocks come from a keep shared by the whole process.
//
//   json::value body(client_body, arena_storage(8 * 1024));  // the tree and what is built from it
//   ...                                                      // the last value gone frees the arena
//   release_kept_arena_blocks();                             // the quiet-period release empties the keep
//
// Why the keep: a large body's arena takes blocks of hundreds of KiB to a few MiB and gives them
// all back when its request is done. Given back to malloc, memory freed in such amounts may go back
// to the system at once (glibc trims the top of a heap past its trim threshold, and maps the
// largest blocks of their own), so the next large request faults in the same pages again: hundreds
// of page faults a request. The keep holds the large blocks that come back, up to `kKeptArenaBytes`
// in all, for the next arena to take. Blocks in use never count against it: the peak with many
// requests in flight is what their arenas need, and what stays with an idle process is at most the
// bound, until the quiet-period release (server/memory_trim.h).
//
// Each large block is a mapping of its own, never part of malloc's heap: one the keep has no room
// for goes back to the system as it is freed, and the ones it holds pin no heap. Taken from the
// heap, under many large requests at once, they took turns there with the bodies' texts and
// buffers, and the heaps grew past what the requests in flight held.
#pragma once

#include <cstddef>

#include <boost/json/storage_ptr.hpp>

namespace vevodaz::proxy {

// Blocks of this size and larger are mappings of their own and are kept when they come back;
// smaller ones come from malloc and go back to it, which keeps them in its heap anyway.
inline constexpr std::size_t kKeptArenaBlockMin = 64 * 1024;
// What the keep holds at most, in all: the blocks of a request of a few MB (the client's parse, an
// attempt's copy and translation).
inline constexpr std::size_t kKeptArenaBytes = 16 * 1024 * 1024;
// Under AddressSanitizer only, a large block given back to the system is held a while first,
// poisoned, so that a use after free is still reported (json_arena.cc): those held take up at most
// this much address space in all, and none of it in memory.
inline constexpr std::size_t kHeldFreedArenaBytes = 4 * kKeptArenaBytes;

// A new arena whose first block holds `first_block` bytes (rounded up to a power of two); later
// blocks double. Not thread-safe, like any monotonic arena: one request's work at a time. The keep
// behind it is thread-safe, so an arena may be freed on another thread than the one it began on.
boost::json::storage_ptr arena_storage(std::size_t first_block);

// Frees every kept block: a mapping goes back to the system (under AddressSanitizer, held poisoned
// a while first), any other block to malloc, whose heap the caller trims. Thread-safe.
void release_kept_arena_blocks();

// The bytes the keep holds now. Thread-safe.
std::size_t kept_arena_bytes();

}  // namespace vevodaz::proxy
