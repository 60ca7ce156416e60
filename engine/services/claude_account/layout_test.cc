#include "engine/services/claude_account/layout.h"

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/live/engine.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::layout {
namespace {

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef";

TEST(LayoutTest, ValidLocalIds) {
  const struct {
    std::string text;
    bool valid;
  } cases[] = {
      {std::string(kId), true},
      {"ffffffffffffffffffffffffffffffff", true},
      {"0123456789abcdeF0123456789abcdef", false},  // one upper-case digit
      {std::string(kId.substr(1)), false},          // 31
      {std::string(kId) + "0", false},              // 33
      {"0123456789abcdef0123456789abcdeg", false},
      {"0123456789abcdef-123456789abcdef", false},
      {" 123456789abcdef0123456789abcdef", false},
      {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(valid_local_id(c.text), c.valid) << c.text;
}

TEST(LayoutTest, ConfigDirJoinsTheIdUnchecked) {
  EXPECT_EQ(config_dir("/e", kId), std::filesystem::path("/e/claude-accounts") / kId / "config");
  EXPECT_EQ(config_dir("/e", "x"), std::filesystem::path("/e/claude-accounts/x/config"));
}

TEST(LayoutTest, AccountConfigDirs) {
  const std::string root = "/home/u/.vantrel/vevodaz/claude-accounts/";
  const std::string dir = root + std::string(kId) + "/config";
  const struct {
    std::string text;
    bool is_account;
  } cases[] = {
      {dir, true},
      {dir + "/", true},                             // a trailing separator is no component
      {" \t" + dir + "\n", true},                    // surrounding white space is ignored
      {"\u3000" + dir + "\u00a0", true},             // Unicode white space too
      {"/home/u/.vantrel/vevodaz//claude-accounts/" + std::string(kId) + "/./config", true},
      {root + std::string(kId), false},              // the account directory itself
      {dir + "/x", false},                           // deeper
      {root + "0123456789ABCDEF0123456789abcdef/config", false},
      {root + "abc/config", false},
      {root + std::string(kId) + "/Config", false},
      {root + std::string(kId) + "/../" + std::string(kId) + "/config", false},
      {root + "../claude-accounts/" + std::string(kId) + "/config", false},
      {"/home/other/.vantrel/vevodaz/claude-accounts/" + std::string(kId) + "/config", false},
      {"home/u/.vantrel/vevodaz/claude-accounts/" + std::string(kId) + "/config", false},  // relative
      {"", false},
      {"   ", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(is_account_config_dir("/home/u/.vantrel/vevodaz", c.text), c.is_account) << "[" << c.text << "]";
  }
  // The engine directory given with a trailing separator names the same root.
  EXPECT_TRUE(is_account_config_dir("/home/u/.vantrel/vevodaz/", dir));
}

}  // namespace
}  // namespace vevodaz::services::claude_account::layout

namespace vevodaz::services::claude_account::layout {
namespace {

namespace fs = std::filesystem;

class LayoutOnDiskTest : public ::vevodaz::testing::TempHomeTest {};

TEST_F(LayoutOnDiskTest, KeychainAccountName) {
  const struct {
    std::optional<std::string> user;
    std::string home_name;
    std::string account;
  } cases[] = {
      {"alice", "h", "alice"},
      {"a.l_i-c3", "h", "a.l_i-c3"},
      {"alice smith", "alice", "claude-code-user"},  // a bad USER does not fall back to the home
      {"\xc3\xa9mile", "bob", "claude-code-user"},
      {std::nullopt, "bob", "bob"},
      {"", "bob", "bob"},
      {"\xff", "bob", "bob"},                         // not UTF-8: as if unset
      {std::nullopt, "b\xc3\xb6rje", "claude-code-user"},
  };
  for (const auto& c : cases) {
    const fs::path home = home_.path() / "homes" / c.home_name;
    fs::create_directories(home);
    home_.set_env("VEVODAZ_TEST_HOME", home.string());
    if (c.user) {
      home_.set_env("USER", *c.user);
    } else {
      home_.unset_env("USER");
    }
    EXPECT_EQ(keychain_account(), c.account) << c.home_name;
  }
}

TEST_F(LayoutOnDiskTest, KeychainServiceHashesThePathTextAsGiven) {
  const std::string plain = keychain_service("/a/b/config");
  const std::string slashed = keychain_service("/a/b/config/");
  EXPECT_NE(plain, slashed);
  for (const std::string& s : {plain, slashed}) {
    ASSERT_EQ(s.size(), std::string_view("Claude Code-credentials-").size() + 8) << s;
    EXPECT_TRUE(s.starts_with("Claude Code-credentials-")) << s;
    EXPECT_EQ(s.find_first_not_of("0123456789abcdef", 24), std::string::npos) << s;
  }
  // SHA-256("/a/b/config") begins 0x0c 0x1b ... : the first four bytes, lower-case.
  EXPECT_EQ(plain, "Claude Code-credentials-" + live::sha256_hex("/a/b/config").substr(0, 8));
}

TEST_F(LayoutOnDiskTest, ConfigDirChecks) {
  const fs::path engine = home_.path() / ".vantrel" / "vevodaz";
  const std::string id(kId);
  fs::create_directories(home_.path() / ".claude");
  const fs::path under = engine / "claude-accounts";
  fs::create_directories(under);
  fs::create_directory_symlink(home_.path() / ".claude", under / "link");
  const std::string relative = "relative/x";
  const struct {
    fs::path dir;
    std::string error;  // empty: accepted
  } cases[] = {
      {config_dir(engine, id), ""},
      {"", "账号目录必须是绝对路径: "},
      {"  ", "账号目录必须是绝对路径:   "},
      {relative, "账号目录必须是绝对路径: relative/x"},
      {under / id / ".." / id / "config", "账号目录不能包含 `..`: " + (under / id / ".." / id / "config").string()},
      {home_.path() / "elsewhere" / id / "config", "账号目录不在 Vevodaz 的账号根下: " +
                                                       (home_.path() / "elsewhere" / id / "config").string()},
      {home_.path() / ".vantrel" / "vevodaz" / "claude-accountsX" / id,
       "账号目录不在 Vevodaz 的账号根下: " + (engine / "claude-accountsX" / id).string()},
      {under / "link", "不能把默认的 Claude 配置目录当作账号目录"},  // a link to <home>/.claude
  };
  for (const auto& c : cases) {
    auto checked = assert_config_dir(engine, c.dir);
    if (c.error.empty()) {
      EXPECT_TRUE(checked.has_value()) << c.dir << ": " << checked.error().to_string();
    } else {
      ASSERT_FALSE(checked.has_value()) << c.dir;
      EXPECT_TRUE(checked.error().is<AppError::Message>());
      EXPECT_EQ(checked.error().to_string(), c.error);
    }
  }
  // A home that lies under the accounts root: its .claude, in other letter case, is refused too.
  const fs::path odd = home_.path() / "e";
  home_.set_env("VEVODAZ_TEST_HOME", (odd / "claude-accounts" / "h").string());
  auto upper = assert_config_dir(odd, odd / "claude-accounts" / "h" / ".CLAUDE");
  ASSERT_FALSE(upper.has_value());
  EXPECT_EQ(upper.error().to_string(), "不能把默认的 Claude 配置目录当作账号目录");
  EXPECT_TRUE(same_path(home_.path() / ".CLAUDE", home_.path() / ".claude"));
  EXPECT_FALSE(same_path(home_.path() / ".claude", home_.path() / ".claude2"));
}

}  // namespace
}  // namespace vevodaz::services::claude_account::layout
