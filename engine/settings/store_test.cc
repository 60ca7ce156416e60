/*
 * Runs the settings store against real files in a test home and checks what it loads, logs, copies
 * aside and saves. Tests usually write a settings file first, then build a store, because the
 * store reads the file on its first guard or copy and keeps that record from then on. A second
 * store built in the same test stands for a new process: it reads the file anew but shares the
 * fake credential store, which is how secrets are seen to survive a save. Log capture starts
 * before the step whose messages are counted, and expected parse errors come from the strict
 * reader instead of being spelled out.
 */
#include "engine/settings/store.h"

#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/record.h"
#include "engine/settings/accessors.h"
#include "testing/fake_credential_store.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::settings {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::FakeCredentialStore;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::LogCapture;
using ::vevodaz::testing::read_file;
using namespace std::chrono_literals;

constexpr auto kWarn = spdlog::level::warn;
constexpr auto kError = spdlog::level::err;

// The credential store belongs to the fixture and not to a settings store, so entries written
// through one store are there for the next one a test creates.
class SettingsStoreTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path path_ = home_.path() / ".vantrel" / "vevodaz" / "settings.json";
  std::shared_ptr<FakeCredentialStore> credentials_ = std::make_shared<FakeCredentialStore>();

  // A fresh store, as a new process would have: the default settings path under the test home.
  std::unique_ptr<SettingsStore> new_store() {
    // The empty path function selects the default settings path, which must resolve to the same
    // place as `path_` for the tests to see the store's file. The zero pause lets the five reads
    // of an unreadable file run without waiting.
    return std::make_unique<SettingsStore>(SettingsStore::Options{{}, credentials_, 0ms});
  }
  void write_settings(std::string_view bytes) { home_.write(".vantrel/vevodaz/settings.json", bytes); }

  // Lists the backup copies beside the settings file, in no fixed order. With the error code
  // passed in, a directory that does not exist yields an empty list instead of an exception, so a
  // test may call this before anything was written.
  std::vector<fs::path> broken_copies() const {
    std::vector<fs::path> out;
    std::error_code ec;
    for (const auto& e : fs::directory_iterator(path_.parent_path(), ec)) {
      if (e.path().filename().string().starts_with("settings.json.broken-")) out.push_back(e.path());
    }
    return out;
  }
  // Records are compared through their written text, so one comparison covers the written keys
  // without naming each field.
  static std::string text_of(const AppSettings& record) { return settings_file_text(record).value_or("<unwritable>"); }
};

TEST_F(SettingsStoreTest, NoFileGivesDefaultsAndWritesNothing) {
  LogCapture logs;
  auto store = new_store();
  AppSettings got = store->get();

  AppSettings expected;
  // The one-time quota step runs even without a file, so the loaded record differs from a
  // default-constructed one by this marker.
  expected.local_migrations.emplace().codex_quota_protection_default_on_v1 = true;
  EXPECT_EQ(text_of(got), text_of(expected));
  EXPECT_TRUE(got.codex_quota_protection.enabled);
  // Checks the top directory and not just the file, so creating an empty parent directory during a
  // load would fail too.
  EXPECT_FALSE(fs::exists(home_.path() / ".vantrel")) << "loading never writes";
  EXPECT_TRUE(logs.records().empty());
  EXPECT_FALSE(store->backup_pending());
}

// One damaged or unusual file and what loading it must give. `backup` says whether a copy must
// appear; the message announcing that copy is checked separately and does not belong in
// `warnings`.
struct LoadCase {
  std::string name;
  std::string file;
  bool backup;
  // Exact log records of the "settings" target expected, in order.
  std::vector<std::string> warnings;
  std::function<void(const AppSettings&)> check;
};

// "settings.json.broken-YYYYmmdd-HHMMSS.bak"
bool is_backup_name(const std::string& name) {
  // The time part is 15 characters, eight digits, a dash and six digits, and ".bak" adds 4. For
  // "20240101-000000" the dash sits at index 8, the one place where a digit is refused. The length
  // is checked first, so the loop cannot index past the end.
  const std::string prefix = "settings.json.broken-";
  if (name.size() != prefix.size() + 15 + 4 || !name.starts_with(prefix) || !name.ends_with(".bak")) return false;
  for (std::size_t i = 0; i < 15; ++i) {
    char c = name[prefix.size() + i];
    if (i == 8 ? c != '-' : (c < '0' || c > '9')) return false;
  }
  return true;
}

