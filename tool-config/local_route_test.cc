// The local route: the listen configuration it settles, its private runtime, and Claude Desktop
// taken over to the local proxy by an import, given back by a disconnect and resumed by a fresh
// engine state.

#include "tool-config/local_route.h"

#include <atomic>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <system_error>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/mode/controller/controller.h"
#include "engine/mode/current.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "engine/tools/claude_desktop_config.h"
#include "testing/io_runner.h"
#include "testing/raw_http_client.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/local_route_port.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace asio = boost::asio;
namespace fs = std::filesystem;
using bridge_test::compact;
using bridge_test::json;
using bridge_test::succeeded;
using ::vevodaz::testing::read_file;

// A listener on a port the system picks, held while it lives: a port that is taken.
struct TakenPort {
  asio::io_context io;
  asio::ip::tcp::acceptor acceptor{io, asio::ip::tcp::endpoint(asio::ip::make_address_v4("127.0.0.1"), 0)};
  std::uint16_t port() const { return acceptor.local_endpoint().port(); }
};

// A port the system picked and let go again.
std::uint16_t free_port() {
  TakenPort held;
  return held.port();
}

bool accepts(std::uint16_t port) {
  asio::io_context io;
  asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({asio::ip::make_address_v4("127.0.0.1"), port}, ec);
  return !ec;
}

unsigned health(std::uint16_t port) {
  ::vevodaz::testing::RawHttpClient client(port);
  client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return client.read_response().result_int();
}

// The names of this process's threads.
std::vector<std::string> thread_names() {
  std::vector<std::string> names;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream in(task.path() / "comm");
    std::string name;
    std::getline(in, name);
    names.push_back(name);
  }
  return names;
}

class SettlePortTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    state_ = std::make_shared<AppState>(AppState::create(db_, nullptr, services::proxy::ProxyService::create(db_)));
  }
  void TearDown() override {
    if (state_->proxy->is_running()) (void)io_.run(state_->proxy->stop());
  }
  void store(std::string address, std::uint16_t port, bool logging) {
    database::GlobalProxyConfig g = db_->get_global_proxy_config().value();
    g.listen_address = std::move(address);
    g.listen_port = port;
    g.enable_logging = logging;
    ASSERT_TRUE(db_->update_global_proxy_config(g).has_value());
  }
  database::GlobalProxyConfig stored() { return db_->get_global_proxy_config().value(); }

  ::vevodaz::testing::IoRunner io_{2};
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<AppState> state_;
};

TEST_F(SettlePortTest, MovesTheProxyToLoopbackAtTheRoutesPortOrOneTheSystemPicks) {
  TakenPort taken;
  const std::uint16_t free = free_port();
  struct Case {
    std::string address;
    std::uint16_t port;
    bool logging;
    std::uint16_t saved_port;
  };
  const Case cases[] = {
      {"127.0.0.1", taken.port(), false, 0},  // taken: the system picks
      {"0.0.0.0", taken.port(), true, 0},
      {"127.0.0.1", free, false, free},       // free and already right: nothing to write
      {"localhost", free, false, free},       // the address is replaced even with the port kept
      {"127.0.0.1", free, true, free},        // logging goes off even with address and port kept
  };
  for (const auto& c : cases) {
    store(c.address, c.port, c.logging);
    auto settled = io_.run(settle_port(*state_));
    ASSERT_TRUE(settled.has_value()) << settled.error();
    const auto now = stored();
    EXPECT_EQ(now.listen_address, "127.0.0.1") << c.address << ":" << c.port;
    EXPECT_EQ(now.listen_port, c.saved_port) << c.address << ":" << c.port;
    EXPECT_FALSE(now.enable_logging) << c.address << ":" << c.port;
    EXPECT_FALSE(state_->proxy->is_running());
  }
}

TEST_F(SettlePortTest, ARunningServerKeepsItsConfiguration) {
  store("127.0.0.1", 0, true);
  auto started = io_.run(state_->proxy->start());
  ASSERT_TRUE(started.has_value()) << started.error();
  store("localhost", kProxyDefaultPort, true);
  const auto before = stored();
  ASSERT_TRUE(io_.run(settle_port(*state_)).has_value());
  EXPECT_EQ(stored(), before);
}

TEST_F(SettlePortTest, ThePortChoiceKeepsOtherPortsAndDropsTakenOnes) {
  TakenPort taken;
  EXPECT_EQ(choose_route_port(taken.port()), 0);
  const std::uint16_t free = free_port();
  EXPECT_EQ(choose_route_port(free), free);
}

