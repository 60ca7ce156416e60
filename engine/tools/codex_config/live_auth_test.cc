#include "engine/tools/codex_config/live_auth.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "engine/tools/codex_config.h"
#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "engine/tools/codex_config/managed_marker.h"
#include "testing/temp_home.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::id_token_for;
using test_support::managed_auth;

// 2026-03-01T10:00:00.250Z
constexpr std::int64_t kLastRefreshMs = 1772359200250;

class LiveAuthTest : public testing::TempHomeTest {
 protected:
  // Puts `auth` into Codex's live file as Codex writes it (pretty, its own key order).
  void write_live(const json::value& auth) {
    home_.write(".codex/auth.json", formats::json::write_pretty(auth).value());
  }
  void write_live_text(std::string_view bytes) { home_.write(".codex/auth.json", bytes); }
  // The live file of account "acct" (ChatGPT account "ws-1", person "user-1"), with its marker.
  json::value own_live(std::string_view refresh = "refresh-1") {
    json::value auth = managed_auth("ws-1", "user-1", "access-1", refresh);
    write_live(auth);
    EXPECT_TRUE(record_codex_managed_oauth_live_auth(auth, "acct").has_value());
    return auth;
  }
  std::optional<std::string> live_bytes() const { return testing::read_file(get_codex_auth_path()); }
  std::optional<std::string> marker_bytes() const {
    return testing::read_file(get_codex_managed_oauth_live_auth_marker_path());
  }
};

TEST_F(LiveAuthTest, RequestTokenMatch) {
  EXPECT_EQ(codex_live_auth_matches_managed_request("acct", "access-1").value_or(true), false);  // no live file
  own_live();
  struct Case {
    std::string account;
    std::string token;
    bool matches;
  };
  const std::vector<Case> cases = {
      {"acct", "access-1", true},
      {" acct ", " access-1\n", true},
      {"acct", "access-2", false},
      {"acct", "", false},
      {"other", "access-1", false},
  };
  for (const auto& c : cases) {
    auto r = codex_live_auth_matches_managed_request(c.account, c.token);
    ASSERT_TRUE(r.has_value()) << r.error().to_string();
    EXPECT_EQ(*r, c.matches) << c.account << " / " << c.token;
  }
  // The user's own Codex login in place of ours: never a match.
  write_live(managed_auth("ws-1", "user-2", "access-1"));
  EXPECT_EQ(codex_live_auth_matches_managed_request("acct", "access-1").value_or(true), false);
  write_live_text("{not json");
  auto damaged = codex_live_auth_matches_managed_request("acct", "access-1");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().is<AppError::Json>());
}

TEST_F(LiveAuthTest, RefreshMaterialOfTheAccount) {
  EXPECT_EQ(read_codex_live_auth_refresh_for_account("acct"), std::nullopt);
  own_live("  refresh-1 ");
  auto material = read_codex_live_auth_refresh_for_account(" acct ");
  ASSERT_TRUE(material.has_value());
  EXPECT_EQ(material->refresh_token, "refresh-1");
  EXPECT_EQ(material->id_token, id_token_for("user-1"));
  EXPECT_EQ(material->last_refresh_ms, kLastRefreshMs);
  EXPECT_EQ(read_codex_live_auth_refresh_for_account("  "), std::nullopt);
  EXPECT_EQ(read_codex_live_auth_refresh_for_account("other"), std::nullopt);

  json::value odd_time = managed_auth("ws-1", "user-1", "access-1", "refresh-1", "1 March 2026");
  write_live(odd_time);
  material = read_codex_live_auth_refresh_for_account("acct");
  ASSERT_TRUE(material.has_value());
  EXPECT_EQ(material->last_refresh_ms, std::nullopt);

  write_live(managed_auth("ws-1", "user-1", "access-1", "   "));
  EXPECT_EQ(read_codex_live_auth_refresh_for_account("acct"), std::nullopt);
  write_live_text("[");
  EXPECT_EQ(read_codex_live_auth_refresh_for_account("acct"), std::nullopt);
}

