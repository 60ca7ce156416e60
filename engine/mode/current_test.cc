#include "engine/mode/current.h"

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/mode/state.h"
#include "engine/settings/accessors.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::mode::current {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::LogCapture;

class ModeQueryTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    for (AppType app : {AppType::Claude, AppType::Codex, AppType::OpenCode}) {
      for (auto id : {"direct", "routed"}) {
        Provider p;
        p.id = id;
        p.name = id;
        p.settings_config = boost::json::object{};
        ASSERT_TRUE(db_->save_provider(app, p).has_value());
      }
      ASSERT_TRUE(settings::set_current_provider(app, "direct").has_value());
    }
  }
  void put(std::string_view text) { home_.write(".vantrel/vevodaz/live-state.json", text); }
  std::optional<std::string> in_use(AppType app) {
    auto p = provider_in_use(*db_, app);
    EXPECT_TRUE(p.has_value()) << p.error().to_string();
    if (!p || !*p) return std::nullopt;
    return (*p)->id;
  }

  std::shared_ptr<database::Database> db_;
};

TEST_F(ModeQueryTest, OnlyRoutableToolsAreReadAndOnlyProxyModeRoutes) {
  put(R"({"apps":{
    "claude":{"mode":"proxy","proxy_route":"routed","attached":true},
    "codex":{"mode":"direct","proxy_route":"routed"},
    "opencode":{"mode":"proxy","proxy_route":"routed"}
  }})");
  EXPECT_TRUE(is_proxy(AppType::Claude));
  EXPECT_TRUE(mode_state(AppType::Claude).attached);
  EXPECT_EQ(proxy_route_id(*db_, AppType::Claude).value(), "routed");
  EXPECT_EQ(in_use(AppType::Claude), "routed");
  // A route recorded in direct mode is not used.
  EXPECT_FALSE(is_proxy(AppType::Codex));
  EXPECT_EQ(proxy_route_id(*db_, AppType::Codex).value(), std::nullopt);
  EXPECT_EQ(in_use(AppType::Codex), "direct");
  // A kind that cannot be routed reads as having no record, whatever the file says.
  EXPECT_EQ(mode_state(AppType::OpenCode), ModeState{});
  EXPECT_EQ(in_use(AppType::OpenCode), "direct");
  // Nor does it count for any_proxy.
  put(R"({"apps":{"opencode":{"mode":"proxy"},"gemini":{"mode":"direct"},"grokbuild":{}}})");
  EXPECT_FALSE(any_proxy());
  put(R"({"apps":{"grokbuild":{"mode":"proxy"}}})");
  EXPECT_TRUE(any_proxy());
}

TEST_F(ModeQueryTest, ARecordWithoutModeIsDirect) {
  put(R"({"apps":{"claude":{"proxy_route":"routed","attached":true}}})");
  EXPECT_FALSE(is_proxy(AppType::Claude));
  EXPECT_EQ(in_use(AppType::Claude), "direct");
  EXPECT_FALSE(any_proxy());
}

TEST_F(ModeQueryTest, ARouteWhoseRowIsGoneFallsBackToTheDirectProvider) {
  put(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"deleted"}}})");
  LogCapture logs;
  EXPECT_EQ(in_use(AppType::Claude), "direct");
  EXPECT_EQ(logs.count("mode::current", spdlog::level::warn, "claude 的代理路由 deleted 在数据库中不存在，按直连指针处理"), 1);
  // Still referenced: a delete of that id must be refused while it is recorded.
  EXPECT_TRUE(is_referenced(*db_, AppType::Claude, "deleted").value());
}

TEST_F(ModeQueryTest, IsReferencedComparesWholeIdsByteForByte) {
  put(R"({"apps":{"claude":{"mode":"proxy","proxy_route":"routed"},"codex":{"mode":"direct","proxy_route":"routed"}}})");
  EXPECT_TRUE(is_referenced(*db_, AppType::Claude, "direct").value());
  EXPECT_TRUE(is_referenced(*db_, AppType::Claude, "routed").value());
  EXPECT_FALSE(is_referenced(*db_, AppType::Claude, "Routed").value());
  EXPECT_FALSE(is_referenced(*db_, AppType::Claude, "routed ").value());
  EXPECT_FALSE(is_referenced(*db_, AppType::Codex, "routed").value());  // direct mode: the route is not in use
}

TEST_F(ModeQueryTest, ADamagedFileIsSetAsideByTheFirstQueryAndReadsAsDirect) {
  put(R"({"apps":{"claude":{"mode":"proxy",}}})");
  EXPECT_FALSE(is_proxy(AppType::Claude));
  auto dir = state::engine_dir();
  EXPECT_FALSE(fs::exists(dir / "live-state.json"));
  int copies = 0;
  for (const auto& e : fs::directory_iterator(dir)) copies += e.path().filename().string().starts_with("live-state.json.corrupt-");
  EXPECT_EQ(copies, 1);
  EXPECT_FALSE(any_proxy());
}

TEST_F(ModeQueryTest, AnUnreadableFileIsLoggedAndReadsAsDirect) {
  fs::create_directories(state::engine_dir() / "live-state.json");
  LogCapture logs;
  EXPECT_EQ(mode_state(AppType::Codex), ModeState{});
  EXPECT_FALSE(any_proxy());
  auto records = logs.records();
  ASSERT_EQ(records.size(), 2u);
  auto io = "IO 错误: " + (state::engine_dir() / "live-state.json").string() + ": Is a directory";
  EXPECT_EQ(records[0].message, "读取 codex 的模式状态失败，按直连处理: " + io);
  EXPECT_EQ(records[1].message, "读取模式状态失败，按直连处理: " + io);
  EXPECT_EQ(in_use(AppType::Codex), "direct");
}

}  // namespace
}  // namespace vevodaz::mode::current
