// MiniMax Code through the provider service, with the real module in a temporary home: an add, a
// switch and a delete change "config.yaml" and the database row together, and a database step
// that fails leaves the file as it was.

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/mcode_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kMcode = AppType::Mcode;

// The user's own file: a setting, a signed-in account entry and a provider of their own.
constexpr std::string_view kUsersMcodeConfig =
    "theme: dark\n"
    "defaultModel: custom_provider:mine/m1\n"
    "custom_provider:\n"
    "  minimax-cn:\n"
    "    kind: minimax\n"
    "    token: t\n"
    "  mine:\n"
    "    kind: custom\n"
    "    options:\n"
    "      baseURL: https://llm.mine.example/v1\n"
    "      apiKey: sk-mine\n"
    "    models:\n"
    "      m1: {}\n";

constexpr const char* kMcodeGateway = R"({
  "kind": "custom", "api": "openai-completions",
  "options": {"baseURL": "https://gw.example/v1", "apiKey": "sk-gw"},
  "models": {"gw-1": {"name": "GW"}}
})";

class McodeServiceTest : public ServiceTest {
 protected:
  fs::path config() const { return home_.path() / ".minimax" / "config.yaml"; }

  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    return ProviderService::add(state_, kMcode, make_provider(std::move(id), settings), switch_now);
  }
  void drop_triggers() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute_batch("DROP TRIGGER IF EXISTS fail_INSERT; DROP TRIGGER IF EXISTS fail_UPDATE;")
                    .has_value());
  }
};

TEST_F(McodeServiceTest, AddSwitchAndDeleteMoveFileAndRowTogether) {
  home_.write(".minimax/config.yaml", kUsersMcodeConfig);

  auto added = add("gw", kMcodeGateway, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  auto listed = mcode_config::get_providers();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  ASSERT_EQ(listed->size(), 2u);  // the account entry is not the engine's
  EXPECT_TRUE(listed->contains("gw"));
  EXPECT_EQ(file_mode(config()), 0600u);
  const std::string with_gw = read_file(config()).value_or("");
  EXPECT_TRUE(with_gw.starts_with("theme: dark\ndefaultModel: custom_provider:mine/m1\ncustom_provider:\n"
                                  "  minimax-cn:\n    kind: minimax\n"))
      << with_gw;
  ASSERT_TRUE(row(kMcode, "gw").has_value());

  // The user's provider shows up in the list; switching to it keeps the file as it is.
  auto rows = ProviderService::list(state_, kMcode);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_NE(rows->find("mine"), nullptr);
  auto switched = ProviderService::switch_provider(state_, kMcode, "mine");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(read_file(config()), with_gw);

  // Deleting ours takes its entry out and the row with it.
  auto deleted = ProviderService::delete_provider(state_, kMcode, "gw");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  auto after = mcode_config::get_providers();
  ASSERT_TRUE(after.has_value());
  EXPECT_FALSE(after->contains("gw"));
  EXPECT_TRUE(after->contains("mine"));
  EXPECT_FALSE(row(kMcode, "gw").has_value());

  // The user's default provider cannot be deleted from under the default model.
  auto refused = ProviderService::delete_provider(state_, kMcode, "mine");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            "无效输入: Select another default model in MCode before removing this model or provider");
  EXPECT_TRUE(mcode_config::get_providers().value().contains("mine"));
}

TEST_F(McodeServiceTest, AFailedDatabaseStepLeavesTheFileAsItWas) {
  ASSERT_TRUE(add("gw", kMcodeGateway, /*switch_now=*/true).has_value());
  ASSERT_TRUE(add("bk", kMcodeGateway, /*switch_now=*/false).has_value());
  const std::string before = read_file(config()).value_or("");
  ASSERT_FALSE(before.empty());

  struct Case {
    std::string name;
    std::function<Result<void>()> run;
  };
  const std::vector<Case> cases = {
      {"add with switch",
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("nw", kMcodeGateway, true));
         return {};
       }},
      {"switch",
       [&]() -> Result<void> {
         VZ_TRY_VOID(ProviderService::switch_provider(state_, kMcode, "bk"));
         return {};
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto bk_before = row(kMcode, "bk");
    fail_provider_saves();
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find("injected save failure"), std::string::npos)
        << result.error().to_string();
    EXPECT_EQ(read_file(config()), before);
    EXPECT_EQ(row(kMcode, "bk"), bk_before);
    EXPECT_FALSE(row(kMcode, "nw").has_value());
    drop_triggers();
  }
}

TEST_F(McodeServiceTest, ABusyToolLeavesFileAndRowAlone) {
  home_.write(".minimax/config.yaml", kUsersMcodeConfig);
  // MiniMax Code is saving right now: its lock directory is 3 seconds old.
  const fs::path lock(config().native() + ".lock");
  fs::create_directories(lock);
  const timespec times[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), times, 0), 0);
  mcode_config::set_lock_clock_for_testing(
      [] { return std::chrono::system_clock::time_point(std::chrono::seconds(1'800'000'003)); });
  auto r = add("gw", kMcodeGateway, true);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "并发冲突: MCode configuration is busy; retry after MCode finishes saving");
  EXPECT_EQ(read_file(config()), std::string(kUsersMcodeConfig));
  EXPECT_FALSE(row(kMcode, "gw").has_value());
  EXPECT_TRUE(fs::is_directory(lock));
  mcode_config::set_lock_clock_for_testing(nullptr);
}

}  // namespace
}  // namespace vevodaz::services::provider::test
