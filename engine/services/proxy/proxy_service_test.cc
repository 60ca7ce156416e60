#include "engine/services/proxy/proxy_service.h"

#include <future>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>

#include "engine/core/proxy_placeholder.h"
#include "engine/database/dao/dao_test_support.h"
#include "engine/formats/json/reader.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/raw_http_client.h"
#include "testing/recording_app_handle.h"

namespace vevodaz::services::proxy {
namespace {

namespace asio = boost::asio;
using database::GlobalProxyConfig;
using database::test::must;

// A wildcard address tells a server to listen everywhere but is no destination for a client, so
// the origin names the loopback address of the same family.
TEST(ProxyOrigin, WildcardsBecomeLoopbackAndIpv6GoesInBrackets) {
  struct Case {
    const char* host;
    std::uint16_t port;
    const char* origin;
  };
  // The edges are an address already in brackets, which must not get a second pair, and
  // "0.0.0.0.0", which only resembles the wildcard and so passes through unchanged. Ports 1 and
  // 65535 are the ends of the usable range.
  const Case cases[] = {
      {"0.0.0.0", 15721, "http://127.0.0.1:15721"}, {"::", 15721, "http://[::1]:15721"},
      {"fe80::1", 8080, "http://[fe80::1]:8080"},   {"[::1]", 1, "http://[::1]:1"},
      {"localhost", 15721, "http://localhost:15721"}, {"0.0.0.0.0", 2, "http://0.0.0.0.0:2"},
      {"127.0.0.1", 65535, "http://127.0.0.1:65535"},
  };
  for (const auto& c : cases) EXPECT_EQ(proxy_origin(c.host, c.port), c.origin) << c.host;
}

// Gives each test a service over the fixture's database, with a manual clock, a recording
// application handle and a client host the test can change.
class ProxyServiceTest : public database::test::DaoTest {
 protected:
  void SetUp() override {
    DaoTest::SetUp();
    ProxyServiceOptions options;
    options.clock = &clock_;
    // Reads the member at each call, so a test can assign client_host_ after SetUp and the service
    // sees the new value.
    options.client_host = [this] { return client_host_; };
    // Copied here while still empty: filling readers_ later in a test would not reach the service.
    options.readers = readers_;
    service_ = ProxyService::create(db_, std::move(options));
    service_->set_app_handle(app_);
  }
  void TearDown() override {
    // Only a server in the slot is stopped here. A test that starts one with start_with must stop
    // it itself.
    if (service_ && service_->is_running()) (void)io_.run(service_->stop());
  }

  // Writes past the service, so a running server is not told. Several tests use this to make the
  // stored configuration differ from the one the server was started with.
  void set_global(GlobalProxyConfig g) { must(db().update_global_proxy_config(std::move(g))); }
  GlobalProxyConfig global() { return must(db().get_global_proxy_config()); }

