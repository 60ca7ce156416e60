// Faults of real upstreams against the breakers, the provider router and the failover switch,
// driven in the forwarder's call order (`testing::FaultDriver`): each fault hits the first of two
// queued providers while 32 requests run at once; the breakers, the health rows, the route
// switches and the event blocks read from the streams must match what the requests saw. Breaker
// cool-downs run on a manual clock; the idle timer of a stalled stream is fired by the test.
#include <algorithm>
#include <condition_variable>
#include <map>
#include <mutex>
#include <set>

#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/json/serialize.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/dao/dao_test_support.h"
#include "testing/fault_driver.h"
#include "testing/io_runner.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using testing::Attempt;
using testing::FaultUpstream;
using testing::Outcome;
using Script = FaultUpstream::Script;

constexpr std::size_t kAtOnce = 32;
// Thresholds of the claude row: 4 failures open, 2 probe successes close, 60 s cool-down.
constexpr int kFailureThreshold = 4;
constexpr int kSuccessThreshold = 2;

class FaultHarnessTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    std::map<std::string, Provider> providers;
    for (auto [id, sort] : {std::pair{"p1", 0}, std::pair{"p2", 1}}) {
      sql(fmt::format("INSERT INTO providers (id, app_type, name, settings_config, category, sort_index, "
                      "in_failover_queue) VALUES ('{0}', 'claude', 'Name {0}', '{{}}', 'custom', {1}, 1)",
                      id, sort));
      auto read = db().get_provider_by_id(id, AppType::Claude);
      ASSERT_TRUE(read && *read);
      providers[id] = **read;
    }
    sql(fmt::format("UPDATE proxy_config SET auto_failover_enabled = 1, circuit_failure_threshold = {}, "
                    "circuit_success_threshold = {}, circuit_timeout_seconds = 60, circuit_error_rate_threshold = 0.6, "
                    "circuit_min_requests = 10 WHERE app_type = 'claude'",
                    kFailureThreshold, kSuccessThreshold));
    ProviderRouterOptions options;
    options.clock = &clock_;
    router_ = std::make_unique<ProviderRouter>(db_, std::move(options));
    switches_ = std::make_unique<FailoverSwitchManager>([](AppType) { return true; });
    route_->reset("p1");
    healthy_.set_script(Script::sse(testing::kSplitStream));
    driver_ = std::make_unique<testing::FaultDriver>(*router_, *switches_, route_, providers,
                                                     std::map<std::string, std::uint16_t>{{"p1", faulty_.port()},
                                                                                          {"p2", healthy_.port()}});
  }
  void TearDown() override { EXPECT_EQ(driver_->task_failures.load(), 0u) << "a request task failed"; }

  std::vector<Outcome> wave(std::size_t n, const std::function<void()>& meanwhile = {}) {
    return driver_->wave(io_.context(), n, meanwhile);
  }

  // The attempts of a wave that `id` admitted.
  static std::vector<const Attempt*> admitted_at(const std::vector<Outcome>& wave, std::string_view id) {
    std::vector<const Attempt*> out;
    for (const auto& o : wave) {
      for (const auto& a : o.attempts) {
        if (a.provider == id && a.admitted) out.push_back(&a);
      }
    }
    return out;
  }

  database::test::Table health(std::string_view id) {
    return rows(fmt::format("SELECT is_healthy, consecutive_failures, last_success_at IS NOT NULL, "
                            "last_failure_at IS NOT NULL, last_error FROM provider_health "
                            "WHERE provider_id = '{}' AND app_type = 'claude'",
                            id));
  }

  void start_phase(const Script& fault) {
    router_->forget(AppType::Claude, std::nullopt);
    sql("DELETE FROM provider_health");
    route_->reset("p1");
    faulty_.set_script(fault);
  }

  testing::ManualClock clock_;
  FaultUpstream faulty_;   // p1's upstream
  FaultUpstream healthy_;  // p2's upstream
  std::shared_ptr<testing::RouteFake> route_ = std::make_shared<testing::RouteFake>();
  std::unique_ptr<ProviderRouter> router_;
  std::unique_ptr<FailoverSwitchManager> switches_;
  std::unique_ptr<testing::FaultDriver> driver_;
  testing::IoRunner io_{4};
};

