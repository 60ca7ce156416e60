#include "engine/tools/codex_config/managed_marker.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "engine/tools/codex_config/codex_auth_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::codex_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test_support::id_token_for;
using test_support::managed_auth;

constexpr std::string_view kNoIdentity =
    "Codex 托管 OAuth auth.json 的 id_token 缺少稳定用户身份，无法安全记录账号所有权";

class ManagedMarkerTest : public testing::TempHomeTest {
 protected:
  fs::path marker_path() const { return get_codex_managed_oauth_live_auth_marker_path(); }
  void write_marker(std::string_view bytes) { home_.write(fs::relative(marker_path(), home_.path()), bytes); }
  std::optional<std::string> marker_bytes() const { return testing::read_file(marker_path()); }
};

TEST_F(ManagedMarkerTest, BytesAndRecordedFile) {
  EXPECT_EQ(marker_path(), home_.path() / ".vantrel/vevodaz/codex_managed_oauth_live_auth.json");
  const json::value auth = managed_auth(" ws-1 ", "user-1");
  auto bytes = codex_managed_oauth_marker_bytes(auth, "  acct-1 ");
  ASSERT_TRUE(bytes.has_value()) << bytes.error().to_string();
  ASSERT_TRUE(bytes->has_value());
  EXPECT_EQ(**bytes,
            "{\n  \"version\": 3,\n  \"account_id\": \"acct-1\",\n  \"chatgpt_account_id\": \"ws-1\",\n"
            "  \"user_identity\": \"sub:user-1\"\n}");
  EXPECT_FALSE(marker_bytes()) << "the bytes writer writes nothing itself";

  ASSERT_TRUE(record_codex_managed_oauth_live_auth(auth, "  acct-1 ").has_value());
  EXPECT_EQ(marker_bytes(),
            "{\n  \"account_id\": \"acct-1\",\n  \"chatgpt_account_id\": \"ws-1\",\n"
            "  \"user_identity\": \"sub:user-1\",\n  \"version\": 3\n}");
  EXPECT_TRUE(codex_auth_matches_recorded_managed_oauth(auth, "acct-1"));
  EXPECT_TRUE(codex_auth_matches_recorded_managed_oauth(auth, " acct-1\t"));  // the given id is trimmed

  // The journalled writer's bytes read back the same.
  write_marker(**bytes);
  EXPECT_TRUE(codex_auth_matches_recorded_managed_oauth(auth, "acct-1"));
}

TEST_F(ManagedMarkerTest, NothingToRecordAndTheIdentityRefusal) {
  const json::value not_managed = json::value{{"OPENAI_API_KEY", "sk"}};
  for (const auto& [auth, id] : std::vector<std::pair<json::value, std::string>>{
           {not_managed, "acct"}, {managed_auth("ws", "u"), "  "}}) {
    auto bytes = codex_managed_oauth_marker_bytes(auth, id);
    ASSERT_TRUE(bytes.has_value());
    EXPECT_FALSE(bytes->has_value());
    EXPECT_TRUE(record_codex_managed_oauth_live_auth(auth, id).has_value());
    EXPECT_FALSE(marker_bytes());
  }
  const json::value no_id_token = managed_auth("ws", std::nullopt);
  auto bytes = codex_managed_oauth_marker_bytes(no_id_token, "acct");
  ASSERT_FALSE(bytes.has_value());
  EXPECT_EQ(bytes.error().to_string(), kNoIdentity);
  write_marker("previous");
  auto recorded = record_codex_managed_oauth_live_auth(no_id_token, "acct");
  ASSERT_FALSE(recorded.has_value());
  EXPECT_EQ(recorded.error().to_string(), kNoIdentity);
  EXPECT_EQ(marker_bytes(), "previous");
}

TEST_F(ManagedMarkerTest, Matching) {
  const json::value auth = managed_auth("ws-1", "user-1");
  struct Case {
    std::optional<std::string> marker;  // none: no marker file
    bool matches;
  };
  const std::vector<Case> cases = {
      {std::nullopt, false},
      {R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})", true},
      {R"({"user_identity":"sub:user-1","extra":[1],"version":3,"account_id":"acct","chatgpt_account_id":"ws-1"})", true},
      {R"({"version":3,"account_id":"other","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})", false},
      {R"({"version":3,"account_id":" acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})", false},
      {R"({"version":2,"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})", false},
      {R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws-1"})", false},
      {R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":null})", false},
      {R"({"version":3,"account_id":"acct","user_identity":"sub:user-1"})", false},
      {R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws-2","user_identity":"sub:user-1"})", false},
      {R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-2"})", false},
      {R"({"version":3,"account_id":"acct","chatgpt_account_id":"WS-1","user_identity":"sub:user-1"})", false},
  };
  for (const auto& c : cases) {
    fs::remove(marker_path());
    if (c.marker) write_marker(*c.marker);
    EXPECT_EQ(codex_auth_matches_recorded_managed_oauth(auth, "acct"), c.matches) << c.marker.value_or("(none)");
  }

  // A file without identity, one not in managed shape, and a blank id never match.
  write_marker(R"({"version":3,"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})");
  EXPECT_FALSE(codex_auth_matches_recorded_managed_oauth(managed_auth("ws-1", std::nullopt), "acct"));
  json::value widened = auth;
  widened.as_object()["agent_identity"] = "x";
  EXPECT_FALSE(codex_auth_matches_recorded_managed_oauth(widened, "acct"));
  EXPECT_FALSE(codex_auth_matches_recorded_managed_oauth(auth, " "));
}

