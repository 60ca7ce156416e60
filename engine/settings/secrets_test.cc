// The two sync secrets live in the credential store, never in settings.json, and an unreachable
// credential store never costs the user a stored secret.
#include "engine/settings/secrets.h"

#include <chrono>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "engine/settings/accessors.h"
#include "engine/settings/store.h"
#include "testing/fake_credential_store.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::settings {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::FakeCredentialStore;
using ::vevodaz::testing::read_file;
using namespace std::chrono_literals;

constexpr std::string_view kWebDav = R"({"webdavSync": {"baseUrl": "https://dav.example", "username": "me", "password": ""}})";
constexpr std::string_view kBoth =
    R"({"webdavSync": {"baseUrl": "https://dav.example", "password": ""}, "s3Sync": {"bucket": "b", "secretAccessKey": ""}})";

// The fixture owns the settings path and one fake credential store, which successive SettingsStore
// objects share within a test.
class SyncSecretsTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path path_ = home_.path() / ".vantrel" / "vevodaz" / "settings.json";
  std::shared_ptr<FakeCredentialStore> credentials_ = std::make_shared<FakeCredentialStore>();

  // Each call builds a separate store over the same file and credentials, which acts out a
  // restart: only what reached the file or the fake survives. The zero pause keeps read retries
  // from sleeping.
  std::unique_ptr<SettingsStore> new_store() {
    return std::make_unique<SettingsStore>(SettingsStore::Options{{}, credentials_, 0ms});
  }
  void write_settings(std::string_view bytes) { home_.write(".vantrel/vevodaz/settings.json", bytes); }
  std::string file() { return read_file(path_).value_or("<none>"); }
};

TEST_F(SyncSecretsTest, SecretsInTheFileMoveToTheCredentialStoreAtTheNextSave) {
  write_settings(R"({"webdavSync": {"baseUrl": "https://dav.example", "password": "pw"},)"
                 R"( "s3Sync": {"bucket": "b", "secretAccessKey": "sk"}})");
  auto store = new_store();
  EXPECT_EQ(store->get().webdav_sync->password, "pw");
  // SecretKeeper::fill returns before asking the store when the record already holds a secret,
  // hence zero get calls.
  EXPECT_EQ(credentials_->get_calls(), 0) << "a secret from the file is used as it is";

  // The provider itself does not matter here; changing it is a simple way to cause a save, which
  // runs store_on_save.
  ASSERT_TRUE(set_current_provider(*store, AppType::Claude, "c1").has_value());
  EXPECT_EQ(credentials_->entry("webdavSync.password"), "pw");
  EXPECT_EQ(credentials_->entry("s3Sync.secretAccessKey"), "sk");
  // The quotes are part of the search, so only a complete JSON string matches and not the same
  // letters inside another word.
  EXPECT_EQ(file().find("\"pw\""), std::string::npos);
  EXPECT_EQ(file().find("\"sk\""), std::string::npos);
  EXPECT_NE(file().find(R"("password": "")"), std::string::npos) << "the key stays, empty";
  EXPECT_NE(file().find(R"("secretAccessKey": "")"), std::string::npos);

  // The file now holds blanks, so these values can only have come from the credential entries.
  auto reloaded = new_store();
  EXPECT_EQ(reloaded->get().webdav_sync->password, "pw");
  EXPECT_EQ(reloaded->get().s3_sync->secret_access_key, "sk");
}

// With no webdavSync record, loading never looks at that entry, so it stays unknown and the save
// goes on to remove it. The s3Sync entry was read as "old" and still matches, so it is left alone.
TEST_F(SyncSecretsTest, ARecordThatIsGoneTakesItsEntryWithIt) {
  credentials_->put("webdavSync.password", "old");
  credentials_->put("s3Sync.secretAccessKey", "old");
  write_settings(R"({"s3Sync": {"bucket": "b", "secretAccessKey": ""}})");
  auto store = new_store();
  EXPECT_EQ(store->get().s3_sync->secret_access_key, "old");
  ASSERT_TRUE(set_current_provider(*store, AppType::Claude, "c1").has_value());
  EXPECT_FALSE(credentials_->entry("webdavSync.password").has_value()) << "no webdavSync record";
  EXPECT_EQ(credentials_->entry("s3Sync.secretAccessKey"), "old");
}

