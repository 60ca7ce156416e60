#include "engine/services/kimi_oauth/account.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/error.h"
#include "engine/formats/json/reader.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::kimi_oauth::account {
namespace {

namespace fs = std::filesystem;
using testing::read_file;
using Kind = CredentialStatus::Kind;

boost::json::value j(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

std::vector<fs::path> backups(const fs::path& dir) {
  std::vector<fs::path> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(std::string(kStoreFile) + ".broken-") && name.ends_with(".bak")) out.push_back(e.path());
  }
  return out;
}

std::vector<std::string> listing(const fs::path& dir) {
  std::vector<std::string> out;
  if (!fs::exists(dir)) return out;
  for (const auto& e : fs::recursive_directory_iterator(dir)) out.push_back(fs::relative(e.path(), dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

class KimiAccountTest : public testing::TempHomeTest {
 protected:
  KimiAccountTest() : data_(home_.path() / ".kimi-code"), store_(home_.path() / "engine" / "kimi_accounts.json") {}
  fs::path data_;
  fs::path store_;
};

TEST_F(KimiAccountTest, ReadCredentialTellsTheCasesApart) {
  const struct Case {
    std::string name;
    std::optional<std::string> bytes;  // none: missing
    Kind kind;
    std::string message;
  } cases[] = {
      {"missing", std::nullopt, Kind::Missing, ""},
      {"an access token", R"({"access_token": "a"})", Kind::Present, ""},
      {"a refresh token beside an empty access token", R"({"access_token": "", "refresh_token": "r"})",
       Kind::Present, ""},
      {"only an empty access token", R"({"access_token": ""})", Kind::NoToken, ""},
      {"a token that is not a text", R"({"access_token": 5})", Kind::NoToken, ""},
      {"an array", R"(["access_token"])", Kind::NoToken, ""},
      {"not JSON", "{", Kind::Failed, "Invalid Kimi Code credentials; sign in again"},
      {"not UTF-8", "{\"access_token\": \"\xFF\"}", Kind::Failed, "Invalid Kimi Code credentials; sign in again"},
  };
  const fs::path path = data_ / "credentials" / "kimi-code.json";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(path);
    if (c.bytes) home_.write(".kimi-code/credentials/kimi-code.json", *c.bytes);
    CredentialStatus status = read_credential(path);
    EXPECT_EQ(status.kind, c.kind);
    EXPECT_EQ(status.message, c.message);
  }
  fs::remove(path);
  fs::create_directories(path);
  CredentialStatus dir = read_credential(path);
  EXPECT_EQ(dir.kind, Kind::Failed);
  EXPECT_EQ(dir.message, "Cannot read Kimi Code credentials: Is a directory");
}

TEST_F(KimiAccountTest, EnsureSignedInNeedsAUsableToken) {
  const boost::json::value oauth = j(R"({"key": "oauth/kimi-code"})");
  EXPECT_EQ(ensure_signed_in(data_, oauth), std::unexpected(std::string("not signed in")));
  home_.write(".kimi-code/credentials/kimi-code.json", R"({"access_token": ""})");
  EXPECT_EQ(ensure_signed_in(data_, oauth), std::unexpected(std::string("not signed in")));
  home_.write(".kimi-code/credentials/kimi-code.json", "[");
  EXPECT_EQ(ensure_signed_in(data_, oauth),
            std::unexpected(std::string("Invalid Kimi Code credentials; sign in again")));
  home_.write(".kimi-code/credentials/kimi-code.json", R"({"refresh_token": "r"})");
  EXPECT_TRUE(ensure_signed_in(data_, oauth).has_value());
  EXPECT_EQ(ensure_signed_in(data_, j(R"({"key": "../kimi-code"})")),
            std::unexpected(std::string("Invalid Kimi OAuth credential name")));
}

TEST_F(KimiAccountTest, StoreReadsToleratesAndWritesItsOwnForm) {
  const std::string full =
      "{\n  \"version\": 1,\n  \"accounts\": {\n    \"a\": {\n      \"user_id\": \"u1\",\n      \"nickname\": \"Ann\",\n"
      "      \"avatar\": \"https://x/a.png\",\n      \"token\": \"t\"\n    },\n    \"b\": {\n      \"user_id\": \"u2\"\n"
      "    }\n  },\n  \"dismissed\": [\n    \"z\",\n    \"y\"\n  ]\n}";
  const std::string empty = "{\n  \"version\": 0,\n  \"accounts\": {},\n  \"dismissed\": []\n}";
  const struct Case {
    std::string name;
    std::string file;
    std::string saved;
  } cases[] = {
      {"the full form round-trips", full, full},
      {"sorted by provider id, unknown keys dropped",
       R"({"accounts": {"b": {"user_id": "u2", "extra": 1}, "a": {"user_id": "u1"}}, "other": true})",
       "{\n  \"version\": 0,\n  \"accounts\": {\n    \"a\": {\n      \"user_id\": \"u1\"\n    },\n"
       "    \"b\": {\n      \"user_id\": \"u2\"\n    }\n  },\n  \"dismissed\": []\n}"},
      {"a provider id given twice keeps the later identity",
       R"({"accounts": {"a": {"user_id": "old"}, "a": {"user_id": "new"}}})",
       "{\n  \"version\": 0,\n  \"accounts\": {\n    \"a\": {\n      \"user_id\": \"new\"\n    }\n  },\n"
       "  \"dismissed\": []\n}"},
      {"an identity without user_id", R"({"accounts": {"a": {"nickname": "n"}}})", empty},
      {"a field given twice", R"({"version": 1, "version": 1})", empty},
      {"an identity field given twice", R"({"accounts": {"a": {"user_id": "u", "user_id": "u"}}})", empty},
      {"not JSON", "{", empty},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    home_.write("engine/kimi_accounts.json", c.file);
    ASSERT_TRUE(Store::save(store_, Store::load(store_)).has_value());
    EXPECT_EQ(read_file(store_), c.saved);
    EXPECT_EQ(testing::file_mode(store_), 0600u);
  }
}

TEST_F(KimiAccountTest, UpdateRemovesOneEntryAndWritesVersionOne) {
  home_.write("engine/kimi_accounts.json",
              R"({"version": 0, "accounts": {"a": {"user_id": "u1", "nickname": "Ann"}, "b": {"user_id": "u2"}},
                  "dismissed": ["d"]})");
  ASSERT_TRUE(update_store(store_, "a").has_value());
  Store expected{1, {{"b", Identity{"u2", std::nullopt, std::nullopt, std::nullopt}}}, {"d"}};
  EXPECT_EQ(Store::load(store_), expected);
  ASSERT_TRUE(update_store(store_, "not-there").has_value());
  EXPECT_EQ(Store::load(store_), expected);
  EXPECT_TRUE(backups(store_.parent_path()).empty());
}

TEST_F(KimiAccountTest, ADamagedStoreIsCopiedAsideBeforeAnUpdate) {
  const std::string damaged = R"({"accounts": {"a": {"user_id": "u1", "nickname": "Ann"}, "b": )";
  home_.write("engine/kimi_accounts.json", damaged);
  testing::LogCapture logs;
  ASSERT_TRUE(update_store(store_, "a").has_value());
  const auto copies = backups(store_.parent_path());
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), damaged);
  EXPECT_EQ(Store::load(store_), (Store{1, {}, {}}));
  EXPECT_EQ(logs.count("services::kimi_oauth", spdlog::level::warn,
                       "[Kimi] 账号文件读不了，已备份到 " + vevodaz::path_display(copies[0]) + "，按空文件继续"),
            1);
}

