// Kimi Code through the provider service, with the real module in a temporary home: an add, a
// switch and a delete change "config.toml" and the database row together, and a database step
// that fails puts the file back.

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/kimi_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider::test {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr AppType kKimi = AppType::Kimi;

// The user's own file: a comment, their provider and model, another table.
constexpr std::string_view kUsersKimiConfig =
    "# my Kimi setup\n"
    "default_model = \"mine-1\"\n"
    "\n"
    "[providers.mine]\n"
    "type = \"openai\"\n"
    "base_url = \"https://llm.mine.example/v1\"\n"
    "api_key = \"sk-mine\"   # keep\n"
    "\n"
    "[models.mine-1]\n"
    "provider = \"mine\"\n"
    "model = \"mine-large\"\n"
    "max_context_size = 65536\n"
    "\n"
    "[loop_control]\n"
    "max_steps_per_run = 50\n";

constexpr const char* kKimiGateway = R"({
  "provider": {"type": "openai", "base_url": "https://gw.example/v1", "api_key": "sk-gw"},
  "models": {"gw-1": {"model": "gw-large", "max_context_size": 131072}}
})";

class KimiServiceTest : public ServiceTest {
 protected:
  fs::path config() const { return home_.path() / ".kimi-code" / "config.toml"; }

  Result<bool> add(std::string id, const char* settings, bool switch_now) {
    return ProviderService::add(state_, kKimi, make_provider(std::move(id), settings), switch_now);
  }

  void drop_triggers() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->execute_batch("DROP TRIGGER IF EXISTS fail_INSERT; DROP TRIGGER IF EXISTS fail_UPDATE; "
                                    "DROP TRIGGER IF EXISTS fail_delete;")
                    .has_value());
  }
  void fail_provider_deletes() {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    ASSERT_TRUE((*conn)
                    ->execute_batch("CREATE TEMP TRIGGER fail_delete BEFORE DELETE ON providers BEGIN SELECT "
                                    "RAISE(ABORT, 'injected delete failure'); END;")
                    .has_value());
  }
};

TEST_F(KimiServiceTest, AddSwitchAndDeleteMoveFileAndRowTogether) {
  home_.write(".kimi-code/config.toml", kUsersKimiConfig);

  // An add that switches writes the provider beside the user's and saves the row.
  auto added = add("gw", kKimiGateway, /*switch_now=*/true);
  ASSERT_TRUE(added.has_value()) << added.error().to_string();
  const std::string with_gw = read_file(config()).value_or("");
  EXPECT_TRUE(with_gw.starts_with(std::string(kUsersKimiConfig.substr(0, kUsersKimiConfig.find("[models.mine-1]"))) +
                                  "[providers.gw]\n"))
      << with_gw;
  EXPECT_NE(with_gw.find("[providers.gw]"), std::string::npos) << with_gw;
  EXPECT_NE(with_gw.find("[models.gw-1]"), std::string::npos) << with_gw;
  EXPECT_EQ(file_mode(config()), 0600u);
  ASSERT_TRUE(row(kKimi, "gw").has_value());

  // The list shows the file's providers; the user's becomes a row of its own.
  auto listed = ProviderService::list(state_, kKimi);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_NE(listed->find("mine"), nullptr);
  EXPECT_NE(listed->find("gw"), nullptr);
  EXPECT_EQ(ProviderService::current(state_, kKimi).value_or("?"), "mine");

  // Switching points default_model at the provider's first model and marks the row.
  auto switched = ProviderService::switch_provider(state_, kKimi, "gw");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(ProviderService::current(state_, kKimi).value_or("?"), "gw");
  EXPECT_NE(read_file(config()).value_or("").find("default_model = \"gw-1\""), std::string::npos);
  auto marked = row(kKimi, "gw");
  ASSERT_TRUE(marked.has_value());
  ASSERT_TRUE(marked->meta.has_value());
  EXPECT_EQ(marked->meta->live_config_managed, true);

  // The current provider cannot go; once the user's is current again, ours can, and the file is
  // the user's again byte for byte.
  ASSERT_TRUE(ProviderService::switch_provider(state_, kKimi, "mine").has_value());
  auto deleted = ProviderService::delete_provider(state_, kKimi, "gw");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_EQ(read_file(config()), std::string(kUsersKimiConfig));
  EXPECT_FALSE(row(kKimi, "gw").has_value());
}