TEST_F(FaultHarnessTest, EachFaultOpensTheFirstProviderAndMovesTheRouteOnce) {
  const auto faults = testing::fault_cases();
  for (const auto& fault : faults) {
    SCOPED_TRACE(fault.name);
    start_phase(fault.script);
    const std::size_t requests_before = faulty_.request_count();
    auto outcomes = wave(kAtOnce, [&] {
      if (!fault.stalls) return;
      // No failure can happen before the timer: every request was admitted at p1 and waits there.
      faulty_.wait_for_requests(requests_before + kAtOnce);
      driver_->fire_idle_timers();
    });

    // Every request was served, by p2.
    for (const auto& o : outcomes) {
      ASSERT_EQ(o.served_by, "p2") << o.error;
      EXPECT_EQ(o.attempts.back().exchange.blocks, testing::kSplitBlocks) << "split stream read whole";
      for (const auto& a : o.attempts) EXPECT_TRUE(!a.admitted || a.recorded) << "health write failed";
    }
    const auto p1 = admitted_at(outcomes, "p1");
    const std::size_t failures = p1.size();
    EXPECT_GE(failures, std::size_t(kFailureThreshold));
    if (fault.stalls) {
      EXPECT_EQ(failures, kAtOnce);
    }
    EXPECT_EQ(faulty_.request_count() - requests_before, failures) << "one upstream request per admitted attempt";
    std::set<std::string> errors;
    for (const Attempt* a : p1) {
      EXPECT_FALSE(a->exchange.ok);
      EXPECT_FALSE(a->probe);
      errors.insert(a->exchange.error);
      if (!fault.error.empty()) {
        EXPECT_EQ(a->exchange.error, fault.error);
      }
      if (fault.blocks_may_be_short) {
        EXPECT_TRUE(std::equal(a->exchange.blocks.begin(), a->exchange.blocks.end(), fault.blocks.begin(),
                               fault.blocks.begin() + std::min(a->exchange.blocks.size(), fault.blocks.size())) &&
                    a->exchange.blocks.size() <= fault.blocks.size());
      } else {
        EXPECT_EQ(a->exchange.blocks, fault.blocks) << "complete blocks only, nothing of the broken event";
      }
    }

    // Breakers as the outcomes say.
    auto b1 = router_->find_circuit_breaker(AppType::Claude, "p1");
    auto b2 = router_->find_circuit_breaker(AppType::Claude, "p2");
    ASSERT_TRUE(b1 && b2);
    EXPECT_EQ(b1->state(), CircuitState::Open);
    EXPECT_EQ(b1->failed_requests(), failures);
    EXPECT_EQ(b1->total_requests(), failures);
    EXPECT_EQ(b2->state(), CircuitState::Closed);
    EXPECT_EQ(b2->total_requests(), kAtOnce);
    EXPECT_EQ(b2->failed_requests(), 0u);

    // Health rows as the outcomes say.
    auto h1 = health("p1");
    ASSERT_EQ(h1.size(), 1u);
    EXPECT_EQ(h1[0][0], "0");
    EXPECT_EQ(h1[0][1], std::to_string(failures));
    EXPECT_EQ(h1[0][2], "0");
    EXPECT_EQ(h1[0][3], "1");
    EXPECT_TRUE(errors.contains(h1[0][4])) << h1[0][4];
    EXPECT_EQ(health("p2"), (database::test::Table{{"1", "0", "1", "0", "NULL"}}));

    // One switch for the pair, one event.
    EXPECT_EQ(std::count_if(outcomes.begin(), outcomes.end(), [](const Outcome& o) { return o.switched; }), 1);
    EXPECT_EQ(route_->route(), "p2");
    const auto events = route_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].first, "provider-switched");
    EXPECT_EQ(boost::json::serialize(events[0].second), R"({"appType":"claude","providerId":"p2","source":"failover"})");
    EXPECT_FALSE(switches_->is_pending("claude", "p2"));
  }
}

TEST_F(FaultHarnessTest, HeldHeadsAreWaitedForAndCountAsSuccesses) {
  AsyncEvent go;
  start_phase(Script::json(200, R"({"id":"msg_1"})").hold_head(go));
  auto outcomes = wave(kAtOnce, [&] {
    faulty_.wait_for_requests(kAtOnce);  // all 32 in flight at once
    go.set();
  });
  for (const auto& o : outcomes) {
    EXPECT_EQ(o.served_by, "p1") << o.error;
    EXPECT_FALSE(o.switched);
  }
  auto b1 = router_->find_circuit_breaker(AppType::Claude, "p1");
  ASSERT_TRUE(b1);
  EXPECT_EQ(b1->state(), CircuitState::Closed);
  EXPECT_EQ(b1->total_requests(), kAtOnce);
  EXPECT_EQ(health("p1"), (database::test::Table{{"1", "0", "1", "0", "NULL"}}));
  EXPECT_TRUE(health("p2").empty());
  EXPECT_TRUE(route_->events().empty());
}