// Gives the strict reader's own error for `text`, the tail the store appends to its warnings. Text
// that reads without error gives "<reads>", which makes a wrongly chosen case fail visibly in the
// message comparison.
std::string strict_error(std::string_view text) {
  auto r = formats::json::read_text<AppSettings>(text);
  return r ? std::string("<reads>") : r.error().to_string();
}

TEST_F(SettingsStoreTest, DamagedFilesKeepTheirGoodKeysAndAreCopiedAsideByteForByte) {
  const std::string not_object = "设置文件不是合法的 JSON 对象，本次使用默认设置: ";
  // Builds the warning for a file read key by key. `list` is the JSON array of dropped keys, and
  // it is "[]" when the file is faulty as a whole but no single value had to be dropped.
  auto dropped = [](std::string list, std::string_view text) {
    return "设置文件有无效字段，已丢弃 " + list + "，其余设置照常读取: " + strict_error(text);
  };
  auto defaults_but_marker = [](const AppSettings& s) {
    AppSettings d;
    d.local_migrations.emplace().codex_quota_protection_default_on_v1 = true;
    EXPECT_EQ(text_of(s), text_of(d));
  };
  // Two values cannot be read here, a string for a boolean and a negative count, while the keys
  // around them are good and must be kept.
  const std::string wrong_type = R"({"launchOnStartup": true, "showInTray": "yes", "backupRetainCount": -1, "language": "de"})";
  const std::string trailing = R"({"launchOnStartup": true} trailing)";
  const std::string duplicate = R"({"language": "en", "launchOnStartup": true, "language": "de"})";
  // The first marker is malformed and the second is a valid false. Both sit under one top-level
  // key, so dropping that key loses the valid one as well.
  const std::string bad_marker =
      R"({"localMigrations": {"codexOfficialHistoryUnifyV1": {"completedAt": "t"}, "codexQuotaProtectionDefaultOnV1": false},)"
      R"( "codexQuotaProtection": {"enabled": false}})";

  // The cases go from text that is no object, which gives the defaults, to objects that keep their
  // good keys. "[1]" fails while "[false]" reads, because an array is taken positionally and the
  // first field is a boolean. With two byte-order marks only the first is skipped, so the expected
  // error is computed on text that still starts with the second. Invalid UTF-8 yields a backup but
  // no dropped-key warning, since the repaired text reads as a whole record.
  const LoadCase cases[] = {
      {"empty file", "", true, {not_object + strict_error("")}, defaults_but_marker},
      {"blanks only", " \n\t ", true, {not_object + strict_error(" \n\t ")}, defaults_but_marker},
      {"a number", "42", true, {not_object + strict_error("42")}, defaults_but_marker},
      {"a string", R"("settings")", true, {not_object + strict_error(R"("settings")")}, defaults_but_marker},
      {"an array that is no record", "[1]", true, {not_object + strict_error("[1]")}, defaults_but_marker},
      {"unclosed object", R"({"launchOnStartup": true)", true,
       {not_object + strict_error(R"({"launchOnStartup": true)")}, defaults_but_marker},
      {"an array in positional form", "[false]", false, {}, [](const AppSettings& s) { EXPECT_FALSE(s.show_in_tray); }},
      {"byte-order mark", "\xEF\xBB\xBF{\"launchOnStartup\": true}", false, {},
       [](const AppSettings& s) { EXPECT_TRUE(s.launch_on_startup); }},
      {"two byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{}", true,
       {not_object + strict_error("\xEF\xBB\xBF{}")}, defaults_but_marker},
      {"keys of the wrong kind", wrong_type, true, {dropped(R"(["showInTray", "backupRetainCount"])", wrong_type)},
       [](const AppSettings& s) {
         // The dropped keys take their absent values: true for the tray flag and none for the
         // count.
         EXPECT_TRUE(s.show_in_tray);
         EXPECT_FALSE(s.backup_retain_count.has_value());
         EXPECT_TRUE(s.launch_on_startup);
         EXPECT_EQ(s.language, "de");
       }},
      {"valid object then text", trailing, true, {dropped("[]", trailing)},
       [](const AppSettings& s) { EXPECT_TRUE(s.launch_on_startup); }},
      {"a key given twice", duplicate, true, {dropped("[]", duplicate)},
       [](const AppSettings& s) {
         // The later value wins when a repeated key is read key by key, so "de" replaces "en" and
         // nothing is listed as dropped.
         EXPECT_EQ(s.language, "de");
         EXPECT_TRUE(s.launch_on_startup);
       }},
      {"a bad migration marker drops every marker", bad_marker, true, {dropped(R"(["localMigrations"])", bad_marker)},
       [](const AppSettings& s) {
         // The section exists again only because the quota step recreated it after the drop. The
         // file's false marker is gone, so the step ran, set the marker to true and turned on the
         // protection that the file had turned off.
         ASSERT_TRUE(s.local_migrations.has_value());
         EXPECT_FALSE(s.local_migrations->codex_official_history_unify_v1.has_value());
         EXPECT_EQ(s.local_migrations->codex_quota_protection_default_on_v1, true);
         EXPECT_TRUE(s.codex_quota_protection.enabled) << "the one-time step runs again";
       }},
      {"invalid UTF-8 in a value", "{\"preferredTerminal\": \"a\xFF\xFE" "b\"}", true, {},
       [](const AppSettings& s) { EXPECT_EQ(s.preferred_terminal, "a\uFFFD\uFFFD" "b"); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The cases share one directory, so copies from the previous case must go first or the count
    // of exactly one below would be wrong.
    for (const auto& old : broken_copies()) fs::remove(old);
    write_settings(c.file);
    ::chmod(path_.c_str(), 0640);
    // Capture starts before the store is used, because `get` triggers the load and its messages.
    LogCapture logs;
    auto store = new_store();
    AppSettings got = store->get();
    c.check(got);

    std::vector<std::string> messages;
    for (const auto& r : logs.records()) {
      // Leaves out the backup announcement, whose path holds the current time; it is checked below
      // against the copy actually found.
      if (r.target == "settings" && r.level == kWarn && !r.message.starts_with("设置文件未能完整读取")) {
        messages.push_back(r.message);
      }
    }
    EXPECT_EQ(messages, c.warnings);
    EXPECT_EQ(read_file(path_), c.file) << "loading never changes the file";
    auto copies = broken_copies();
    if (c.backup) {
      ASSERT_EQ(copies.size(), 1u);
      EXPECT_EQ(read_file(copies[0]), c.file);
      EXPECT_EQ(file_mode(copies[0]), 0640u) << "the copy takes the file's bits";
      EXPECT_TRUE(is_backup_name(copies[0].filename().string())) << copies[0];
      EXPECT_EQ(logs.count("settings", kWarn, "设置文件未能完整读取，原文件已备份到 " + copies[0].string()), 1);
    } else {
      EXPECT_TRUE(copies.empty());
    }
    // False both when no copy was needed and when the copy succeeded; the flag stays up only after
    // a failed copy.
    EXPECT_FALSE(store->backup_pending());
  }
}

TEST_F(SettingsStoreTest, LoadingNormalisesAndAppliesTheQuotaMarkerOnce) {
  // Files that read as whole records but still change on load, through normalisation or the
  // one-time quota step.
  struct Case {
    std::string file;
    std::function<void(const AppSettings&)> check;
  } cases[] = {
      {R"({"language": " en ", "quotaDisplay": "Left", "claudeConfigDir": "  "})",
       [](const AppSettings& s) {
         // The language is trimmed and the blank directory becomes none. "Left" is a readable
         // string but not an accepted value, so normalisation removes it without treating the file
         // as damaged.
         EXPECT_EQ(s.language, "en");
         EXPECT_FALSE(s.quota_display.has_value());
         EXPECT_FALSE(s.claude_config_dir.has_value());
       }},
      {R"({"webdavSync": {"enabled": true, "remoteRoot": "r", "baseUrl": " ", "username": "", "password": ""}})",
       [](const AppSettings& s) { EXPECT_FALSE(s.webdav_sync.has_value()); }},
      {R"({"webdavSync": {"password": "only"}})",
       [](const AppSettings& s) {
         // A password alone keeps the section, whereas the case before, with blank address, user
         // name and password, loses it despite its other keys.
         ASSERT_TRUE(s.webdav_sync.has_value());
         EXPECT_EQ(s.webdav_sync->password, "only");
       }},
      {R"({"codexQuotaProtection": {"enabled": false}, "localMigrations": {"codexQuotaProtectionDefaultOnV1": false}})",
       [](const AppSettings& s) {
         // A marker that is present stops the step whatever its value, so an explicit false keeps
         // both the marker and the user's choice.
         EXPECT_FALSE(s.codex_quota_protection.enabled);
         EXPECT_EQ(s.local_migrations->codex_quota_protection_default_on_v1, false);
       }},
      {R"({"codexQuotaProtection": {"enabled": false, "weeklyThreshold": 50}, "localMigrations": {}})",
       [](const AppSettings& s) {
         // With the marker absent the step switches protection on but leaves the threshold of 50
         // alone. The next case shows that null counts as absent.
         EXPECT_TRUE(s.codex_quota_protection.enabled);
         EXPECT_EQ(s.codex_quota_protection.weekly_threshold, 50);
         EXPECT_EQ(s.local_migrations->codex_quota_protection_default_on_v1, true);
       }},
      {R"({"codexQuotaProtection": {"enabled": false}, "localMigrations": {"codexQuotaProtectionDefaultOnV1": null}})",
       [](const AppSettings& s) { EXPECT_TRUE(s.codex_quota_protection.enabled); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    write_settings(c.file);
    auto store = new_store();
    c.check(store->get());
    EXPECT_TRUE(broken_copies().empty());
  }
}

TEST_F(SettingsStoreTest, FirstSaveWritesThePrivateFileAndSavingTwiceGivesTheSameBytes) {
  auto store = new_store();
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, "p1").has_value());
  EXPECT_GOLDEN(path_, "testdata/first_save.json", 0600u);
  auto first = read_file(path_);

  // Saves a copy of the stored record without changing it, so differing bytes would mean that
  // normalising or writing is not repeatable.
  ASSERT_TRUE(store->save_settings_file(store->get()).has_value());
  EXPECT_EQ(read_file(path_), first);
  EXPECT_EQ(file_mode(path_), 0600u);

  // Clearing the provider must remove the key from the file, not write it as null.
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, std::nullopt).has_value());
  EXPECT_EQ(read_file(path_)->find("currentProviderCodex"), std::string::npos);
}

