#include "engine/proxy/server/memory_trim.h"

#include <condition_variable>
#include <mutex>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testing/io_runner.h"
#include "testing/manual_timer.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;

// Counts releases and lets the test thread wait for the n-th.
struct Releases {
  std::mutex mutex;
  std::condition_variable changed;
  int count = 0;  // guarded by mutex

  void add() {
    {
      std::lock_guard lock(mutex);
      ++count;
    }
    changed.notify_all();
  }
  void wait_for(int n) {
    std::unique_lock lock(mutex);
    changed.wait(lock, [&] { return count >= n; });
  }
  int now() {
    std::lock_guard lock(mutex);
    return count;
  }
};

TEST(QuietTrim, ReleasesOnceAfterAQuietPeriodAndNeverWhileIdle) {
  testing::IoRunner io(2);
  testing::ManualTimer timer;
  Releases releases;
  auto strand = asio::make_strand(io.context());
  QuietTrim trim(strand, timer, 30s, [&] { releases.add(); });
  auto ended = asio::co_spawn(strand, trim.run(), asio::use_future);

  // A request ends: the quiet period starts.
  trim.note_activity();
  const auto t0 = timer.now();
  timer.wait_for_pending_until(t0 + 30s);
  timer.advance(29s);
  EXPECT_EQ(releases.now(), 0);

  // Another request inside the period: the period starts again from the check.
  trim.note_activity();
  timer.advance(1s);
  timer.wait_for_pending_until(t0 + 60s);
  EXPECT_EQ(releases.now(), 0);
  timer.advance(30s);
  releases.wait_for(1);

  // Idle after a release: no wait is set, however long nothing happens.
  EXPECT_EQ(timer.pending(), 0u);
  timer.advance(10min);
  EXPECT_EQ(timer.pending(), 0u);
  EXPECT_EQ(releases.now(), 1);

  // The next request starts the next period; one release per quiet spell. One note only: two in a
  // row could reach a parked loop one by one, and the second would then start the period again
  // after the test has moved time past the first.
  trim.note_activity();
  timer.wait_for_pending_until(timer.now() + 30s);
  timer.advance(30s);
  releases.wait_for(2);

  // Stopping ends the loop while it waits out a period, without a release.
  trim.note_activity();
  timer.wait_for_pending_until(timer.now() + 30s);
  trim.stop();
  ended.get();
  EXPECT_EQ(releases.now(), 2);
  // Read once the loop has ended: it counts a release after making it.
  EXPECT_EQ(trim.releases(), 2u);
  EXPECT_EQ(timer.pending(), 0u);

  // A stop that comes first ends a run at once.
  QuietTrim stopped(strand, timer, 30s, [&] { releases.add(); });
  stopped.stop();
  stopped.note_activity();
  asio::co_spawn(strand, stopped.run(), asio::use_future).get();
  EXPECT_EQ(releases.now(), 2);
}

}  // namespace
}  // namespace vevodaz::proxy
