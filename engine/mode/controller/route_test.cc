#include "engine/mode/controller/route.h"

#include <atomic>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/controller/install.h"
#include "engine/mode/current.h"
#include "engine/mode/state.h"
#include "engine/proxy/resilience/failover_switch.h"
#include "engine/proxy/tool_snapshot.h"
#include "engine/services/provider/codex/official_models.h"
#include "engine/services/provider/mode_controller.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "engine/tray/report/report.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::controller {
namespace {

namespace fs = std::filesystem;
using services::proxy::ProxyService;

Provider claude_provider(std::string id, std::string_view settings, std::string category = "custom") {
  Provider p;
  p.id = id;
  p.name = "Provider " + id;
  p.category = std::move(category);
  p.settings_config = *formats::json::parse(settings);
  return p;
}

int mode_lines(const testing::LogCapture& logs) {
  int n = 0;
  for (const auto& r : logs.records()) n += r.target == "mode::controller" && r.message.starts_with("[MODE]");
  return n;
}

class RouteTest : public testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    for (AppType app : kAllAppTypes) ASSERT_TRUE(settings::set_current_provider(app, std::nullopt).has_value());
    // Never the fixed default port: the system picks one.
    auto global = db_->get_global_proxy_config();
    ASSERT_TRUE(global.has_value());
    global->listen_port = 0;
    ASSERT_TRUE(db_->update_global_proxy_config(*global).has_value());
    state_ = std::make_shared<AppState>(AppState::create(db_, nullptr, ProxyService::create(db_)));
    install(state_);
    for (const Provider& p : {a_, b_, c_}) ASSERT_TRUE(db_->save_provider(AppType::Claude, p).has_value());
    ASSERT_TRUE(db_->save_provider(AppType::Claude, official_).has_value());
    ASSERT_TRUE(db_->set_current_provider(AppType::Claude, "a").has_value());
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, "a").has_value());
  }
  // Nothing the engine started in the background may outlive the test's executor.
  void TearDown() override {
    if (state_ && state_->proxy->is_running()) (void)io_.run(state_->proxy->stop());
    if (state_) state_->proxy->shutdown_tasks();
    services::provider::codex_official_models::wait_for_refreshes();
  }

  // Claude Code in proxy mode through `route`, its files attached (the controller's own enter).
  void enter(std::string route, bool stack = false) {
    auto entered = io_.run(enter_with_route(*state_, AppType::Claude, std::optional<std::string>(route), stack));
    ASSERT_TRUE(entered.has_value()) << entered.error();
    ASSERT_TRUE(current::mode_state(AppType::Claude).attached);
  }
  // A proxy-mode record whose files are not attached (nothing written), with `stack`.
  void record_unattached(std::string route, StackState stack = {}) {
    PendingTarget target = PendingTarget::mode(ModeState{Mode::Proxy, false, std::move(route), std::nullopt});
    target.stack = std::move(stack);
    auto committed = commit_state(*state_, AppType::Claude, target);
    ASSERT_TRUE(committed.has_value()) << committed.error();
  }
  StackState stack_now(AppType app = AppType::Claude) {
    auto s = state::stack(state::engine_dir(), as_str(app));
    EXPECT_TRUE(s.has_value());
    return s ? *s : StackState{};
  }
  std::optional<std::string> settings_file() const { return testing::read_file(home_.path() / ".claude/settings.json"); }
  std::optional<std::string> live_state_file() const {
    return testing::read_file(state::engine_dir() / "live-state.json");
  }
  std::vector<vevodaz::proxy::ActiveTarget> targets() const {
    auto server = state_->proxy->server();
    return server ? server->get_status().active_targets : std::vector<vevodaz::proxy::ActiveTarget>{};
  }

  testing::IoRunner io_{2};
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<AppState> state_;
  Provider a_ = claude_provider("a", R"({"env":{"ANTHROPIC_BASE_URL":"https://a.example","ANTHROPIC_AUTH_TOKEN":"ta",
      "ANTHROPIC_MODEL":"model-a"}})");
  Provider b_ = claude_provider("b", R"({"env":{"ANTHROPIC_BASE_URL":"https://b.example","ANTHROPIC_AUTH_TOKEN":"tb",
      "ANTHROPIC_MODEL":"model-b"}})");
  Provider c_ = claude_provider("c", R"({"env":{"ANTHROPIC_BASE_URL":"https://c.example","ANTHROPIC_AUTH_TOKEN":"tc"}})");
  Provider official_ = claude_provider("off", R"({"env":{}})", "official");
};

