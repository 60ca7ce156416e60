// Timer: where the forwarder waits for time to pass (first-byte and body deadlines), so tests can
// move time by hand instead of sleeping.
//
//   const Timer& timer = Timer::system();                 // the runtime's steady timer
//   auto deadline = timer.now() + std::chrono::seconds(30);
//   co_await (read_next() || timer.wait_until(deadline));  // whichever finishes first
//
//   testing::ManualTimer manual;                          // tests: time moves only when told
//   manual.advance(std::chrono::seconds(31));             // wakes every wait that is due
//
// `wait_until` returns once `now()` has reached the deadline; cancelling the awaiting operation
// (as `||` does with the loser) ends the wait with an exception, never as if the time had come.
#pragma once

#include <chrono>

#include <boost/asio/awaitable.hpp>

namespace vevodaz::proxy::forwarder {

class Timer {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  virtual ~Timer() = default;
  // Monotonic reading.
  virtual TimePoint now() const = 0;
  // Completes on the awaiting coroutine's executor once now() >= deadline (at once when it has
  // already passed). Thread-safe; any number of waits may be pending.
  virtual boost::asio::awaitable<void> wait_until(TimePoint deadline) const = 0;

  // The process's steady clock and asio's steady_timer. Lives for the whole process.
  static const Timer& system();
};

}  // namespace vevodaz::proxy::forwarder
