/*
 * Runs the loopback check against a real proxy service, with a fake HTTP server playing a system
 * proxy that answers in its place. Some tests run the coroutine directly with injected proxy
 * settings; others go through spawn_loopback_check and set HTTP_PROXY instead. Results are read
 * from three places: captured warnings, events recorded by the application handle, and requests
 * that reached the fake server. The last test covers shutdown, where a check must be over before
 * its executor is destroyed.
 */
#include "engine/mode/controller/loopback_check.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/serialize.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/mode/controller/controller.h"
#include "engine/platform/system_proxy.h"
#include "engine/services/proxy/proxy_service.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::controller {
namespace {

using services::proxy::ProxyService;
using testing::FakeHttpServer;

// Records events and lets the test wait for a number of them.
class WaitingAppHandle final : public vevodaz::proxy::AppHandle {
 public:
  // May run on an executor thread while the test thread reads, hence the mutex. The payload is
  // stored as JSON text so that tests can compare it exactly.
  std::expected<void, std::string> emit(std::string_view event, const boost::json::value& payload) override {
    std::lock_guard lock(mutex_);
    events_.emplace_back(std::string(event), boost::json::serialize(payload));
    arrived_.notify_all();
    return {};
  }
  void refresh_tray_menu() override {}
  void schedule_tray_status_check() override {}
  boost::asio::awaitable<Result<bool>> record_failover_route(AppType, std::string) override { co_return false; }

  // The count is tested before sleeping, so events that came earlier are included. There is no
  // time limit: the call returns only when enough events have arrived.
  std::vector<std::pair<std::string, std::string>> wait_for(std::size_t count) {
    std::unique_lock lock(mutex_);
    arrived_.wait(lock, [&] { return events_.size() >= count; });
    return events_;
  }
  std::vector<std::pair<std::string, std::string>> events() {
    std::lock_guard lock(mutex_);
    return events_;
  }

 private:
  std::mutex mutex_;
  std::condition_variable arrived_;
  std::vector<std::pair<std::string, std::string>> events_;
};

// Counts the mode controller's warnings that open with "[MODE] ", so other messages in the same
// log do not disturb the numbers.
int warnings(const testing::LogCapture& logs) {
  int n = 0;
  for (const auto& r : logs.records()) {
    n += r.target == "mode::controller" && r.level == spdlog::level::warn && r.message.starts_with("[MODE] ");
  }
  return n;
}

class LoopbackCheckTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    // Proxy variables from the machine running the tests would otherwise change where the probe
    // goes.
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy"}) {
      home_.unset_env(name);
    }
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    auto global = db_->get_global_proxy_config();
    ASSERT_TRUE(global.has_value());
    // Port 0 lets the system pick a free port, so the tests do not depend on a fixed one.
    global->listen_port = 0;
    ASSERT_TRUE(db_->update_global_proxy_config(*global).has_value());
  }
  void TearDown() override {
    // Background tasks end before the server is stopped, so no check is still using it.
    if (proxy_) proxy_->shutdown_tasks();
    if (proxy_ && proxy_->is_running()) (void)io_.run(proxy_->stop());
  }
  // Call once per service: it replaces proxy_, attaches the recording handle and stores the origin
  // that the expected messages contain.
  void start(services::proxy::ProxyServiceOptions options = {}) {
    proxy_ = ProxyService::create(db_, std::move(options));
    proxy_->set_app_handle(app_);
    auto started = io_.run(proxy_->start());
    ASSERT_TRUE(started.has_value()) << started.error();
    auto urls = io_.run(proxy_->build_proxy_urls());
    ASSERT_TRUE(urls.has_value());
    origin_ = urls->first;
  }
  // Builds probe options with a fake system proxy setting. No value stands for a machine without a
  // system proxy, so the probe goes straight to the service.
  static proxy::loopback_probe::ProbeOptions through(std::optional<std::string> http_proxy) {
    auto fake = std::make_shared<platform::FakeSystemProxy>();
    platform::SystemProxySettings settings;
    settings.http_proxy = std::move(http_proxy);
    fake->set(settings);
    proxy::loopback_probe::ProbeOptions options;
    options.system_proxy = fake;
    return options;
  }

  testing::IoRunner io_{2};
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<ProxyService> proxy_;
  std::shared_ptr<WaitingAppHandle> app_ = std::make_shared<WaitingAppHandle>();
  std::string origin_;
  // Answers 200 with a foreign body, so a check that looked at the status alone would take it for
  // success.
  FakeHttpServer system_proxy_{[](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {}, "a page of the office proxy"};
  }};
};

TEST_F(LoopbackCheckTest, OurProxyAnsweringForItselfIsSilent) {
  start();
  testing::LogCapture logs;
  io_.run(run_loopback_check(proxy_, AppType::Codex, true, through(std::nullopt)));
  EXPECT_EQ(warnings(logs), 0);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(LoopbackCheckTest, ASystemProxyAnsweringForOursIsWarnedAndAnnounced) {
  start();
  testing::LogCapture logs;
  io_.run(run_loopback_check(proxy_, AppType::GrokBuild, true, through(system_proxy_.base_url())));
  EXPECT_EQ(logs.count("mode::controller", spdlog::level::warn,
                       "[MODE] grokbuild 的本地路由 " + origin_ +
                           " 按系统代理访问回不到 Vevodaz（返回的不是本地路由的响应（HTTP 200 OK）），客户端的请求可能被系统代理接走"),
            1);
  const auto events = app_->events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].first, "proxy-loopback-hijacked");
  EXPECT_EQ(events[0].second, R"({"appType":"grokbuild","origin":")" + origin_ + R"("})");

  // Not announced: only the warning.
  io_.run(run_loopback_check(proxy_, AppType::Codex, false, through(system_proxy_.base_url())));
  // The log capture spans both runs, so the second warning brings the total to two, while the
  // event count stays at one.
  EXPECT_EQ(warnings(logs), 2);
  EXPECT_EQ(app_->events().size(), 1u);
}

