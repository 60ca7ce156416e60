#include "engine/proxy/resilience/circuit_breaker.h"

#include <atomic>
#include <latch>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

using namespace std::chrono_literals;
using testing::LogCapture;
using testing::ManualClock;

constexpr std::string_view kTarget = "proxy::circuit_breaker";

CircuitBreakerConfig config(std::uint32_t failures, std::uint32_t successes, std::uint64_t timeout, double rate,
                            std::uint32_t min_requests) {
  return CircuitBreakerConfig{failures, successes, timeout, rate, min_requests};
}

// Feeds outcomes written as letters: S success, F failure (never as a probe).
void feed(CircuitBreaker& b, std::string_view script) {
  for (char c : script) c == 'S' ? b.record_success(false) : b.record_failure(false);
}

// Opens `b` with failures, lets the cool-down pass and half-opens it through an admission check.
void half_open(CircuitBreaker& b, ManualClock& clock) {
  b.transition_to_open();
  clock.advance(std::chrono::seconds(b.config().timeout_seconds));
  ASSERT_TRUE(b.is_available());
  ASSERT_EQ(b.state(), CircuitState::HalfOpen);
}

TEST(CircuitBreakerTest, ANewBreakerAdmitsEveryRequest) {
  ManualClock clock;
  CircuitBreaker b(CircuitBreakerConfig{}, "claude:a", clock);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(b.allow_request(), (AllowResult{true, false, 0}));
    EXPECT_TRUE(b.is_available());
  }
  EXPECT_EQ(b.state(), CircuitState::Closed);
  EXPECT_EQ(b.probes_in_flight(), 0u);
  EXPECT_FALSE(b.last_opened_at().has_value());
}

// Closed-state outcome runs: which rule opens the breaker, and what the counters read after.
TEST(CircuitBreakerTest, ClosedOutcomesOpenByConsecutiveFailuresOrErrorRate) {
  struct Case {
    const char* name;
    CircuitBreakerConfig cfg;
    std::string script;
    CircuitState state;
    std::uint32_t consecutive_failures, total, failed;
    std::string log;  // the warning logged, empty for none
  };
  const std::vector<Case> cases = {
      {"three failures and a success stay closed", config(4, 2, 60, 0.6, 10), "FFFS", CircuitState::Closed, 0, 4, 3, ""},
      {"four failures in a row open", config(4, 2, 60, 0.6, 10), "FFFF", CircuitState::Open, 0, 4, 4,
       "[CB-004] 熔断器 [claude:a] 触发: 连续失败 4 次 → Open"},
      {"six of nine failed: too few outcomes", config(100, 2, 60, 0.6, 10), "SSSFFFFFF", CircuitState::Closed, 6, 9, 6,
       ""},
      {"six of ten failed: at the threshold", config(100, 2, 60, 0.6, 10), "SFSFFSFFSF", CircuitState::Open, 0, 10, 6,
       "[CB-005] 熔断器 [claude:a] 触发: 错误率 60.0% → Open"},
      {"7 of 10 at rate 0.6", config(100, 2, 60, 0.6, 10), "SSSFFFFFFF", CircuitState::Open, 0, 10, 7,
       "[CB-005] 熔断器 [claude:a] 触发: 错误率 70.0% → Open"},
      {"consecutive rule fires before the rate rule", config(4, 2, 60, 0.5, 4), "FFFF", CircuitState::Open, 0, 4, 4,
       "[CB-004] 熔断器 [claude:a] 触发: 连续失败 4 次 → Open"},
      {"a success clears the run but not the rate history", config(3, 2, 60, 0.9, 50), "FFSFFS", CircuitState::Closed,
       0, 6, 4, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ManualClock clock;
    LogCapture logs;
    CircuitBreaker b(c.cfg, "claude:a", clock);
    feed(b, c.script);
    EXPECT_EQ(b.state(), c.state);
    EXPECT_EQ(b.consecutive_failures(), c.consecutive_failures);
    EXPECT_EQ(b.total_requests(), c.total);
    EXPECT_EQ(b.failed_requests(), c.failed);
    if (!c.log.empty()) EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, c.log), 1);
    if (c.state == CircuitState::Open) {
      EXPECT_EQ(b.last_opened_at(), clock.steady_now());
      EXPECT_FALSE(b.allow_request().allowed);
    }
  }
}

