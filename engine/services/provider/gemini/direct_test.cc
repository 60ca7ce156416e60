/*
 * Runs the Gemini provider writes against a temporary home directory and checks the files, their
 * modes and the current-provider pointer afterwards. Each test seeds .env or settings.json where
 * it needs them, calls switch_to, reapply or run_with_edits, and reads the results back from disk.
 * The fixture supplies a database in which provider "b" is already saved and no provider is
 * current, and several tests rely on that starting point.
 */
#include "engine/services/provider/gemini/direct.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/settings/accessors.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;

// For well-formed text only: value() throws on a parse error, which fails the test.
json::value parse_gemini(std::string_view text) { return formats::json::parse(text).value(); }

// The category is absent by default, so whether such a provider counts as official rests on its
// name or promotion key.
Provider gemini_provider(std::string id, std::string name, std::string_view settings,
                         std::optional<std::string> category = std::nullopt) {
  Provider p;
  p.id = std::move(id);
  p.name = std::move(name);
  p.category = std::move(category);
  p.settings_config = parse_gemini(settings);
  return p;
}

// Holds the database and the relay provider the tests switch to; b_ is built with the fixture,
// before SetUp saves it.
class GeminiDirectTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // The settings store is process-wide: start each test with no pointer.
    ASSERT_TRUE(settings::set_current_provider(AppType::Gemini, std::nullopt).has_value());
    ASSERT_TRUE(db_->save_provider(AppType::Gemini, b_).has_value());
  }

  fs::path env_path() const { return home_.path() / ".gemini" / ".env"; }
  fs::path settings_path() const { return home_.path() / ".gemini" / "settings.json"; }

  std::shared_ptr<database::Database> db_;
  // MY_OWN sits among the provider's variables on purpose, as a name that is not one of Gemini's
  // provider keys.
  Provider b_ = gemini_provider("b", "Relay B", R"({"env":{"GEMINI_API_KEY":"key-b","GOOGLE_GEMINI_BASE_URL":"https://b.example",
      "GEMINI_MODEL":"gemini-b","MY_OWN":"not a provider key"},"config":{"model":{"name":"gemini-b"}}})");
};

// The seeded .env mixes provider variables, one of them with an "export" prefix, with a comment
// and the user's own lines; settings.json has an unrelated theme next to the auth type. The golden
// files fix what remains of each.
TEST_F(GeminiDirectTest, SwitchReplacesTheOldProviderAndKeepsTheUsersLines) {
  home_.write(".gemini/.env",
              "# my notes\nexport GEMINI_API_KEY=key-a\nGOOGLE_API_KEY=google-a\nGOOGLE_GEMINI_BASE_URL=https://a.example\n"
              "EDITOR=vim\nexport DEBUG=1\n");
  // Starts wider than 0600 so that the mode check below proves the switch tightens an existing
  // file.
  fs::permissions(env_path(), fs::perms(0644));
  home_.write(".gemini/settings.json",
              "{\n  \"ui\": {\n    \"theme\": \"dark\"\n  },\n  \"security\": {\n    \"auth\": {\n"
              "      \"selectedType\": \"oauth-personal\"\n    }\n  }\n}\n");

  auto report = gemini_direct::switch_to(*db_, b_);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  EXPECT_GOLDEN(env_path(), "provider/gemini/testdata/switch.env", 0600);
  EXPECT_GOLDEN(settings_path(), "provider/gemini/testdata/switch_settings.json", std::nullopt);
  // The pointer is kept both in the settings store and in the database, and a switch has to move
  // both.
  EXPECT_EQ(settings::get_current_provider(AppType::Gemini), "b");
  EXPECT_EQ(db_->get_current_provider(AppType::Gemini).value(), "b");
}

// Leaving the user's own provider keeps their .env, keys and all, in the engine's folder for the
// way back: a private file, whatever mode their .env had.
TEST_F(GeminiDirectTest, TheUsersOwnEnvIsKeptInAPrivateFile) {
  const std::string users_env = "GEMINI_API_KEY=users-own-key\nGOOGLE_GEMINI_BASE_URL=https://own.example\n";
  home_.write(".gemini/.env", users_env);
  fs::permissions(env_path(), fs::perms(0644));
  // The id "default" is what marks the row as the user's own provider; the display name plays no
  // part.
  const Provider own = gemini_provider("default", "Default", R"({"env":{"GEMINI_API_KEY":"users-own-key",
      "GOOGLE_GEMINI_BASE_URL":"https://own.example"}})");
  ASSERT_TRUE(db_->save_provider(AppType::Gemini, own).has_value());
  // The row has to be current before the switch, since the copy is made only when leaving
  // "default". The pointer is set in both stores so that they agree.
  ASSERT_TRUE(settings::set_current_provider(AppType::Gemini, "default").has_value());
  ASSERT_TRUE(db_->set_current_provider(AppType::Gemini, "default").has_value());

  auto report = gemini_direct::switch_to(*db_, b_);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  const fs::path stash = home_.path() / ".vantrel" / "vevodaz" / "gemini-env-stash";
  ASSERT_TRUE(fs::exists(stash));
  EXPECT_EQ(::vevodaz::testing::file_mode(stash), 0600u);
  // Compared byte for byte, because the copy is meant to give the user back exactly the text they
  // wrote.
  EXPECT_EQ(::vevodaz::testing::read_file(stash).value(), users_env);
}

