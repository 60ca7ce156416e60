/*
 * Drives the controller end to end against a real database, real tool files under a temporary home
 * and a real proxy server on a loopback port. Tests compare three things after each step: the
 * bytes of the tool's files, the mode record and whether the port answers. The fixture's enter and
 * leave block until their coroutine completes, so most tests read as plain sequences. One test
 * instead lets an enter hang halfway while another tool leaves. The journal tests start a helper
 * process that is killed in the middle of a write, so the next operation finds an unfinished
 * record to settle.
 */
#include "engine/mode/controller/controller.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>
#include <map>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_future.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/core/claude_paths.h"
#include "engine/core/config.h"
#include "engine/core/proxy_placeholder.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/current.h"
#include "engine/mode/kill_child/run.h"
#include "engine/mode/kill_child/scenario.h"
#include "engine/mode/operation.h"
#include "engine/mode/state.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "engine/tools/claude_desktop_config.h"
#include "engine/tools/gemini_config.h"
#include "engine/tools/grok_config.h"
#include "testing/io_runner.h"
#include "testing/raw_http_client.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::controller {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using services::proxy::ProxyService;

// The name is derived from the id ("o1" gives "Name o1"), and the warning event test compares
// against exactly that. Settings that do not parse fail the expectation but do not end the test;
// the provider then carries a null value.
Provider make(std::string id, std::string_view settings, std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = id;
  p.name = "Name " + id;
  p.category = std::move(category);
  auto parsed = formats::json::parse(settings);
  EXPECT_TRUE(parsed.has_value()) << settings;
  p.settings_config = parsed.value_or(json::value());
  return p;
}

// Each settings text points at a host of its own, which lets a test tell the direct form from the
// proxy form by searching the written files for that host.
constexpr std::string_view kClaude =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://claude.example/api","ANTHROPIC_AUTH_TOKEN":"sk-claude","ANTHROPIC_MODEL":"m-claude"}})";
constexpr std::string_view kDesktop =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/anthropic","ANTHROPIC_AUTH_TOKEN":"sk-relay"}})";
constexpr std::string_view kGemini =
    R"({"env":{"GEMINI_API_KEY":"sk-gemini","GOOGLE_GEMINI_BASE_URL":"https://gemini.example","GEMINI_MODEL":"gemini-x"}})";
// The tool's TOML travels as one escaped string inside the JSON, so line breaks and quotes need
// the extra backslashes even in a raw literal.
constexpr std::string_view kGrok =
    R"({"config":"[models]\ndefault = \"alpha\"\n\n[model.alpha]\nmodel = \"alpha-model\"\nbase_url = \"https://grok.example/v1\"\nname = \"alpha\"\napi_backend = \"chat\"\ncontext_window = 131072\napi_key = \"sk-grok\"\n"})";

constexpr std::string_view kCodex =
    R"({"auth":{"OPENAI_API_KEY":"sk-codex"},"config":"model_provider = \"acme\"\nmodel = \"m-codex\"\n[model_providers.acme]\nname = \"Acme\"\nbase_url = \"https://codex.example/v1\"\nwire_api = \"responses\"\n"})";

// Where each tool's proxy form and direct form show.
struct ToolCase {
  AppType app;
  std::string_view settings;
  std::string_view direct_marker;  // what the direct form writes
  std::string_view path_suffix;    // what the proxy form appends to the origin
};

const ToolCase kTools[] = {
    {AppType::Claude, kClaude, "https://claude.example/api", ""},
    {AppType::ClaudeDesktop, kDesktop, "https://relay.example/anthropic", "/claude-desktop"},
    {AppType::Gemini, kGemini, "https://gemini.example", ""},
    {AppType::GrokBuild, kGrok, "https://grok.example/v1", "/grokbuild/v1"},
    {AppType::Codex, kCodex, "https://codex.example/v1", "/v1"},
};