TEST_F(SettingsStoreTest, EveryKeySurvivesLoadAndSaveWithSecretsMovedOut) {
  auto input = read_file("testdata/all_keys_scrambled.json");
  ASSERT_TRUE(input.has_value());
  write_settings(*input);
  ::chmod(path_.c_str(), 0644);
  auto store = new_store();
  AppSettings loaded = store->get();
  ASSERT_TRUE(store->save_settings_file(loaded).has_value());
  EXPECT_GOLDEN(path_, "testdata/all_keys_saved.json", 0600u);
  // The secrets leave the file for these two entries, while the records in memory keep them, as
  // the next checks show.
  EXPECT_EQ(credentials_->entry("webdavSync.password"), "pw");
  EXPECT_EQ(credentials_->entry("s3Sync.secretAccessKey"), "sk");
  EXPECT_EQ(store->get().webdav_sync->password, "pw") << "the stored record keeps its secrets";
  EXPECT_EQ(loaded.webdav_sync->password, "pw") << "the record passed in is not changed";

  // The file now has no secrets, so this store can only get them from the shared fake credential
  // store.
  auto again = new_store();
  EXPECT_EQ(text_of(again->get()), text_of(loaded)) << "the secrets come back from the credential store";
  EXPECT_TRUE(broken_copies().empty());
}