  testing::IoRunner io_{3};
  testing::ManualClock clock_;
  std::optional<std::string> client_host_;
  PlaceholderReaders readers_;
  std::shared_ptr<testing::RecordingAppHandle> app_ = std::make_shared<testing::RecordingAppHandle>();
  // Declared last so that it is destroyed first, while the clock it points to and the client host
  // its callback reads still exist.
  std::shared_ptr<ProxyService> service_;
};

TEST_F(ProxyServiceTest, StartSavesASystemChosenPortInEveryRow) {
  // The master switch is stored as off and the port as 0, so both the "1" and the port number in
  // the rows below can only come from the start.
  set_global(GlobalProxyConfig{false, "127.0.0.1", 0, true});
  auto info = io_.run(service_->start());
  ASSERT_TRUE(info) << info.error();
  EXPECT_NE(info->port, 0);
  EXPECT_TRUE(service_->is_running());
  // The configuration is global but stored once per tool, so all four rows must carry the bound
  // port and the switch, not just the row of one tool.
  EXPECT_EQ(rows("SELECT app_type, listen_port, proxy_enabled FROM proxy_config ORDER BY app_type"),
            (database::test::Table{{"claude", std::to_string(info->port), "1"},
                                   {"codex", std::to_string(info->port), "1"},
                                   {"gemini", std::to_string(info->port), "1"},
                                   {"grokbuild", std::to_string(info->port), "1"}}));
  EXPECT_EQ(app_->tray_status_checks(), 1) << "the tray is told after a start";

  // A second start reports the held server and starts nothing.
  auto again = io_.run(service_->start());
  ASSERT_TRUE(again) << again.error();
  EXPECT_EQ(again->port, info->port);

  auto stopped = io_.run(service_->stop());
  ASSERT_TRUE(stopped) << stopped.error();
  EXPECT_FALSE(service_->is_running());
  EXPECT_FALSE(global().proxy_enabled) << "the master switch goes off with the server";
  // Stopping an empty slot is an error rather than a quiet success, so a caller that may find no
  // server has to expect this text.
  auto none = io_.run(service_->stop());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error(), "代理服务器未运行");
}

// The slot probe never waits; with nobody holding the slot it tells a held server from none.
TEST_F(ProxyServiceTest, SlotProbeFollowsTheHeldServer) {
  EXPECT_EQ(service_->try_server_slot(), ProxyService::SlotProbe::Stopped);
  set_global(GlobalProxyConfig{false, "127.0.0.1", 0, true});
  auto info = io_.run(service_->start());
  ASSERT_TRUE(info) << info.error();
  EXPECT_EQ(service_->try_server_slot(), ProxyService::SlotProbe::Running);
  ASSERT_TRUE(io_.run(service_->stop()));
  EXPECT_EQ(service_->try_server_slot(), ProxyService::SlotProbe::Stopped);
}

TEST_F(ProxyServiceTest, AStartThatFailsNamesWhy) {
  // The address cannot be parsed, so the start fails before anything listens. The expected text
  // nests three layers: the service's prefix, the server's bind error and the address parser's own
  // message.
  set_global(GlobalProxyConfig{true, "not an address", 0, false});
  auto r = io_.run(service_->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "启动代理服务器失败: 地址绑定失败: 无效的地址: invalid IP address syntax");
  EXPECT_FALSE(service_->is_running());
  EXPECT_EQ(app_->tray_status_checks(), 1) << "the tray is told whatever the outcome";
}

// Without one lock held across check, start and store, both starts could find the slot empty and
// each bind its own system-chosen port.
TEST_F(ProxyServiceTest, TwoConcurrentStartsShareOneServer) {
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  // Both coroutines are launched before either result is awaited, which lets them overlap on the
  // runner.
  auto a = asio::co_spawn(io_.context(), service_->start(), asio::use_future);
  auto b = asio::co_spawn(io_.context(), service_->start(), asio::use_future);
  auto ra = a.get();
  auto rb = b.get();
  ASSERT_TRUE(ra) << ra.error();
  ASSERT_TRUE(rb) << rb.error();
  EXPECT_EQ(ra->port, rb->port);
  auto held = service_->server();
  ASSERT_NE(held, nullptr);
  EXPECT_EQ(held->get_status().port, ra->port);
  // The saved port must belong to the server that is held. A second server's port written over it
  // would send the tools to the wrong place.
  EXPECT_EQ(global().listen_port, ra->port);
}

// A stop holds at the point where its server has ended and its switch is still on, until a start
// has reached the lifecycle lock: whatever order they finish in, the master switch afterwards says
// whether a server runs.
TEST_F(ProxyServiceTest, AStartCrossingAStopLeavesTheSwitchMatchingTheServer) {
  using Step = ProxyServiceOptions::Step;
  // The events and the flag are shared pointers because the callback copies them and lives in the
  // service, which outlasts this test body.
  auto stop_holding = std::make_shared<AsyncEvent>();
  auto start_locking = std::make_shared<AsyncEvent>();
  // Stays false during the preparatory start, so that start passes its pause point without setting
  // start_locking. Otherwise the event would already be set and the stop would not wait for the
  // second start.
  auto armed = std::make_shared<std::atomic<bool>>(false);
  ProxyServiceOptions options;
  options.clock = &clock_;
  options.client_host = [this] { return client_host_; };
  options.pause_at = [=](Step step) -> asio::awaitable<void> {
    if (!armed->load()) co_return;
    if (step == Step::StartLocking) {
      // The start signals and goes on without waiting. It signals before taking the lifecycle
      // lock, which the paused stop is holding; a signal sent after the lock was taken would leave
      // both waiting forever.
      start_locking->set();
    } else {
      stop_holding->set();
      co_await start_locking->wait();
    }
  };
  // Replaces the service from SetUp, since pause_at can only be given at creation. This one has no
  // application handle.
  service_ = ProxyService::create(db_, std::move(options));
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  ASSERT_TRUE(io_.run(service_->start()));
  ASSERT_TRUE(global().proxy_enabled);

  armed->store(true);
  auto stop = asio::co_spawn(io_.context(), service_->stop(), asio::use_future);
  // Waits until the stop is inside the gap before the start is launched, so the crossing happens
  // on every run and does not depend on timing.
  io_.run(stop_holding->wait());
  auto start = asio::co_spawn(io_.context(), service_->start(), asio::use_future);
  auto stopped = stop.get();
  auto started = start.get();
  ASSERT_TRUE(stopped) << stopped.error();
  ASSERT_TRUE(started) << started.error();
  EXPECT_TRUE(service_->is_running()) << "the start came after the stop";
  // The stop still has to write "off" when the start arrives. The start gets the lock only after
  // that write, so its own "on" is the last one.
  EXPECT_TRUE(global().proxy_enabled) << "the switch is on under a running server";
}

TEST_F(ProxyServiceTest, StartWithLeavesTheSlotAloneAndStopsAServerWhosePortCannotBeSaved) {
  // start_with takes its configuration as an argument and only hands the server back, so the slot
  // stays empty although a server is listening.
  auto started = io_.run(service_->start_with(ProxyConfig{"127.0.0.1", 0, false}));
  ASSERT_TRUE(started) << started.error();
  EXPECT_FALSE(service_->is_running()) << "the caller stores the server";
  EXPECT_TRUE((*started)->get_status().running);
  // TearDown looks only at the slot and would miss this server.
  ASSERT_TRUE(io_.run((*started)->stop()));

  // Binding still succeeds without the table; saving the bound port does not, because it first
  // reads the global configuration. That is why the error below is the one for reading.
  sql("DROP TABLE proxy_config");
  auto failed = io_.run(service_->start_with(ProxyConfig{"127.0.0.1", 0, false}));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().starts_with("获取全局代理配置失败: 数据库错误: ")) << failed.error();
  EXPECT_FALSE(service_->is_running());

