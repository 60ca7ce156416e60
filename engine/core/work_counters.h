// Process-wide counts of the two kinds of work a proxied request should never do on its own path:
// trips to the blocking pool and SQLite statements. Benchmarks and tests read them before and
// after a run of requests; the proxy itself never looks at them.
//
//   const auto before = work_counters::snapshot();
//   ... serve 1,000 requests ...
//   const auto spent = work_counters::snapshot() - before;   // spent.blocking_trips == 0
//
// Work that belongs to no request (a background writer of per-request rows) runs under an
// `Uncounted` guard on its own thread, so the counts name only what a request waited for or caused
// on the threads that serve it.
#pragma once

#include <cstdint>

namespace vevodaz::work_counters {

struct Counts {
  std::uint64_t blocking_trips = 0;
  std::uint64_t sqlite_steps = 0;

  friend Counts operator-(const Counts& a, const Counts& b) {
    return {a.blocking_trips - b.blocking_trips, a.sqlite_steps - b.sqlite_steps};
  }
};

Counts snapshot();

// One function handed to the blocking pool.
void count_blocking_trip();
// One step of a statement, or one batch of statements executed, on any connection; nothing while the calling thread
// holds an `Uncounted` guard.
void count_sqlite_step();

// While alive, the statements of the current thread are not counted. Nests.
class Uncounted {
 public:
  Uncounted();
  ~Uncounted();
  Uncounted(const Uncounted&) = delete;
  Uncounted& operator=(const Uncounted&) = delete;
};

}  // namespace vevodaz::work_counters