TEST_F(SettingsStoreTest, SaveNormalisesACopyOnly) {
  auto store = new_store();
  AppSettings record = store->get();
  record.claude_config_dir = "   ";
  ASSERT_TRUE(store->save_settings_file(record).has_value());
  EXPECT_EQ(read_file(path_)->find("claudeConfigDir"), std::string::npos);
  EXPECT_EQ(record.claude_config_dir, "   ");
}

// The settings path is a directory: it cannot be read, cannot be copied aside, and must never be
// replaced by a save until that changes.
TEST_F(SettingsStoreTest, UnreadableSettingsPathRefusesSavesUntilItIsGone) {
  // A directory at the settings path makes reading and copying fail alike, without depending on
  // permission bits, which would not stop a test run as root.
  fs::create_directories(path_);
  LogCapture logs;
  auto store = new_store();
  AppSettings got = store->get();
  EXPECT_TRUE(got.show_in_tray);
  const std::string shown = path_.string();
  // Five reads are made, but only the first four announce a retry; the fifth ends in the error
  // checked after the loop.
  for (int attempt = 1; attempt <= 4; ++attempt) {
    EXPECT_EQ(logs.count("settings", kWarn,
                         "读取设置文件失败（第 " + std::to_string(attempt) + " 次），稍后重试: " + shown + ": Is a directory"),
              1);
  }
  EXPECT_EQ(logs.count("settings", kError, "读取设置文件失败，本次使用默认设置。路径: " + shown + ", 错误: Is a directory"), 1);
  EXPECT_EQ(logs.count("settings", kError, "设置文件未能完整读取，备份原文件也失败，保存前会再试: " + shown + ": Is a directory"),
            1);
  EXPECT_TRUE(store->backup_pending());

  const std::string refusal =
      "配置错误: 设置文件之前没能读取，备份原文件也失败，为免覆盖已取消保存 (The settings file could not be read earlier and "
      "backing it up failed; saving was cancelled to avoid overwriting it): " +
      shown + ": Is a directory";
  // The second round shows that a refused save does not clear the pending state. The provider must
  // also be missing from memory afterwards, so the setter may not leave its change behind when
  // saving fails.
  for (int i = 0; i < 2; ++i) {
    auto saved = set_current_provider(*store, AppType::Codex, "p1");
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(), refusal);
    EXPECT_FALSE(get_current_provider(*store, AppType::Codex).has_value()) << "the store keeps its record";
    EXPECT_TRUE(fs::is_directory(path_));
    EXPECT_TRUE(store->backup_pending());
  }

  // With the path gone there is nothing left to overwrite, so the save goes through without a copy
  // and clears the flag.
  fs::remove(path_);
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, "p1").has_value());
  EXPECT_FALSE(store->backup_pending());
  EXPECT_NE(read_file(path_)->find(R"("currentProviderCodex": "p1")"), std::string::npos);
}

