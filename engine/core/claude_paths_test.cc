/*
 * Runs tables of cases against a temporary home directory. The first table builds real files,
 * directories and links, because the settings path depends on what exists; the second needs no
 * files, as those results follow from the paths alone.
 */
#include "engine/core/claude_paths.h"

#include <gtest/gtest.h>

#include "testing/temp_home.h"

namespace vevodaz::config {
namespace {

namespace fs = std::filesystem;

class ClaudePathsTest : public vevodaz::testing::TempHomeTest {};

TEST_F(ClaudePathsTest, SettingsFilePrefersSettingsJsonThenClaudeJson) {
  struct Case {
    const char* name;
    std::vector<const char*> present;  // created under the Claude directory
    bool dangling_settings_link;
    const char* expected;
  };
  const std::vector<Case> cases = {
      {"both present", {"settings.json", "claude.json"}, false, "settings.json"},
      {"only claude.json", {"claude.json"}, false, "claude.json"},
      {"neither", {}, false, "settings.json"},
      {"settings.json is a directory", {"settings.json/", "claude.json"}, false, "settings.json"},
      {"settings.json is a dangling link", {"claude.json"}, true, "claude.json"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case gets a numbered directory of its own, so files left by one case cannot affect the
    // next.
    const fs::path dir = home_.path() / ("claude" + std::to_string(i++));
    fs::create_directories(dir);
    for (const char* name : c.present) {
      std::string n = name;
      // A trailing slash in `present` asks for a directory of that name; the slash is cut off
      // before creating it.
      if (n.ends_with('/')) fs::create_directories(dir / n.substr(0, n.size() - 1));
      else home_.write(dir.lexically_relative(home_.path()) / n, "{}");
    }
    // The target is never created, so the link itself exists but following it fails, and the
    // lookup must move on to "claude.json".
    if (c.dangling_settings_link) fs::create_symlink("missing.json", dir / "settings.json");
    EXPECT_EQ(get_claude_settings_path(dir), dir / c.expected);
  }
  // Without an override the default directory is used.
  EXPECT_EQ(get_claude_settings_path(std::nullopt), home_.path() / ".claude" / "settings.json");
  // Only the legacy file exists now, so the same call that gave "settings.json" above must change
  // its answer.
  home_.write(".claude/claude.json", "{}");
  EXPECT_EQ(get_claude_settings_path(std::nullopt), home_.path() / ".claude" / "claude.json");
}

TEST_F(ClaudePathsTest, DirectoryAndMcpFile) {
  const fs::path home = home_.path();
  struct Case {
    std::optional<fs::path> override_dir;
    fs::path dir;
    fs::path mcp;
  };
  // Rows two to four name the default directory in different spellings and must all give the MCP
  // file beside it. The last row shares only the ".claude" prefix and must count as another
  // directory.
  const std::vector<Case> cases = {
      {std::nullopt, home / ".claude", home / ".claude.json"},
      {home / ".claude", home / ".claude", home / ".claude.json"},
      {fs::path(home.string() + "/.claude/"), fs::path(home.string() + "/.claude/"), home / ".claude.json"},
      {home / "x" / ".." / ".claude", home / "x" / ".." / ".claude", home / ".claude.json"},
      {home / "work" / "claude", home / "work" / "claude", home / "work" / "claude" / ".claude.json"},
      {home / ".claude-alt", home / ".claude-alt", home / ".claude-alt" / ".claude.json"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.override_dir ? c.override_dir->string() : "none");
    // Path equality compares the spelling, so the row with ".." also checks that the override
    // comes back as given, not normalized.
    EXPECT_EQ(get_claude_config_dir(c.override_dir), c.dir);
    EXPECT_EQ(get_claude_mcp_path(c.override_dir), c.mcp);
  }
}

TEST_F(ClaudePathsTest, FollowsTheTestHomeOnEveryCall) {
  ::setenv("VEVODAZ_TEST_HOME", "/other/home", 1);
  EXPECT_EQ(get_claude_config_dir(std::nullopt), fs::path("/other/home/.claude"));
  EXPECT_EQ(get_claude_mcp_path(std::nullopt), fs::path("/other/home/.claude.json"));
  // The override equals the default under the new home, so the comparison must use the current
  // home as well.
  EXPECT_EQ(get_claude_mcp_path(fs::path("/other/home/.claude")), fs::path("/other/home/.claude.json"));
}

}  // namespace
}  // namespace vevodaz::config
