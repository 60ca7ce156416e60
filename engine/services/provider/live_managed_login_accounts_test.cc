// The managed ChatGPT sign-in steps of a Codex switch against the real sign-in manager: its store
// file, a loopback token endpoint and Codex's own login file.
#include <memory>
#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/sign_in/codex_oauth_auth.h"
#include "engine/services/provider/live.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "engine/tools/codex_config/managed_marker.h"
#include "engine/tools/modules.h"
#include "testing/fake_http_server.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace json = boost::json;
using AccountsManager = ::vevodaz::proxy::providers::codex_oauth_auth::CodexOAuthManager;
using vevodaz::testing::FakeHttpServer;

class ManagedLoginAccounts : public vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    home_.write(".vantrel/vevodaz/codex_oauth_auth.json",
                fmt::format(R"({{"version":2,"accounts":{{"acct":{{"account_id":"acct","chatgpt_account_id":"ws-1",)"
                            R"("refresh_token":"rt-1","authenticated_at":1,"id_token":"{}","token_updated_at_ms":1000}}}}}})",
                            codex_config::test_support::id_token_for("user-1")));
    manager_ = AccountsManager::create(home_.path() / ".vantrel" / "vevodaz",
                                         {endpoint_.base_url() + "/oauth/token", "client", "openid", &clock_});
    auto table = std::make_shared<tools::Modules>(tools::Modules::standard());
    table->codex_oauth = manager_;
    state_.modules = table;
  }

  FakeHttpServer endpoint_{[](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{
        200, {{"Content-Type", "application/json"}}, R"({"access_token":"at-fresh","refresh_token":"rt-2","expires_in":3600})"};
  }};
  vevodaz::testing::ManualClock clock_;
  std::shared_ptr<AccountsManager> manager_;
  AppState state_;
};

TEST_F(ManagedLoginAccounts, SwitchToWritesTheRefreshedBundle) {
  auto login = live::get_codex_managed_oauth_live_auth_value(state_, "acct");
  ASSERT_TRUE(login.has_value()) << login.error().to_string();
  EXPECT_EQ(formats::json::write_compact(*login).value(),
            fmt::format(R"({{"auth_mode":"chatgpt","OPENAI_API_KEY":null,"tokens":{{"id_token":"{}",)"
                        R"("access_token":"at-fresh","refresh_token":"rt-2","account_id":"ws-1"}},)"
                        R"("last_refresh":"2024-01-01T00:00:00.000000000Z"}})",
                        codex_config::test_support::id_token_for("user-1")));
  EXPECT_EQ(endpoint_.requests().size(), 1u);
  // The rotated refresh token is the store's too, so both sides start from the same one.
  auto store = formats::json::parse(
      vevodaz::testing::read_file(home_.path() / ".vantrel/vevodaz/codex_oauth_auth.json").value());
  EXPECT_EQ(store->at("accounts").at("acct").at("refresh_token"), json::value("rt-2"));
}

TEST_F(ManagedLoginAccounts, SwitchAwayAdoptsCodexsNewerToken) {
  json::value auth = codex_config::test_support::managed_auth("ws-1", "user-1", "at-codex", "rt-codex",
                                                              "2024-01-01T00:00:00Z");
  home_.write(".codex/auth.json", formats::json::write_pretty(auth).value());
  ASSERT_TRUE(codex_config::record_codex_managed_oauth_live_auth(auth, "acct").has_value());

  auto guard = live::prepare_codex_managed_oauth_live_auth_switch_away(state_, "acct");
  ASSERT_TRUE(guard.has_value()) << guard.error().to_string();
  EXPECT_EQ(guard->kind, CodexLiveAuthSwitchGuard::Kind::ExpectRefreshToken);
  EXPECT_EQ(guard->refresh_token, "rt-codex");
  EXPECT_EQ(manager_->accounts().at("acct").refresh_token, "rt-codex");
  auto reloaded = AccountsManager::create(home_.path() / ".vantrel" / "vevodaz");
  EXPECT_EQ(reloaded->accounts().at("acct").refresh_token, "rt-codex");
  EXPECT_EQ(reloaded->accounts().at("acct").token_updated_at_ms, 1704067200000);
  EXPECT_TRUE(endpoint_.requests().empty());
}

}  // namespace
}  // namespace vevodaz::services::provider
