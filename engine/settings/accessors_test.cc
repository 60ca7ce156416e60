/*
 * Checks the settings accessors against real settings files in a temporary home. Most tests write
 * a JSON file, build a SettingsStore of their own over it and compare accessor results, and where
 * something is saved, the file's text as well. A fake provider database with switchable answers
 * drives the effective-provider lookup through its outcomes. The final test uses the process-wide
 * store instead and follows a password from the settings file into its own entry.
 */
#include "engine/settings/accessors.h"

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include <gtest/gtest.h>

#include "testing/fake_credential_store.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::settings {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;
using namespace std::chrono_literals;

class SettingsAccessorsTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The same place store_with writes to, so tests can read back what a save produced. home_
  // belongs to the base class and is therefore constructed before this initializer runs.
  fs::path path_ = home_.path() / ".vantrel" / "vevodaz" / "settings.json";

  // Writes the file before constructing the store, so the content is there whenever the store
  // loads it. The fake credential store takes the place of a real one.
  std::unique_ptr<SettingsStore> store_with(std::string_view file) {
    home_.write(".vantrel/vevodaz/settings.json", file);
    return std::make_unique<SettingsStore>(
        SettingsStore::Options{{}, std::make_shared<::vevodaz::testing::FakeCredentialStore>(), 0ms});
  }
};

// Covers the bare tilde, repeated and mixed separators, and texts where the tilde is not a home
// prefix: "~other/x" and "/abs/~/x" must come back unchanged.
TEST_F(SettingsAccessorsTest, OverridePathsExpandALeadingTildeOnly) {
  const fs::path home = home_.path();
  struct Case {
    std::string text;
    fs::path expected;
  } cases[] = {
      {"~", home},
      {"~/", home},
      {"~/a//b\\c/", home / "a" / "b" / "c"},
      {"~\\x", home / "x"},
      {"~/../up", home / ".." / "up"},
      {"~other/x", "~other/x"},
      {"rel/dir", "rel/dir"},
      {"/abs/~/x", "/abs/~/x"},
  };
  for (const auto& c : cases) {
    // Path equality is lexical, so the "~/../up" case passes only if the ".." is kept and not
    // resolved against the home.
    EXPECT_EQ(resolve_override_path(c.text), c.expected) << c.text;
  }
}

TEST_F(SettingsAccessorsTest, EachToolReadsItsOwnKeysAndToolsWithoutKeysGetNone) {
  // The values differ from key to key, so two swapped rows in the key table would show up. The
  // blanks in " c1 " check that provider ids are not trimmed, and "~/c" that directories are
  // expanded.
  auto store = store_with(R"({
    "claudeConfigDir": "~/c", "codexConfigDir": "/codex", "geminiConfigDir": "g", "grokConfigDir": "k",
    "opencodeConfigDir": "o", "openclawConfigDir": "w", "hermesConfigDir": "h", "piConfigDir": "p",
    "ompConfigDir": "m", "dshConfigDir": "d",
    "currentProviderClaude": " c1 ", "currentProviderClaudeDesktop": "cd", "currentProviderCodex": "x",
    "currentProviderGemini": "g1", "currentProviderGrokbuild": "k1", "currentProviderOpencode": "o1",
    "currentProviderOpenclaw": "w1", "currentProviderHermes": "h1", "currentProviderAgy": "a1",
    "currentProviderCopilot": "cp1"})");
  const std::map<AppType, std::pair<std::optional<fs::path>, std::optional<std::string>>> expected = {
      {AppType::Claude, {home_.path() / "c", " c1 "}},
      {AppType::ClaudeDesktop, {std::nullopt, "cd"}},
      {AppType::Codex, {"/codex", "x"}},
      {AppType::Gemini, {"g", "g1"}},
      {AppType::GrokBuild, {"k", "k1"}},
      {AppType::OpenCode, {"o", "o1"}},
      {AppType::OpenClaw, {"w", "w1"}},
      {AppType::Hermes, {"h", "h1"}},
      {AppType::Pi, {"p", std::nullopt}},
      {AppType::Mcode, {std::nullopt, std::nullopt}},
      {AppType::Kimi, {std::nullopt, std::nullopt}},
      {AppType::Dsh, {"d", std::nullopt}},
      {AppType::Agy, {std::nullopt, "a1"}},
      {AppType::Omp, {"m", std::nullopt}},
      {AppType::Copilot, {std::nullopt, "cp1"}},
      {AppType::WorkBuddy, {std::nullopt, std::nullopt}},
  };
  // A new AppType without an expectation stops the test here, before expected.at(app) could throw
  // in the loop.
  ASSERT_EQ(expected.size(), kAllAppTypes.size());
  for (AppType app : kAllAppTypes) {
    SCOPED_TRACE(as_str(app));
    EXPECT_EQ(get_override_dir(*store, app), expected.at(app).first);
    EXPECT_EQ(get_current_provider(*store, app), expected.at(app).second);
  }
}