// The paths are asked for on each call and not kept in constants, because they depend on the home
// directory and that is a temporary one here.
std::vector<fs::path> files_of(AppType app) {
  switch (app) {
    case AppType::Claude:
      return {config::get_claude_settings_path(std::nullopt)};
    case AppType::ClaudeDesktop:
      return {claude_desktop_config::current_platform_paths().value().profile};
    case AppType::Gemini:
      return {gemini_config::get_gemini_env_path()};
    case AppType::GrokBuild:
      return {grok_config::get_grok_config_path()};
    case AppType::Codex:
      return {config::get_home_dir() / ".codex" / "config.toml", config::get_home_dir() / ".codex" / "auth.json"};
    default:
      // With no files, `read_all` gives an empty string and `stamp` an empty map, so comparing
      // such a tool with itself proves nothing.
      return {};
  }
}

// Joins the tool's files into one text, so a search covers both Codex files at once. An unreadable
// file shows up as "<missing>" and cannot be mistaken for an empty one.
std::string read_all(AppType app) {
  std::string out;
  for (const auto& f : files_of(app)) out += ::vevodaz::testing::read_file(f).value_or("<missing>");
  return out;
}

// Bytes and modification time of every file: equal snapshots mean nothing was touched.
std::map<fs::path, std::pair<std::string, fs::file_time_type>> stamp(AppType app) {
  std::map<fs::path, std::pair<std::string, fs::file_time_type>> out;
  for (const auto& f : files_of(app)) {
    std::error_code ec;
    // The error-code overload does not throw for a file that is absent; it gives the minimum time,
    // so two snapshots of an absent file still compare equal.
    out[f] = {::vevodaz::testing::read_file(f).value_or("<missing>"), fs::last_write_time(f, ec)};
  }
  return out;
}

// True only for a complete response with status 200. An exception while connecting, sending or
// reading counts as no answer, so the caller can use this on a port that may be closed.
bool health_answers(std::uint16_t port) {
  try {
    ::vevodaz::testing::RawHttpClient client(port);
    client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    return client.read_response().result_int() == 200;
  } catch (...) {
    return false;
  }
}

bool port_closed(std::uint16_t port) {
  boost::asio::io_context io;
  boost::asio::ip::tcp::socket socket(io);
  boost::system::error_code ec;
  socket.connect({boost::asio::ip::make_address("127.0.0.1"), port}, ec);
  // Only a refusal proves that nobody listens. A successful connect, or another error, gives
  // false. The connect is synchronous, so the io_context never has to run.
  return ec == boost::asio::error::connection_refused;
}

class ControllerTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // Clears the current provider of every tool in the settings, so a test that adds none really
    // has none; the refusal for a missing current provider depends on it.
    for (AppType app : kAllAppTypes) ASSERT_TRUE(settings::set_current_provider(app, std::nullopt).has_value());
    database::GlobalProxyConfig global;
    global.listen_address = "127.0.0.1";
    // Port 0 lets the system pick a free port at each start, so test processes running side by
    // side do not collide. Tests therefore have to ask `port()` after an enter and cannot assume a
    // number.
    global.listen_port = 0;
    ASSERT_TRUE(db_->update_global_proxy_config(global).has_value());
    services::proxy::ProxyServiceOptions options;
    options.client_host = [] { return std::optional<std::string>(); };
    proxy_ = ProxyService::create(db_, std::move(options));
    // Attached before the first enter, so the tray notices and events of a server start are
    // recorded too.
    proxy_->set_app_handle(handle_);
    state_ = AppState::create(db_, nullptr, proxy_);
  }
  void TearDown() override {
    // The loopback checks of Codex and Grok Build enters end before the executor they run on.
    if (proxy_) proxy_->shutdown_tasks();
    // A test may end with a tool still routed and the server running; it is stopped here while
    // `io_` still exists. The null checks cover a `SetUp` that ended at a failed assertion before
    // the service was created, since `TearDown` runs even then.
    if (proxy_ && proxy_->is_running()) (void)io_.run(proxy_->stop());
  }

  // A current provider is set in both the database and the settings. An assertion that fails here
  // returns from this helper only; the test itself goes on.
  void add(AppType app, const Provider& p, bool current = false) {
    ASSERT_TRUE(db_->save_provider(app, p).has_value());
    if (current) {
      ASSERT_TRUE(db_->set_current_provider(app, p.id).has_value());
      ASSERT_TRUE(settings::set_current_provider(app, p.id).has_value());
    }
  }
  // The coroutine takes its arguments by reference. That holds here because `run` blocks until the
  // operation completes, so `route` outlives it.
  TextResult<void> enter(AppType app, std::optional<std::string> route, bool stack = false) {
    return io_.run(enter_with_route(state_, app, route, stack));
  }
  TextResult<void> leave(AppType app) { return io_.run(exit(state_, app)); }
  // Tells the real port only while the server runs, so tests that check the port after a leave
  // save it first.
  std::uint16_t port() const { return proxy_->server()->get_status().port; }
  std::string origin() const { return fmt::format("http://127.0.0.1:{}", port()); }

  ::vevodaz::testing::IoRunner io_{3};
  // Declared after `io_` and so destroyed before it: the service never outlives the runner its
  // coroutines use.
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<ProxyService> proxy_;
  // Created with the fixture and not in `SetUp`, which already hands it to the proxy service.
  std::shared_ptr<::vevodaz::testing::RecordingAppHandle> handle_ =
      std::make_shared<::vevodaz::testing::RecordingAppHandle>();
  AppState state_;
};

// Runs the round trip of enter, enter again and leave for each tool in turn within one home. Each
// round ends with the server stopped, so the next one starts it anew, possibly on another port.
TEST_F(ControllerTest, EachToolEntersThroughTheJournalAndLeavesBackToItsProvider) {
  for (const auto& c : kTools) {
    SCOPED_TRACE(as_str(c.app));
    add(c.app, make("p1", c.settings), true);

    auto entered_now = enter(c.app, "p1");
    ASSERT_TRUE(entered_now.has_value()) << entered_now.error();
    ASSERT_TRUE(proxy_->is_running());
    const std::string proxied = read_all(c.app);
    EXPECT_NE(proxied.find(origin() + std::string(c.path_suffix)), std::string::npos) << proxied;
    // The provider's own address must be gone as well: a tool that still found it could go around
    // the proxy.
    EXPECT_EQ(proxied.find(c.direct_marker), std::string::npos) << proxied;
    const ModeState entered = current::mode_state(c.app);
    EXPECT_EQ(entered.mode, Mode::Proxy);
    EXPECT_TRUE(entered.attached);
    EXPECT_EQ(entered.proxy_route, "p1");
    ASSERT_TRUE(entered.contract.has_value());
    EXPECT_EQ(entered.contract->key.size(), 64u);
    EXPECT_FALSE(operation::has_pending(as_str(c.app)));
    EXPECT_TRUE(health_answers(port()));

    // The modification times matter as much as the bytes: a rewrite with identical content would
    // pass a comparison of the text alone.
    const auto before = stamp(c.app);
    // Without a route id the enter takes the recorded route "p1". The contract then matches the
    // recorded one, the files are attached, and `write_proxy` leaves them alone.
    ASSERT_TRUE(enter(c.app, std::nullopt).has_value());
    EXPECT_EQ(stamp(c.app), before) << "an unchanged proxy form is not written again";
    EXPECT_EQ(current::mode_state(c.app), entered);

    // Saved now, because the leave stops the server and the port can no longer be asked for.
    const std::uint16_t used = port();
    ASSERT_TRUE(leave(c.app).has_value());
    const std::string direct = read_all(c.app);
    EXPECT_NE(direct.find(c.direct_marker), std::string::npos) << direct;
    // The exact old address is searched for, so a leftover from the proxy form in either Codex
    // file fails the test.
    EXPECT_EQ(direct.find(fmt::format("127.0.0.1:{}", used)), std::string::npos) << direct;
    const ModeState left = current::mode_state(c.app);
    EXPECT_EQ(left.mode, Mode::Direct);
    EXPECT_FALSE(left.attached);
    EXPECT_EQ(left.proxy_route, "p1") << "the route id is kept for the next enter";
    EXPECT_FALSE(left.contract.has_value());
    EXPECT_FALSE(proxy_->is_running()) << "the last tool out stops the server";
    EXPECT_TRUE(port_closed(used));
  }
}

