#include "engine/services/kimi_oauth/kimi_oauth.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/formats/json/reader.h"
#include "engine/services/kimi_oauth/account.h"
#include "engine/services/kimi_oauth/lock.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::kimi_oauth {
namespace {

namespace fs = std::filesystem;
using testing::read_file;

boost::json::value j(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

TEST(KimiCredentialPath, NamesAndRefusals) {
  const fs::path data = "/data";
  const struct Case {
    std::string oauth;
    std::string expected;  // a path, or the error text
  } cases[] = {
      {R"({"key": "oauth/kimi-code"})", "/data/credentials/kimi-code.json"},
      {R"({"key": "kimi-code"})", "/data/credentials/kimi-code.json"},
      {R"({"key": "oauth"})", "/data/credentials/oauth.json"},
      {R"({"key": "oauth/Kimi_Code-2"})", "/data/credentials/Kimi_Code-2.json"},
      {R"({"key": "oauth/"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": "oauth/a.b"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": "a b"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": ".x"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": "oauth/../x"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": "a/b"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": "k\u00e9"})", "Invalid Kimi OAuth credential name"},
      {R"({"key": ""})", "Invalid Kimi OAuth credential name"},
      {R"({"key": 5})", "Missing Kimi OAuth reference"},
      {R"({})", "Missing Kimi OAuth reference"},
      {R"("oauth/kimi-code")", "Missing Kimi OAuth reference"},
      {R"({"key": "kimi-code", "storage": "file"})", "/data/credentials/kimi-code.json"},
      {R"({"key": "kimi-code", "storage": 3})", "/data/credentials/kimi-code.json"},
      {R"({"key": "kimi-code", "storage": "keyring"})", "This Kimi login uses a keyring; manage it in Kimi Code"},
  };
  for (const Case& c : cases) {
    auto got = credential_path(data, j(c.oauth));
    EXPECT_EQ(got ? got->string() : got.error(), c.expected) << c.oauth;
  }
}

class KimiOAuthTest : public testing::TempHomeTest {
 protected:
  KimiOAuthTest() : data_(home_.path() / ".kimi-code") {}
  static boost::json::value provider(std::string_view key) {
    boost::json::object oauth;
    oauth["key"] = key;
    return boost::json::object{{"provider", boost::json::object{{"type", "kimi"}, {"oauth", oauth}}}};
  }
  fs::path store() const { return config::get_app_config_dir() / "kimi_accounts.json"; }
  fs::path data_;
};

TEST_F(KimiOAuthTest, OnlyKimiSignInsWithoutTheirLoginAreRefused) {
  home_.write(".kimi-code/credentials/kimi-code.json", R"({"refresh_token": "r"})");
  const struct Case {
    std::string settings;
    bool refused;
  } cases[] = {
      {R"({"provider": {"type": "kimi", "oauth": {"key": "oauth/kimi-code"}}})", false},  // signed in
      {R"({"provider": {"type": "kimi", "oauth": {"key": "oauth/kimi-code-qrv-1"}}})", true},
      {R"({"provider": {"type": "kimi", "oauth": {"key": "oauth/x", "storage": "keyring"}}})", true},
      {R"({"provider": {"type": "kimi", "oauth": {"key": "../../x"}}})", true},
      {R"({"provider": {"type": "Kimi", "oauth": {"key": "oauth/missing"}}})", false},
      {R"({"provider": {"type": "kimi", "oauth": {"key": " \u3000"}}})", false},
      {R"({"provider": {"type": "kimi", "api_key": "sk"}})", false},
      {R"([1])", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.settings);
    auto r = ensure_profile_signed_in(data_, j(c.settings));
    ASSERT_EQ(!r.has_value(), c.refused);
    if (!r) {
      EXPECT_EQ(r.error().key(), "kimi.account.not_signed_in");
      EXPECT_EQ(r.error().to_string(),
                "这个 Kimi 账号没有在本机登录，请到授权中心登录后再切换 (This Kimi account is not signed in on this "
                "computer; sign in from the Authorization Center first)");
    }
  }
}

TEST_F(KimiOAuthTest, ForgettingADeletedProviderRemovesItsEngineCredentialAndItsEntry) {
  testing::ManualClock clock;
  testing::ManualSleeper sleeper(clock);
  const lock::Pacing pacing{&clock, &sleeper};
  const std::string accounts =
      R"({"version": 1, "accounts": {"p1": {"user_id": "u1"}, "p2": {"user_id": "u2"}}, "dismissed": []})";
  const struct Case {
    std::string name;
    std::string key;
    bool credential_left;
  } cases[] = {
      {"Kimi Code's own login stays", "oauth/kimi-code", true},
      {"an engine-made login goes", "oauth/kimi-code-qrv-7", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = c.key.substr(6) + ".json";
    home_.write(".kimi-code/credentials/" + file, R"({"access_token": "a"})");
    home_.write(".vantrel/vevodaz/kimi_accounts.json", accounts);
    auto forgotten = forget_removed_profile(data_, "p1", provider(c.key), pacing);
    ASSERT_TRUE(forgotten.has_value()) << forgotten.error();
    EXPECT_EQ(fs::exists(data_ / "credentials" / file), c.credential_left);
    auto left = account::Store::load(store()).accounts;
    EXPECT_EQ(left.size(), 1u);
    EXPECT_TRUE(left.contains("p2"));
  }

  // Another provider: nothing at all.
  home_.write(".vantrel/vevodaz/kimi_accounts.json", accounts);
  ASSERT_TRUE(forget_removed_profile(data_, "p1", j(R"({"provider": {"type": "openai"}})"), pacing).has_value());
  EXPECT_EQ(read_file(store()), accounts);

  // A removal that fails leaves the entry.
  home_.write(".kimi-code/credentials/kimi-code-qrv-8.json", R"({"access_token": "a"})");
  const fs::path held = data_ / "oauth" / "kimi-code-qrv-8.lock";
  fs::create_directories(held);
  sleeper.on_sleep([&] { lock::touch(held, clock); });
  lock::touch(held, clock);
  auto failed = forget_removed_profile(data_, "p1", provider("kimi-code-qrv-8"), pacing);
  ASSERT_FALSE(failed.has_value());
  EXPECT_EQ(failed.error(), "Kimi Code is refreshing the \"kimi-code-qrv-8\" login; try again in a moment");
  EXPECT_EQ(read_file(store()), accounts);
  EXPECT_TRUE(fs::exists(data_ / "credentials" / "kimi-code-qrv-8.json"));
}

TEST_F(KimiOAuthTest, NicknamesOfStoredIdentities) {
  EXPECT_TRUE(account_nicknames().empty());
  home_.write(".vantrel/vevodaz/kimi_accounts.json",
              R"({"accounts": {"p1": {"user_id": "u1", "nickname": "Ann"}, "p2": {"user_id": "u2"}}})");
  EXPECT_EQ(account_nicknames(), (std::map<std::string, std::string>{{"p1", "Ann"}}));
  home_.write(".vantrel/vevodaz/kimi_accounts.json", R"({"accounts": {"p1": {"nickname": "no user id"}}})");
  EXPECT_TRUE(account_nicknames().empty());
}

}  // namespace
}  // namespace vevodaz::services::kimi_oauth