  // The table is still gone, yet the bind error is returned: binding comes first, and a failed
  // bind never reaches the port save.
  auto bad = io_.run(service_->start_with(ProxyConfig{"not an address", 0, false}));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "地址绑定失败: 无效的地址: invalid IP address syntax");
}

TEST_F(ProxyServiceTest, AFixedPortIsNeverWrittenBack) {
  set_global(GlobalProxyConfig{true, "127.0.0.1", 15721, true});
  // Compares the database's change counter as well as the port, so even a write that stored the
  // same values again would be noticed.
  const std::string before = total_changes();
  // The configuration asks for 15721 while the bound port is given as 4242. The configured port is
  // not 0, so 4242 must be ignored.
  ASSERT_TRUE(io_.run(service_->persist_ephemeral_listen_port_if_needed(ProxyConfig{"127.0.0.1", 15721, true}, 4242)));
  EXPECT_EQ(total_changes(), before);
  EXPECT_EQ(global().listen_port, 15721);
}

TEST_F(ProxyServiceTest, ProxyUrlsFollowTheBoundPortAndTheClientHost) {
  set_global(GlobalProxyConfig{true, "0.0.0.0", 0, false});
  // With port 0 stored and no server held there is no real port to put in a URL, so the call fails
  // instead of producing one that ends in ":0".
  auto no_port = io_.run(service_->build_proxy_urls());
  ASSERT_FALSE(no_port);
  EXPECT_EQ(no_port.error(), "代理监听端口为 0，但代理服务器尚未运行，无法生成接管地址");

  set_global(GlobalProxyConfig{true, "0.0.0.0", 15721, false});
  auto configured = io_.run(service_->build_proxy_urls());
  ASSERT_TRUE(configured) << configured.error();
  EXPECT_EQ(*configured, std::make_pair(std::string("http://127.0.0.1:15721"), std::string("http://127.0.0.1:15721/v1")));

  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  auto info = io_.run(service_->start());
  ASSERT_TRUE(info) << info.error();
  // The start saved its bound port over the 0. Putting the 0 back means the port in the URLs below
  // can only come from the running server.
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});  // the stored port is 0 again
  // The client host setting wins over the listen address, while the port is still the server's.
  client_host_ = "mymac.lan";
  auto running = io_.run(service_->build_proxy_urls());
  ASSERT_TRUE(running) << running.error();
  const std::string origin = fmt::format("http://mymac.lan:{}", info->port);
  EXPECT_EQ(*running, std::make_pair(origin, origin + "/v1"));
}

