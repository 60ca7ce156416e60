// The step that refreshes the user's own provider from Claude Code's live settings before one of
// ours is imported, when what the engine knows about the files is wrong or damaged: a pointer that
// still names the user's row while settings.json already holds our plan (a killed switch whose
// journal record is gone, damaged or edited by hand), a row of ours that cannot be read, a tool
// routed through the local proxy. The user's row must keep their own endpoint and token.
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/operation.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/provider_service.h"
#include "engine/settings/accessors.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"
#include "tool-config/vevodaz.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using services::provider::ProviderService;
using ::vevodaz::testing::read_file;

constexpr std::string_view kKeepUsersSettings = R"({
  "env": {"ANTHROPIC_BASE_URL": "https://user-own.example/anthropic", "ANTHROPIC_AUTH_TOKEN": "user-own-token"},
  "theme": "dark"
})";

boost::json::value keep_json(std::string_view text) { return *formats::json::parse(text); }

std::string keep_plan(std::string_view key) {
  return std::string(R"({"tool":"claude-code","name":"vantrel","baseUrl":"https://api.vantrel.example/anthropic",)") +
         R"("apiKey":")" + std::string(key) + R"(","models":["main-model"],"model":"main-model","note":"plan"})";
}

class KeepTheUsersLatestTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override { services::provider::claude_direct::use_manual_time_for_testing(); }
  void TearDown() override { EXPECT_TRUE(services::provider::claude_direct::settle_claude_tombstones().has_value()); }

  // The user's settings imported as "default", then our first plan connected: settings.json holds
  // it and our row is current.
  void connect_once(std::string_view users = kKeepUsersSettings) {
    home_.write(".claude/settings.json", users);
    auto opened = ToolConfig::open_here(own::writers());
    ASSERT_TRUE(opened.has_value()) << opened.error().message();
    config_ = std::move(opened->config);
    ASSERT_TRUE(config_->run_apply(keep_json(keep_plan("sk-kill-0001-abcdef"))).has_value());
    ASSERT_EQ(keep_json(read_file(settings_path()).value()).at("env").at("ANTHROPIC_AUTH_TOKEN"), "sk-kill-0001-abcdef");
  }

  // The pointer back on the user's row while settings.json stays ours: what a switch killed after
  // its first rename leaves once its journal record is lost.
  void point_back_at_the_users_row() {
    ASSERT_TRUE(settings::set_current_provider(AppType::Claude, "default").has_value());
    ASSERT_TRUE(state().db->set_current_provider(AppType::Claude, "default").has_value());
  }

  const AppState& state() const { return *config_->state(); }
  fs::path settings_path() const { return home_.path() / ".claude/settings.json"; }
  fs::path live_state_path() const { return home_.path() / ".vantrel/vevodaz/live-state.json"; }

  boost::json::value users_row() const {
    auto rows = ProviderService::list(state(), AppType::Claude);
    EXPECT_TRUE(rows.has_value());
    const Provider* found = rows ? rows->find("default") : nullptr;
    return found ? found->settings_config : boost::json::value();
  }
  std::string users_token() const {
    const auto row = users_row();
    const auto* env = row.is_object() ? row.as_object().if_contains("env") : nullptr;
    const auto* token = env && env->is_object() ? env->as_object().if_contains("ANTHROPIC_AUTH_TOKEN") : nullptr;
    return token && token->is_string() ? std::string(token->as_string()) : std::string("<none>");
  }

  std::unique_ptr<ToolConfig> config_;
};

// What live-state.json holds once the pointer is back on the user's row; none: no file.
struct LiveStateCase {
  std::string name;
  std::optional<std::string> text;
  friend void PrintTo(const LiveStateCase& c, std::ostream* os) { *os << c.name; }
};

class LostRecordTest : public KeepTheUsersLatestTest, public ::testing::WithParamInterface<LiveStateCase> {};

