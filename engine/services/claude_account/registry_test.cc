#include "engine/services/claude_account/registry.h"

#include <sys/stat.h>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/services/claude_account/layout.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";
constexpr std::string_view kTarget = "services::claude_account";

class RegistryTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  void write_registry(std::string_view text) const { home_.write(".vantrel/vevodaz/claude_accounts.json", text); }
  std::optional<std::string> registry_text() const { return read_file(engine_ / kRegistryFile); }
  // The copies of a damaged registry beside it.
  std::vector<fs::path> broken_copies() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::directory_iterator(engine_)) {
      const std::string name = e.path().filename().string();
      if (name.starts_with("claude_accounts.json.broken-") && name.ends_with(".bak")) out.push_back(e.path());
    }
    return out;
  }

  fs::path engine_ = home_.path() / ".vantrel" / "vevodaz";
};

TEST_F(RegistryTest, Loading) {
  const std::string entry = R"({"localId":"x","addedAt":5})";
  const struct {
    std::optional<std::string> text;  // none: no file
    std::uint32_t version;
    std::vector<std::string> keys;
    std::string warning;  // the start of the warning; empty: none
  } cases[] = {
      {std::nullopt, 0, {}, ""},
      {"{}", 0, {}, ""},
      {R"({"version":7,"other":[1],"accounts":{"b:o":)" + entry + R"(,"a:o":)" + entry + "}}  \n", 7,
       {"a:o", "b:o"}, ""},
      {R"({"accounts":{"k:o":{"localId":"x","addedAt":1,"unknown":2},"k:o":)" + entry + "}}", 0, {"k:o"}, ""},
      {R"({"version":1,"accounts":{"k:o":{"localId":"x"}}})", 0, {}, "[ClaudeAccount] 账号文件解析失败，按空表处理: "},
      {R"({"version":1,"version":1})", 0, {}, "[ClaudeAccount] 账号文件解析失败，按空表处理: "},
      {R"({"accounts":{"k:o":{"localId":"x","localId":"y","addedAt":1}}})", 0, {},
       "[ClaudeAccount] 账号文件解析失败，按空表处理: "},
      {"{} x", 0, {}, "[ClaudeAccount] 账号文件解析失败，按空表处理: "},
      {"", 0, {}, "[ClaudeAccount] 账号文件解析失败，按空表处理: "},
  };
  for (const auto& c : cases) {
    fs::remove(engine_ / kRegistryFile);
    if (c.text) write_registry(*c.text);
    testing::LogCapture logs;
    const StoreFile store = load_store(engine_);
    EXPECT_EQ(store.version, c.version) << c.text.value_or("<missing>");
    std::vector<std::string> keys;
    for (const auto& [k, v] : store.accounts) keys.push_back(k);
    EXPECT_EQ(keys, c.keys) << c.text.value_or("<missing>");
    const auto records = logs.records();
    if (c.warning.empty()) {
      EXPECT_TRUE(records.empty()) << c.text.value_or("<missing>");
    } else {
      ASSERT_EQ(records.size(), 1u) << *c.text;
      EXPECT_EQ(records[0].level, spdlog::level::warn);
      EXPECT_TRUE(records[0].message.starts_with(c.warning)) << records[0].message;
    }
  }
  // The later of two entries under one key wins.
  write_registry(R"({"accounts":{"k:o":{"localId":"x","addedAt":1},"k:o":{"localId":"y","addedAt":2}}})");
  EXPECT_EQ(load_store(engine_).accounts.at("k:o").local_id, "y");
  // A file that cannot be read at all.
  fs::remove(engine_ / kRegistryFile);
  fs::create_directories(engine_ / kRegistryFile);
  testing::LogCapture logs;
  EXPECT_TRUE(load_store(engine_).accounts.empty());
  ASSERT_EQ(logs.records().size(), 1u);
  EXPECT_TRUE(logs.records()[0].message.starts_with("[ClaudeAccount] 账号文件读取失败，按空表处理: "));
}

