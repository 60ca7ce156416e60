#include "engine/proxy/resilience/switch_lock.h"

#include <atomic>
#include <future>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "testing/io_runner.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;

TEST(SwitchLockManager, TheSameToolWaitsOtherToolsDoNot) {
  testing::IoRunner io(2);
  SwitchLockManager locks;
  AsyncMutexGuard claude = io.run(locks.lock_for_app("claude"));
  auto second = asio::co_spawn(io.context(), locks.lock_for_app("claude"), asio::use_future);
  // Another tool is not held up by claude's lock.
  AsyncMutexGuard codex = io.run(locks.lock_for_app("codex"));
  EXPECT_TRUE(codex.owns_lock());
  EXPECT_EQ(second.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  claude.unlock();
  AsyncMutexGuard after = second.get();
  EXPECT_TRUE(after.owns_lock());
}

TEST(SwitchLockManager, RacingFirstLocksCreateOneMutexPerTool) {
  SwitchLockManager locks;
  std::atomic<int> inside{0};
  std::atomic<int> overlaps{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 16; ++i) {
    threads.emplace_back([&] {
      for (int k = 0; k < 20; ++k) {
        AsyncMutexGuard g = locks.lock_for_app_blocking("dsh");
        if (++inside > 1) ++overlaps;
        std::this_thread::yield();
        --inside;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(overlaps.load(), 0) << "every thread got the same mutex";
  EXPECT_EQ(locks.size(), 1u);
  SwitchLockManager copy = locks;
  AsyncMutexGuard held = copy.lock_for_app_blocking("dsh");
  EXPECT_FALSE(locks.mutex_for("dsh").try_lock().owns_lock()) << "copies share the map";
}

}  // namespace
}  // namespace vevodaz::proxy