// The stop check looks at the mode records of all tools. After Claude leaves, Gemini is still
// recorded in proxy mode, so the server has to keep its port: Gemini's file names it.
TEST_F(ControllerTest, TheServerStaysUntilTheLastRoutedToolLeaves) {
  add(AppType::Claude, make("c1", kClaude), true);
  add(AppType::Gemini, make("g1", kGemini), true);
  ASSERT_TRUE(enter(AppType::Claude, "c1").has_value());
  const std::uint16_t first = port();
  ASSERT_TRUE(enter(AppType::Gemini, "g1").has_value());
  EXPECT_EQ(port(), first) << "both tools share one server";

  ASSERT_TRUE(leave(AppType::Claude).has_value());
  ASSERT_TRUE(proxy_->is_running());
  EXPECT_TRUE(health_answers(first));
  EXPECT_NE(read_all(AppType::Gemini).find(fmt::format("127.0.0.1:{}", first)), std::string::npos);

  ASSERT_TRUE(leave(AppType::Gemini).has_value());
  EXPECT_FALSE(proxy_->is_running());
  EXPECT_TRUE(port_closed(first));
}

// The tray hears of every recorded mode change, not only of the server's start and stop: a tool
// that joins or leaves a running server changes what the tray shows as routed.
TEST_F(ControllerTest, EveryRecordedModeChangeTellsTheTray) {
  add(AppType::Claude, make("c1", kClaude), true);
  add(AppType::Gemini, make("g1", kGemini), true);
  ASSERT_TRUE(enter(AppType::Claude, "c1").has_value());
  // Read after the first enter, so the notices of the server's start are already counted. The
  // checks only ask for growth, since one operation may notify more than once.
  int checks = handle_->tray_status_checks();
  ASSERT_TRUE(enter(AppType::Gemini, "g1").has_value());
  EXPECT_GT(handle_->tray_status_checks(), checks) << "joining the running server";
  checks = handle_->tray_status_checks();
  ASSERT_TRUE(leave(AppType::Claude).has_value());
  ASSERT_TRUE(proxy_->is_running());
  EXPECT_GT(handle_->tray_status_checks(), checks) << "leaving while the server stays";
}