TEST_F(ManagedMarkerTest, DamagedMarkerIsLoggedAndNeverMatches) {
  const json::value auth = managed_auth("ws-1", "user-1");
  const std::vector<std::string> damaged = {
      R"({"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})",  // no version
      R"({"version":3,"chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})",          // no account_id
      R"({"version":3,"version":3,"account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})",
      R"({"version":"3","account_id":"acct","chatgpt_account_id":"ws-1","user_identity":"sub:user-1"})",
      "{",
  };
  for (const auto& bytes : damaged) {
    write_marker(bytes);
    testing::LogCapture logs;
    EXPECT_FALSE(codex_auth_matches_recorded_managed_oauth(auth, "acct")) << bytes;
    const auto records = logs.records();
    ASSERT_EQ(records.size(), 1u) << bytes;
    EXPECT_EQ(records[0].level, spdlog::level::warn);
    EXPECT_TRUE(records[0].message.starts_with("Failed to read Codex managed OAuth auth marker at " +
                                               marker_path().string() + ": JSON 解析错误: "))
        << records[0].message;
    // Migration returns the same read error and leaves the marker alone.
    auto migrated = migrate_legacy_codex_managed_oauth_live_auth_marker(auth, "ws-1", id_token_for("user-1"));
    ASSERT_FALSE(migrated.has_value()) << bytes;
    EXPECT_TRUE(migrated.error().is<AppError::Json>());
    EXPECT_EQ(marker_bytes(), bytes);
  }
}

TEST_F(ManagedMarkerTest, LegacyMigration) {
  // The live file of ChatGPT account "ws-1", whose manager account id is the same id.
  const json::value live = managed_auth("ws-1", "user-1");
  const std::string refusal =
      "旧版 Codex OAuth 账号 ws-1 无法通过稳定用户身份确认磁盘凭据所有权；为避免覆盖或串用 auth.json，本次操作已取消，"
      "请在认证中心重新登录该账号";
  const std::string migrated_bytes =
      "{\n  \"account_id\": \"ws-1\",\n  \"chatgpt_account_id\": \"ws-1\",\n"
      "  \"user_identity\": \"sub:user-1\",\n  \"version\": 3\n}";
  struct Case {
    std::optional<std::string> marker;
    std::optional<std::string> stored_subject;  // the manager's id_token subject; none: no id_token
    std::string error;                          // "" succeeds
    std::optional<std::string> after;           // the marker afterwards; none: as before
  };
  const std::vector<Case> cases = {
      {std::nullopt, "user-1", "", std::nullopt},
      {R"({"version":2,"account_id":"ws-1"})", "user-1", "", migrated_bytes},
      {R"({"version":1,"account_id":"ws-1","chatgpt_account_id":"old"})", "user-1", "", migrated_bytes},
      {R"({"version":2,"account_id":"other"})", "user-9", "", std::nullopt},
      {R"({"version":3,"account_id":"ws-1"})", "user-9", "", std::nullopt},
      {R"({"version":4,"account_id":"ws-1"})", "user-1", "", std::nullopt},
      {R"({"version":2,"account_id":"ws-1"})", "user-2", refusal, std::nullopt},
      {R"({"version":1,"account_id":"ws-1"})", std::nullopt, refusal, std::nullopt},
  };
  for (const auto& c : cases) {
    fs::remove(marker_path());
    if (c.marker) write_marker(*c.marker);
    std::optional<std::string> stored;
    if (c.stored_subject) stored = id_token_for(*c.stored_subject);
    std::optional<std::string_view> stored_view;
    if (stored) stored_view = *stored;
    auto r = migrate_legacy_codex_managed_oauth_live_auth_marker(live, "ws-1", stored_view);
    EXPECT_EQ(r ? "" : r.error().to_string(), c.error) << c.marker.value_or("(none)");
    EXPECT_EQ(marker_bytes(), c.after ? c.after : c.marker) << c.marker.value_or("(none)");
  }
  // A migrated marker matches the live file; a legacy one for another workspace id is refused.
  write_marker(R"({"version":2,"account_id":"acct"})");
  auto other = migrate_legacy_codex_managed_oauth_live_auth_marker(live, "acct", id_token_for("user-1"));
  ASSERT_FALSE(other.has_value());
  write_marker(R"({"version":2,"account_id":"ws-1"})");
  ASSERT_TRUE(migrate_legacy_codex_managed_oauth_live_auth_marker(live, "ws-1", id_token_for("user-1")).has_value());
  EXPECT_TRUE(codex_auth_matches_recorded_managed_oauth(live, "ws-1"));
}

}  // namespace
}  // namespace vevodaz::codex_config
