/*
 * Exercises the module table that of() hands out for an application state, against a new database
 * in a temporary home. SetUp opens the database and builds state_ from it, and the tests reach the
 * modules through of(state_). They pin the answers given where a module or an account is absent:
 * which calls fail and with which error key, and which succeed because there is nothing to do. The
 * last test covers the table lookup itself.
 */
#include "engine/tools/modules.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/mode/live_state.h"
#include "testing/temp_home.h"

namespace vevodaz::tools {
namespace {

namespace json = boost::json;

// value() throws when the text is not JSON, so a mistyped literal fails the test instead of
// passing on an empty value.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

class ModulesTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // A fatal assertion here returns before state_ is built, and GoogleTest then skips the test
  // body.
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    state_ = AppState::create(*db);
  }
  AppState state_;
};

// Every call of a module that has not landed answers the same localized error naming the tool,
// and touches nothing in the home.
TEST_F(ModulesTest, AbsentModulesAnswerTheMissingModuleError) {
  // Directory iteration has no defined order, so the paths are sorted to make two listings
  // comparable.
  auto listing = [&] {
    std::vector<std::filesystem::path> out;
    for (const auto& e : std::filesystem::recursive_directory_iterator(home_.path())) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  };
  // Taken after SetUp, so whatever opening the database created belongs to the baseline.
  const auto before = listing();
  const Modules& m = of(state_);
  Provider p;
  p.id = "p1";
  json::value settings = parse(R"({"provider":{"name":"x"}})");
  const mode::PendingTarget target;
  struct Case {
    AppType app;
    std::function<Result<void>()> call;
  };
  // The calls return different value types; dropping the value and keeping the error lets them
  // share one function signature.
  auto drop = [](auto r) -> Result<void> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  const std::vector<Case> cases = {
      {AppType::Codex, [&] { return drop(m.codex->read_codex_live_settings()); }},
      {AppType::Codex, [&] { return m.codex->write_direct(*state_.db, *m.codex_oauth, "switch", nullptr, p, target); }},
      {AppType::Codex, [&] { return m.codex->plan_direct(*state_.db, nullptr, p); }},
      {AppType::Pi, [&] { return drop(m.pi->enable(state_, "p1")); }},
      {AppType::Omp, [&] { return drop(m.omp->list(state_)); }},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r.has_value()) << as_str(c.app);
    EXPECT_EQ(r.error().key(), "tool.module_missing");
    EXPECT_EQ(r.error().to_string(), fmt::format("暂不支持 {0} 的配置文件 ({0}'s configuration files are not supported yet)",
                                                 as_str(c.app)));
  }
  // These two answer a plain bool and cannot carry an error, so they must say false, even for JSON
  // that holds an id_token.
  EXPECT_FALSE(m.codex->is_codex_official_provider(p));
  EXPECT_FALSE(m.codex->codex_auth_has_login_material(parse(R"({"tokens":{"id_token":"t"}})")));
  EXPECT_EQ(listing(), before);  // nothing created anywhere in the home
}

TEST_F(ModulesTest, KimiSignInsWithoutTheirLoginAreRefused) {
  const KimiAccounts& kimi = *of(state_).kimi_oauth;
  struct Case {
    std::string settings;
    bool refused;
  };
  // Of these, only the exact type "kimi" with a filled OAuth key is refused; a key of two spaces,
  // the type "Kimi", an API key and a non-object all pass.
  const std::vector<Case> cases = {
      {R"({"provider":{"type":"kimi","oauth":{"key":"oauth/kimi-code"}}})", true},
      {R"({"provider":{"type":"kimi","oauth":{"key":"  "}}})", false},
      {R"({"provider":{"type":"Kimi","oauth":{"key":"oauth/kimi-code"}}})", false},
      {R"({"provider":{"type":"kimi","api_key":"sk-1"}})", false},
      {R"([1, 2])", false},
  };
  for (const auto& c : cases) {
    auto r = kimi.ensure_profile_signed_in(parse(c.settings));
    EXPECT_EQ(!r.has_value(), c.refused) << c.settings;
    if (!r) {
      EXPECT_EQ(r.error().key(), "kimi.account.not_signed_in");
    }
  }
  EXPECT_TRUE(kimi.account_nicknames().empty());
}

TEST_F(ModulesTest, McpSyncSucceedsOnlyWithNothingEnabled) {
  const McpService& mcp = *of(state_).mcp;
  EXPECT_TRUE(mcp.sync_enabled_for_app(state_, AppType::Claude).has_value());
  {
    // The inner scope lets go of the connection before the sync is called on the same database.
    auto conn = database::lock_recovering(*state_.db);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)->execute("INSERT INTO mcp_servers (id, name, server_config, enabled_claude) VALUES "
                                 "('fs', 'Files', '{}', 1), ('web', 'Web', '{}', 0)")
                    .has_value());
  }
  auto claude = mcp.sync_enabled_for_app(state_, AppType::Claude);
  ASSERT_FALSE(claude.has_value());
  EXPECT_EQ(claude.error().key(), "mcp.sync.module_missing");
  // The message names the enabled server and leaves out the disabled one.
  EXPECT_NE(claude.error().to_string().find("fs"), std::string::npos);
  EXPECT_EQ(claude.error().to_string().find("web"), std::string::npos);
  // The rows set only the Claude flag, so Codex still has nothing to sync.
  EXPECT_TRUE(mcp.sync_enabled_for_app(state_, AppType::Codex).has_value());
}

TEST_F(ModulesTest, EmptyChatGptManagerHasNoAccount) {
  CodexOAuthManager& oauth = *of(state_).codex_oauth;
  EXPECT_FALSE(oauth.has_account("acct-1"));
  // Absence is the goal here, so an account that was never stored counts as success.
  EXPECT_TRUE(oauth.ensure_account_absent_from_store("acct-1").has_value());
  auto bundle = oauth.get_valid_token_bundle_for_account("acct-1");
  ASSERT_FALSE(bundle.has_value());
  // This error is compared as plain text, without a key, and ends with the account id.
  EXPECT_EQ(bundle.error(), "绑定的 ChatGPT 账号不可用，请在供应商卡片中点击“选择账号”并重新绑定: acct-1");
}

TEST_F(ModulesTest, StateTableReplacesTheStandardOne) {
  EXPECT_EQ(&of(state_), &of(AppState{}));  // both fall back to the process-wide table
  auto table = std::make_shared<Modules>(Modules::standard());
  state_.modules = table;
  // Compares addresses, so an equal copy of the table would not pass.
  EXPECT_EQ(&of(state_), table.get());
}

}  // namespace
}  // namespace vevodaz::tools