TEST_F(ProxyServiceTest, AnUnchangedListenAddressIsAppliedLive) {
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  ASSERT_TRUE(io_.run(service_->start()));
  auto server = service_->server();
  // Starting from the stored configuration keeps the bound port the start saved, so address and
  // port count as unchanged. Port 0 here would be a change and cause a restart.
  GlobalProxyConfig next = global();
  next.enable_logging = true;
  testing::LogCapture logs;
  auto r = io_.run(service_->update_global_config(next));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(service_->server(), server) << "no restart";
  // The held server must see the new value itself; comparing only the database row would not show
  // that it was applied.
  EXPECT_TRUE(server->state().config->get().enable_logging);
  EXPECT_EQ(global(), next);
  EXPECT_EQ(logs.count("vevodaz_lib::services::proxy", spdlog::level::info, "代理配置已实时应用，无需重启代理服务器"), 1);
}

TEST_F(ProxyServiceTest, AChangedPortRestartsTheServer) {
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  auto info = io_.run(service_->start());
  ASSERT_TRUE(info);
  // Keeping this pointer lets the old server's status be read after the slot has moved on to the
  // new one.
  auto old_server = service_->server();
  GlobalProxyConfig next = global();
  next.listen_port = 0;  // the stored port is the bound one: 0 is a change
  testing::LogCapture logs;
  auto r = io_.run(service_->update_global_config(next));
  ASSERT_TRUE(r) << r.error();
  auto new_server = service_->server();
  ASSERT_NE(new_server, nullptr);
  EXPECT_NE(new_server, old_server);
  EXPECT_FALSE(old_server->get_status().running);
  EXPECT_TRUE(new_server->get_status().running);
  EXPECT_EQ(global().listen_port, new_server->get_status().port) << "the new ephemeral port is saved";
  // The client connects in its constructor, so the exception shows that nothing listens on the old
  // port any more.
  EXPECT_THROW(testing::RawHttpClient(info->port), boost::system::system_error);
  EXPECT_EQ(logs.count("vevodaz_lib::services::proxy", spdlog::level::info, "代理配置已更新，服务器已自动重启应用最新配置"),
            1);
}