TEST_F(RouteTest, ASwitchOutsideProxyModeIsRefusedAndChangesNothing) {
  const auto before = live_state_file();
  auto switched = io_.run(async::switch_route_locked(*state_, AppType::Claude, b_));
  ASSERT_FALSE(switched.has_value());
  EXPECT_EQ(switched.error(), "claude 不在代理模式");
  EXPECT_EQ(live_state_file(), before);
  EXPECT_FALSE(settings_file().has_value());
  // The provider service's blocking form answers the same through the installed operations.
  auto blocking = mode::controller::switch_route_locked(*state_, AppType::Claude, b_);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error(), "claude 不在代理模式");
}

TEST_F(RouteTest, AttachedSwitchRewritesInProxyFormKeepsThePointerAndTargetsTheProxy) {
  enter("a");
  const ModeState entered = current::mode_state(AppType::Claude);
  testing::LogCapture logs;
  auto switched = io_.run(async::switch_route_locked(*state_, AppType::Claude, b_));
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ(switched->client_form, ClientForm::Route);
  const ModeState after = current::mode_state(AppType::Claude);
  EXPECT_EQ(after.proxy_route, "b");
  EXPECT_TRUE(after.is_proxy());
  EXPECT_TRUE(after.attached);
  EXPECT_EQ(db_->get_current_provider(AppType::Claude).value(), "a") << "the pointer never moves in proxy mode";
  EXPECT_EQ(mode_lines(logs), 1);
  const auto written = settings_file();
  ASSERT_TRUE(written);
  EXPECT_EQ(written->find("https://b.example"), std::string::npos) << "the files keep pointing at the proxy";
  const auto t = targets();
  ASSERT_EQ(t.size(), 1u);
  EXPECT_EQ(t[0].provider_id, "b");
  (void)entered;

  // Again to the same route with nothing changed on disk: nothing rewritten, no line, target set.
  testing::LogCapture again_logs;
  auto again = io_.run(async::switch_route_locked(*state_, AppType::Claude, b_));
  ASSERT_TRUE(again.has_value()) << again.error();
  EXPECT_FALSE(again->rewritten);
  EXPECT_EQ(settings_file(), written);
  EXPECT_EQ(mode_lines(again_logs), 0);
  EXPECT_EQ(targets().at(0).provider_id, "b");
}

TEST_F(RouteTest, UnattachedSwitchOnlyRecordsTheRoute) {
  record_unattached("a");
  auto switched = io_.run(async::switch_route_locked(*state_, AppType::Claude, b_));
  ASSERT_TRUE(switched.has_value()) << switched.error();
  EXPECT_EQ(*switched, (RouteSwitch{false, ClientForm::Unattached}));
  EXPECT_EQ(current::mode_state(AppType::Claude), (ModeState{Mode::Proxy, false, "b", std::nullopt}));
  EXPECT_FALSE(settings_file().has_value()) << "no file is written while unattached";
}

TEST_F(RouteTest, ASwitchWithAggregationOnAddsTheRouteAsLastMemberUnlessItMayNotJoin) {
  StackState stack;
  stack.enabled = true;
  stack.members = {"a"};
  stack.keys = {{"pa", "a"}};
  record_unattached("a", stack);
  auto switched = io_.run(async::switch_route_locked(*state_, AppType::Claude, b_));
  ASSERT_TRUE(switched.has_value()) << switched.error();
  StackState now = stack_now();
  EXPECT_EQ(now.members, (std::vector<std::string>{"a", "b"}));
  EXPECT_TRUE(now.key_of("b").has_value());

  // An official account never joins: the stack stays as it was.
  auto to_official = io_.run(async::switch_route_locked(*state_, AppType::Claude, official_));
  ASSERT_TRUE(to_official.has_value()) << to_official.error();
  EXPECT_EQ(stack_now(), now);
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "off");
}