TEST_F(RegistryTest, WrittenForm) {
  write_registry(R"({"version":7,"accounts":{}})");
  std::map<std::string, AccountData> accounts;
  accounts["u2:o"] = AccountData{std::string(kId), std::nullopt, "Org", "max", "tier", -3};
  accounts["u1:"] = AccountData{"x", "a@b", std::nullopt, std::nullopt, std::nullopt, 1700000000};
  ASSERT_TRUE(persist_store(engine_, accounts).has_value());
  EXPECT_EQ(registry_text(), R"({
  "version": 1,
  "accounts": {
    "u1:": {
      "localId": "x",
      "email": "a@b",
      "addedAt": 1700000000
    },
    "u2:o": {
      "localId": "0123456789abcdef0123456789abcdef",
      "orgName": "Org",
      "plan": "max",
      "rateLimitTier": "tier",
      "addedAt": -3
    }
  }
})");
  EXPECT_EQ(file_mode(engine_ / kRegistryFile), 0600u);
  EXPECT_EQ(load_store(engine_), (StoreFile{1, accounts}));
}

TEST_F(RegistryTest, Labels) {
  const struct {
    std::string key;
    std::optional<std::string> email, org;
    std::string label;
  } cases[] = {
      {"0123456789abcdef", "a@b", "Org", "a@b"},
      {"0123456789abcdef", "", "Org", ""},  // present though empty
      {"0123456789abcdef", std::nullopt, "", ""},
      {"0123456789abcdef", std::nullopt, std::nullopt, "Claude (012345)"},
      {"abc", std::nullopt, std::nullopt, "Claude (abc)"},
      {"密钥密钥密钥密钥", std::nullopt, std::nullopt, "Claude (密钥密钥密钥)"},  // characters, not bytes
  };
  for (const auto& c : cases) EXPECT_EQ(account_label(c.key, c.email, c.org), c.label) << c.key;

  write_registry(R"({"accounts":{"k1:o1":{"localId":")" + std::string(kId) +
                 R"(","addedAt":1},"k2:o2":{"localId":"z","email":"e@x","addedAt":2}}})");
  EXPECT_EQ(labels_on_disk(engine_), (std::map<std::string, std::string>{{"k1:o1", "Claude (k1:o1)"}, {"k2:o2", "e@x"}}));
}

TEST_F(RegistryTest, ConfigDirsOnDisk) {
  const std::string upper = "0123456789ABCDEF0123456789abcdef";
  write_registry(R"({"accounts":{"here:o":{"localId":")" + std::string(kId) + R"(","addedAt":1},)" +
                 R"("upper:o":{"localId":")" + upper + R"(","addedAt":1},)" +
                 R"("gone:o":{"localId":"ffffffffffffffffffffffffffffffff","addedAt":1}}})");
  fs::create_directories(layout::config_dir(engine_, kId));
  fs::create_directories(layout::config_dir(engine_, upper));
  EXPECT_EQ(config_dir_on_disk(engine_, "here:o"), layout::config_dir(engine_, kId));
  EXPECT_EQ(DiskAccounts(engine_).dir_of("here:o"), layout::config_dir(engine_, kId));
  EXPECT_EQ(config_dir_on_disk(engine_, "upper:o"), std::nullopt);
  EXPECT_EQ(config_dir_on_disk(engine_, "gone:o"), std::nullopt);
  EXPECT_EQ(config_dir_on_disk(engine_, "unknown:o"), std::nullopt);
  // A config directory that is a file is no directory.
  fs::remove_all(layout::config_dir(engine_, kId));
  home_.write(fs::relative(layout::config_dir(engine_, kId), home_.path()), "x");
  EXPECT_EQ(config_dir_on_disk(engine_, "here:o"), std::nullopt);
}

TEST_F(RegistryTest, PrivateDirectories) {
  const fs::path dir = engine_ / "claude-accounts" / std::string(kId) / "config";
  fs::create_directories(dir);
  ::chmod(dir.c_str(), 0755);
  ::chmod(dir.parent_path().c_str(), 0777);
  ASSERT_TRUE(create_private_dir(dir).has_value());
  EXPECT_EQ(file_mode(dir), 0700u);
  EXPECT_EQ(file_mode(dir.parent_path()), 0700u);
  home_.write("file", "x");
  auto blocked = create_private_dir(home_.path() / "file" / "d");
  ASSERT_FALSE(blocked.has_value());
  EXPECT_TRUE(blocked.error().is<AppError::Io>());
}