TEST_F(LoopbackCheckTest, NoProbeWithoutALoopbackOriginOrWithoutURLs) {
  // A client-host setting naming a LAN address: the origin is not loopback.
  services::proxy::ProxyServiceOptions lan;
  // Makes the service build its URLs with this host, so the check has an origin but must not probe
  // it.
  lan.client_host = [] { return std::optional<std::string>("192.168.1.20"); };
  start(std::move(lan));
  testing::LogCapture logs;
  io_.run(run_loopback_check(proxy_, AppType::Codex, true, through(system_proxy_.base_url())));
  (void)io_.run(proxy_->stop());
  // The fake server would have answered a probe, so an empty request list shows that the check
  // ended before it.
  EXPECT_TRUE(system_proxy_.requests().empty());
  // Listen port 0 with the server stopped: no URLs. (The start above saved its bound port.)
  auto global = db_->get_global_proxy_config();
  ASSERT_TRUE(global.has_value());
  global->listen_port = 0;
  ASSERT_TRUE(db_->update_global_proxy_config(*global).has_value());
  // A new service that was not started has no bound port, and the stored port has just been set
  // back to 0.
  auto stopped = ProxyService::create(db_);
  io_.run(run_loopback_check(stopped, AppType::Codex, true, through(system_proxy_.base_url())));
  EXPECT_TRUE(system_proxy_.requests().empty());
  EXPECT_EQ(warnings(logs), 0);
  EXPECT_TRUE(app_->events().empty());
}

TEST_F(LoopbackCheckTest, OnlyCodexAndGrokBuildStartAProbe) {
  // The system proxy here is the environment's, as on any Linux machine.
  home_.set_env("HTTP_PROXY", system_proxy_.base_url());
  start();
  auto state = AppState::create(db_, nullptr, proxy_);
  for (AppType app : {AppType::Claude, AppType::ClaudeDesktop, AppType::Gemini}) {
    EXPECT_FALSE(checks_loopback(app)) << as_str(app);
    // Returns without starting a task, so these three tools add neither an event nor a request to
    // the totals below.
    spawn_loopback_check(io_.executor(), state, app, true);
  }
  spawn_loopback_check(io_.executor(), state, AppType::Codex, true);
  spawn_loopback_check(io_.executor(), state, AppType::GrokBuild, true);
  // The checks run in the background; waiting for both events also means that both probes have
  // been sent.
  const auto events = app_->wait_for(2);
  EXPECT_EQ(events.size(), 2u);
  EXPECT_EQ(system_proxy_.requests().size(), 2u);
  std::vector<std::string> apps;
  // Keeps the text up to the first comma, such as {"appType":"codex", and so leaves out the
  // origin, whose port changes from run to run.
  for (const auto& [name, payload] : events) apps.push_back(payload.substr(0, payload.find(',')));
  // The two checks may finish in either order.
  std::sort(apps.begin(), apps.end());
  EXPECT_EQ(apps, (std::vector<std::string>{R"({"appType":"codex")", R"({"appType":"grokbuild")"}));
}

// Quitting just after an enter: the engine's shutdown cancels the loopback check it started and
// waits for its end, so the executor it ran on may go at once. Once before the check got far, and
// once with its probe held in flight by the system proxy until the shutdown has begun.
TEST_F(LoopbackCheckTest, ShutdownCancelsAndJoinsTheChecksItStarted) {
  for (bool hold_probe : {false, true}) {
    SCOPED_TRACE(hold_probe ? "probe in flight" : "at once");
    std::promise<void> arrived;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    FakeHttpServer system_proxy([&](const FakeHttpServer::Request&) {
      // Only the first request is held. The exchange also ensures that the promise is fulfilled
      // once, since a second set_value would throw.
      if (hold_probe && first.exchange(false)) {
        arrived.set_value();
        released.wait();
      }
      return FakeHttpServer::Response{200, {}, "a page of the office proxy"};
    });
    home_.set_env("HTTP_PROXY", system_proxy.base_url());
    start();
    auto state = AppState::create(db_, nullptr, proxy_);
    {
      // A separate runner, so that it can be destroyed while the proxy service goes on running on
      // io_.
      auto engine = std::make_unique<testing::IoRunner>(1);  // the executor the enter ran on
      spawn_loopback_check(engine->executor(), state, AppType::Codex, true);
      if (hold_probe) {
        arrived.get_future().wait();
        // Shutdown waits for the check, and the check waits for the held answer. It therefore runs
        // on another thread, leaving this one free to release the answer.
        auto quitting = std::async(std::launch::async, [&] { proxy_->shutdown_tasks(); });
        release.set_value();
        quitting.get();
        EXPECT_EQ(app_->events().size(), 1u) << "the check in flight finished before the shutdown returned";
      } else {
        proxy_->shutdown_tasks();
      }
      // Must be zero before the runner goes, because a task left over would still be using its
      // executor.
      EXPECT_EQ(proxy_->running_tasks(), 0u);
      engine.reset();
    }
    // Nothing more starts once the engine is shutting down.
    auto late = std::make_unique<testing::IoRunner>(1);
    spawn_loopback_check(late->executor(), state, AppType::Codex, true);
    EXPECT_EQ(proxy_->running_tasks(), 0u);
    late.reset();
    (void)io_.run(proxy_->stop());
    // The second pass gets an empty handle, so its expected single event cannot be mixed up with
    // one from the first pass.
    if (!hold_probe) app_ = std::make_shared<WaitingAppHandle>();
  }
}

}  // namespace
}  // namespace vevodaz::mode::controller