TEST_P(LostRecordTest, ALiveFileOfOursNeverReachesTheUsersRow) {
  connect_once();
  point_back_at_the_users_row();
  if (GetParam().text) {
    std::string text = *GetParam().text;
    if (auto at = text.find("<settings>"); at != std::string::npos) text.replace(at, 10, settings_path().string());
    home_.write(".vantrel/vevodaz/live-state.json", text);
  } else {
    fs::remove(live_state_path());
  }

  ASSERT_TRUE(config_->run_apply(keep_json(keep_plan("sk-kill-0002-abcdef"))).has_value());
  EXPECT_EQ(users_token(), "user-own-token");
  ASSERT_TRUE(config_->run_disconnect("claude-code").has_value());
  EXPECT_EQ(keep_json(read_file(settings_path()).value()), keep_json(kKeepUsersSettings));
}

INSTANTIATE_TEST_SUITE_P(
    LiveState, LostRecordTest,
    ::testing::Values(
        LiveStateCase{"NoFile", std::nullopt},
        LiveStateCase{"Damaged", R"({"version":1,"apps":{"claude":)"},
        // Edited by hand: not published and digests that match nothing, so recovery discards it
        // and the pointer stays on the user's row.
        LiveStateCase{"EditedRecord",
                      R"({"version":1,"apps":{"claude":{"pending":{"op":"switch","files":[{"path":"<settings>",)"
                      R"("pre":"0000000000000000000000000000000000000000000000000000000000000000",)"
                      R"("planned":"1111111111111111111111111111111111111111111111111111111111111111",)"
                      R"("staged":null}],"target":{"pointer":"default"}}}}})"}),
    [](const ::testing::TestParamInfo<LiveStateCase>& info) { return info.param.name; });

// A switch to one of our rows whose commit failed after its files were published, in this same
// process: settings.json is ours and the record published, while the pointer still names
// "default". Taken from a real switch at its first published file and put back once it is done.
class PublishedRecordTest : public KeepTheUsersLatestTest {
 protected:
  struct Published {
    std::string live_state;
    std::string settings;
  };

  void SetUp() override {
    KeepTheUsersLatestTest::SetUp();
    mode::operation::observe_every_step_for_testing([this](mode::operation::Step step) {
      if (step != mode::operation::Step::FilePublished) return;
      auto live = read_file(live_state_path());
      if (!live) return;
      auto record = formats::json::parse(*live);
      if (!record) return;
      boost::system::error_code ec;
      const auto* pointer = record->find_pointer("/apps/claude/pending/target/pointer", ec);
      if (!pointer || !pointer->is_string() || pointer->as_string() == "default") return;
      if (!published_) published_ = Published{*live, read_file(settings_path()).value()};
    });
  }
  void TearDown() override {
    mode::operation::observe_every_step_for_testing({});
    KeepTheUsersLatestTest::TearDown();
  }

  // The journal and settings.json as the last captured switch published them, the pointer back
  // on "default": what its failed commit leaves.
  void leave_it_published() {
    ASSERT_TRUE(published_.has_value()) << "no switch to a row of ours was published";
    home_.write(".vantrel/vevodaz/live-state.json", published_->live_state);
    home_.write(".claude/settings.json", published_->settings);
    point_back_at_the_users_row();
    published_.reset();
  }

  std::optional<Published> published_;
};

// The user's settings as the writer lays them out, so that the file a disconnect writes back can
// be compared byte for byte.
constexpr std::string_view kUsersAsWritten = R"({
  "env": {
    "ANTHROPIC_BASE_URL": "https://user-own.example/anthropic",
    "ANTHROPIC_AUTH_TOKEN": "user-own-token"
  },
  "theme": "dark"
})";

// Each command settles the journal before it reads the pointer: the import does not take our plan
// for the user's latest settings, and the disconnect steps back to the user's row, whose file
// comes back byte for byte.
TEST_F(PublishedRecordTest, ImportAndDisconnectSettleASwitchWhoseCommitFailed) {
  connect_once(kUsersAsWritten);
  leave_it_published();
  ASSERT_TRUE(config_->run_apply(keep_json(keep_plan("sk-kill-0002-abcdef"))).has_value());
  EXPECT_EQ(users_token(), "user-own-token");

  leave_it_published();
  ASSERT_TRUE(config_->run_disconnect("claude-code").has_value());
  EXPECT_EQ(users_token(), "user-own-token");
  EXPECT_EQ(read_file(settings_path()), std::string(kUsersAsWritten));
}