TEST_F(RouteTest, StackRefusalsHaveTheirTextsAndChangeNothing) {
  StackState stack;
  stack.enabled = true;
  stack.members = {"a", "b"};
  stack.keys = {{"pa", "a"}, {"pb", "b"}};
  record_unattached("a", stack);
  const auto before = live_state_file();
  struct Case {
    AppType app;
    std::string id;
    bool add;
    std::string message;
  };
  const Case cases[] = {
      {AppType::Gemini, "a", true, "gemini 不支持聚合的模型 (gemini does not support aggregated models)"},
      {AppType::GrokBuild, "a", false, "grokbuild 不支持聚合的模型 (grokbuild does not support aggregated models)"},
      {AppType::Claude, "nope", true, "供应商不存在: nope"},
      {AppType::Claude, "off", true, "官方账号不能加入聚合 (An official account cannot join the aggregation)"},
      {AppType::Claude, "a", false, std::string(kDefaultMemberRemoval)},
  };
  for (const auto& c : cases) {
    auto changed = io_.run(async::set_stack_member(*state_, c.app, c.id, c.add));
    ASSERT_FALSE(changed.has_value()) << c.id;
    EXPECT_EQ(changed.error(), (StackMemberFailure{c.message, false})) << c.id;
    EXPECT_EQ(live_state_file(), before) << c.id;
  }
  // The service's delete path reaches the same refusal through the blocking form.
  auto blocking = mode::controller::set_stack_member(*state_, AppType::Claude, "a", false);
  ASSERT_FALSE(blocking.has_value());
  EXPECT_EQ(blocking.error(), kDefaultMemberRemoval);
}

TEST_F(RouteTest, StackMembersComeAndGoKeepingTheirKeys) {
  // Direct mode, no route: only the stack is recorded, no file written.
  auto added = io_.run(async::set_stack_member(*state_, AppType::Claude, "b", true));
  ASSERT_TRUE(added.has_value()) << added.error().message;
  EXPECT_EQ(*added, std::nullopt) << "Claude tools never get a notice";
  StackState now = stack_now();
  EXPECT_EQ(now.members, (std::vector<std::string>{"b"}));
  const auto key = now.key_of("b");
  ASSERT_TRUE(key);

  // Adding again changes nothing; removing a non-member publishes nothing.
  const auto before = live_state_file();
  ASSERT_TRUE(io_.run(async::set_stack_member(*state_, AppType::Claude, "b", true)).has_value());
  ASSERT_TRUE(io_.run(async::set_stack_member(*state_, AppType::Claude, "c", false)).has_value());
  EXPECT_EQ(live_state_file(), before);

  // Removing drops the member and keeps its key for a later return.
  ASSERT_TRUE(io_.run(async::set_stack_member(*state_, AppType::Claude, "b", false)).has_value());
  now = stack_now();
  EXPECT_TRUE(now.members.empty());
  EXPECT_EQ(now.key_of("b"), key);
  EXPECT_FALSE(settings_file().has_value());

  // With aggregation off the route itself may leave the members.
  record_unattached("a", StackState{false, {"a"}, {{"pa", "a"}}, {}});
  ASSERT_TRUE(io_.run(async::set_stack_member(*state_, AppType::Claude, "a", false)).has_value());
  EXPECT_TRUE(stack_now().members.empty());
}

TEST_F(RouteTest, AttachedStackChangeRewritesTheFilesUnderTheStackLabel) {
  enter("a", true);
  const auto before = settings_file();
  ASSERT_TRUE(io_.run(async::set_stack_member(*state_, AppType::Claude, "b", true)).has_value());
  EXPECT_EQ(stack_now().members, (std::vector<std::string>{"a", "b"}));
  EXPECT_NE(settings_file(), before) << "the model picker now lists b's models";
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "a");
}