TEST_F(ProxyServiceTest, AFailedRestartRestoresThePreviousConfiguration) {
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  ASSERT_TRUE(io_.run(service_->start()));
  // Taken after the start, so it holds the bound port, and the restored server is asked to listen
  // on that port again rather than on a new one.
  const GlobalProxyConfig previous = global();
  GlobalProxyConfig next = previous;
  next.listen_address = "not an address";
  testing::LogCapture logs;
  auto r = io_.run(service_->update_global_config(next));
  ASSERT_FALSE(r);
  const std::string failure = "重启代理服务器失败: 地址绑定失败: 无效的地址: invalid IP address syntax";
  // The update still reports failure although a server runs again: the new configuration was not
  // applied, and the suffix tells the user the old one is back.
  EXPECT_EQ(r.error(), failure + "；已按原配置重新启动");
  EXPECT_EQ(logs.count("vevodaz_lib::services::proxy", spdlog::level::warn, failure + "，恢复原配置并重新启动"), 1);
  ASSERT_TRUE(service_->is_running());
  EXPECT_TRUE(service_->server()->get_status().running);
  EXPECT_EQ(global().listen_address, "127.0.0.1");
}

TEST_F(ProxyServiceTest, ARestoreThatFailsToo) {
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  ASSERT_TRUE(io_.run(service_->start()));
  set_global(GlobalProxyConfig{true, "also bad", 0, false});  // stored behind the running server's back
  // The update takes the stored "also bad" as the previous configuration, not the address the
  // server was started with. Both the restart and the restore therefore fail to bind, and the two
  // bind errors are joined in one text.
  auto r = io_.run(service_->update_global_config(GlobalProxyConfig{true, "still bad", 0, false}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(),
            "重启代理服务器失败: 地址绑定失败: 无效的地址: invalid IP address syntax；恢复原配置也失败: "
            "地址绑定失败: 无效的地址: invalid IP address syntax");
  // The old server was already stopped for the restart, so after two failures nothing is left to
  // hold.
  EXPECT_FALSE(service_->is_running());
  EXPECT_EQ(global().listen_address, "also bad") << "the previous configuration was saved back";
}

TEST_F(ProxyServiceTest, WithoutAServerTheUpdateOnlySaves) {
  // A fixed port with no server held: the values are stored as given, and the update does not
  // start a server.
  auto r = io_.run(service_->update_global_config(GlobalProxyConfig{false, "localhost", 16881, false}));
  ASSERT_TRUE(r) << r.error();
  EXPECT_EQ(global(), (GlobalProxyConfig{false, "localhost", 16881, false}));
  EXPECT_FALSE(service_->is_running());
}

TEST_F(ProxyServiceTest, ActiveTargetsNeedAServer) {
  Provider p{.id = "p1", .name = "Relay"};
  service_->set_active_target(AppType::Claude, p);  // nothing held: nothing happens
  set_global(GlobalProxyConfig{true, "127.0.0.1", 0, false});
  ASSERT_TRUE(io_.run(service_->start()));
  service_->set_active_target(AppType::ClaudeDesktop, p);
  // Exactly one target is expected, so the Claude call made before the start was dropped and not
  // kept for the next server.
  EXPECT_EQ(service_->server()->get_status().active_targets,
            (std::vector<vevodaz::proxy::ActiveTarget>{{"claude-desktop", "Relay", "p1"}}));
}

TEST_F(ProxyServiceTest, ForgettingBreakersDeletesOnlyTheToolsHealthRows) {
  // Both tools get a provider with the same id, so a deletion that matched on provider id alone
  // would also remove the Codex row.
  for (AppType app : {AppType::Claude, AppType::Codex}) {
    must(db().save_provider(app, Provider{.id = "p1", .name = "P", .settings_config = boost::json::object()}));
  }
  sql("INSERT INTO provider_health (provider_id, app_type, updated_at) VALUES ('p1', 'claude', 'x'), ('p1', 'codex', 'x')");
  auto r = io_.run(service_->forget_circuit_breakers(AppType::Claude));
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(rows("SELECT app_type FROM provider_health"), (database::test::Table{{"codex"}}));
  // With the table gone the deletion fails, and the database error must reach the caller instead
  // of passing for success.
  sql("DROP TABLE provider_health");
  auto failed = io_.run(service_->forget_circuit_breakers(AppType::Codex));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().to_string().starts_with("数据库错误: ")) << failed.error().to_string();
}

