/*
 * Checks `try_switch` against fake application handles, without a real front end or mode
 * controller. The first test walks a table of conditions, with a fresh handle, log capture and
 * manager for each row, and compares the result, the recorded routes, the tray refreshes, the
 * events and the log line. The second holds one switch open inside `record_failover_route` and
 * shows that the same pair is refused until that switch ends. Both tests also check that no key is
 * left behind.
 */
#include "engine/proxy/resilience/failover_switch.h"

#include <future>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/core/async_mutex.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/recording_app_handle.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
using testing::RecordingAppHandle;

constexpr std::string_view kSwitchTarget = "proxy::failover_switch";

TEST(FailoverSwitchTest, SwitchesOnlyWhenEveryConditionHolds) {
  struct Case {
    const char* name;
    std::string app;
    bool proxy_mode;
    bool with_handle;
    // Also set in rows that never reach the controller; there it shows that an earlier check
    // decided the result.
    Result<bool> controller;              // what record_failover_route answers
    std::optional<std::string> emit_failure;
    Result<bool> expected;
    // True as soon as the controller was asked, even if it declined or failed: the "controller
    // declined" row has one recorded route but no switch.
    bool route_recorded;
    bool switched;                        // tray refreshed and event sent (or its failure logged)
    std::string log;                      // a line that must be logged (at `level`)
    spdlog::level::level_enum level;
    bool engine_state = true;             // what has_engine_state answers
    bool event_sent = false;              // the event goes out although nothing switched
  };
  // Take "event not sent" as an example: the controller answers true and the emit fails with
  // "window closed". The result is still true and the tray is refreshed once, but no event is
  // recorded and the error line appears once.
  const std::vector<Case> cases = {
      {"switched", "claude", true, true, true, std::nullopt, true, true, true, "[FO-001] 切换: claude → Backup",
       spdlog::level::info},
      {"unknown tool name", "nope", true, true, true, std::nullopt, false, false, false, "", spdlog::level::info},
      {"tool not in proxy mode", "codex", false, true, true, std::nullopt, false, false, false,
       "[Failover] codex 不在路由模式，跳过切换", spdlog::level::debug},
      {"no application handle", "claude", true, false, true, std::nullopt, false, false, false,
       "[FO-001] 切换: claude → Backup", spdlog::level::info},
      {"controller declined", "claude", true, true, false, std::nullopt, false, true, false, "", spdlog::level::info},
      {"controller failed", "gemini", true, true,
       std::unexpected(AppError::message("供应商不存在: p2")), std::nullopt,
       std::unexpected(AppError::message("供应商不存在: p2")), true, false, "", spdlog::level::info},
      {"event not sent: still switched", "claude", true, true, true, "window closed", true, true, true,
       "[Failover] 发射事件失败: window closed", spdlog::level::err},
      {"no engine state: event without a switch", "claude", true, true, true, std::nullopt, false, false, false,
       "[FO-001] 切换: claude → Backup", spdlog::level::info, false, true},
  };
  testing::IoRunner io(1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testing::LogCapture logs;
    auto handle = std::make_shared<RecordingAppHandle>();
    handle->answer_failover_with(c.controller);
    if (c.emit_failure) handle->fail_emits_with(*c.emit_failure);
    handle->set_engine_state_available(c.engine_state);
    std::vector<AppType> asked;
    // `asked` is captured by reference so that the test can count the mode checks after the call.
    FailoverSwitchManager manager([&, proxy = c.proxy_mode](AppType app) {
      asked.push_back(app);
      return proxy;
    });

    auto result = io.run(manager.try_switch(c.with_handle ? handle : nullptr, c.app, "p2", "Backup"));
    ASSERT_EQ(result.has_value(), c.expected.has_value());
    if (result) {
      EXPECT_EQ(*result, *c.expected);
    } else {
      EXPECT_EQ(result.error().to_string(), c.expected.error().to_string());
    }
    EXPECT_EQ(manager.pending_count(), 0u);
    // "nope" fails to parse before the mode is looked at, so the check is not called for it.
    EXPECT_EQ(asked.size(), c.app == "nope" ? 0u : 1u);

    const auto routes = handle->failover_routes();
    ASSERT_EQ(routes.size(), c.route_recorded ? 1u : 0u);
    if (c.route_recorded) EXPECT_EQ(routes[0].second, "p2");
    EXPECT_EQ(handle->tray_refreshes(), c.switched ? 1 : 0);
    const auto events = handle->events();
    if ((c.switched || c.event_sent) && !c.emit_failure) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "provider-switched");
      // The comparison is on the exact text, so it also fixes the order in which `try_switch` adds
      // the three fields.
      EXPECT_EQ(boost::json::serialize(events[0].second),
                R"({"appType":")" + c.app + R"(","providerId":"p2","source":"failover"})");
    } else {
      EXPECT_TRUE(events.empty());
    }
    if (!c.log.empty()) EXPECT_EQ(logs.count(kSwitchTarget, c.level, c.log), 1);
  }
}

// An application handle whose route recording waits until the test lets it finish.
class GatedAppHandle final : public AppHandle {
 public:
  std::expected<void, std::string> emit(std::string_view, const boost::json::value&) override { return {}; }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override {
    // A promise can be set just once, so a handle of this class serves a single route recording; a
    // second one would throw here.
    entered.set_value();
    co_await gate.wait();
    co_return true;
  }
  std::promise<void> entered;
  AsyncEvent gate;
};

TEST(FailoverSwitchTest, ASecondSwitchForTheSamePairIsSkippedWhileTheFirstRuns) {
  testing::IoRunner io(2);
  testing::LogCapture logs;
  auto handle = std::make_shared<GatedAppHandle>();
  FailoverSwitchManager manager([](AppType) { return true; });

  auto first = asio::co_spawn(io.context(), manager.try_switch(handle, "claude", "p2", "Backup"), asio::use_future);
  // Blocks until the first switch is inside `record_failover_route`. Its key is in the set by
  // then, which makes the checks below independent of thread timing.
  handle->entered.get_future().get();
  EXPECT_TRUE(manager.is_pending("claude", "p2"));

  // This call finishes while the gate is still closed, so it cannot have waited for the first
  // switch.
  auto second = io.run(manager.try_switch(handle, "claude", "p2", "Backup"));
  ASSERT_TRUE(second.has_value());
  EXPECT_FALSE(*second);
  EXPECT_EQ(logs.count(kSwitchTarget, spdlog::level::debug, "[Failover] 切换已在进行中，跳过: claude -> p2"), 1);
  // The whole tool name is part of the key: "claude-desktop:p2" is not matched by the pending
  // "claude:p2".
  EXPECT_FALSE(manager.is_pending("claude-desktop", "p2"));

  handle->gate.set();
  auto done = first.get();
  ASSERT_TRUE(done.has_value());
  EXPECT_TRUE(*done);
  // The key is removed by a local of the coroutine, which is destroyed before the result reaches
  // the future, so no further wait is needed here.
  EXPECT_FALSE(manager.is_pending("claude", "p2"));
  EXPECT_EQ(manager.pending_count(), 0u);
}

}  // namespace
}  // namespace vevodaz::proxy