TEST_F(RouteTest, FailoverRecordMovesTheRouteWithoutWritingAndIsIgnoredWhileStacked) {
  record_unattached("a");
  auto recorded = io_.run(record_failover_route(*state_, AppType::Claude, "b"));
  ASSERT_TRUE(recorded.has_value()) << recorded.error();
  EXPECT_TRUE(*recorded);
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "b");
  EXPECT_FALSE(settings_file().has_value());

  auto same = io_.run(record_failover_route(*state_, AppType::Claude, "b"));
  ASSERT_TRUE(same.has_value());
  EXPECT_FALSE(*same);

  auto missing = io_.run(record_failover_route(*state_, AppType::Claude, "gone"));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error(), "供应商不存在: gone");

  record_unattached("b", StackState{true, {"b"}, {{"pb", "b"}}, {}});
  testing::LogCapture logs;
  auto stacked = io_.run(record_failover_route(*state_, AppType::Claude, "c"));
  ASSERT_TRUE(stacked.has_value());
  EXPECT_FALSE(*stacked);
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "b");
  EXPECT_EQ(logs.count("mode::controller", spdlog::level::info,
                       "[Failover] claude 在 Stack 模式，忽略进入之前的请求转移到 c 的结果"),
            1);

  // Through the proxy's application handle, as the failover switch calls it.
  record_unattached("b");
  auto handle = state_->proxy->app_handle();
  ASSERT_TRUE(handle);
  auto via_handle = io_.run(handle->record_failover_route(AppType::Claude, "c"));
  ASSERT_TRUE(via_handle.has_value());
  EXPECT_TRUE(*via_handle);
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "c");
}

TEST_F(RouteTest, AFailoverSwitchReachesTheProxysConfigurationSnapshot) {
  record_unattached("a");
  auto snapshots = std::make_shared<vevodaz::proxy::ToolSnapshots>(db_);
  auto before = snapshots->load(AppType::Claude);
  ASSERT_TRUE(before.has_value()) << before.error().to_string();
  ASSERT_TRUE((*before)->current.has_value());
  EXPECT_EQ((*before)->current->id, "a");
  ASSERT_EQ(snapshots->current(AppType::Claude), *before);

  // The switch the forwarder starts after another provider answered.
  vevodaz::proxy::FailoverSwitchManager switches;
  auto switched = io_.run(switches.try_switch(state_->proxy->app_handle(), "claude", "b", "Provider b"));
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  ASSERT_TRUE(*switched);
  EXPECT_EQ(snapshots->current(AppType::Claude), nullptr);
  auto after = io_.run(snapshots->get(AppType::Claude));
  ASSERT_TRUE(after.has_value()) << after.error().to_string();
  ASSERT_TRUE((*after)->current.has_value());
  EXPECT_EQ((*after)->current->id, "b");
  EXPECT_EQ(snapshots->current(AppType::Claude), *after);
}

TEST_F(RouteTest, FailoverOutsideProxyModeIsNotRecorded) {
  auto recorded = io_.run(record_failover_route(*state_, AppType::Claude, "b"));
  ASSERT_TRUE(recorded.has_value());
  EXPECT_FALSE(*recorded);
  EXPECT_FALSE(current::mode_state(AppType::Claude).is_proxy());
}

// The tray hears where trouble arises: a failover that could not move the route (and one that
// did, which ends that trouble), and a tool that could not be entered again at start-up.
TEST_F(RouteTest, FailoverOutcomesAndResumeFailuresReachTheTray) {
  struct Heard final : tray::report::Receiver {
    std::vector<std::string> lines;
    void attach_failed(AppType app, tray::report::RouteKind kind) override {
      lines.push_back(fmt::format("attach {} {}", as_str(app), static_cast<int>(kind)));
    }
    void switch_done(AppType app, std::optional<std::string_view> failure) override {
      lines.push_back(fmt::format("switch {} {}", as_str(app), failure.value_or("ok")));
    }
    void startup_settled() override { lines.emplace_back("settled"); }
  };
  auto heard = std::make_shared<Heard>();
  tray::report::install(heard);
  record_unattached("a");
  auto handle = state_->proxy->app_handle();
  ASSERT_TRUE(handle);
  EXPECT_FALSE(io_.run(handle->record_failover_route(AppType::Claude, "gone")).has_value());
  EXPECT_TRUE(io_.run(handle->record_failover_route(AppType::Claude, "b")).has_value());

  // Recorded routed through a provider that is gone, with no other to fall back on.
  home_.write(".vantrel/vevodaz/live-state.json", R"({"apps":{"gemini":{"mode":"proxy","proxy_route":"g"}}})");
  EXPECT_FALSE(io_.run(resume_recorded(*state_, {AppType::Gemini})).has_value());
  tray::report::install(nullptr);
  ASSERT_EQ(heard->lines.size(), 3u) << fmt::format("{}", fmt::join(heard->lines, " | "));
  EXPECT_EQ(heard->lines[0], "switch claude 供应商不存在: gone");
  EXPECT_EQ(heard->lines[1], "switch claude ok");
  EXPECT_EQ(heard->lines[2], "attach gemini 0");
}

