// Clock: where engine code that measures time reads it, so tests can drive it by hand.
//
//   const Clock& clock = Clock::system();          // the real clocks
//   auto started = clock.steady_now();             // durations: monotonic
//   auto stamp = rfc3339_utc(clock.utc_now());     // timestamps: UTC wall time
//
//   testing::ManualClock manual;                   // tests: time moves only when told
//   manual.advance(std::chrono::milliseconds(2900));
//
// Both readings are thread-safe. Code that takes a clock keeps a reference or a shared handle to
// it; `Clock::system()` lives for the whole process.
//
// Code that pauses between attempts (a lock held by another process, a child polled until it
// exits) pauses through a Sleeper, so a test can let its manual clock move instead of waiting:
//
//   sleeper.sleep_for(std::chrono::milliseconds(100));
//   testing::ManualSleeper fake(manual);            // advances `manual` by each pause, at once
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vevodaz {

class Clock {
 public:
  virtual ~Clock() = default;
  // Monotonic reading, for durations and deadlines.
  virtual std::chrono::steady_clock::time_point steady_now() const = 0;
  // Wall-clock reading, for timestamps shown or stored.
  virtual std::chrono::system_clock::time_point utc_now() const = 0;

  // The process clocks.
  static const Clock& system();
};

class Sleeper {
 public:
  virtual ~Sleeper() = default;
  // Blocks the calling thread for about `duration` (a test's sleeper may only move its clock).
  virtual void sleep_for(std::chrono::nanoseconds duration) const = 0;

  // The thread's real sleep.
  static const Sleeper& system();
};

// RFC 3339 text in UTC with the offset written "+00:00" and as many fractional-second digits as
// the value needs, in groups of three (none, 3, 6 or 9): "2024-05-01T10:00:00+00:00",
// "2024-05-01T10:00:00.250+00:00", "2024-05-01T10:00:00.000001+00:00".
std::string rfc3339_utc(std::chrono::system_clock::time_point t);

// Whole seconds since the Unix epoch as the same text without a fraction, for every instant of the
// years 0000 to 9999 ("2286-11-20T17:46:39+00:00" for 9999999999): a time point of the system
// clock counts nanoseconds and ends in 2262, so times stored as seconds are written from the
// seconds. None outside those years, which RFC 3339 cannot write.
std::optional<std::string> rfc3339_utc_from_unix_seconds(std::int64_t unix_seconds);

// An RFC 3339 date-time ("2026-01-02T03:04:05.678+08:00"; "T", "t" or a space between date and
// time; "Z", "z" or an offset) as milliseconds since the Unix epoch in UTC; further fractional
// digits are cut off. None for any other text or an impossible date.
std::optional<std::int64_t> rfc3339_to_unix_millis(std::string_view text);

}  // namespace vevodaz