TEST_F(RegistryTest, Adoption) {
  testing::ManualClock clock;  // 1704067200 s
  DiskAccounts accounts(engine_, clock);
  write_registry(R"({"accounts":{"old:o":{"localId":"x","plan":"pro","rateLimitTier":"t","addedAt":1}}})");
  const Identity who{"u1:o1", "a@b", std::nullopt};
  const auto account = formats::json::parse(R"({"accountUuid":"u1","organizationUuid":"o1"})").value();
  testing::LogCapture logs;
  auto first = accounts.adopt(who, account);
  ASSERT_TRUE(first.has_value()) << first.error().to_string();
  auto second = accounts.adopt(who, boost::json::value(nullptr));
  ASSERT_TRUE(second.has_value()) << second.error().to_string();
  ASSERT_NE(*first, *second);  // two directories; the registry names the second
  for (const fs::path& dir : {*first, *second}) {
    EXPECT_TRUE(layout::is_account_config_dir(engine_, dir.string())) << dir;
    EXPECT_EQ(file_mode(dir), 0700u);
    EXPECT_EQ(file_mode(dir.parent_path()), 0700u);
    EXPECT_EQ(file_mode(dir / ".claude.json"), 0600u);
  }
  // The profile as adopted (the shared layer then adds the default MCP servers after it).
  const struct {
    fs::path dir;
    boost::json::value account;
  } profiles[] = {{*first, account}, {*second, nullptr}};
  for (const auto& p : profiles) {
    const auto profile = formats::json::parse(read_file(p.dir / ".claude.json").value_or("")).value();
    ASSERT_TRUE(profile.is_object());
    const auto& object = profile.as_object();
    ASSERT_GE(object.size(), 2u);
    EXPECT_EQ(object.begin()->key(), "oauthAccount");
    EXPECT_EQ(object.begin()->value(), p.account);
    EXPECT_EQ((object.begin() + 1)->key(), "hasCompletedOnboarding");
    EXPECT_EQ((object.begin() + 1)->value(), boost::json::value(true));
  }
  const StoreFile store = load_store(engine_);
  EXPECT_EQ(store.version, 1u);
  EXPECT_EQ(store.accounts.at("u1:o1"), (AccountData{second->parent_path().filename().string(), "a@b", std::nullopt,
                                                     std::nullopt, std::nullopt, 1704067200}));
  EXPECT_EQ(store.accounts.at("old:o").plan, "pro");  // kept through the rewrite
  EXPECT_EQ(store.accounts.at("old:o").rate_limit_tier, "t");
  EXPECT_EQ(accounts.dir_of("u1:o1"), *second);
  EXPECT_EQ(logs.count(kTarget, spdlog::level::info, "[ClaudeAccount] 已把默认登录收录为账号"), 2);
  EXPECT_TRUE(broken_copies().empty());
}

// A registry that reads as empty is copied aside before an adoption writes the new one: the
// accounts it lists are not lost.
TEST_F(RegistryTest, ADamagedRegistryIsKeptBeforeAnAdoptionOverwritesIt) {
  const std::string damaged = R"({"accounts":{"a:o":{"localId":")" + std::string(kId) +
                              R"(","addedAt":1},"b:o":{"localId":"y"}}})";  // b lacks addedAt
  write_registry(damaged);
  testing::LogCapture logs;
  auto adopted = DiskAccounts(engine_).adopt(Identity{"c:o", std::nullopt, "Org"}, boost::json::value(nullptr));
  ASSERT_TRUE(adopted.has_value()) << adopted.error().to_string();
  const auto copies = broken_copies();
  ASSERT_EQ(copies.size(), 1u);
  EXPECT_EQ(read_file(copies[0]), damaged);
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn,
                       "[ClaudeAccount] 账号文件读不了，已备份到 " + copies[0].string() + "，按空表继续"),
            1);
  EXPECT_EQ(load_store(engine_).accounts.size(), 1u);  // the new registry holds the new account
}

TEST_F(RegistryTest, SyncAllSharedMirrorsEveryStoredAccount) {
  const std::string other = "ffffffffffffffffffffffffffffffff";
  write_registry(R"({"accounts":{"a:o":{"localId":")" + std::string(kId) + R"(","addedAt":1},)" +
                 R"("b:o":{"localId":")" + other + R"(","addedAt":1},"c:o":{"localId":"bad","addedAt":1}}})");
  for (std::string_view id : {kId, std::string_view(other), std::string_view("bad")}) {
    fs::create_directories(layout::config_dir(engine_, id));
  }
  sync_all_shared(engine_);
  EXPECT_TRUE(fs::is_symlink(layout::config_dir(engine_, kId) / "skills"));
  EXPECT_TRUE(fs::is_symlink(layout::config_dir(engine_, other) / "skills"));
  EXPECT_FALSE(fs::exists(layout::config_dir(engine_, "bad") / "skills"));  // invalid id: skipped
}

}  // namespace
}  // namespace vevodaz::services::claude_account
