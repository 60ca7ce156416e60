/*
 * Keeps two process-wide atomic totals and a per-thread guard depth that mutes only the SQLite
 * one.
 */
#include "engine/core/work_counters.h"

#include <atomic>

namespace vevodaz::work_counters {
namespace {

std::atomic<std::uint64_t> g_blocking_trips{0};
std::atomic<std::uint64_t> g_sqlite_steps{0};
// A depth, not a flag, so leaving an inner guard keeps the outer one in force.
thread_local int t_uncounted = 0;

}  // namespace

Counts snapshot() {
  return {g_blocking_trips.load(std::memory_order_relaxed), g_sqlite_steps.load(std::memory_order_relaxed)};
}

void count_blocking_trip() { g_blocking_trips.fetch_add(1, std::memory_order_relaxed); }

void count_sqlite_step() {
  if (t_uncounted == 0) g_sqlite_steps.fetch_add(1, std::memory_order_relaxed);
}

Uncounted::Uncounted() { ++t_uncounted; }
Uncounted::~Uncounted() { --t_uncounted; }

}  // namespace vevodaz::work_counters