TEST_F(RouteTest, SavedRowResyncTouchesOnlyTheRouteAndItsMembers) {
  // Direct mode: nothing at all.
  ASSERT_TRUE(io_.run(async::resync_saved_row_locked(*state_, AppType::Claude, a_)).has_value());
  EXPECT_FALSE(live_state_file().has_value());

  enter("a");
  const auto entered = settings_file();
  // Neither route nor member: nothing written.
  ASSERT_TRUE(io_.run(async::resync_saved_row_locked(*state_, AppType::Claude, c_)).has_value());
  EXPECT_EQ(settings_file(), entered);
  // The route's row saved with a new model: the proxy form follows it, the route stays.
  Provider changed = a_;
  changed.settings_config.as_object()["env"].as_object()["ANTHROPIC_MODEL"] = "model-a2";
  ASSERT_TRUE(db_->save_provider(AppType::Claude, changed).has_value());
  auto resynced = mode::controller::resync_saved_row_locked(*state_, AppType::Claude, changed);
  ASSERT_TRUE(resynced.has_value()) << resynced.error();
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "a");
  ASSERT_TRUE(settings_file());
  EXPECT_NE(settings_file()->find("model-a2"), std::string::npos) << *settings_file();
}

TEST_F(RouteTest, ProviderServiceSwitchInProxyModeMovesTheRouteNotThePointer) {
  enter("a");
  auto switched = services::provider::ProviderService::switch_provider(*state_, AppType::Claude, "b");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(current::mode_state(AppType::Claude).proxy_route, "b");
  EXPECT_EQ(db_->get_current_provider(AppType::Claude).value(), "a");
}

TEST_F(RouteTest, DeletingAStackMemberTakesItOutOfTheStackFirst) {
  record_unattached("a", StackState{true, {"a", "b"}, {{"pa", "a"}, {"pb", "b"}}, {}});
  auto deleted = services::provider::ProviderService::delete_provider(*state_, AppType::Claude, "b");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(stack_now().members, (std::vector<std::string>{"a"}));
  EXPECT_FALSE(db_->get_provider_by_id("b", AppType::Claude).value().has_value());
}

TEST_F(RouteTest, CodexResyncRunsOnlyWhenFlaggedAndClearsTheFlag) {
  auto& flag = services::provider::codex_official_models::codex_resync_pending();
  // Not raised: returns at once, without waiting for Codex's switch lock held here.
  flag.store(false);
  {
    auto held = state_->proxy->lock_switch_for_app_blocking("codex");
    io_.run(resync_codex_if_behind(*state_));
  }
  EXPECT_FALSE(flag.load());
  // Raised with Codex in direct mode: consumed, nothing written.
  flag.store(true);
  io_.run(resync_codex_if_behind(*state_));
  EXPECT_FALSE(flag.load());
  EXPECT_FALSE(live_state_file().has_value());
  EXPECT_FALSE(fs::exists(home_.path() / ".codex/config.toml"));
}