TEST_F(SettingsAccessorsTest, SettingAProviderOnlyTouchesThatToolsKey) {
  auto store = store_with(R"({"currentProviderCodex": "old", "launchOnStartup": true})");
  // Pi has no current-provider key: the call still succeeds and saves, but the id must not turn up
  // in the file and the Codex id must stay.
  ASSERT_TRUE(set_current_provider(*store, AppType::Pi, "ignored").has_value());
  auto after_pi = read_file(path_);
  ASSERT_TRUE(after_pi.has_value()) << "the file is saved even for a tool without a key";
  EXPECT_EQ(after_pi->find("ignored"), std::string::npos);
  EXPECT_NE(after_pi->find(R"("currentProviderCodex": "old")"), std::string::npos);

  ASSERT_TRUE(set_current_provider(*store, AppType::Hermes, " h 1 ").has_value());
  EXPECT_EQ(get_current_provider(*store, AppType::Hermes), " h 1 ") << "ids are stored unchanged";
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, std::nullopt).has_value());
  // Clearing takes the key out of the file altogether; it is not written as null.
  EXPECT_EQ(read_file(path_)->find("currentProviderCodex"), std::string::npos);
  // A setting unrelated to providers has to survive the three saves, each of which writes a copy
  // of the whole record.
  EXPECT_TRUE(store->get().launch_on_startup);
}

// Stands in for the provider database. An id counts as existing only if the map holds it with
// true, and `fail` turns both queries into the same database error.
class FakeProviders final : public ProviderLookup {
 public:
  std::map<std::string, bool> exists;
  std::optional<std::string> current;
  bool fail = false;
  // Mutable because the interface's queries are const; it lets a test see whether existence was
  // asked at all.
  mutable int exists_calls = 0;

  Result<bool> provider_exists(std::string_view id, AppType) const override {
    ++exists_calls;
    if (fail) return std::unexpected(AppError::database("disk I/O error"));
    auto it = exists.find(std::string(id));
    return it != exists.end() && it->second;
  }
  Result<std::optional<std::string>> get_current_provider(AppType) const override {
    if (fail) return std::unexpected(AppError::database("disk I/O error"));
    return current;
  }
};

TEST_F(SettingsAccessorsTest, EffectiveProviderReconcilesWithTheDatabase) {
  // In the cases where an id is stored, it is "a" while the database's current one is "b", so the
  // result tells which source won. A null database must return "a" even though its existence was
  // not checked.
  struct Case {
    std::string name;
    std::string file;
    std::map<std::string, bool> exists;
    std::optional<std::string> db_current;
    bool db_fails;
    bool no_database;
    std::optional<std::string> expected;  // when it succeeds
    bool cleared;                         // the stored id is removed from the file
  } cases[] = {
      {"stored id exists", R"({"currentProviderClaude": "a"})", {{"a", true}}, "b", false, false, "a", false},
      {"stale stored id", R"({"currentProviderClaude": "a"})", {}, "b", false, false, "b", true},
      {"stale id, database has none", R"({"currentProviderClaude": "a"})", {}, std::nullopt, false, false,
       std::nullopt, true},
      {"nothing stored", "{}", {}, "b", false, false, "b", false},
      {"database fails", R"({"currentProviderClaude": "a"})", {}, "b", true, false, std::nullopt, false},
      {"no database", R"({"currentProviderClaude": "a"})", {}, "b", false, true, "a", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto store = store_with(c.file);
    FakeProviders db;
    db.exists = c.exists;
    db.current = c.db_current;
    db.fail = c.db_fails;
    ::vevodaz::testing::LogCapture logs;
    auto got = get_effective_current_provider(*store, c.no_database ? nullptr : &db, AppType::Claude);
    // The existence query fails first here. Its error has to reach the caller, and the stored "a"
    // must not be cleared, as nothing proved it stale.
    if (c.db_fails) {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().to_string(), "数据库错误: disk I/O error");
      EXPECT_EQ(get_current_provider(*store, AppType::Claude), "a");
      continue;
    }
    ASSERT_TRUE(got.has_value());
    EXPECT_EQ(*got, c.expected);
    // The warning belongs to the clearing: exactly one when a stale id is dropped, none when the
    // id is valid, absent or cannot be checked.
    EXPECT_EQ(logs.count("settings", spdlog::level::warn,
                         "本地 settings 中的供应商 a (claude) 在数据库中不存在，将清理并 fallback 到数据库"),
              c.cleared ? 1 : 0);
    if (c.cleared) {
      // Looks at both the record in memory and the file, since the setter updates the two in
      // separate steps.
      EXPECT_FALSE(get_current_provider(*store, AppType::Claude).has_value());
      EXPECT_EQ(read_file(path_)->find("currentProviderClaude"), std::string::npos);
    }
  }
}

