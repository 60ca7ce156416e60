// QuietTrim: gives the heap's free memory back to the system once the proxy has served no request
// for a quiet period, so that what one large request needed does not stay with the process.
//
//   auto trim = std::make_shared<QuietTrim>(strand, forwarder::Timer::system(), kTrimQuietPeriod);
//   co_spawn(strand, run_trim(trim), detached);     // a coroutine that holds `trim` and awaits run()
//   trim->note_activity();   // as each request starts and ends: one atomic add, any thread
//   auto link = trim->activity();   // what a connection holds instead: a no-op once the trim is gone
//   trim->stop();            // run() returns
//
// Between requests nothing wakes: `run` parks until the first request after a release, then waits
// in steps of the quiet period until a whole period passes without one, releases once, and parks
// again. The release (by default `release_free_memory`) runs on `run`'s executor.
//
// The heap itself is set up once per process when this library loads (`set_up_heap`): a few
// malloc arenas instead of one per busy thread, each of which would keep its own high-water mark;
// and fixed thresholds, so that what a request frees stays for the next one until the quiet-period
// release instead of being handed back and faulted in again with every large request.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "engine/proxy/forwarder/timer.h"

namespace vevodaz::proxy {

// The quiet period: the free heap goes back to the system at the end of the first whole period in
// which no request arrived and no answer finished, the periods counted from the first request after
// the last release: between one and two periods after the last answer.
inline constexpr std::chrono::seconds kTrimQuietPeriod{5};
// The malloc arenas a process with this library may use.
inline constexpr int kHeapArenas = 4;
// Allocations from this size on are mapped from the system of their own and unmapped when freed;
// smaller ones come from the heap. Above the buffers of a request body of a few MB (its read
// buffer, its text, the upstream's text). The JSON arenas' large blocks are mappings of their own,
// whatever this threshold, kept apart for the next request (json_arena.h).
inline constexpr std::size_t kHeapMmapThreshold = 4 * 1024 * 1024;
// Free memory at the top of a heap is handed back on a free only past this much; the rest waits for
// the quiet-period release. glibc's default makes this twice the mmap threshold, which it raises to
// the largest mapped block freed so far: the give-back then depended on which block sizes a
// process happened to free first, and with bodies of a few hundred KB the top of a thread's heap
// was handed back and faulted in again with every request.
inline constexpr std::size_t kHeapTrimThreshold = 2 * kHeapMmapThreshold;

// Hands the heap's free pages back to the system (glibc's malloc_trim), the JSON arenas' kept
// blocks first. Takes the arenas' locks in turn for a moment; never fails.
void release_free_memory();
// Caps glibc's malloc arenas at `kHeapArenas` and sets its mmap and trim thresholds; idempotent.
// The cap takes effect for arenas made after it: it runs when the library loads, before the proxy's
// threads start.
void set_up_heap();

class QuietTrim;

// What a connection holds to tell a QuietTrim of its requests. A connection may be served on
// another context than the trim's and outlive the trim: once the trim is gone, noting does nothing
// (the connection never keeps the trim, and with it that context's objects, alive).
class TrimActivity {
 public:
  // A request started or ended: noted on the trim while it exists. Thread-safe.
  void note();

 private:
  friend class QuietTrim;
  std::mutex mutex_;
  QuietTrim* trim_ = nullptr;  // guarded by mutex_; cleared as the trim goes
};

class QuietTrim {
 public:
  using Release = std::function<void()>;

  // `timer` must outlive `run`. `executor` is where `run` will be spawned.
  QuietTrim(const boost::asio::any_io_executor& executor, const forwarder::Timer& timer,
            std::chrono::milliseconds quiet, Release release = release_free_memory);
  ~QuietTrim();
  QuietTrim(const QuietTrim&) = delete;
  QuietTrim& operator=(const QuietTrim&) = delete;

  // A request started or ended. Thread-safe, wait-free.
  void note_activity();
  // The handle connections note their requests through.
  std::shared_ptr<TrimActivity> activity() const { return link_; }
  // Releases after each quiet period that follows activity, until `stop`. Run once at a time.
  boost::asio::awaitable<void> run();
  // Ends `run` (at once, also when it has not started yet). Thread-safe; idempotent.
  void stop();
  // How many releases `run` made.
  std::uint64_t releases() const { return releases_.load(); }

 private:
  struct Wake;
  const forwarder::Timer& timer_;
  const std::chrono::milliseconds quiet_;
  const Release release_;
  boost::asio::awaitable<void> loop();

  std::unique_ptr<Wake> wake_;
  std::unique_ptr<Wake> stop_;
  const std::shared_ptr<TrimActivity> link_;
  std::atomic<std::uint64_t> activity_{0};
  std::atomic<bool> parked_{false};
  std::atomic<std::uint64_t> releases_{0};
};

}  // namespace vevodaz::proxy