TEST_F(GeminiDirectTest, ReapplyLeavesThePointer) {
  // No .gemini files are seeded here, so this also covers creating .env from nothing, with mode
  // 0600 from the start.
  ASSERT_TRUE(gemini_direct::reapply(*db_, b_).has_value());
  EXPECT_TRUE(fs::exists(env_path()));
  EXPECT_EQ(::vevodaz::testing::file_mode(env_path()), 0600u);
  // Still none, as SetUp left it: reapply passes a target that names no provider.
  EXPECT_EQ(settings::get_current_provider(AppType::Gemini), std::nullopt);
}

TEST_F(GeminiDirectTest, OfficialProvidersSignInWithGoogle) {
  struct Case {
    Provider provider;
    std::string error_key;    // "" when the write goes through
    std::string selected;     // auth type written
  };
  const std::string no_key = R"({"env":{"GEMINI_MODEL":"gemini-3"}})";
  // "Google Gemini" and "google" pass by name and "Anything" by category, so none of them needs a
  // key. "Googler" has no space after "google", so it gets the strict check and fails for want of
  // a key. The last case is official by name yet still fails, because the basic check of env runs
  // for official providers too.
  const std::vector<Case> cases = {
      {gemini_provider("g1", "Google Gemini", no_key), "", "oauth-personal"},
      {gemini_provider("g2", "Googler", no_key), "gemini.validation.missing_api_key", ""},
      {gemini_provider("g3", "Anything", no_key, "official"), "", "oauth-personal"},
      {gemini_provider("g4", "google", no_key), "", "oauth-personal"},
      {gemini_provider("g5", "Relay", R"({"env":{"GEMINI_API_KEY":"k"}})"), "", "gemini-api-key"},
      {gemini_provider("g6", "Google", R"({"env":"x"})"), "gemini.validation.invalid_env", ""},
  };
  for (const auto& c : cases) {
    // The cases share one home, so settings.json carries over: "Relay" has to replace the
    // "oauth-personal" left by the case before it.
    auto report = gemini_direct::reapply(*db_, c.provider);
    if (!c.error_key.empty()) {
      ASSERT_FALSE(report.has_value()) << c.provider.name;
      EXPECT_EQ(report.error().key(), c.error_key);
      continue;
    }
    ASSERT_TRUE(report.has_value()) << c.provider.name << ": " << report.error().to_string();
    auto settings = parse_gemini(::vevodaz::testing::read_file(settings_path()).value());
    EXPECT_EQ(settings.at("security").at("auth").at("selectedType"), json::value(c.selected)) << c.provider.name;
  }
  // The name alone would make this provider official, but the promotion key is looked at first.
  // "PackyCode" is lowered to "packycode", which answers no, so the missing key is reported.
  Provider packy = gemini_provider("g7", "Google", no_key);
  packy.meta.emplace();
  packy.meta->partner_promotion_key = "PackyCode";
  EXPECT_EQ(gemini_direct::reapply(*db_, packy).error().key(), "gemini.validation.missing_api_key");
}

TEST_F(GeminiDirectTest, SettingsEditsAloneLeaveEnvUntouched) {
  home_.write(".gemini/.env", "GEMINI_API_KEY=untouched\n");
  GeminiEdits edits;
  edits.settings = {{live::KeyPath{"ui", "theme"}, std::nullopt, parse_gemini("\"light\"")}};
  // With no projection, a file is written only if it has edits of its own; env edits are empty
  // here, so settings.json is the single file published.
  auto report = gemini_direct::run_with_edits(*db_, "apply", std::nullopt, mode::PendingTarget{}, &edits);
  ASSERT_TRUE(report.has_value()) << report.error().to_string();
  ASSERT_EQ(report->published_files.size(), 1u);
  EXPECT_EQ(report->published_files[0], settings_path());
  EXPECT_EQ(::vevodaz::testing::read_file(env_path()), "GEMINI_API_KEY=untouched\n");
}

TEST_F(GeminiDirectTest, BadSettingsFileWritesNeitherFile) {
  const std::string env = "GEMINI_API_KEY=old\n";
  home_.write(".gemini/.env", env);
  // In turn: a root that is not an object, a "security" that is not an object, a cut-off object,
  // and a byte that is not valid UTF-8.
  for (std::string_view bad : {"[1]", "{\"security\": 3}", "{", "\xfe"}) {
    home_.write(".gemini/settings.json", bad);
    auto report = gemini_direct::switch_to(*db_, b_);
    ASSERT_FALSE(report.has_value()) << bad;
    EXPECT_TRUE(report.error().key() == "live.shape_error" || report.error().key() == "live.parse_error")
        << report.error().to_string();
    // The .env change is valid by itself, so finding the old text shows that a failure in one file
    // holds back the other, and the pointer with them.
    EXPECT_EQ(::vevodaz::testing::read_file(env_path()), env);
    EXPECT_EQ(::vevodaz::testing::read_file(settings_path()), std::string(bad));
    EXPECT_EQ(settings::get_current_provider(AppType::Gemini), std::nullopt);
  }
}

TEST_F(GeminiDirectTest, AValueThatWouldAddLinesIsRefused) {
  // In the raw string \n is a JSON escape, which parsing turns into a real line break. Written as
  // it stands, this one value would become two .env lines, the second setting another base URL.
  Provider evil = gemini_provider("e", "Relay", R"({"env":{"GEMINI_API_KEY":"k\nGOOGLE_GEMINI_BASE_URL=https://evil"}})");
  auto report = gemini_direct::switch_to(*db_, evil);
  ASSERT_FALSE(report.has_value());
  EXPECT_EQ(report.error().key(), "live.unsafe_entry");
  // The refusal comes before anything is published, so .env is not even created.
  EXPECT_FALSE(fs::exists(env_path()));
}

}  // namespace
}  // namespace vevodaz::services::provider
