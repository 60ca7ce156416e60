// ManualClock: a Clock whose time moves only when the test says so.
//
//   vevodaz::testing::ManualClock clock;             // both readings start at fixed points
//   server_under_test(clock);
//   clock.advance(std::chrono::milliseconds(2900));  // both readings move together
//   vevodaz::testing::ManualSleeper sleeper(clock);  // code that pauses moves the clock instead
#pragma once

#include <chrono>
#include <functional>
#include <mutex>

#include "engine/core/clock.h"

namespace vevodaz::testing {

class ManualClock final : public Clock {
 public:
  // 2024-01-01T00:00:00Z on the wall clock; an arbitrary fixed point on the monotonic one.
  ManualClock()
      : steady_(std::chrono::steady_clock::time_point(std::chrono::hours(1000))),
        utc_(std::chrono::system_clock::time_point(std::chrono::seconds(1704067200))) {}

  std::chrono::steady_clock::time_point steady_now() const override {
    std::lock_guard lock(mutex_);
    return steady_;
  }
  std::chrono::system_clock::time_point utc_now() const override {
    std::lock_guard lock(mutex_);
    return utc_;
  }
  void advance(std::chrono::nanoseconds by) {
    std::lock_guard lock(mutex_);
    steady_ += by;
    utc_ += std::chrono::duration_cast<std::chrono::system_clock::duration>(by);
  }

 private:
  mutable std::mutex mutex_;
  std::chrono::steady_clock::time_point steady_;
  std::chrono::system_clock::time_point utc_;
};

// A Sleeper that pauses no real time: each pause advances `clock` by its duration at once (and
// runs `on_sleep` first, where a test changes the world between two attempts). Counts the pauses.
class ManualSleeper final : public Sleeper {
 public:
  explicit ManualSleeper(ManualClock& clock) : clock_(clock) {}

  void sleep_for(std::chrono::nanoseconds duration) const override {
    std::function<void()> hook;
    {
      std::lock_guard lock(mutex_);
      ++pauses_;
      hook = on_sleep_;
    }
    if (hook) hook();
    clock_.advance(duration);
  }
  void on_sleep(std::function<void()> hook) {
    std::lock_guard lock(mutex_);
    on_sleep_ = std::move(hook);
  }
  int pauses() const {
    std::lock_guard lock(mutex_);
    return pauses_;
  }

 private:
  ManualClock& clock_;
  mutable std::mutex mutex_;
  mutable int pauses_ = 0;
  std::function<void()> on_sleep_;
};

}  // namespace vevodaz::testing