TEST_F(SettingsStoreTest, PendingBackupIsMadeBeforeTheFirstSaveAndOnlyOnce) {
  // The directory serves only to put the store into the pending state. It is then swapped for a
  // damaged file, which this store has never read but must still copy before writing over it.
  fs::create_directories(path_);
  auto store = new_store();
  (void)store->get();
  ASSERT_TRUE(store->backup_pending());
  fs::remove(path_);
  write_settings("damaged {");

  LogCapture logs;
  ASSERT_TRUE(set_current_provider(*store, AppType::Claude, "c1").has_value());
  auto copies = broken_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), "damaged {");
  EXPECT_EQ(logs.count("settings", kWarn, "保存设置前已备份未能读取的原文件到 " + copies[0].string()), 1);
  EXPECT_FALSE(store->backup_pending());

  // The copy is deleted so that a second backup would show. Names go by the second, so two copies
  // made within one second would share a name and counting alone could miss the repeat.
  fs::remove(copies[0]);
  ASSERT_TRUE(set_current_provider(*store, AppType::Claude, "c2").has_value());
  EXPECT_TRUE(broken_copies().empty()) << "later saves make no backup";
}

TEST_F(SettingsStoreTest, BackupCopiesBytesAndBitsAndFailsCleanly) {
  // The length is given because the text holds a zero byte, at which a plain C string would end.
  // Together with the invalid UTF-8 byte it shows that the copy is made of raw bytes, not repaired
  // text.
  write_settings(std::string("a\0b\xFF", 4));
  ::chmod(path_.c_str(), 0604);
  auto backup = backup_settings_file(path_);
  ASSERT_TRUE(backup.has_value());
  EXPECT_EQ(backup->parent_path(), path_.parent_path());
  EXPECT_EQ(read_file(*backup), std::string("a\0b\xFF", 4));
  EXPECT_EQ(file_mode(*backup), 0604u);

  auto missing = backup_settings_file(path_.parent_path() / "absent.json");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().code, std::errc::no_such_file_or_directory);
  EXPECT_EQ(broken_copies().size(), 1u);
}