// The fault this guards against: the store could not be reached at load, the secret read as
// empty, and the next save removed the stored entry, losing the secret for good.
TEST_F(SyncSecretsTest, AnUnreachableStoreAtLoadNeverCostsTheStoredSecret) {
  // Both cases load while the store is away and differ only in whether it is back at the save. The
  // first is the dangerous one, since a removal would then succeed.
  struct Case {
    std::string name;
    bool reachable_at_save;
  } cases[] = {{"store back by the save", true}, {"store still away at the save", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh fake for each case keeps entries and the availability switch from carrying over.
    credentials_ = std::make_shared<FakeCredentialStore>();
    credentials_->put("webdavSync.password", "kept-pw");
    credentials_->put("s3Sync.secretAccessKey", "kept-sk");
    write_settings(kBoth);
    // Loading happens at the first get, not in the constructor, so the store has to be away before
    // that call.
    credentials_->set_unavailable(true);

    ::vevodaz::testing::LogCapture logs;
    auto store = new_store();
    AppSettings loaded = store->get();
    EXPECT_EQ(loaded.webdav_sync->password, "");
    EXPECT_EQ(loaded.s3_sync->secret_access_key, "");
    EXPECT_EQ(logs.count("settings", spdlog::level::warn,
                         "读取系统凭据存储中的 webdavSync.password 失败，保留其中的值，不会删除: fake credential store unavailable"),
              1);

    credentials_->set_unavailable(!c.reachable_at_save);
    // Two saves show that the first does not clear the memory of the failed read; if it did, the
    // second would remove the entries. The ids p0 and p1 make each save a real change.
    for (int save = 0; save < 2; ++save) {
      ASSERT_TRUE(set_current_provider(*store, AppType::Codex, "p" + std::to_string(save)).has_value());
      EXPECT_EQ(credentials_->entry("webdavSync.password"), "kept-pw");
      EXPECT_EQ(credentials_->entry("s3Sync.secretAccessKey"), "kept-sk");
    }
    EXPECT_NE(file().find("https://dav.example"), std::string::npos) << "the sync record itself is kept";

    credentials_->set_unavailable(false);
    // A new store starts with a new keeper, which has no failed read on record and so fetches both
    // secrets normally.
    auto next_run = new_store();
    EXPECT_EQ(next_run->get().webdav_sync->password, "kept-pw");
    EXPECT_EQ(next_run->get().s3_sync->secret_access_key, "kept-sk");
  }
}

TEST_F(SyncSecretsTest, AStoreThatWentAwayAfterLoadDoesNotBlockSaving) {
  credentials_->put("webdavSync.password", "pw");
  write_settings(kWebDav);
  auto store = new_store();
  EXPECT_EQ(store->get().webdav_sync->password, "pw");
  // Loading has already recorded that the entry holds "pw". The save compares the secret with that
  // and returns without calling the store.
  credentials_->set_unavailable(true);
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, "p1").has_value())
      << "the entry already holds this secret; nothing needs writing";
  EXPECT_EQ(file().find("\"pw\""), std::string::npos);
  EXPECT_EQ(credentials_->entry("webdavSync.password"), "pw");
}

TEST_F(SyncSecretsTest, ASecretThatCannotBeStoredCancelsTheSave) {
  write_settings(R"({"webdavSync": {"baseUrl": "https://dav.example", "password": "pw"}})");
  // The bytes are captured before any store exists, so the later comparison covers the whole file
  // and not just the password.
  const std::string before = file();
  auto store = new_store();
  // The secret came from the file, so the keeper has not yet seen it in the store and must call
  // set, which now fails.
  credentials_->fail_set(true);
  auto saved = set_current_provider(*store, AppType::Codex, "p1");
  ASSERT_FALSE(saved.has_value());
  EXPECT_EQ(saved.error().to_string(),
            "配置错误: 无法把 webdavSync.password 保存到系统凭据存储，已取消保存 (Could not store webdavSync.password in "
            "the system credential store; saving was cancelled): fake credential store unavailable");
  EXPECT_EQ(file(), before) << "the file still holds the only copy of the secret";
  // The failed save must leave the in-memory record unchanged too, or memory and file would
  // disagree.
  EXPECT_FALSE(get_current_provider(*store, AppType::Codex).has_value());

  credentials_->fail_set(false);
  // The retry succeeds because the record in memory still holds the password: only the copy made
  // for saving is ever blanked.
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, "p1").has_value());
  EXPECT_EQ(credentials_->entry("webdavSync.password"), "pw");
  EXPECT_EQ(file().find("\"pw\""), std::string::npos);
}

TEST_F(SyncSecretsTest, AFailedRemovalIsNotAFailedSave) {
  // No settings file is written, so there is no s3Sync record, and the save tries to remove this
  // entry.
  credentials_->put("s3Sync.secretAccessKey", "stale");
  auto store = new_store();
  credentials_->fail_remove(true);
  ::vevodaz::testing::LogCapture logs;
  ASSERT_TRUE(set_current_provider(*store, AppType::Codex, "p1").has_value());
  EXPECT_EQ(logs.count("settings", spdlog::level::warn,
                       "删除系统凭据存储中的 s3Sync.secretAccessKey 失败: fake credential store unavailable"),
            1);
  // Finding the new provider id proves that the save went on to write the file after the removal
  // failed.
  EXPECT_NE(file().find("p1"), std::string::npos);
}

}  // namespace
}  // namespace vevodaz::settings
