/*
 * Checks the lock, the event and the blocking pool's hand-back of results. The single-threaded
 * tests drive an `io_context` by hand, so queueing, hand-over and cancellation happen at known
 * points. The others run coroutines through `IoRunner` and look for overlap or for use of a
 * context that has gone.
 */
#include "engine/core/async_mutex.h"

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/core/blocking.h"
#include "testing/io_runner.h"

namespace vevodaz {
namespace {

namespace asio = boost::asio;

TEST(AsyncMutex, WaitersTakeTheLockInArrivalOrderAndOnlyAfterRelease) {
  asio::io_context io;
  AsyncMutex mutex;
  std::vector<int> order;
  AsyncMutexGuard first = mutex.try_lock();
  ASSERT_TRUE(first.owns_lock());
  EXPECT_FALSE(mutex.try_lock().owns_lock());
  for (int i = 0; i < 3; ++i) {
    mutex.async_lock(asio::bind_executor(io, [&order, i](boost::system::error_code ec, AsyncMutexGuard guard) {
      EXPECT_FALSE(ec);
      EXPECT_TRUE(guard.owns_lock());
      order.push_back(i);
    }));
  }
  // The queued completions count as work on `io`. Without that, this poll would find no work and
  // mark `io` stopped, and the later `run()` would return at once.
  io.poll();
  EXPECT_TRUE(order.empty());
  first.unlock();
  // Each completion runs on `io` and releases the lock to the next waiter when its guard goes.
  io.run();
  EXPECT_EQ(order, (std::vector<int>{0, 1, 2}));
  EXPECT_TRUE(mutex.try_lock().owns_lock()) << "the last waiter released the lock";
}

TEST(AsyncMutex, AGuardMovedToAnotherThreadReleasesThere) {
  AsyncMutex mutex;
  AsyncMutexGuard guard = mutex.lock_blocking();
  // The join comes before the check below, so the release has finished by the time `try_lock`
  // looks.
  std::thread([g = std::move(guard)]() mutable { g.unlock(); }).join();
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

TEST(AsyncMutex, ACancelledWaiterLeavesTheQueueAndNeverHoldsTheLock) {
  asio::io_context io;
  AsyncMutex mutex;
  AsyncMutexGuard held = mutex.try_lock();
  asio::cancellation_signal signal;
  boost::system::error_code seen;
  // Starts as true so that the false expected below can only come from the handler having run.
  bool got_lock = true;
  mutex.async_lock(asio::bind_cancellation_slot(
      signal.slot(), asio::bind_executor(io, [&](boost::system::error_code ec, AsyncMutexGuard guard) {
        seen = ec;
        got_lock = guard.owns_lock();
      })));
  // The waiter is already queued, so the emit removes it and posts its completion to `io` with an
  // empty guard. `run()` then executes that one handler and returns, as no other work is left.
  signal.emit(asio::cancellation_type::terminal);
  io.run();
  EXPECT_EQ(seen, asio::error::operation_aborted);
  EXPECT_FALSE(got_lock);
  // Had the waiter stayed queued, this unlock would pass the lock to it and the `try_lock` below
  // would fail.
  held.unlock();
  EXPECT_TRUE(mutex.try_lock().owns_lock()) << "the cancelled waiter was not handed the lock";
}

TEST(AsyncMutex, ALockHandedToACompletionThatNeverRunsIsReleased) {
  AsyncMutex mutex;
  {
    asio::io_context io;
    AsyncMutexGuard held = mutex.try_lock();
    mutex.async_lock(asio::bind_executor(io, [](boost::system::error_code, AsyncMutexGuard) {}));
    held.unlock();  // ownership passes to the queued completion, posted to `io`
    // No guard in this scope holds the lock any more, yet it is taken: the guard now sits among
    // the arguments of the posted handler. Destroying `io` destroys that handler, and the guard's
    // destructor releases the lock.
    EXPECT_FALSE(mutex.try_lock().owns_lock());
  }  // `io` is destroyed without running the completion
  EXPECT_TRUE(mutex.try_lock().owns_lock());
}

// Eight workers take the lock 50 times each, 400 turns in all. `inside` counts the coroutines
// between lock and release, and its highest value must stay at 1.
TEST(AsyncMutex, CoroutinesOnSeveralThreadsNeverOverlap) {
  testing::IoRunner io(4);
  AsyncMutex mutex;
  std::atomic<int> inside{0};
  std::atomic<int> max_inside{0};
  std::atomic<int> done{0};
  auto worker = [&]() -> asio::awaitable<void> {
    for (int i = 0; i < 50; ++i) {
      AsyncMutexGuard g = co_await mutex.lock();
      const int now = ++inside;
      int seen = max_inside.load();
      // Raises the maximum to `now` without losing a larger value from another thread: a failed
      // exchange reloads `seen`, and the loop ends once `seen` is at least `now`.
      while (now > seen && !max_inside.compare_exchange_weak(seen, now)) {
      }
      co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);  // suspend while holding
      --inside;
    }
    ++done;
  };
  std::vector<std::future<void>> futures;
  for (int i = 0; i < 8; ++i) futures.push_back(asio::co_spawn(io.context(), worker(), asio::use_future));
  // `get()` also rethrows an exception that ended a worker, so a failure there is not lost.
  for (auto& f : futures) f.get();
  EXPECT_EQ(done.load(), 8);
  EXPECT_EQ(max_inside.load(), 1);
}

TEST(AsyncEvent, WaitersWakeOnSetAndLaterWaitsReturnAtOnce) {
  testing::IoRunner io(2);
  AsyncEvent event;
  EXPECT_FALSE(event.is_set());
  auto waiting = asio::co_spawn(io.context(), event.wait(), asio::use_future);
  // A zero timeout only asks whether the result is ready. It cannot be before `set()`, whether or
  // not the coroutine has started waiting yet.
  EXPECT_EQ(waiting.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  event.set();
  waiting.get();
  EXPECT_TRUE(event.is_set());
  // The event is already set, so this wait is not queued; it completes without a second `set()`.
  io.run(event.wait());
}

// A result delivered from a blocking-pool thread to a coroutine on a strand, whose io_context is
// stopped and destroyed the moment the coroutine has finished: the pool thread must be done with
// its copy of the strand by then (the sanitizers see any touch of the destroyed context).
TEST(RunBlocking, TheContextOfAStrandMayGoAsSoonAsTheWaiterHasResumed) {
  // The outcome depends on thread timing, so the round is repeated to give a late touch many
  // chances to show.
  for (int round = 0; round < 200; ++round) {
    // Declared outside the inner block because the completion handler, which runs on the runner's
    // context, writes to it.
    std::promise<int> finished;
    {
      testing::IoRunner io(2);
      asio::co_spawn(asio::make_strand(io.context()), run_blocking([round] { return round; }),
                     [&](std::exception_ptr, int value) { finished.set_value(value); });
      ASSERT_EQ(finished.get_future().get(), round);
    }
  }
}

}  // namespace
}  // namespace vevodaz