TEST_F(LiveAuthTest, ManagedReadBackMigratesFirst) {
  auto none = read_codex_live_auth_refresh_for_managed_account("ws-1", std::nullopt);
  ASSERT_TRUE(none.has_value());
  EXPECT_FALSE(none->has_value());

  // A legacy marker of the account, proven by the id_token the manager stores.
  write_live(managed_auth("ws-1", "user-1"));
  home_.write(".vantrel/vevodaz/codex_managed_oauth_live_auth.json", R"({"version":2,"account_id":"ws-1"})");
  const std::string stored = id_token_for("user-1");
  auto read = read_codex_live_auth_refresh_for_managed_account(" ws-1 ", stored);
  ASSERT_TRUE(read.has_value()) << read.error().to_string();
  ASSERT_TRUE(read->has_value());
  EXPECT_EQ((*read)->chatgpt_account_id, "ws-1");
  EXPECT_EQ((*read)->refresh_token, "refresh-1");
  EXPECT_EQ((*read)->last_refresh_ms, kLastRefreshMs);
  EXPECT_TRUE(marker_bytes()->find("\"version\": 3") != std::string::npos);

  // A legacy marker that cannot be proved: the refusal, marker as it was.
  const std::string legacy = R"({"version":1,"account_id":"ws-1"})";
  home_.write(".vantrel/vevodaz/codex_managed_oauth_live_auth.json", legacy);
  const std::string other = id_token_for("user-2");
  auto refused = read_codex_live_auth_refresh_for_managed_account("ws-1", other);
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with("旧版 Codex OAuth 账号 ws-1 无法通过稳定用户身份确认"));
  EXPECT_EQ(marker_bytes(), legacy);

  write_live_text("{");
  EXPECT_FALSE(read_codex_live_auth_refresh_for_managed_account("ws-1", stored).has_value());
}

TEST_F(LiveAuthTest, SyncWritesOnlyWhileTheRefreshTokenIsUnchanged) {
  const json::value refreshed =
      managed_auth("ws-1", "user-1", "access-2", "refresh-2", "2026-03-02T00:00:00.000000000Z");

  // Refusals: nothing written, not even a file created.
  EXPECT_EQ(sync_codex_managed_oauth_live_auth_after_refresh("acct", "refresh-1", refreshed).value_or(true), false);
  EXPECT_FALSE(live_bytes());
  own_live();
  ASSERT_EQ(::chmod(get_codex_auth_path().c_str(), 0644), 0);
  const auto before = live_bytes();
  const auto marker_before = marker_bytes();
  struct Refusal {
    std::string account, previous;
  };
  for (const auto& r : std::vector<Refusal>{{"acct", "refresh-0"}, {"other", "refresh-1"}, {" ", "refresh-1"},
                                            {"acct", "  "}}) {
    auto result = sync_codex_managed_oauth_live_auth_after_refresh(r.account, r.previous, refreshed);
    ASSERT_TRUE(result.has_value()) << result.error().to_string();
    EXPECT_FALSE(*result) << r.account << " / " << r.previous;
    EXPECT_EQ(live_bytes(), before);
    EXPECT_EQ(marker_bytes(), marker_before);
  }
  EXPECT_EQ(testing::file_mode(get_codex_auth_path()), 0644u);

  // The write: sorted pretty JSON, mode 0600, the marker re-recorded for the new file.
  auto wrote = sync_codex_managed_oauth_live_auth_after_refresh(" acct ", " refresh-1 ", refreshed);
  ASSERT_TRUE(wrote.has_value()) << wrote.error().to_string();
  EXPECT_TRUE(*wrote);
  EXPECT_EQ(live_bytes(), "{\n  \"OPENAI_API_KEY\": null,\n  \"auth_mode\": \"chatgpt\",\n"
                          "  \"last_refresh\": \"2026-03-02T00:00:00.000000000Z\",\n  \"tokens\": {\n"
                          "    \"access_token\": \"access-2\",\n    \"account_id\": \"ws-1\",\n    \"id_token\": \"" +
                              id_token_for("user-1") + "\",\n    \"refresh_token\": \"refresh-2\"\n  }\n}");
  EXPECT_EQ(testing::file_mode(get_codex_auth_path()), 0600u);
  EXPECT_TRUE(codex_auth_matches_recorded_managed_oauth(refreshed, "acct"));
  EXPECT_EQ(read_codex_live_auth_refresh_for_account("acct")->refresh_token, "refresh-2");

  // The old refresh token no longer is the live one: a late second sync changes nothing.
  const auto after = live_bytes();
  EXPECT_EQ(sync_codex_managed_oauth_live_auth_after_refresh("acct", "refresh-1", refreshed).value_or(true), false);
  EXPECT_EQ(live_bytes(), after);
}