// The cool-down counts whole seconds: an opening 89.9 s ago has not passed, 90.0 s has.
TEST(CircuitBreakerTest, AnOpenBreakerWaitsForWholeSecondsOfCoolDown) {
  struct Case {
    std::uint64_t timeout_seconds;
    std::chrono::milliseconds elapsed;
    bool half_opens;
  };
  for (const Case& c : std::vector<Case>{{90, 89'900ms, false},
                                         {90, 90'000ms, true},
                                         {90, 0ms, false},
                                         {0, 0ms, true},
                                         {1, 999ms, false},
                                         {1, 1'000ms, true}}) {
    for (bool through_allow : {false, true}) {
      SCOPED_TRACE(::testing::Message() << c.timeout_seconds << "s after " << c.elapsed.count() << "ms, "
                                      << (through_allow ? "allow_request" : "is_available"));
      ManualClock clock;
      LogCapture logs;
      CircuitBreaker b(config(1, 2, c.timeout_seconds, 0.6, 10), "codex:p", clock);
      b.record_failure(false);
      ASSERT_EQ(b.state(), CircuitState::Open);
      clock.advance(c.elapsed);
      const bool admitted = through_allow ? b.allow_request().allowed : b.is_available();
      EXPECT_EQ(admitted, c.half_opens);
      EXPECT_EQ(b.state(), c.half_opens ? CircuitState::HalfOpen : CircuitState::Open);
      EXPECT_EQ(logs.count(kTarget, spdlog::level::info, "[CB-001] 熔断器 [codex:p] Open → HalfOpen (超时恢复)"),
                c.half_opens ? 1 : 0);
      if (c.half_opens) EXPECT_EQ(b.half_open_generation(), 1u);
      // allow_request on a half-opened breaker took the probe; is_available never does.
      EXPECT_EQ(b.probes_in_flight(), (c.half_opens && through_allow) ? 1u : 0u);
    }
  }
}

TEST(CircuitBreakerTest, HalfOpenLetsOneProbeThroughAtATime) {
  ManualClock clock;
  CircuitBreaker b(config(4, 3, 60, 0.6, 10), "claude:a", clock);
  half_open(b, clock);

  const AllowResult first = b.allow_request();
  EXPECT_EQ(first, (AllowResult{true, true, 1}));
  EXPECT_EQ(b.allow_request(), (AllowResult{false, false, 0}));
  EXPECT_EQ(b.allow_request(), (AllowResult{false, false, 0}));
  EXPECT_EQ(b.probes_in_flight(), 1u);  // refusals undo their increment
  EXPECT_TRUE(b.is_available());        // chain building never takes the slot
  EXPECT_EQ(b.probes_in_flight(), 1u);

  b.record_success(true);
  EXPECT_EQ(b.probes_in_flight(), 0u);
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);  // 1 of 3 successes
  EXPECT_EQ(b.allow_request(), (AllowResult{true, true, 1}));
  b.release_half_open_permit(1);  // an admitted probe that ended without an outcome
  EXPECT_EQ(b.allow_request(), (AllowResult{true, true, 1}));
}

TEST(CircuitBreakerTest, ProbeSuccessesCloseAndAFailedProbeReopens) {
  ManualClock clock;
  LogCapture logs;
  CircuitBreaker b(config(4, 2, 30, 0.6, 10), "claude:a", clock);
  feed(b, "FFFF");
  const auto first_opening = b.last_opened_at();
  EXPECT_EQ(b.total_requests(), 4u);

  // Counted while open: counters only; the opening instant stays.
  clock.advance(10s);
  b.record_failure(false);
  EXPECT_EQ(b.last_opened_at(), first_opening);
  EXPECT_EQ(b.consecutive_failures(), 1u);
  EXPECT_EQ(b.total_requests(), 5u);
  EXPECT_EQ(b.failed_requests(), 5u);
  b.record_success(false);  // a success never closes an open breaker
  EXPECT_EQ(b.state(), CircuitState::Open);
  EXPECT_EQ(b.consecutive_successes(), 0u);

  // Half-opening keeps the error-rate history.
  clock.advance(20s);
  ASSERT_TRUE(b.allow_request().used_half_open_permit);
  EXPECT_EQ(b.total_requests(), 6u);
  EXPECT_EQ(b.failed_requests(), 5u);

  // A failed probe reopens and restarts the cool-down from now.
  clock.advance(1s);
  b.record_failure(true);
  EXPECT_EQ(b.state(), CircuitState::Open);
  EXPECT_EQ(b.last_opened_at(), clock.steady_now());
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn, "[CB-003] 熔断器 [claude:a] HalfOpen 探测失败 → Open"), 1);
  EXPECT_EQ(b.probes_in_flight(), 0u);
  clock.advance(29s);
  EXPECT_FALSE(b.allow_request().allowed);
  clock.advance(1s);

  // Two probe successes in a row close it and clear every counter.
  ASSERT_EQ(b.allow_request(), (AllowResult{true, true, 2}));
  b.record_success(true);
  EXPECT_EQ(b.state(), CircuitState::HalfOpen);
  ASSERT_TRUE(b.allow_request().allowed);
  b.record_success(true);
  EXPECT_EQ(b.state(), CircuitState::Closed);
  EXPECT_EQ(logs.count(kTarget, spdlog::level::info, "[CB-002] 熔断器 [claude:a] HalfOpen → Closed (恢复正常)"), 1);
  EXPECT_EQ(b.consecutive_failures(), 0u);
  EXPECT_EQ(b.consecutive_successes(), 0u);
  EXPECT_EQ(b.total_requests(), 0u);
  EXPECT_EQ(b.failed_requests(), 0u);
  EXPECT_EQ(b.allow_request(), (AllowResult{true, false, 0}));
}

TEST(CircuitBreakerTest, AProbeOfAnEarlierHalfOpenPeriodNeverFreesTheCurrentSlot) {
  ManualClock clock;
  CircuitBreaker b(config(4, 2, 5, 0.6, 10), "gemini:g", clock);
  half_open(b, clock);
  const AllowResult old_probe = b.allow_request();
  ASSERT_EQ(old_probe.half_open_generation, 1u);

  // Another request's failure reopens the breaker while the old probe is still out.
  b.record_failure(false);
  clock.advance(5s);
  const AllowResult new_probe = b.allow_request();
  ASSERT_EQ(new_probe, (AllowResult{true, true, 2}));

  b.release_half_open_permit(old_probe.half_open_generation);
  EXPECT_EQ(b.probes_in_flight(), 1u);
  EXPECT_FALSE(b.allow_request().allowed);
  b.release_half_open_permit(new_probe.half_open_generation);
  EXPECT_EQ(b.probes_in_flight(), 0u);
  b.release_half_open_permit(new_probe.half_open_generation);  // nothing in flight: no wrap
  EXPECT_EQ(b.probes_in_flight(), 0u);
  EXPECT_EQ(b.half_open_generation(), 2u);
}

TEST(CircuitBreakerTest, ConcurrentAdmissionsWhileHalfOpenAdmitExactlyOneProbe) {
  ManualClock clock;
  CircuitBreaker b(config(1, 2, 0, 0.6, 10), "claude:a", clock);
  b.record_failure(false);
  constexpr int kThreads = 16;
  for (int round = 0; round < 20; ++round) {
    SCOPED_TRACE(round);
    std::latch start(kThreads);
    std::atomic<int> admitted{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        for (int k = 0; k < 50; ++k) {
          if (b.allow_request().used_half_open_permit) admitted.fetch_add(1);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(admitted.load(), 1);
    EXPECT_EQ(b.probes_in_flight(), 1u);
    b.record_failure(true);  // back to open; timeout 0 half-opens at the next check
    EXPECT_EQ(b.probes_in_flight(), 0u);
  }
}

// Probes that succeed while others keep asking: the breaker closes after exactly `success_threshold`
// probes. A slot given back before the closing would let one more probe in during the hand-over.
TEST(CircuitBreakerTest, ProbesRacingTheClosingAreNeverOneTooMany) {
  ManualClock clock;
  CircuitBreaker b(config(1, 2, 0, 0.6, 10), "claude:a", clock);
  constexpr int kThreads = 8;
  for (int round = 0; round < 200; ++round) {
    SCOPED_TRACE(round);
    b.record_failure(false);  // closed → open; timeout 0 half-opens at the next admission
    ASSERT_EQ(b.state(), CircuitState::Open);
    std::latch start(kThreads);
    std::atomic<int> probes{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
      threads.emplace_back([&] {
        start.arrive_and_wait();
        while (b.state() != CircuitState::Closed) {
          const AllowResult r = b.allow_request();
          if (!r.used_half_open_permit) continue;
          probes.fetch_add(1);
          b.record_success(true);
        }
      });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(probes.load(), 2);
    EXPECT_EQ(b.probes_in_flight(), 0u);
  }
}

// A failed probe reopens the breaker before it gives its slot back: freed earlier, the slot would
// let a request that asks in between through as a probe of a breaker that is about to reopen.
TEST(CircuitBreakerTest, AFailedProbeReopensBeforeItsSlotIsFree) {
  ManualClock clock;
  CircuitBreaker b(config(4, 2, 60, 0.6, 10), "claude:a", clock);
  constexpr int kAskers = 7;
  for (int round = 0; round < 100; ++round) {
    SCOPED_TRACE(round);
    half_open(b, clock);
    ASSERT_TRUE(b.allow_request().used_half_open_permit);
    std::atomic<bool> done{false};
    std::atomic<int> asked{0};
    std::atomic<int> admitted{0};
    std::vector<std::thread> askers;
    for (int i = 0; i < kAskers; ++i) {
      askers.emplace_back([&] {
        while (!done.load()) {
          if (b.allow_request().allowed) admitted.fetch_add(1);
          asked.fetch_add(1);
        }
      });
    }
    while (asked.load() < kAskers * 20) {
    }
    b.record_failure(true);
    done = true;
    for (auto& t : askers) t.join();
    EXPECT_EQ(admitted.load(), 0) << "no request between the failed probe and the reopening";
    EXPECT_EQ(b.state(), CircuitState::Open);
    EXPECT_EQ(b.probes_in_flight(), 0u);
  }
}

}  // namespace
}  // namespace vevodaz::proxy