// The step finishes the switch before it reads the pointer: the pointer then names our row, so
// the file is known to be ours without guessing from its endpoint, and the record is gone.
TEST_F(PublishedRecordTest, KeepingTheUsersLatestFinishesThePublishedSwitchFirst) {
  connect_once(kUsersAsWritten);
  const std::string ours_id = ProviderService::current(state(), AppType::Claude).value();
  ASSERT_NE(ours_id, "default");
  leave_it_published();
  auto ours = bridge::ours(state(), AppType::Claude, "vantrel");
  ASSERT_TRUE(ours.has_value());
  ::vevodaz::testing::LogCapture logs;
  ASSERT_TRUE(bridge::keep_the_users_latest(state(), AppType::Claude, "vantrel", *ours).has_value());
  EXPECT_EQ(ProviderService::current(state(), AppType::Claude).value(), ours_id);
  EXPECT_EQ(read_file(live_state_path()).value().find("pending"), std::string::npos);
  EXPECT_EQ(users_token(), "user-own-token");
  EXPECT_EQ(logs.count("tool_config::vevodaz", spdlog::level::warn,
                       "[claude] 配置文件写的是我们的供应商，不是用户自己的设置，保留 default 不更新"),
            0);
}

TEST_F(KeepTheUsersLatestTest, AnUnreadableRowOfOursKeepsTheUsersRowAsItIs) {
  connect_once();
  point_back_at_the_users_row();
  {
    auto conn = database::lock_recovering(*state().db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE(
        (*conn)->execute_batch("UPDATE providers SET settings_config = '{' WHERE name = 'vantrel'").has_value());
  }
  auto ours = bridge::ours(state(), AppType::Claude, "vantrel");
  ASSERT_TRUE(ours.has_value());
  ASSERT_TRUE(ours->empty());  // the damaged row is not listed, so nothing tells its endpoint

  ASSERT_TRUE(bridge::keep_the_users_latest(state(), AppType::Claude, "vantrel", *ours).has_value());
  EXPECT_EQ(users_token(), "user-own-token");
}

TEST_F(KeepTheUsersLatestTest, WhileRoutedThroughTheLocalProxyTheUsersRowKeepsItsOwnSettings) {
  connect_once();
  ASSERT_TRUE(config_->run_disconnect("claude-code").has_value());
  const auto before = users_row();
  // Claude Code routed to the user's own row: its files name the local proxy, not the user's
  // endpoint.
  home_.write(".vantrel/vevodaz/live-state.json",
              R"({"version":1,"apps":{"claude":{"mode":"proxy","attached":true,"proxy_route":"default"}}})");
  home_.write(".claude/settings.json",
              R"({"env":{"ANTHROPIC_BASE_URL":"http://127.0.0.1:15721","ANTHROPIC_AUTH_TOKEN":"PROXY_MANAGED"}})");
  ASSERT_EQ(ProviderService::current(state(), AppType::Claude).value(), "default");

  ASSERT_TRUE(bridge::keep_the_users_latest(state(), AppType::Claude, "vantrel", {}).has_value());
  EXPECT_EQ(users_row(), before);
}

TEST_F(KeepTheUsersLatestTest, TheUsersOwnEditsStillReachTheirRow) {
  connect_once();
  ASSERT_TRUE(config_->run_disconnect("claude-code").has_value());
  home_.write(".claude/settings.json",
              R"({"env":{"ANTHROPIC_BASE_URL":"https://user-own.example/v2","ANTHROPIC_AUTH_TOKEN":"user-new-token"}})");
  ASSERT_TRUE(bridge::keep_the_users_latest(state(), AppType::Claude, "vantrel", {}).has_value());
  EXPECT_EQ(users_token(), "user-new-token");
}

}  // namespace
}  // namespace vevodaz::tool_config
