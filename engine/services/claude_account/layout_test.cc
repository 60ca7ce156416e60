#include "engine/services/claude_account/layout.h"

#include <string>

#include <gtest/gtest.h>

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
