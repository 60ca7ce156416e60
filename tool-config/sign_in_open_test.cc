// The stored upstream sign-ins at start-up: the engine state holds the ChatGPT manager loaded from
// the engine directory, and the forwarder's sign-in seam shares it.

#include <memory>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/proxy/forwarder/seams.h"
#include "engine/proxy/sign_in/codex_oauth_auth.h"
#include "engine/proxy/sign_in/managers.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "engine/tools/modules.h"
#include "testing/temp_home.h"
#include "tool-config/own/writers.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

using proxy::forwarder::ForwarderSeams;

class SignInOpenTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override { before_ = ForwarderSeams::installed(); }
  void TearDown() override { ForwarderSeams::install(before_); }
  ForwarderSeams before_;
};

TEST_F(SignInOpenTest, EngineStateHoldsTheStoredChatGptAccounts) {
  const std::string store =
      fmt::format(R"({{"version":2,"accounts":{{"acct":{{"account_id":"acct","chatgpt_account_id":"ws",)"
                  R"("refresh_token":"rt","authenticated_at":1,"id_token":"{}"}}}}}})",
                  codex_config::test_support::id_token_for("user-1"));
  home_.write(".vantrel/vevodaz/codex_oauth_auth.json", store);

  auto opened = ToolConfig::open_here(own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  auto manager = std::dynamic_pointer_cast<proxy::providers::codex_oauth_auth::CodexOAuthManager>(
      tools::of(*opened->config->state()).codex_oauth);
  ASSERT_NE(manager, nullptr);
  EXPECT_TRUE(manager->has_account("acct"));
  EXPECT_NE(dynamic_cast<const proxy::providers::AccountSignIns*>(ForwarderSeams::installed().sign_in.get()), nullptr);
  // Opening reads the store; it never rewrites it.
  EXPECT_EQ(::vevodaz::testing::read_file(home_.path() / ".vantrel/vevodaz/codex_oauth_auth.json"), store);
}

}  // namespace
}  // namespace vevodaz::tool_config