TEST_F(SettlePortTest, AFailedRuntimeIsNeverRetriedAndEveryOperationGivesItsText) {
  int starts = 0;
  LocalRouteOptions options;
  options.start_thread = [&starts](std::function<void()>) -> std::thread {
    ++starts;
    throw std::system_error(std::make_error_code(std::errc::resource_unavailable_try_again), "no thread for you");
  };
  auto route = local_route(std::move(options));
  auto entered = route->enter(*state_, "p1");
  ASSERT_FALSE(entered.has_value());
  EXPECT_EQ(entered.error().code(), "local_route_failed");
  const std::string text = entered.error().message();
  EXPECT_TRUE(text.starts_with("the local route: ")) << text;
  EXPECT_NE(text.find("no thread for you"), std::string::npos) << text;
  auto left = route->leave(*state_);
  ASSERT_FALSE(left.has_value());
  EXPECT_EQ(left.error().message(), text);
  EXPECT_EQ(starts, 1) << "a failed creation is permanent";
}

TEST_F(SettlePortTest, ResumeInDirectModeAnswersFalseAndMakesNoRuntime) {
  int starts = 0;
  LocalRouteOptions options;
  options.start_thread = [&starts](std::function<void()> body) {
    ++starts;
    return std::thread(std::move(body));
  };
  auto route = local_route(std::move(options));
  auto resumed = route->resume(*state_);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_FALSE(*resumed);
  EXPECT_EQ(starts, 0);
}

// After a restart every tool the live-state file records in proxy mode finds its proxy again, on
// the port the system picks this time, and its files follow that port.
TEST_F(SettlePortTest, ResumeBringsBackEveryToolRecordedInProxyMode) {
  store("127.0.0.1", 0, false);
  struct Case {
    AppType app;
    std::string_view settings;
    fs::path file;
  };
  const Case cases[] = {
      {AppType::Claude,
       R"({"env":{"ANTHROPIC_BASE_URL":"https://claude.example/api","ANTHROPIC_AUTH_TOKEN":"sk-claude"}})",
       home_.path() / ".claude" / "settings.json"},
      {AppType::Gemini, R"({"env":{"GEMINI_API_KEY":"sk-gemini","GOOGLE_GEMINI_BASE_URL":"https://gemini.example"}})",
       home_.path() / ".gemini" / ".env"},
  };
  const std::optional<std::string> route_id("p1");
  for (const auto& c : cases) {
    Provider p;
    p.id = "p1";
    p.name = "Relay";
    p.settings_config = json(c.settings);
    ASSERT_TRUE(db_->save_provider(c.app, p).has_value());
    ASSERT_TRUE(db_->set_current_provider(c.app, "p1").has_value());
    ASSERT_TRUE(settings::set_current_provider(c.app, "p1").has_value());
    auto entered = io_.run(mode::controller::enter_with_route(*state_, c.app, route_id, false));
    ASSERT_TRUE(entered.has_value()) << entered.error();
  }

  // The application ends; the port it had is not kept.
  ASSERT_TRUE(io_.run(state_->proxy->stop()).has_value());
  store("127.0.0.1", 0, false);
  state_ = std::make_shared<AppState>(AppState::create(db_, nullptr, services::proxy::ProxyService::create(db_)));
  auto before = io_.run(state_->proxy->build_proxy_urls());
  ASSERT_FALSE(before.has_value());

  auto route = local_route();
  auto resumed = route->resume(*state_);
  ASSERT_TRUE(resumed.has_value()) << resumed.error().message();
  EXPECT_TRUE(*resumed);
  ASSERT_TRUE(state_->proxy->is_running());
  const std::uint16_t port = state_->proxy->server()->get_status().port;
  EXPECT_EQ(health(port), 200u);
  auto urls = io_.run(state_->proxy->build_proxy_urls());
  ASSERT_TRUE(urls.has_value()) << urls.error();
  for (const auto& c : cases) {
    SCOPED_TRACE(as_str(c.app));
    EXPECT_TRUE(mode::current::is_proxy(c.app));
    const std::string text = read_file(c.file).value_or("<missing>");
    EXPECT_NE(text.find(urls->first), std::string::npos) << text;
  }
}

TEST_F(SettlePortTest, TheControllersRefusalReachesThePageAsLocalRouteFailed) {
  store("127.0.0.1", 0, false);
  auto route = local_route();
  auto entered = route->enter(*state_, "nope");
  ASSERT_FALSE(entered.has_value());
  EXPECT_EQ(compact(entered.error().to_wire()),
            R"({"code":"local_route_failed","message":"the local route: 供应商不存在: nope"})");
  EXPECT_FALSE(mode::current::is_proxy(AppType::ClaudeDesktop));
  EXPECT_FALSE(state_->proxy->is_running()) << "a refused enter leaves no server running";
}