TEST_F(RouteTest, AFailedCodexResyncRaisesTheFlagAgain) {
  auto& flag = services::provider::codex_official_models::codex_resync_pending();
  // Codex's journal holds a write that cannot be settled: its recorded file is a directory now.
  const fs::path blocked = home_.path() / ".codex/config.toml";
  fs::create_directories(blocked / "in-the-way");
  Pending pending;
  pending.op = "route";
  pending.published = true;
  PendingFile file;
  file.path = blocked;
  pending.files.push_back(file);
  ASSERT_TRUE(state::set_pending(state::engine_dir(), "codex", pending).has_value());

  flag.store(true);
  testing::LogCapture logs;
  io_.run(resync_codex_if_behind(*state_));
  EXPECT_TRUE(flag.load());
  bool warned = false;
  for (const auto& r : logs.records()) {
    warned |= r.level == spdlog::level::warn &&
              r.message.starts_with("Codex 官方模型列表更新后重写客户端文件失败，下次检查再试: ");
  }
  EXPECT_TRUE(warned);
  flag.store(false);
}

// The official model list as a test sets it: one client version, the rows it answers with.
class OfficialListEnv final : public services::provider::codex_official_models::Env {
 public:
  void set_rows(std::vector<boost::json::value> rows) {
    std::lock_guard lock(mutex_);
    rows_ = std::move(rows);
  }
  std::optional<std::string> client_version() override { return std::string("0.60.0"); }
  services::provider::codex_official_models::Fetch fetch(const services::provider::codex_official_models::OfficialLogin&,
                                                         const std::string&, const std::optional<std::string>&) override {
    std::lock_guard lock(mutex_);
    return services::provider::codex_official_models::Fresh{rows_, std::nullopt};
  }
  std::expected<std::vector<boost::json::value>, services::provider::codex_official_models::BundledSkip> built_in()
      override {
    return std::unexpected(services::provider::codex_official_models::BundledSkip::NoCli);
  }
  services::subscription::CodexKeychainLogin keychain() override { return services::subscription::KeychainNoLogin{}; }
  void set_now(std::uint64_t now) { now_.store(now); }
  std::uint64_t now() override { return now_.load(); }