// A leave that runs while another tool's enter has started the server but not yet committed its
// mode must not stop the server the entering tool is about to point at.
TEST_F(ControllerTest, ALeaveNeverStopsTheServerOfAnEnterInProgress) {
  // Gemini is the tool for this test because its proxy form depends on a single file, which a pipe
  // can replace to stop the enter at a known point.
  add(AppType::Gemini, make("g1", kGemini), true);
  // Gemini's .env is a pipe the test holds open: the enter's write blocks reading it until the
  // test lets go, after the server has been started for it.
  const fs::path env = gemini_config::get_gemini_env_path();
  fs::create_directories(env.parent_path());
  ASSERT_EQ(::mkfifo(env.c_str(), 0600), 0) << std::strerror(errno);
  // Opening a pipe for reading and writing does not wait for another end on Linux. While this
  // descriptor is open the pipe has a writer, so a reader gets neither data nor end of file and
  // stays blocked.
  const int hold = ::open(env.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(hold, 0);

  // A named local, because the coroutine keeps a reference to it; it has to live until
  // `entering.get()` returns.
  const std::optional<std::string> route("g1");
  // Spawned instead of run through `enter`, which would block this thread before it could let the
  // pipe go.
  auto entering = boost::asio::co_spawn(io_.context(), enter_with_route(state_, AppType::Gemini, route, false),
                                        boost::asio::use_future);
  while (!proxy_->is_running()) std::this_thread::yield();
  const std::uint16_t used = port();

  // Claude is not routed: its leave only runs the server stop check.
  ASSERT_TRUE(leave(AppType::Claude).has_value());
  // No tool is recorded in proxy mode at this moment, so the mode records alone would let the
  // server stop. What keeps it is the claim `enter_locked` took before starting it.
  EXPECT_TRUE(proxy_->is_running()) << "the entering tool counts as a user";

  // Let the enter's read finish: an empty regular file takes the pipe's place first, so every
  // later read of the path sees the same empty content.
  const fs::path plain = env.parent_path() / "plain";
  std::ofstream(plain).close();
  // The rename has to come before the close. With the pipe closed first, the blocked read would
  // end while the path still named a pipe, and the next open for reading would wait for a writer
  // that never comes.
  fs::rename(plain, env);
  ::close(hold);
  // The close removed the last writer, so the pending read ends with end of file and the enter
  // goes on to its write and commit.
  auto entered = entering.get();
  ASSERT_TRUE(entered.has_value()) << entered.error();
  EXPECT_NE(read_all(AppType::Gemini).find(fmt::format("127.0.0.1:{}", used)), std::string::npos);
  EXPECT_TRUE(health_answers(used));
  EXPECT_EQ(current::mode_state(AppType::Gemini).mode, Mode::Proxy);
}

// The rows exist so that each case can fail only at the check it is about: "g1" is a valid route,
// and "o1" differs from it in its category.
TEST_F(ControllerTest, RefusalsBeforeTheLockChangeNothing) {
  Provider official = make("o1", kGemini, "official");
  add(AppType::Gemini, official);
  add(AppType::Gemini, make("g1", kGemini), true);
  struct Case {
    AppType app;
    std::optional<std::string> route;
    bool stack;
    std::string error;
  };
  // The cases follow the order of the checks in an enter: tool routable, aggregation supported,
  // row present, provider allowed. The Grok Build case gives no route, so its refusal cannot come
  // from a lookup.
  const Case cases[] = {
      {AppType::Hermes, "g1", false, "hermes 不支持本地路由"},
      {AppType::Gemini, "g1", true, "gemini 不支持聚合模式 (gemini does not support the Aggregation mode)"},
      {AppType::GrokBuild, std::nullopt, true, "grokbuild 不支持聚合模式 (grokbuild does not support the Aggregation mode)"},
      {AppType::Gemini, "nope", false, "供应商不存在: nope"},
      {AppType::Gemini, "o1", false,
       "代理模式下不能切换到官方供应商 (Cannot switch to an official provider in proxy mode)"},
  };
  // The file does not exist until something is recorded, so its absence shows that no mode, route
  // or stack was saved.
  const auto live_state = state::engine_dir() / state::kFileName;
  for (const auto& c : cases) {
    auto r = enter(c.app, c.route, c.stack);
    ASSERT_FALSE(r.has_value()) << c.error;
    EXPECT_EQ(r.error(), c.error);
    EXPECT_FALSE(proxy_->is_running()) << c.error;
    EXPECT_FALSE(fs::exists(live_state)) << c.error;
    EXPECT_FALSE(fs::exists(gemini_config::get_gemini_env_path())) << c.error;
  }
  auto pi = leave(AppType::Pi);
  ASSERT_FALSE(pi.has_value());
  EXPECT_EQ(pi.error(), "pi 不支持本地路由");
}

// This refusal comes from the planning step, after `enter_locked` has started the server. The stop
// check that follows a failed enter has to close it again.
TEST_F(ControllerTest, RefusalsUnderTheLockStopTheServerAgainAndWriteNothing) {
  // No route recorded and no current provider: the server started for the enter goes again.
  auto r = enter(AppType::Gemini, std::nullopt);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error(), "gemini 没有当前供应商，无法进入代理模式 (No current provider for gemini)");
  EXPECT_FALSE(proxy_->is_running());
  EXPECT_FALSE(fs::exists(gemini_config::get_gemini_env_path()));
  EXPECT_FALSE(current::is_proxy(AppType::Gemini));

  // Leaving a tool that is not in proxy mode writes nothing at all.
  ASSERT_TRUE(leave(AppType::Gemini).has_value());
  EXPECT_FALSE(fs::exists(state::engine_dir() / state::kFileName));
}