// The copy of a damaged file may hold the user's secrets. A link planted at the copy's name is
// replaced, never written through (its target keeps its bytes), and the copy is owner-only until
// it is complete, whatever the original's bits.
TEST_F(SettingsStoreTest, BackupNeverWritesThroughALinkAndIsPrivateWhileWritten) {
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  write_settings("{\"webdavSync\": {\"password\": \"s3cret\"}, broken");
  ::chmod(path_.c_str(), 0644);
  // The link must sit at exactly the name the copy will get. That name uses local time, hence the
  // UTC setting above and the fixed time below: 1704067200 seconds is 2024-01-01 00:00:00 UTC.
  const fs::path name = path_.parent_path() / "settings.json.broken-20240101-000000.bak";
  const fs::path elsewhere = home_.write("public/visible.txt", "keep me");
  ::chmod(elsewhere.c_str(), 0644);
  fs::create_symlink(elsewhere, name);

  // These starting values can satisfy neither check below, so a callback that is never called
  // fails the test.
  mode_t while_written = 07777;
  std::string bytes_at_creation = "unset";
  BackupOptions options;
  options.at = std::chrono::system_clock::time_point(std::chrono::seconds(1704067200));
  // Runs between the creation of the temporary file and its first byte, the moment when its mode
  // matters and its content must still be empty.
  options.on_temp_created = [&](const fs::path& temp) {
    while_written = file_mode(temp);
    bytes_at_creation = read_file(temp).value_or("unreadable");
  };
  auto backup = backup_settings_file(path_, options);
  ::unsetenv("TZ");
  ::tzset();
  // The time zone is cleared before this check, because a failed ASSERT leaves the test at once
  // and would carry the setting into later tests.
  ASSERT_TRUE(backup.has_value()) << backup.error().to_string();
  EXPECT_EQ(*backup, name);
  EXPECT_EQ(while_written, 0600u);
  EXPECT_EQ(bytes_at_creation, "");
  // Renaming over a link replaces the link itself, so the name now holds a regular file with the
  // original's bytes and its 0644 bits, and the link's target stays as it was.
  EXPECT_FALSE(fs::is_symlink(name));
  EXPECT_EQ(read_file(name), read_file(path_));
  EXPECT_EQ(file_mode(name), 0644u);
  EXPECT_EQ(read_file(elsewhere), "keep me");
  EXPECT_EQ(file_mode(elsewhere), 0644u);
  EXPECT_EQ(broken_copies().size(), 1u);
}

TEST_F(SettingsStoreTest, FirstUseLoadsOnceUnderConcurrentReaders) {
  // The value has the wrong kind on purpose: a load then logs one dropped-key warning, so counting
  // those warnings counts the loads.
  write_settings(R"({"showInTray": 1})");
  LogCapture logs;
  auto store = new_store();
  std::vector<std::thread> threads;
  std::atomic<int> shown{0};
  for (int i = 0; i < 8; ++i) {
    // The temporary guard lasts until the end of the statement, so the flag is read under the
    // shared lock. The dropped key reads as true, hence the expected total of 8.
    threads.emplace_back([&] { shown += store->read()->show_in_tray ? 1 : 0; });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(shown.load(), 8);
  int dropped = 0;
  for (const auto& r : logs.records()) dropped += r.message.starts_with("设置文件有无效字段");
  EXPECT_EQ(dropped, 1);
  EXPECT_EQ(broken_copies().size(), 1u);
}

TEST_F(SettingsStoreTest, AWriterThatFailsHalfWayPoisonsTheLockOnce) {
  auto store = new_store();
  // Unwinding destroys the guard before the handler runs. That marks the store poisoned and also
  // frees the lock, without which the read below would block on the same thread.
  try {
    auto guard = store->write();
    guard->launch_on_startup = true;
    throw std::runtime_error("writer failed");
  } catch (const std::runtime_error&) {
  }
  LogCapture logs;
  // Capture began after the throw, so the warning comes from taking this guard and not from the
  // failed writer. The `get` that follows takes another guard and must not log it again.
  EXPECT_TRUE(store->read()->launch_on_startup) << "the record as the failed writer left it";
  (void)store->get();
  EXPECT_EQ(logs.count("settings", kWarn, "设置锁已毒化，使用恢复值"), 1);
}

}  // namespace
}  // namespace vevodaz::settings