TEST_F(SettingsAccessorsTest, EffectiveProviderOfAToolWithoutAKeyIsTheDatabases) {
  auto store = store_with("{}");
  FakeProviders db;
  db.current = "d1";
  EXPECT_EQ(get_effective_current_provider(*store, &db, AppType::Pi).value(), "d1");
  // With no stored id there is nothing to verify, so the lookup goes straight to the database's
  // current provider.
  EXPECT_EQ(db.exists_calls, 0);
}

TEST_F(SettingsAccessorsTest, SmallAccessorsCleanTheirValues) {
  // The rows stand for unset, blank or zero, and filled values. In the second, backupRetainCount 0
  // must read as 1 and the escaped U+3000 as blank; in the third, 25 passes through and the padded
  // host and review model lose their blanks.
  struct Case {
    std::string file;
    std::optional<std::string> host;
    std::uint32_t retain;
    std::optional<std::string> model, effort, review;
  } cases[] = {
      {"{}", std::nullopt, 10, std::nullopt, std::nullopt, std::nullopt},
      {R"({"proxyClientHost": "   ", "backupRetainCount": 0, "codexStackSubagentModel": "",
           "codexStackSubagentReasoningEffort": " high ", "codexStackAutoReviewModel": "\u3000"})",
       std::nullopt, 1, std::nullopt, "high", std::nullopt},
      {R"({"proxyClientHost": " 10.0.0.2 ", "backupRetainCount": 25, "codexStackSubagentModel": "m",
           "codexStackAutoReviewModel": " r "})",
       "10.0.0.2", 25, "m", std::nullopt, "r"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto store = store_with(c.file);
    EXPECT_EQ(get_proxy_client_host(*store), c.host);
    EXPECT_EQ(effective_backup_retain_count(*store), c.retain);
    auto [model, effort] = codex_stack_subagent(*store);
    EXPECT_EQ(model, c.model);
    EXPECT_EQ(effort, c.effort);
    EXPECT_EQ(codex_stack_auto_review_model(*store), c.review);
  }
  // Two switches are on and the third is left out of the file, so it must read as false.
  auto store = store_with(R"({"unifyCodexSessionHistory": true, "codexProxyWithoutOfficialLogin": true})");
  EXPECT_TRUE(unify_codex_session_history(*store));
  EXPECT_TRUE(codex_proxy_without_official_login(*store));
  EXPECT_FALSE(preserve_codex_official_auth_on_switch(*store));
}

// The only test that touches the process-wide store: it is filled once per process.
TEST(ProcessWideSettings, FreeFunctionsUseTheSettingsFileUnderTheHome) {
  ::vevodaz::testing::TempHome home;
  const fs::path path = home.path() / ".vantrel" / "vevodaz" / "settings.json";
  // Confirms that the global path leads into the temporary home before anything is written or
  // saved there.
  EXPECT_EQ(AppSettings::settings_path(), path);
  home.write(".vantrel/vevodaz/settings.json",
             R"({"webdavSync": {"baseUrl": "https://dav.example", "password": "pw"}, "backupRetainCount": 3})");
  // The first accessor call on the global store in this test; the file has to be in place before
  // it.
  EXPECT_EQ(effective_backup_retain_count(), 3u);
  // The password is still readable through the settings record, although the checks below expect
  // it to leave the file.
  EXPECT_EQ(read_settings()->webdav_sync->password, "pw");
  // Setting a provider saves the whole record, which is what rewrites the file without the
  // password.
  ASSERT_TRUE(set_current_provider(AppType::Codex, "p1").has_value());
  EXPECT_EQ(get_current_provider(AppType::Codex), "p1");
  EXPECT_EQ(get_settings().current_provider_codex, "p1");
  EXPECT_EQ(::vevodaz::testing::file_mode(path), 0600u);
  // The quotes are part of the search text, so only a JSON string that is exactly pw would match.
  EXPECT_EQ(read_file(path)->find("\"pw\""), std::string::npos);
  // The password ends up in a file of its own, named after its settings key and, like the settings
  // file, readable and writable by the owner alone (0600).
  const fs::path entry = home.path() / ".vantrel" / "vevodaz" / "keychain" / "webdavSync.password";
  EXPECT_EQ(read_file(entry), "pw");
  EXPECT_EQ(::vevodaz::testing::file_mode(entry), 0600u);
}

}  // namespace
}  // namespace vevodaz::settings