TEST_F(FaultHarnessTest, HalfOpenLetsOneProbeAtATimeACancelledProbeFreesItsSlotAndSuccessesClose) {
  const std::string overloaded = R"({"error":"busy"})";
  start_phase(Script::json(503, overloaded));
  wave(kAtOnce);
  auto b1 = router_->find_circuit_breaker(AppType::Claude, "p1");
  ASSERT_TRUE(b1);
  ASSERT_EQ(b1->state(), CircuitState::Open);
  const auto failed_row = health("p1");

  // Still cooling down: p1 is left out of every chain.
  clock_.advance(59s);
  for (const auto& o : wave(4)) {
    EXPECT_EQ(o.attempts.size(), 1u);
    EXPECT_EQ(o.served_by, "p2");
  }

  // Cooled down: one probe goes through and is held; the rest are refused at p1 and served by p2.
  clock_.advance(1s);
  AsyncEvent never;
  faulty_.set_script(Script::json(200, R"({"id":"msg_1"})").hold_head(never));
  const std::size_t before = faulty_.request_count();
  std::vector<asio::strand<asio::io_context::executor_type>> strands;
  std::vector<std::unique_ptr<asio::cancellation_signal>> signals;
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Outcome> done;
  std::size_t cancelled = 0;
  std::vector<bool> finished(kAtOnce, false);
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    strands.push_back(asio::make_strand(io_.context()));
    signals.push_back(std::make_unique<asio::cancellation_signal>());
    asio::co_spawn(strands.back(), driver_->forward_one(),
                   asio::bind_cancellation_slot(signals.back()->slot(), [&, i](std::exception_ptr e, Outcome o) {
                     std::lock_guard lock(mutex);
                     finished[i] = true;
                     if (e) {
                       ++cancelled;
                     } else {
                       done.push_back(std::move(o));
                     }
                     cv.notify_all();
                   }));
  }
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done.size() == kAtOnce - 1; });
  }
  faulty_.wait_for_requests(before + 1);
  EXPECT_EQ(faulty_.request_count(), before + 1) << "one probe at a time";
  EXPECT_EQ(b1->state(), CircuitState::HalfOpen);
  EXPECT_EQ(b1->probes_in_flight(), 1u);
  for (const auto& o : done) {
    EXPECT_EQ(o.served_by, "p2");
    ASSERT_FALSE(o.attempts.empty());
    EXPECT_EQ(o.attempts[0].provider, "p1");
    EXPECT_FALSE(o.attempts[0].admitted);
  }
  // The client of the probe goes away: its task is cancelled before any outcome is recorded.
  for (std::size_t i = 0; i < kAtOnce; ++i) {
    // On the request's own strand, and only while it still runs.
    asio::post(strands[i], [&, i] {
      {
        std::lock_guard lock(mutex);
        if (finished[i]) return;
      }
      signals[i]->emit(asio::cancellation_type::terminal);
    });
  }
  {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return done.size() + cancelled == kAtOnce; });
  }
  EXPECT_EQ(cancelled, 1u);
  EXPECT_EQ(b1->probes_in_flight(), 0u) << "the cancelled probe freed its slot";
  EXPECT_EQ(b1->state(), CircuitState::HalfOpen);
  EXPECT_EQ(health("p1"), failed_row) << "a cancelled probe records nothing";

  // Healthy again: probes go one at a time and two successes close the breaker.
  faulty_.set_script(Script::json(200, R"({"id":"msg_1"})"));
  driver_->reset_probes_max();
  std::size_t probe_successes = 0;
  for (const auto& o : wave(kAtOnce)) {
    EXPECT_TRUE(o.served_by) << o.error;
    for (const auto& a : o.attempts) probe_successes += a.probe && a.exchange.ok ? 1 : 0;
  }
  for (int i = 0; i < kSuccessThreshold && b1->state() != CircuitState::Closed; ++i) {
    for (const auto& o : wave(1)) {
      EXPECT_EQ(o.served_by, "p1");
      for (const auto& a : o.attempts) probe_successes += a.probe && a.exchange.ok ? 1 : 0;
    }
  }
  EXPECT_EQ(driver_->probes_max(), 1);
  EXPECT_EQ(b1->state(), CircuitState::Closed);
  EXPECT_EQ(probe_successes, std::size_t(kSuccessThreshold));
  auto row = health("p1");
  ASSERT_EQ(row.size(), 1u);
  EXPECT_EQ(row[0][0], "1");
  EXPECT_EQ(row[0][1], "0");
  EXPECT_EQ(row[0][4], "NULL");
}

}  // namespace
}  // namespace vevodaz::proxy
