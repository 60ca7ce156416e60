#include "engine/services/claude_account/snapshot/files.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::snapshot {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

boost::json::value json(std::string_view text) { return formats::json::parse(text).value(); }

class FilesTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  LockWait wait() const { return LockWait{&clock_, &sleeper_, {}}; }
  fs::path profile_ = home_.path() / ".claude.json";
  testing::ManualClock clock_;
  testing::ManualSleeper sleeper_{clock_};
};

TEST_F(FilesTest, ProfileRewrites) {
  const struct {
    std::optional<std::string> before;  // none: no file
    std::optional<std::string> account;
    std::string after;
  } cases[] = {
      {std::nullopt, R"({"accountUuid":"u"})",
       "{\n  \"oauthAccount\": {\n    \"accountUuid\": \"u\"\n  },\n  \"hasCompletedOnboarding\": true\n}"},
      // A removal moves the last member into the gap.
      {R"({"a":1,"oauthAccount":{},"b":2,"c":3})", std::nullopt,
       "{\n  \"a\": 1,\n  \"c\": 3,\n  \"b\": 2,\n  \"hasCompletedOnboarding\": true\n}"},
      // Replaced in place; cached account data dropped; an existing false kept.
      {R"({"x":1.0,"oauthAccount":{"accountUuid":"old"},"modelAccessCache":{},"hasCompletedOnboarding":false,"y":[]})",
       R"({"accountUuid":"new"})",
       "{\n  \"x\": 1.0,\n  \"oauthAccount\": {\n    \"accountUuid\": \"new\"\n  },\n  \"y\": [],\n"
       "  \"hasCompletedOnboarding\": false\n}"},
      {R"({"penguinModeOrgEnabled":true,"startupPrefetchedAt":1,"clientDataCache":{}})", std::nullopt,
       "{\n  \"hasCompletedOnboarding\": true\n}"},
  };
  for (const auto& c : cases) {
    fs::remove(profile_);
    if (c.before) home_.write(".claude.json", *c.before);
    std::optional<boost::json::value> account;
    if (c.account) account = json(*c.account);
    auto written = files::write_profile(profile_, account, wait());
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_EQ(read_file(profile_), c.after) << c.before.value_or("<missing>");
    EXPECT_EQ(file_mode(profile_), 0600u);
    EXPECT_FALSE(fs::exists(home_.path() / ".claude.json.lock"));
  }
}

TEST_F(FilesTest, AProfileThatIsNotAnObjectStaysAsItIs) {
  for (std::string_view bad : {"[1, 2]", "{\"a\": ", "\"text\"", ""}) {
    home_.write(".claude.json", bad);
    auto written = files::write_profile(profile_, json(R"({"accountUuid":"u"})"), wait());
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().to_string(), "配置错误: " + profile_.string() + " 不是 JSON 对象，没有改动");
    EXPECT_EQ(read_file(profile_), std::string(bad));
  }
}

TEST_F(FilesTest, AProfileLockHeldPastItsBudgetStopsTheRewrite) {
  home_.write(".claude.json", "{}");
  fs::create_directory(home_.path() / ".claude.json.lock");
  auto written = files::write_profile(profile_, std::nullopt, wait());
  ASSERT_FALSE(written.has_value());
  EXPECT_EQ(written.error().key(), "claude.snapshot.lock_busy");
  EXPECT_EQ(sleeper_.pauses(), 80);  // 8 s
  EXPECT_EQ(read_file(profile_), "{}");
}

TEST_F(FilesTest, ReadProfile) {
  EXPECT_FALSE(files::read_profile(profile_).has_value());
  home_.write(".claude.json", "[1]");
  EXPECT_EQ(files::read_profile(profile_), json("[1]"));
  home_.write(".claude.json", "{");
  EXPECT_FALSE(files::read_profile(profile_).has_value());
}

TEST_F(FilesTest, BackupDirs) {
  EXPECT_EQ(files::backup_dir("/x/id/config"), fs::path("/x/id/config.prev"));
  EXPECT_EQ(files::backup_dir("/x/id/config/"), fs::path("/x/id/config.prev"));
}

TEST_F(FilesTest, LockDirectoriesOfASlot) {
  // The account's directory is reached through a link: its sibling lock lies beside the real one.
  const fs::path real = home_.path() / "real" / "config";
  fs::create_directories(real);
  fs::create_directory_symlink(real, home_.path() / "via");
  const Slot slot = Slot::Account(home_.path() / "via");
  {
    auto refresh = files::refresh_locks(slot, wait());
    ASSERT_TRUE(refresh.has_value()) << refresh.error().to_string();
    EXPECT_TRUE(fs::is_directory(real / ".oauth_refresh.lock"));
    EXPECT_TRUE(fs::is_directory(home_.path() / "real" / "config.lock"));
    auto storage = files::storage_lock(slot, wait());
    ASSERT_TRUE(storage.has_value());
    EXPECT_TRUE(fs::is_directory(real / ".storage-write.lock"));
  }
  EXPECT_FALSE(fs::exists(real / ".oauth_refresh.lock"));
  EXPECT_FALSE(fs::exists(home_.path() / "real" / "config.lock"));
  EXPECT_FALSE(fs::exists(real / ".storage-write.lock"));

  // The second refresh lock busy: the first is given back.
  fs::create_directory(home_.path() / "real" / "config.lock");
  auto refresh = files::refresh_locks(slot, wait());
  ASSERT_FALSE(refresh.has_value());
  EXPECT_EQ(refresh.error().key(), "claude.snapshot.lock_busy");
  EXPECT_FALSE(fs::exists(real / ".oauth_refresh.lock"));

  // A default slot whose configuration directory does not exist yet gets it.
  auto storage = files::storage_lock(Slot::Default(home_.path()), wait());
  ASSERT_TRUE(storage.has_value());
  EXPECT_TRUE(fs::is_directory(home_.path() / ".claude" / ".storage-write.lock"));
}

}  // namespace
}  // namespace vevodaz::services::claude_account::snapshot