TEST_F(ProxyServiceTest, EventsAndTrayGoThroughTheHandleWhenThereIsOne) {
  service_->emit("proxy-official-warning", boost::json::object{{"appType", "codex"}, {"providerName", "OpenAI"}});
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].first, "proxy-official-warning");
  service_->notify_tray();
  EXPECT_EQ(app_->tray_status_checks(), 1);

  testing::LogCapture logs;
  // emit returns nothing, so the logged warning is the only trace of a failed send.
  app_->fail_emits_with("window closed");
  service_->emit("proxy-loopback-hijacked", boost::json::object{{"appType", "claude"}});
  EXPECT_EQ(logs.count("vevodaz_lib::services::proxy", spdlog::level::warn,
                       "发送事件 proxy-loopback-hijacked 失败: window closed"),
            1);

  // Clearing the handle is allowed at any time. Both calls below must then do nothing, which is
  // why the tray count stays at 1.
  service_->set_app_handle(nullptr);
  service_->emit("proxy-official-warning", boost::json::object{});
  service_->notify_tray();
  EXPECT_EQ(app_->tray_status_checks(), 1);
}

TEST_F(ProxyServiceTest, SwitchLocksArePerTool) {
  // The blocking form is taken on the test's own thread. On an I/O thread it could hold up the
  // coroutine that would release the lock.
  AsyncMutexGuard claude = service_->lock_switch_for_app_blocking("claude");
  auto waiting = asio::co_spawn(io_.context(), service_->lock_switch_for_app("claude"), asio::use_future);
  // Completes while the Claude lock is still held, which it could not do if the tools shared one
  // lock.
  AsyncMutexGuard codex = io_.run(service_->lock_switch_for_app("codex"));
  EXPECT_EQ(waiting.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  // Releasing the guard by hand lets the waiting coroutine take the lock; waiting.get() would
  // otherwise block forever.
  claude.unlock();
  EXPECT_TRUE(waiting.get().owns_lock());
  // Three acquisitions for two tools leave two locks, because the second Claude request reuses the
  // first one's.
  EXPECT_EQ(service_->switch_locks().size(), 2u);
}

// ---- Proxy form ----

const std::string kKey(kProxyPlaceholderKey);

// value() throws on malformed text, so a typing mistake in a case fails the test instead of
// reading as "not in proxy form".
boost::json::value parse(const std::string& text) { return formats::json::parse(text).value(); }

TEST(Placeholder, StoredSettingsPerTool) {
  PlaceholderReaders readers;
  readers.extract_codex_experimental_bearer_token = [](std::string_view config) -> std::optional<std::string> {
    if (config.find("token") != std::string_view::npos) return std::string(kProxyPlaceholderKey);
    return std::nullopt;
  };
  readers.codex_config_has_official_proxy_route = [](std::string_view config) {
    return config.find("vevodaz-official") != std::string_view::npos;
  };
  readers.grok_has_proxy_placeholder = [](std::string_view config, std::string_view key) {
    return config == "api_key = " + std::string(key);
  };
  struct Case {
    AppType app;
    std::string settings;
    bool taken;
  };
  // The match is exact: a trailing space or lower case makes it fail, and the key counts only
  // where the tool keeps it. Claude needs it inside an "env" object, so one at the top level or in
  // an array is ignored. Codex is taken by its auth key, its bearer token or its official route,
  // each enough alone. Gemini accepts GEMINI_API_KEY but not GOOGLE_API_KEY. Claude Desktop and
  // OpenCode read as not taken even with a matching entry.
  const Case cases[] = {
      {AppType::Claude, R"({"env":{"ANTHROPIC_API_KEY":")" + kKey + R"("}})", true},
      {AppType::Claude, R"({"env":{"OPENAI_API_KEY":")" + kKey + R"("}})", true},
      {AppType::Claude, R"({"env":{"ANTHROPIC_API_KEY":")" + kKey + R"( "}})", false},
      {AppType::Claude, R"({"env":{"ANTHROPIC_API_KEY":")" + std::string("vevodaz_proxy") + R"("}})", false},
      {AppType::Claude, R"({"ANTHROPIC_API_KEY":")" + kKey + R"("})", false},
      {AppType::Claude, R"({"env":[")" + kKey + R"("]})", false},
      {AppType::Codex, R"({"auth":{"OPENAI_API_KEY":")" + kKey + R"("}})", true},
      {AppType::Codex, R"({"auth":{"OPENAI_API_KEY":"sk-real"},"config":"token"})", true},
      {AppType::Codex, R"({"auth":{},"config":"model_provider = \"vevodaz-official\""})", true},
      {AppType::Codex, R"({"auth":{"OPENAI_API_KEY":"sk-real"},"config":"plain"})", false},
      {AppType::Gemini, R"({"env":{"GEMINI_API_KEY":")" + kKey + R"("}})", true},
      {AppType::Gemini, R"({"env":{"GOOGLE_API_KEY":")" + kKey + R"("}})", false},
      {AppType::GrokBuild, R"({"config":"api_key = )" + kKey + R"("})", true},
      {AppType::GrokBuild, R"({"config":7})", false},
      {AppType::ClaudeDesktop, R"({"env":{"ANTHROPIC_API_KEY":")" + kKey + R"("}})", false},
      {AppType::OpenCode, R"({"env":{"ANTHROPIC_API_KEY":")" + kKey + R"("}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(as_str(c.app)) + " " + c.settings);
    EXPECT_EQ(config_has_proxy_placeholder(c.app, parse(c.settings), readers), c.taken);
  }
  // Without the tool's readers, Codex config and Grok Build read as not in proxy form.
  EXPECT_FALSE(config_has_proxy_placeholder(AppType::Codex, parse(R"({"config":"token"})"), PlaceholderReaders{}));
  // The same settings count as taken in the table above, so the missing reader alone changes the
  // answer.
  EXPECT_FALSE(config_has_proxy_placeholder(AppType::GrokBuild, parse(R"({"config":"api_key = )" + kKey + R"("})"),
                                            PlaceholderReaders{}));
}

// Checks the form of the key without spelling it out: 13 characters, one of them the underscore,
// which leaves 12 letters.
TEST(ProxyPlaceholderKey, IsThirteenUpperCaseLettersWithOneUnderscore) {
  EXPECT_EQ(kProxyPlaceholderKey.size(), 13u);
  int underscores = 0;
  for (char c : kProxyPlaceholderKey) {
    if (c == '_') ++underscores;
    else EXPECT_TRUE(c >= 'A' && c <= 'Z') << c;
  }
  EXPECT_EQ(underscores, 1);
}

// The files these tests write go under a temporary home, so the user's own tool settings are
// neither read nor changed.
class LivePlaceholderTest : public testing::TempHomeTest {};

TEST_F(LivePlaceholderTest, ClaudeSettingsFile) {
  PlaceholderReaders none;
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Claude, nullptr, none)) << "no file";
  struct Case {
    std::string text;
    bool taken;
  };
  // Valid JSON that is not an object, and text that is not JSON at all, both read as "not in proxy
  // form" rather than raising an error.
  const Case cases[] = {
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":")" + kKey + R"("},"model":"x"})", true},
      {"[1]", false},
      {"null", false},
      {"{not json", false},
      {R"({"env":{"ANTHROPIC_AUTH_TOKEN":"sk-ant"}})", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    home_.write(".claude/settings.json", c.text);
    EXPECT_EQ(live_has_proxy_placeholder(AppType::Claude, nullptr, none), c.taken);
  }
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::ClaudeDesktop, nullptr, none));
}