TEST_F(KimiAccountTest, AStoreThatCannotBeReadOrCopiedIsNotOverwritten) {
  fs::create_directories(store_ / "inside");
  auto updated = update_store(store_, "a");
  ASSERT_FALSE(updated.has_value());
  EXPECT_TRUE(fs::is_directory(store_ / "inside"));
}

TEST_F(KimiAccountTest, OnlyEngineMadeCredentialsAreRemovedAndOnlyUnderTheLock) {
  testing::ManualClock clock;
  testing::ManualSleeper sleeper(clock);
  const lock::Pacing pacing{&clock, &sleeper};
  const struct Case {
    std::string name;
    std::string key;
    bool removed;
    std::vector<std::string> left;  // the data directory afterwards
  } cases[] = {
      {"Kimi Code's own login stays, no lock taken", "oauth/kimi-code", false,
       {"credentials", "credentials/kimi-code-qrv-9.json", "credentials/kimi-code.json"}},
      {"an engine-made login goes", "oauth/kimi-code-qrv-9", true,
       {"credentials", "credentials/kimi-code.json", "oauth", "oauth/kimi-code-qrv-9"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(data_);
    home_.write(".kimi-code/credentials/kimi-code.json", R"({"access_token": "a"})");
    home_.write(".kimi-code/credentials/kimi-code-qrv-9.json", R"({"access_token": "b"})");
    auto removed = remove_separate_credential_blocking(data_, j(R"({"key": ")" + c.key + R"("})"), pacing);
    ASSERT_TRUE(removed.has_value()) << removed.error();
    EXPECT_EQ(listing(data_), c.left);
  }
  // Already gone: success.
  EXPECT_TRUE(remove_separate_credential_blocking(data_, j(R"({"key": "kimi-code-qrv-9"})"), pacing).has_value());
}

TEST_F(KimiAccountTest, RemovalWaitsForKimiCodesLockAndLeavesTheFileWhileItIsHeld) {
  testing::ManualClock clock;
  testing::ManualSleeper sleeper(clock);
  home_.write(".kimi-code/credentials/kimi-code-qrv-9.json", R"({"access_token": "b"})");
  const fs::path held = data_ / "oauth" / "kimi-code-qrv-9.lock";
  fs::create_directories(held);
  lock::touch(held, clock);
  sleeper.on_sleep([&] { lock::touch(held, clock); });  // Kimi Code keeps refreshing
  auto removed = remove_separate_credential_blocking(data_, j(R"({"key": "kimi-code-qrv-9"})"),
                                                     lock::Pacing{&clock, &sleeper});
  ASSERT_FALSE(removed.has_value());
  EXPECT_EQ(removed.error(), "Kimi Code is refreshing the \"kimi-code-qrv-9\" login; try again in a moment");
  EXPECT_TRUE(fs::exists(data_ / "credentials" / "kimi-code-qrv-9.json"));
}

TEST_F(KimiAccountTest, AKeyThatIsNotAPlainNameNeverReachesTheFileSystem) {
  home_.write("victim.json", R"({"access_token": "keep"})");
  home_.write(".kimi-code/credentials/x.json", R"({"access_token": "keep"})");
  for (std::string_view key : {"oauth/../../victim", "../victim", "oauth/a.b", "kimi-code-qrv-../x", "a/b",
                               "kimi-code-qrv-a/../../../victim", ".x", "oauth/", "a b", ""}) {
    SCOPED_TRACE(key);
    boost::json::object oauth;
    oauth["key"] = key;
    auto removed = remove_separate_credential_blocking(data_, oauth);
    ASSERT_FALSE(removed.has_value());
    EXPECT_EQ(removed.error(), "Invalid Kimi OAuth credential name");
  }
  EXPECT_EQ(read_file(home_.path() / "victim.json"), R"({"access_token": "keep"})");
  EXPECT_EQ(listing(data_), (std::vector<std::string>{"credentials", "credentials/x.json"}));
}

}  // namespace
}  // namespace vevodaz::services::kimi_oauth::account