 private:
  std::mutex mutex_;
  std::vector<boost::json::value> rows_;  // guarded by mutex_
  std::atomic<std::uint64_t> now_{1'800'000'000};
};

boost::json::value listed_row(std::string_view slug) {
  return boost::json::object{{"slug", slug}, {"visibility", "list"}, {"base_instructions", "be brief"}};
}

// The slugs of Codex's model catalog file.
std::vector<std::string> catalog_slugs() {
  std::vector<std::string> slugs;
  auto text = testing::read_file(codex_config::get_codex_model_catalog_path());
  if (!text) return slugs;
  auto catalog = formats::json::parse(*text);
  if (!catalog || !catalog->is_object() || !catalog->as_object().contains("models")) return slugs;
  for (const auto& row : catalog->at("models").as_array()) slugs.emplace_back(row.at("slug").as_string());
  return slugs;
}

// What Codex routed to its official provider with one stacked member needs: the ChatGPT login in
// auth.json, the official row "codex-official" and the member "k" (model "k2") in the stack.
void stack_codex_on_official(testing::TempHome& home, database::Database& db, const AppState& state,
                             testing::IoRunner& io) {
  const std::string login_text = fmt::format(
      R"({{"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{{"id_token":"{}","access_token":"at-1",)"
      R"("refresh_token":"rt-1","account_id":"ws-1"}},"last_refresh":"not recorded"}})",
      codex_config::test_support::id_token_for("user-1"));
  home.write(".codex/auth.json", login_text);
  Provider route = claude_provider("codex-official", R"({"auth": {}, "config": ""})", "official");
  route.name = "OpenAI";
  const Provider member = claude_provider("k", R"({"auth": {"OPENAI_API_KEY": "sk-2"}, "config": "model = \"k2\"\n",
      "modelCatalog": {"models": [{"model": "k2", "displayName": "K2"}]}})");
  ASSERT_TRUE(db.save_provider(AppType::Codex, route).has_value());
  ASSERT_TRUE(db.save_provider(AppType::Codex, member).has_value());
  auto added = io.run(async::set_stack_member(state, AppType::Codex, "k", true));
  ASSERT_TRUE(added.has_value()) << added.error().message;
}

// Codex routed to its official provider with a stacked member: the catalog lists the official rows
// fetched for the ChatGPT login Codex keeps, then the member's models.
TEST_F(RouteTest, CodexStackedOfficialRouteListsTheOfficialRowsThenTheMembers) {
  namespace official = services::provider::codex_official_models;
  auto env = std::make_shared<OfficialListEnv>();
  env->set_rows({listed_row("gpt-5")});
  official::set_env(env);
  struct Restore {
    ~Restore() {
      official::set_env(nullptr);
      official::codex_resync_pending().store(false);
    }
  } restore;
  ASSERT_NO_FATAL_FAILURE(stack_codex_on_official(home_, *db_, *state_, io_));

  auto entered = io_.run(enter_with_route(*state_, AppType::Codex, std::optional<std::string>("codex-official"), true));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  const std::vector<std::string> slugs = catalog_slugs();
  ASSERT_EQ(slugs.size(), 2u) << fmt::format("{}", fmt::join(slugs, ","));
  EXPECT_EQ(slugs[0], "gpt-5");
  EXPECT_NE(slugs[1].find("k2"), std::string::npos) << slugs[1];
}

// The next start of the application enters Codex again with the official list it cached. A list
// younger than an hour is used as it is, without a request, so a change upstream waits; an older
// one is used too, and the refresh it sets off finds the change and asks for the resync, which
// rewrites the catalog Codex reads: the new model in, the old one out.
TEST_F(RouteTest, CodexResyncAfterTheStartPutsAChangedOfficialListIntoTheCatalog) {
  namespace official = services::provider::codex_official_models;
  constexpr std::uint64_t kFetchedAt = 1'800'000'000;
  auto env = std::make_shared<OfficialListEnv>();
  env->set_rows({listed_row("gpt-5")});
  env->set_now(kFetchedAt);
  official::set_env(env);
  struct Restore {
    ~Restore() {
      official::wait_for_refreshes();
      official::set_env(nullptr);
      official::set_after_refresh(nullptr);
      official::codex_resync_pending().store(false);
    }
  } restore;
  ASSERT_NO_FATAL_FAILURE(stack_codex_on_official(home_, *db_, *state_, io_));
  auto entered = io_.run(enter_with_route(*state_, AppType::Codex, std::optional<std::string>("codex-official"), true));
  ASSERT_TRUE(entered.has_value()) << entered.error();
  ASSERT_EQ(catalog_slugs().front(), "gpt-5");
  ASSERT_TRUE(io_.run(state_->proxy->stop()).has_value());
  env->set_rows({listed_row("gpt-6")});

  struct Start {
    std::uint64_t after;   // seconds since the list was fetched
    bool asks;             // whether the refresh asks for the resync
    std::string first;     // the catalog's first model after the start and the resync
  };
  const Start starts[] = {{1800, false, "gpt-5"}, {7200, true, "gpt-6"}};
  for (const Start& start : starts) {
    SCOPED_TRACE(start.after);
    // A new engine state over the same files and database, as after a restart. The installed hook
    // would start the resync as a task of the proxy service; here the test runs it, once asked.
    auto state = std::make_shared<AppState>(AppState::create(db_, nullptr, ProxyService::create(db_)));
    install(state);
    std::atomic<bool> asked{false};
    official::set_after_refresh([&asked] { asked.store(true); });
    official::codex_resync_pending().store(false);
    env->set_now(kFetchedAt + start.after);

    auto resumed = io_.run(resume_recorded(*state, {AppType::Codex}));
    ASSERT_TRUE(resumed.has_value()) << resumed.error();
    official::wait_for_refreshes();
    EXPECT_EQ(asked.load(), start.asks);
    EXPECT_EQ(official::codex_resync_pending().load(), start.asks);
    io_.run(resync_codex_if_behind(*state));

    const std::vector<std::string> slugs = catalog_slugs();
    ASSERT_EQ(slugs.size(), 2u) << fmt::format("{}", fmt::join(slugs, ","));
    EXPECT_EQ(slugs[0], start.first);
    EXPECT_NE(slugs[1].find("k2"), std::string::npos) << slugs[1];
    EXPECT_FALSE(official::codex_resync_pending().load());
    if (state->proxy->is_running()) ASSERT_TRUE(io_.run(state->proxy->stop()).has_value());
    state->proxy->shutdown_tasks();
  }
}

}  // namespace
}  // namespace vevodaz::mode::controller
