// ManualTimer: a forwarder Timer on a ManualClock; waits end only when the test moves time.
//
//   vevodaz::testing::ManualTimer timer;
//   auto result = std::async([&] { return io.run(check_under_test(timer)); });
//   timer.wait_for_pending();                        // the code under test is waiting on a deadline
//   timer.advance(std::chrono::seconds(30));         // every wait now due ends
//
// Thread-safe: the test thread moves time while io threads wait. A wait whose deadline has
// already passed when it starts returns at once; a cancelled wait throws, as the real timer does.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <vector>

#include <boost/asio/error.hpp>
#include <boost/asio/experimental/concurrent_channel.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/system/system_error.hpp>

#include "engine/proxy/forwarder/timer.h"
#include "testing/manual_clock.h"

namespace vevodaz::testing {

class ManualTimer final : public proxy::forwarder::Timer {
 public:
  TimePoint now() const override { return clock_.steady_now(); }

  boost::asio::awaitable<void> wait_until(TimePoint deadline) const override {
    using Channel = boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>;
    auto channel = std::make_shared<Channel>(co_await boost::asio::this_coro::executor, 1);
    {
      std::lock_guard lock(mutex_);
      if (clock_.steady_now() >= deadline) co_return;
      waiters_.push_back(Waiter{deadline, channel});
    }
    pending_changed_.notify_all();
    struct Unregister {
      const ManualTimer* self;
      Channel* channel;
      ~Unregister() {
        {
          std::lock_guard lock(self->mutex_);
          std::erase_if(self->waiters_, [&](const Waiter& w) { return w.channel.get() == channel; });
        }
        self->pending_changed_.notify_all();
      }
    } unregister{this, channel.get()};
    co_await channel->async_receive(boost::asio::use_awaitable);
  }

  // Moves time forward and ends every wait that is now due.
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    clock_.advance(by);
    const TimePoint now = clock_.steady_now();
    for (auto& w : waiters_) {
      if (w.deadline <= now) w.channel->try_send(boost::system::error_code());
    }
  }

  // Blocks the calling thread (never an io thread) until at least `n` waits are pending. A test
  // that moves time must know the code under test is blocked on the upstream too (a wait that has
  // just lost a race may still be pending for a moment).
  void wait_for_pending(std::size_t n = 1) const {
    std::unique_lock lock(mutex_);
    pending_changed_.wait(lock, [&] { return waiters_.size() >= n; });
  }
  // Blocks the calling thread until a wait with a deadline at or after `deadline` is pending: the
  // code under test has started its next wait, not only still holds the last one.
  void wait_for_pending_until(TimePoint deadline) const {
    std::unique_lock lock(mutex_);
    pending_changed_.wait(lock, [&] {
      return std::any_of(waiters_.begin(), waiters_.end(), [&](const Waiter& w) { return w.deadline >= deadline; });
    });
  }
  std::size_t pending() const {
    std::lock_guard lock(mutex_);
    return waiters_.size();
  }

  ManualClock& clock() { return clock_; }

 private:
  struct Waiter {
    TimePoint deadline;
    std::shared_ptr<boost::asio::experimental::concurrent_channel<void(boost::system::error_code)>> channel;
  };

  ManualClock clock_;
  mutable std::mutex mutex_;
  mutable std::condition_variable pending_changed_;
  mutable std::vector<Waiter> waiters_;
};

}  // namespace vevodaz::testing
