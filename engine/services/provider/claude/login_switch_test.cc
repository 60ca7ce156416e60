// The Claude login switch through the provider service, on a real database and the real stored
// accounts: Claude Code's default login is A's (not stored), account B is stored; switching Claude
// to an official card bound to B makes B's login the default, and a failed settings write puts A's
// login back (or vacates when nobody was signed in) before the journal is confirmed.

#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "engine/live/project/claude.h"
#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "engine/services/claude_account/snapshot/journal.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/services/provider/claude/official.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
using namespace test;
using ::vevodaz::testing::read_file;

constexpr std::string_view kA = "ua:oa";
constexpr std::string_view kB = "ub:ob";
constexpr std::string_view kIdB = "bbbbbbbbbbbbbbbbbbbbbbbbbbbbbbbb";
constexpr std::string_view kLoginA = R"({"claudeAiOauth":{"accessToken":"at-a","refreshToken":"rt-a"},"organizationUuid":"oa"})";
constexpr std::string_view kLoginB = R"({"claudeAiOauth":{"accessToken":"at-b","refreshToken":"rt-b"},"organizationUuid":"ob"})";
// A settings.json that does not parse: the settings write fails before anything is staged.
constexpr std::string_view kBroken = "{\"env\": ";

// The stored accounts, with the way back (the second switch_to, or a vacate) failing.
class FailingUndo final : public claude_account::ClaudeAccounts {
 public:
  std::optional<fs::path> config_dir_on_disk(const fs::path& engine, std::string_view account) const override {
    return real().config_dir_on_disk(engine, account);
  }
  void sync_shared(const fs::path& dir) override { real().sync_shared(dir); }
  Result<claude_account::SwitchOutcome> switch_to(const claude_account::SwitchContext& context,
                                                  std::string_view account, const fs::path& dir) override {
    if (++switches_ > 1) return std::unexpected(AppError::message("undo refused"));
    return real().switch_to(context, account, dir);
  }
  Result<void> vacate(const claude_account::SwitchContext&, std::string_view, const fs::path&) override {
    return std::unexpected(AppError::message("undo refused"));
  }
  void confirm(const fs::path& engine) override { real().confirm(engine); }

 private:
  static claude_account::ClaudeAccounts& real() { return claude_account::stored_accounts(); }
  int switches_ = 0;
};

class ClaudeLoginSwitchTest : public ServiceTest {
 protected:
  void SetUp() override {
    claude_direct::use_manual_time_for_testing();
    ServiceTest::SetUp();
    write(home_.path() / ".claude" / ".credentials.json", kLoginA);
    write(home_.path() / ".claude.json", R"({"oauthAccount":{"accountUuid":"ua","organizationUuid":"oa"}})");
    ASSERT_TRUE(claude_account::persist_store(
                    engine_, {{std::string(kB), claude_account::AccountData{std::string(kIdB), "b@example.com",
                                                                            std::nullopt, std::nullopt, std::nullopt, 1}}})
                    .has_value());
    write(dir_b_ / ".credentials.json", kLoginB);
    write(dir_b_ / ".claude.json", R"({"oauthAccount":{"accountUuid":"ub","organizationUuid":"ob"}})");
    card_.id = "official";
    card_.name = "Claude Official";
    card_.category = "official";
    card_.settings_config = parse(R"({"env":{}})");
    card_.meta.emplace();
    card_.meta->auth_binding = AuthBinding{AuthBindingSource::ManagedAccount, "claude_official", std::string(kB)};
    save(AppType::Claude, card_);
  }
  void TearDown() override { EXPECT_TRUE(claude_direct::settle_claude_tombstones().has_value()); }

  static void write(const fs::path& path, std::string_view text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
  }
  std::string access_token() const {
    const auto login = parse(read_file(home_.path() / ".claude" / ".credentials.json").value_or("{}"));
    const auto* oauth = login.as_object().if_contains("claudeAiOauth");
    return oauth ? std::string(oauth->at("accessToken").as_string()) : "<none>";
  }
  std::optional<std::string> journal() const { return read_file(engine_ / claude_account::snapshot::kStateFile); }

  fs::path engine_ = home_.path() / ".vantrel" / "vevodaz";
  fs::path dir_b_ = claude_account::layout::config_dir(engine_, kIdB);
  Provider card_;
};

TEST_F(ClaudeLoginSwitchTest, SwitchToTheBoundAccountSwitchesTheLogin) {
  auto result = ProviderService::switch_provider(state_, AppType::Claude, "official");
  ASSERT_TRUE(result.has_value()) << result.error().to_string();
  EXPECT_EQ(access_token(), "at-b");
  EXPECT_EQ(settings::get_current_provider(AppType::Claude), "official");
  EXPECT_TRUE(fs::exists(home_.path() / ".claude" / "settings.json"));
  EXPECT_EQ(journal(), "{}");  // confirmed
  // A's login was kept as a stored account of its own.
  const auto dir_a = claude_account::config_dir_on_disk(engine_, kA);
  ASSERT_TRUE(dir_a);
  EXPECT_EQ(read_file(*dir_a / ".credentials.json"), kLoginA);
}

TEST_F(ClaudeLoginSwitchTest, FailedWriteTakesTheLoginBackAndConfirms) {
  const struct {
    std::string name;
    bool nobody_before;
    std::string token_after;
  } cases[] = {
      {"switched back to A", false, "at-a"},
      {"vacated: nobody was signed in", true, "<none>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.nobody_before) fs::remove(home_.path() / ".claude" / ".credentials.json");
    write(home_.path() / ".claude" / "settings.json", kBroken);
    auto result = ProviderService::switch_provider(state_, AppType::Claude, "official");
    ASSERT_FALSE(result.has_value());
    EXPECT_EQ(access_token(), c.token_after);
    EXPECT_EQ(journal(), "{}");
    EXPECT_EQ(read_file(home_.path() / ".claude" / "settings.json"), kBroken);
    // B's login went back into its own directory.
    EXPECT_EQ(read_file(dir_b_ / ".credentials.json"), kLoginB);
  }
}

TEST_F(ClaudeLoginSwitchTest, FailedUndoKeepsTheJournal) {
  write(home_.path() / ".claude" / "settings.json", kBroken);
  FailingUndo accounts;
  auto patch = live::project::claude::direct_patch(std::nullopt,
                                                   live::project::ClaudeProjection::of(card_.settings_config));
  auto report = claude_official::with_login_switch(&card_, *db_, card_.id, std::move(patch), accounts);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(access_token(), "at-b");
  const auto state = claude_account::snapshot::load_state(engine_);
  ASSERT_TRUE(state.journal);
  EXPECT_EQ(state.journal->target, kB);
  EXPECT_EQ(state.journal->step, claude_account::snapshot::Step::Done);
}

}  // namespace
}  // namespace vevodaz::services::provider