TEST_F(KimiServiceTest, AFailedDatabaseStepPutsTheFileBack) {
  home_.write(".kimi-code/config.toml", kUsersKimiConfig);
  ::chmod(config().c_str(), 0644);
  ASSERT_TRUE(add("gw", kKimiGateway, /*switch_now=*/false).has_value());
  ASSERT_EQ(read_file(config()), std::string(kUsersKimiConfig));  // not written without a switch

  struct Case {
    std::string name;
    bool fail_deletes;
    std::function<Result<void>()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"add with switch", false,
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("nw", R"({"provider":{"type":"kimi","api_key":"k"},
                                   "models":{"nw-1":{"model":"n","max_context_size":8}}})",
                         true));
         return {};
       },
       "injected save failure"},
      {"switch", false,
       [&]() -> Result<void> {
         VZ_TRY_VOID(ProviderService::switch_provider(state_, kKimi, "gw"));
         return {};
       },
       "injected save failure"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto gw_before = row(kKimi, "gw");
    if (c.fail_deletes) {
      fail_provider_deletes();
    } else {
      fail_provider_saves();
    }
    auto result = c.run();
    ASSERT_FALSE(result.has_value());
    EXPECT_NE(result.error().to_string().find(c.message), std::string::npos) << result.error().to_string();
    EXPECT_EQ(read_file(config()), std::string(kUsersKimiConfig));
    EXPECT_EQ(file_mode(config()), 0644u);
    EXPECT_EQ(row(kKimi, "gw"), gw_before);
    EXPECT_FALSE(row(kKimi, "nw").has_value());
    drop_triggers();
  }

  // A delete whose row cannot go keeps the provider in the file.
  ASSERT_TRUE(ProviderService::list(state_, kKimi).has_value());  // the user's provider gets its row
  ASSERT_TRUE(ProviderService::switch_provider(state_, kKimi, "gw").has_value());
  auto back = ProviderService::switch_provider(state_, kKimi, "mine");
  ASSERT_TRUE(back.has_value()) << back.error().to_string();
  const std::string with_gw = read_file(config()).value_or("");
  fail_provider_deletes();
  auto deleted = ProviderService::delete_provider(state_, kKimi, "gw");
  ASSERT_FALSE(deleted.has_value());
  EXPECT_NE(deleted.error().to_string().find("injected delete failure"), std::string::npos)
      << deleted.error().to_string();
  EXPECT_EQ(read_file(config()), with_gw);
  EXPECT_TRUE(row(kKimi, "gw").has_value());
  drop_triggers();
}

// Kimi Code's own sign-in providers: made current only with their login on this computer, named
// after their stored account, and cleaned up after under Kimi Code's lock when deleted.
constexpr std::string_view kSignInProvider =
    "\n"
    "[providers.kimi-code-qrv-1]\n"
    "type = \"kimi\"\n"
    "base_url = \"https://api.kimi.com/coding/v1\"\n"
    "oauth = { storage = \"file\", key = \"oauth/kimi-code-qrv-1\" }\n"
    "\n"
    "[models.k2]\n"
    "provider = \"kimi-code-qrv-1\"\n"
    "model = \"kimi-for-coding\"\n"
    "max_context_size = 262144\n";