// Naming "o1" as the route would be refused. Taken over as the current provider it is accepted,
// and the event is what tells the user.
TEST_F(ControllerTest, AnOfficialRouteTakenOverWithoutNamingItSendsTheWarning) {
  add(AppType::Claude, make("o1", kClaude, "official"), true);
  ASSERT_TRUE(enter(AppType::Claude, std::nullopt).has_value());
  ASSERT_EQ(handle_->events().size(), 1u);
  EXPECT_EQ(handle_->events()[0].first, "proxy-official-warning");
  EXPECT_EQ(formats::json::write_compact(handle_->events()[0].second).value(),
            R"({"appType":"claude","providerName":"Name o1"})");
  // The server also learns the route: the active target is set from the provider the enter settled
  // on, though no id was given.
  const auto targets = proxy_->server()->get_status().active_targets;
  ASSERT_EQ(targets.size(), 1u);
  EXPECT_EQ(targets[0].app_type, "claude");
  EXPECT_EQ(targets[0].provider_id, "o1");
}

// "g1" stays the current provider throughout, so ending on "g2" proves that the recorded route
// comes before the current provider.
TEST_F(ControllerTest, EnteringWithoutRouteIdReusesTheRecordedRoute) {
  add(AppType::Gemini, make("g1", kGemini), true);
  add(AppType::Gemini, make("g2", R"({"env":{"GEMINI_API_KEY":"k2","GOOGLE_GEMINI_BASE_URL":"https://two.example"}})"));
  ASSERT_TRUE(enter(AppType::Gemini, "g2").has_value());
  ASSERT_TRUE(leave(AppType::Gemini).has_value());
  ASSERT_TRUE(enter(AppType::Gemini, std::nullopt).has_value());
  EXPECT_EQ(current::mode_state(AppType::Gemini).proxy_route, "g2");
}

// Proxy mode without attachment means the tool's files were never pointed at the proxy, so there
// is no direct form to restore.
TEST_F(ControllerTest, LeavingAToolInProxyModeWhoseFilesAreNotAttachedWritesNoFile) {
  add(AppType::Gemini, make("g1", kGemini), true);
  add(AppType::Codex, make("x1", kCodex), true);
  for (AppType app : {AppType::Gemini, AppType::Codex}) {
    // The record is committed directly, with `attached` and `contract` at their defaults, because
    // a normal enter would attach the files.
    ModeState routed;
    routed.mode = Mode::Proxy;
    routed.proxy_route = app == AppType::Gemini ? "g1" : "x1";
    ASSERT_TRUE(commit_state(state_, app, PendingTarget::mode(routed)).has_value());
    ASSERT_TRUE(leave(app).has_value()) << as_str(app);
    // The files did not exist before the leave, so their absence shows that neither a direct form
    // nor cleared key fields were written.
    for (const auto& f : files_of(app)) EXPECT_FALSE(fs::exists(f)) << f;
    const ModeState left = current::mode_state(app);
    EXPECT_EQ(left.mode, Mode::Direct);
    EXPECT_EQ(left.proxy_route, routed.proxy_route);
  }
}

// ---- Unfinished journals ----

using kill_scenario::ChildRun;

ChildRun run_child(const fs::path& home, std::vector<std::string> args) {
  return kill_scenario::run_child(VEVODAZ_MODE_KILL_CHILD, home, std::move(args));
}

// The child's write killed right after its journal record was saved: nothing published yet.
void leave_unfinished_codex_write(const fs::path& home) {
  // The dry run and the real run need the same starting files, or their steps could differ and the
  // kill would land elsewhere. Files without a starting content stay absent.
  for (const fs::path& h : {home, home / "dry"}) {
    for (const auto& f : kill_scenario::kFiles) {
      if (!f.a) continue;
      fs::create_directories(kill_scenario::tool_dir(h));
      std::ofstream(kill_scenario::tool_dir(h) / f.name) << *f.a;
    }
  }
  // The dry run goes through the same write in a home of its own and only serves to list the
  // steps.
  const auto dry = run_child(home / "dry", {"write", "0", "forward"});
  // Counts lines from 1 up to the saved journal. If that step is the third line printed, `at` is 3
  // and the second child is killed at 3. The position is measured rather than fixed, so added
  // steps do not break the test.
  long at = 0;
  for (const auto& line : dry.lines) {
    ++at;
    if (line == "step JournalSaved") break;
  }
  ASSERT_TRUE(run_child(home, {"write", std::to_string(at), "forward"}).killed);
  // Checked from this process: the record has to be on disk, since the process that wrote it is
  // gone.
  ASSERT_TRUE(operation::has_pending("codex"));
}

TEST_F(ControllerTest, AnUnfinishedJournalIsSettledByTheNextLeave) {
  leave_unfinished_codex_write(home_.path());
  ASSERT_TRUE(leave(AppType::Codex).has_value());
  EXPECT_FALSE(operation::has_pending("codex"));
  // The child died before publishing anything, so settling has to end with the old content. Codex
  // is not in proxy mode here, so the leave has nothing of its own to write.
  EXPECT_EQ(::vevodaz::testing::read_file(home_.path() / "tool" / "config.toml"), "model = \"old\"\n");
}

TEST_F(ControllerTest, AJournalThatCannotBeSettledRefusesAndLeavesTheLockFree) {
  leave_unfinished_codex_write(home_.path());
  // The row has to exist: a missing route would be refused before the lock, and the journal would
  // never be looked at.
  add(AppType::Codex, make("p-new", R"({"auth":{},"config":""})"));
  // The live-state file cannot be read while a directory stands in its place.
  const fs::path file = state::engine_dir() / state::kFileName;
  const fs::path aside = state::engine_dir() / "aside.json";
  fs::rename(file, aside);
  fs::create_directories(file);

  // The second attempt would wait for the switch lock if the first refusal had kept it.
  for (int attempt = 0; attempt < 2; ++attempt) {
    auto r = enter(AppType::Codex, "p-new");
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().starts_with("codex 上一次写配置文件的操作没做完，现在也补不完："))
        << r.error();
    EXPECT_TRUE(r.error().ends_with("Nothing was done; fix the cause and retry)")) << r.error();
    // Settling happens while the lock is taken, before `enter_locked` runs, so the server is not
    // even started.
    EXPECT_FALSE(proxy_->is_running());
  }
  // Asks for the lock directly to see the engine error with its key; the controller hands out only
  // its text.
  auto held = io_.run(lock_settled(state_, AppType::Codex));
  ASSERT_FALSE(held.has_value());
  EXPECT_EQ(held.error().key(), "mode.unsettled");

  // `remove` deletes a directory only when it is empty, so this also fails if something was
  // written into it. The original record then returns to its place and can be settled.
  fs::remove(file);
  fs::rename(aside, file);
  ASSERT_TRUE(leave(AppType::Codex).has_value()) << "the lock was released by every refusal";
  EXPECT_FALSE(operation::has_pending("codex"));
}

}  // namespace
}  // namespace vevodaz::mode::controller