TEST_F(SettlePortTest, TheWorkersCarryTheirNameCutToWhatLinuxKeeps) {
  auto route = local_route();
  // Leaving a tool in direct mode still runs on the route's runtime.
  (void)route->leave(*state_);
  int named = 0;
  for (const auto& name : thread_names()) named += name == "vantrel-local-r";
  EXPECT_EQ(named, 2);
}

// Claude Desktop through the page: a plan whose models Claude Desktop does not take.
class LocalRouteBridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    home_.set_env("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
    auto paths = claude_desktop_config::current_platform_paths();
    ASSERT_TRUE(paths.has_value()) << paths.error().to_string();
    paths_ = *paths;
  }

  std::unique_ptr<ToolConfig> open() {
    auto opened = ToolConfig::open_here(own::writers());
    EXPECT_TRUE(opened.has_value()) << opened.error().message();
    return opened ? std::move(opened->config) : nullptr;
  }
  static void store_port(ToolConfig& config, std::uint16_t port) {
    auto& db = *config.state()->db;
    database::GlobalProxyConfig g = db.get_global_proxy_config().value();
    g.listen_port = port;
    g.enable_logging = true;
    ASSERT_TRUE(db.update_global_proxy_config(g).has_value());
  }
  static database::GlobalProxyConfig stored(ToolConfig& config) {
    return config.state()->db->get_global_proxy_config().value();
  }

  claude_desktop_config::ClaudeDesktopPaths paths_;
};

constexpr std::string_view kRoutedPlan = R"({"tool":"claude-desktop","name":"vantrel",
    "baseUrl":"https://api.vantrel.example","apiKey":"sk-desk","models":["gpt-5","claude-sonnet-4-5"],
    "model":"gpt-5","note":"routed"})";

TEST_F(LocalRouteBridgeTest, ImportNeedingTheRouteThenRelaunchResumesThenDisconnectCloses) {
  TakenPort taken;  // the stored port is busy: the system picks one, which is saved
  auto config = open();
  ASSERT_TRUE(config);
  store_port(*config, taken.port());

  ASSERT_TRUE(succeeded(config->run_apply(json(kRoutedPlan))));
  EXPECT_TRUE(mode::current::is_proxy(AppType::ClaudeDesktop));
  ASSERT_TRUE(config->state()->proxy->is_running());
  const auto listen = stored(*config);
  EXPECT_EQ(listen.listen_address, "127.0.0.1");
  EXPECT_NE(listen.listen_port, 0);
  EXPECT_NE(listen.listen_port, taken.port());
  EXPECT_FALSE(listen.enable_logging);
  EXPECT_EQ(health(listen.listen_port), 200u);
  const auto profile = json(read_file(paths_.profile).value_or("null"));
  // Claude Desktop's gateway profile points at the proxy on that port.
  const std::string origin = "http://127.0.0.1:" + std::to_string(listen.listen_port) + "/";
  EXPECT_TRUE(std::string(profile.at("inferenceGatewayBaseUrl").as_string()).starts_with(origin)) << compact(profile);

  // The application ends; the next start resumes the route on the saved port.
  config.reset();
  EXPECT_FALSE(accepts(listen.listen_port));
  config = open();
  ASSERT_TRUE(config);
  auto resumed = config->run_resume_local_route();
  ASSERT_TRUE(resumed.has_value()) << compact(resumed.error().to_wire());
  EXPECT_TRUE(*resumed);
  EXPECT_EQ(stored(*config).listen_port, listen.listen_port);
  EXPECT_EQ(health(listen.listen_port), 200u);

  // Disconnecting takes Claude Desktop off the route and closes the port.
  ASSERT_TRUE(succeeded(config->run_disconnect("claude-desktop")));
  EXPECT_FALSE(mode::current::is_proxy(AppType::ClaudeDesktop));
  EXPECT_FALSE(config->state()->proxy->is_running());
  EXPECT_FALSE(accepts(listen.listen_port));
}

TEST_F(LocalRouteBridgeTest, ResumeInDirectModeAnswersFalse) {
  auto config = open();
  ASSERT_TRUE(config);
  auto resumed = config->run_resume_local_route();
  ASSERT_TRUE(resumed.has_value()) << compact(resumed.error().to_wire());
  EXPECT_FALSE(*resumed);
  EXPECT_FALSE(config->state()->proxy->is_running());
}

}  // namespace
}  // namespace vevodaz::tool_config