TEST_F(LivePlaceholderTest, ToolsReadThroughTheirReaders) {
  PlaceholderReaders readers;
  readers.read_gemini_env = []() -> std::optional<boost::json::value> {
    return parse(R"({"env":{"GEMINI_API_KEY":")" + kKey + R"("}})");
  };
  // The auth key is a real one and no bearer token reader is set, so only the official-route check
  // can make Codex count as taken.
  readers.read_codex_live_settings = []() -> Result<boost::json::value> {
    return parse(R"({"auth":{"OPENAI_API_KEY":"sk-real"},"config":"routes official"})");
  };
  readers.codex_routes_official_to_proxy = [](database::Database&, std::string_view config) {
    return config == "routes official";
  };
  readers.read_grok_live_settings = []() -> Result<boost::json::value> {
    return std::unexpected(AppError::localized("grokbuild.config.missing", "缺失", "missing"));
  };
  // Would say yes to any text, so the false expected for Grok Build shows that a failed read ends
  // the check before this reader's answer can count.
  readers.grok_has_proxy_placeholder = [](std::string_view, std::string_view) { return true; };
  EXPECT_TRUE(live_has_proxy_placeholder(AppType::Gemini, nullptr, readers));
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Codex, nullptr, readers)) << "the route check needs the database";
  // The settings stay the same and only the database is new, which turns the Codex answer from
  // false to true.
  auto db = database::Database::init_at(home_.path() / "db" / "vevodaz.db");
  ASSERT_TRUE(db) << db.error().to_string();
  EXPECT_TRUE(live_has_proxy_placeholder(AppType::Codex, db->get(), readers));
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::GrokBuild, nullptr, readers)) << "an unreadable file is not proxy form";
  readers.read_gemini_env = []() -> std::optional<boost::json::value> { return std::nullopt; };
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Gemini, nullptr, readers)) << "a missing .env";
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Gemini, nullptr, PlaceholderReaders{}));
}

