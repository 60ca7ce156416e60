#include "engine/services/claude_account/accounts.h"

#include <gtest/gtest.h>

#include "engine/services/claude_account/layout.h"
#include "engine/services/claude_account/registry.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;

class StoredAccountsTest : public ::vevodaz::testing::TempHomeTest {};

// Claude Code on Linux reads its login from "<config dir>/.credentials.json": the switch is handed
// the store that writes there, not a store of our own that Claude Code never reads.
TEST_F(StoredAccountsTest, TheSwitchWritesLoginsWhereClaudeCodeReadsThem) {
  const SwitchContext context = switch_context();
  EXPECT_EQ(context.slot, snapshot::Slot::Default(home_.path()));
  EXPECT_EQ(context.engine_dir, home_.path() / ".vantrel" / "vevodaz");
  EXPECT_NE(context.accounts, nullptr);
  EXPECT_NE(context.adopter, nullptr);
  const auto login = snapshot::Secret::parse(R"({"claudeAiOauth":{"refreshToken":"r"}})").value();
  ASSERT_TRUE(context.store->write(context.slot, login).has_value());
  EXPECT_EQ(testing::read_file(home_.path() / ".claude" / ".credentials.json"), login.to_bytes());
  EXPECT_EQ(testing::file_mode(home_.path() / ".claude" / ".credentials.json"), 0600u);
  EXPECT_FALSE(fs::exists(home_.path() / ".vantrel" / "vevodaz" / "keychain"));
}

TEST_F(StoredAccountsTest, StoredAccountsAreTheRegistrysByAccountKey) {
  const fs::path engine = home_.path() / ".vantrel" / "vevodaz";
  const std::string id = "0123456789abcdef0123456789abcdef";
  ASSERT_TRUE(persist_store(engine, {{"u1:o1", AccountData{id, std::nullopt, std::nullopt, std::nullopt,
                                                           std::nullopt, 1}}})
                  .has_value());
  fs::create_directories(layout::config_dir(engine, id));
  EXPECT_EQ(stored_accounts().config_dir_on_disk(engine, "u1:o1"), layout::config_dir(engine, id));
  EXPECT_EQ(stored_accounts().config_dir_on_disk(engine, id), std::nullopt);  // not by local id
}

}  // namespace
}  // namespace vevodaz::services::claude_account