TEST_F(KimiServiceTest, ASignInProviderNeedsItsLoginAndIsForgottenWhenDeleted) {
  const std::string with_sign_in = std::string(kUsersKimiConfig) + std::string(kSignInProvider);
  home_.write(".kimi-code/config.toml", with_sign_in);
  home_.write(".vantrel/vevodaz/kimi_accounts.json",
              R"({"version": 1, "accounts": {"kimi-code-qrv-1": {"user_id": "u1", "nickname": "Ann"},
                  "other": {"user_id": "u2"}}})");

  // The listing names the provider after its stored account.
  auto listed = ProviderService::list(state_, kKimi);
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  const Provider* sign_in = listed->find("kimi-code-qrv-1");
  ASSERT_NE(sign_in, nullptr);
  EXPECT_EQ(sign_in->name, "Kimi Official · Ann");

  // Without its credential file the switch is refused and nothing is written.
  auto refused = ProviderService::switch_provider(state_, kKimi, "kimi-code-qrv-1");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().key(), "kimi.account.not_signed_in");
  EXPECT_EQ(read_file(config()), with_sign_in);
  EXPECT_EQ(ProviderService::current(state_, kKimi).value_or("?"), "mine");

  // Signed in, it becomes current.
  const fs::path credential = home_.path() / ".kimi-code" / "credentials" / "kimi-code-qrv-1.json";
  home_.write(".kimi-code/credentials/kimi-code-qrv-1.json", R"({"access_token": "at", "refresh_token": "rt"})");
  auto switched = ProviderService::switch_provider(state_, kKimi, "kimi-code-qrv-1");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_NE(read_file(config()).value_or("").find("default_model = \"k2\""), std::string::npos);
  ASSERT_TRUE(ProviderService::switch_provider(state_, kKimi, "mine").has_value());

  // Once Kimi Code no longer lists it, deleting its card removes the engine-made credential
  // (under Kimi Code's lock, released afterwards) and its stored account.
  home_.write(".kimi-code/config.toml", kUsersKimiConfig);
  auto deleted = ProviderService::delete_provider(state_, kKimi, "kimi-code-qrv-1");
  ASSERT_TRUE(deleted.has_value()) << deleted.error().to_string();
  EXPECT_FALSE(row(kKimi, "kimi-code-qrv-1").has_value());
  EXPECT_FALSE(fs::exists(credential));
  EXPECT_TRUE(fs::exists(home_.path() / ".kimi-code" / "oauth" / "kimi-code-qrv-1"));
  EXPECT_FALSE(fs::exists(home_.path() / ".kimi-code" / "oauth" / "kimi-code-qrv-1.lock"));
  EXPECT_EQ(read_file(home_.path() / ".vantrel" / "vevodaz" / "kimi_accounts.json"),
            "{\n  \"version\": 1,\n  \"accounts\": {\n    \"other\": {\n      \"user_id\": \"u2\"\n    }\n  },\n"
            "  \"dismissed\": []\n}");
}

TEST_F(KimiServiceTest, RefusalsChangeNoFileAndNoRow) {
  home_.write(".kimi-code/config.toml", kUsersKimiConfig);
  struct Case {
    std::string name;
    std::function<Result<void>()> run;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"a key only the file holds",
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("mine", kKimiGateway, true));
         return {};
       },
       "kimi provider key 'mine' already exists"},
      {"settings that fail validation",
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("bad", R"({"provider":{"type":"openai","api_key":"k"},"models":{}})", true));
         return {};
       },
       "无效输入: Add at least one Kimi Code model"},
      {"a model key the user's provider owns",
       [&]() -> Result<void> {
         VZ_TRY_VOID(add("gw2", R"({"provider":{"type":"openai","api_key":"k"},
                                    "models":{"mine-1":{"model":"x","max_context_size":8}}})",
                         true));
         return {};
       },
       "无效输入: Kimi Code model key 'mine-1' belongs to another provider"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_NE(r.error().to_string().find(c.message), std::string::npos) << r.error().to_string();
    EXPECT_EQ(read_file(config()), std::string(kUsersKimiConfig));
    EXPECT_FALSE(row(kKimi, "bad").has_value());
    EXPECT_FALSE(row(kKimi, "gw2").has_value());
  }
}

}  // namespace
}  // namespace vevodaz::services::provider::test