// No readers are passed here, so the default ones run and parse real files from the temporary
// home.
TEST_F(LivePlaceholderTest, GeminiAndGrokFilesThroughTheToolModules) {
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Gemini, nullptr)) << "no .env";
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::GrokBuild, nullptr)) << "no config.toml";
  home_.write(".gemini/.env", "GOOGLE_GEMINI_BASE_URL=http://127.0.0.1:15721\nGEMINI_API_KEY=" + kKey + "\n");
  EXPECT_TRUE(live_has_proxy_placeholder(AppType::Gemini, nullptr));
  // One extra character after the key is enough to make it an ordinary key: the whole value is
  // compared, not its beginning.
  home_.write(".gemini/.env", "GEMINI_API_KEY=" + kKey + "x\n");
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Gemini, nullptr));
  // Ends just after the opening quote of api_key, so each write below adds only the key and the
  // closing quote.
  const std::string grok = "[models]\ndefault = \"relay\"\n\n[model.relay]\nmodel = \"grok-4\"\n"
                           "base_url = \"http://127.0.0.1:15721/grokbuild/v1\"\nname = \"Relay\"\n"
                           "api_backend = \"responses\"\ncontext_window = 256000\napi_key = \"";
  home_.write(".grok/config.toml", grok + kKey + "\"\n");
  EXPECT_TRUE(live_has_proxy_placeholder(AppType::GrokBuild, nullptr));
  // The base URL still points at the local address, yet the result is false: the key decides, not
  // the URL.
  home_.write(".grok/config.toml", grok + "xai-real\"\n");
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::GrokBuild, nullptr));
  EXPECT_FALSE(live_has_proxy_placeholder(AppType::Codex, nullptr)) << "Codex's readers are not wired yet";
}

}  // namespace
}  // namespace vevodaz::services::proxy
