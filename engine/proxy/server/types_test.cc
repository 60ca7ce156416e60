#include "engine/proxy/server/types.h"

#include <limits>

#include <gtest/gtest.h>

#include "engine/proxy/state.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy {
namespace {

TEST(StatusJson, AFreshStatusInMemberOrder) {
  EXPECT_EQ(status_json(ProxyStatus{}),
            R"({"running":false,"address":"","port":0,"active_connections":0,"total_requests":0,)"
            R"("success_requests":0,"failed_requests":0,"success_rate":0.0,"uptime_seconds":0,)"
            R"("current_provider":null,"current_provider_id":null,"last_request_at":null,"last_error":null,)"
            R"("failover_count":0,"active_targets":[],"write_queue_waits":0,"exposed_to_network":false})");
}

TEST(StatusJson, FilledStatusWithItsThirtyTwoBitRate) {
  ProxyStatus s;
  s.running = true;
  s.address = "::1";
  s.port = 15721;
  s.active_connections = 1;
  s.total_requests = 3;
  s.success_requests = 2;
  s.failed_requests = 1;
  s.success_rate = static_cast<float>(2) / static_cast<float>(3) * 100.0f;
  s.uptime_seconds = 9;
  s.current_provider = "Relay \"A\"";
  s.current_provider_id = "p1";
  s.last_request_at = "2024-01-01T00:00:00+00:00";
  s.failover_count = 1;
  s.active_targets = {{"claude", "Relay", "p1"}};
  s.write_queue_waits = 4;
  s.exposed_to_network = true;
  EXPECT_EQ(status_json(s),
            R"({"running":true,"address":"::1","port":15721,"active_connections":1,"total_requests":3,)"
            R"("success_requests":2,"failed_requests":1,"success_rate":66.66667,"uptime_seconds":9,)"
            R"("current_provider":"Relay \"A\"","current_provider_id":"p1","last_request_at":"2024-01-01T00:00:00+00:00",)"
            R"("last_error":null,"failover_count":1,"active_targets":[{"app_type":"claude","provider_name":"Relay","provider_id":"p1"}],)"
            R"("write_queue_waits":4,"exposed_to_network":true})");
}

TEST(FormatF32, ShortestTextOfTheThirtyTwoBitValue) {
  EXPECT_EQ(format_f32(0.1f), "0.1") << "not the double 0.10000000149011612";
  EXPECT_EQ(format_f32(100.0f), "100.0");
  EXPECT_EQ(format_f32(0.0f), "0.0");
  EXPECT_EQ(format_f32(1e20f), "1e20");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(format_f32(std::numeric_limits<float>::infinity()), "null");
}

TEST(SuccessRate, ThirtyTwoBitArithmeticPrintsAsItsShortestText) {
  struct Case {
    std::uint64_t success, total;
    const char* text;
  };
  // The first four differ from a double quotient rounded to 32 bits (66.666664, 33.333332, ...).
  const Case cases[] = {{2, 3, "66.66667"}, {1, 3, "33.333336"}, {5, 6, "83.33333"}, {2, 7, "28.57143"},
                        {3, 3, "100.0"},    {0, 5, "0.0"}};
  for (const Case& c : cases) {
    EXPECT_EQ(format_f32(success_rate_of(c.success, c.total)), c.text) << c.success << " of " << c.total;
  }
}

TEST(ActiveConnectionGuard, CountsSaturateAndTheGuardLowersFromAnyThread) {
  auto status = std::make_shared<Guarded<ProxyStatus>>();
  status->with([](ProxyStatus& s) { s.total_requests = std::numeric_limits<std::uint64_t>::max(); });
  auto guard = ActiveConnectionGuard::begin(status, "2024-01-01T00:00:00+00:00");
  auto second = ActiveConnectionGuard::begin(status, "2024-01-01T00:00:01+00:00");
  EXPECT_EQ(status->get().active_connections, 2u);
  EXPECT_EQ(status->get().total_requests, std::numeric_limits<std::uint64_t>::max());
  EXPECT_EQ(status->get().last_request_at, "2024-01-01T00:00:01+00:00");
  // No async runtime anywhere: a plain thread drops the guard.
  std::thread([g = std::move(guard)]() mutable { g.release(); }).join();
  EXPECT_EQ(status->get().active_connections, 1u);
  second.release();
  second.release();
  EXPECT_EQ(status->get().active_connections, 0u);
  status->with([](ProxyStatus& s) { s.active_connections = 0; });
  { auto g = ActiveConnectionGuard::begin(status, "t"); status->with([](ProxyStatus& s) { s.active_connections = 0; }); }
  EXPECT_EQ(status->get().active_connections, 0u) << "never below zero";
}

TEST(ProxyState, SnapshotComputesUptimeAndActiveTargets) {
  testing::ManualClock clock;
  ProxyState state = ProxyState::create(ProxyConfig{}, nullptr, nullptr, &clock);
  state.start_time->set(clock.steady_now());
  clock.advance(std::chrono::milliseconds(2900));
  state.current_providers->with([](CurrentProviders& m) { m["codex"] = {"p2", "Two"}; });
  ProxyStatus s = state.status_snapshot();
  EXPECT_EQ(s.uptime_seconds, 2u);
  EXPECT_EQ(s.active_targets, (std::vector<ActiveTarget>{{"codex", "Two", "p2"}}));
  EXPECT_EQ(state.status->get().uptime_seconds, 0u) << "the shared record is not written";
  EXPECT_TRUE(state.status->get().active_targets.empty());
}

}  // namespace
}  // namespace vevodaz::proxy