TEST_F(LiveAuthTest, SyncReportsARecordingFailureAfterTheWrite) {
  own_live();
  const auto marker_before = marker_bytes();
  const json::value without_id_token = managed_auth("ws-1", std::nullopt, "access-2", "refresh-2");
  auto r = sync_codex_managed_oauth_live_auth_after_refresh("acct", "refresh-1", without_id_token);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权");
  EXPECT_NE(live_bytes()->find("refresh-2"), std::string::npos);  // the new tokens are in place
  EXPECT_EQ(marker_bytes(), marker_before);

  write_live_text("{");
  EXPECT_FALSE(sync_codex_managed_oauth_live_auth_after_refresh("acct", "refresh-1", without_id_token).has_value());
  EXPECT_EQ(live_bytes(), "{");
}

TEST_F(LiveAuthTest, UnchangedCheckBeforeASwitch) {
  const std::string removed = "Codex CLI 账号  acct  的 live auth 已在切换期间被移除，请重试";
  const std::string refreshed =
      "Codex CLI 账号  acct  的 live 凭据在切换期间已刷新；为避免覆盖新 refresh token，本次操作已取消，请重试";
  auto gone = ensure_codex_live_auth_unchanged_for_managed_account(" acct ", "refresh-1");
  ASSERT_FALSE(gone.has_value());
  EXPECT_EQ(gone.error().to_string(), removed);  // the id as given

  own_live();
  const auto before = live_bytes();
  EXPECT_TRUE(ensure_codex_live_auth_unchanged_for_managed_account(" acct ", " refresh-1 ").has_value());
  auto changed = ensure_codex_live_auth_unchanged_for_managed_account(" acct ", "refresh-0");
  ASSERT_FALSE(changed.has_value());
  EXPECT_EQ(changed.error().to_string(), refreshed);
  EXPECT_EQ(live_bytes(), before);

  // The user signed in with Codex itself: the marker no longer matches, the refusal names our account.
  write_live(managed_auth("ws-9", "user-9", "a", "refresh-1"));
  auto replaced = ensure_codex_live_auth_unchanged_for_managed_account(" acct ", "refresh-1");
  ASSERT_FALSE(replaced.has_value());
  EXPECT_EQ(replaced.error().to_string(), refreshed);

  // A blank live refresh token passes only a blank expectation.
  own_live("  ");
  EXPECT_TRUE(ensure_codex_live_auth_unchanged_for_managed_account("acct", "").has_value());
  EXPECT_FALSE(ensure_codex_live_auth_unchanged_for_managed_account("acct", "refresh-1").has_value());

  write_live_text("{");
  auto damaged = ensure_codex_live_auth_unchanged_for_managed_account("acct", "refresh-1");
  ASSERT_FALSE(damaged.has_value());
  EXPECT_TRUE(damaged.error().is<AppError::Json>());
}

}  // namespace
}  // namespace vevodaz::codex_config
