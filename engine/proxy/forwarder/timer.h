// Timer: where the forwarder waits for time to pass (first-byte and body deadlines), so tests can
// move time by hand instead of sleeping.
//
//   const Timer& timer = Timer::system();                 // the runtime's steady timer
//   auto deadline = timer.now() + std::chrono::seconds(30);
//   co_await timer.wait_until(deadline);
//
//   testing::ManualTimer manual;                          // tests: time moves only when told
//   manual.advance(std::chrono::seconds(31));             // wakes every wait that is due
//
//   // An operation under a deadline, and what ends it when the deadline wins:
//   std::function<void()> close = [stream] { stream->abort(); };
//   bool in_time = co_await run_until(timer, deadline, read_body(stream, out), std::move(close));
//
// `wait_until` returns once `now()` has reached the deadline; cancelling the awaiting operation
// (as `||` does with the loser) ends the wait with an exception, never as if the time had come.
#pragma once

#include <chrono>
#include <functional>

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

// Runs `op` until it ends or `deadline` (on `timer`) comes; true when `op` ended first. A race
// waits for its loser, so an operation that lost must end promptly: when the deadline comes,
// `on_expiry` runs first, which is where the caller closes what `op` waits on (its connection, its
// transfer) so that `op` ends even where some step of it does not heed cancellation; then `op` is
// cancelled. `op` and the deadline run on a strand of their own, whatever the caller's executor:
// `on_expiry` never runs beside a step of `op`, and a cancellation never slips in between two of
// them. What `op` works on must outlive this call.
// Callers name `on_expiry` before the co_await: g++ 12 copies a temporary built inside a co_await
// expression byte for byte, and a std::function (or a lambda holding a shared_ptr) copied that way
// is destroyed twice.
boost::asio::awaitable<bool> run_until(const Timer& timer, Timer::TimePoint deadline, boost::asio::awaitable<void> op,
                                       std::function<void()> on_expiry);
// The same with nothing to close: `op` ends by cancellation alone.
boost::asio::awaitable<bool> run_until(const Timer& timer, Timer::TimePoint deadline, boost::asio::awaitable<void> op);

}  // namespace vevodaz::proxy::forwarder
