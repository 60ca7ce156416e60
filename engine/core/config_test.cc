/*
 * Checks where the engine finds its home and its own directory, and then the lexical path rules
 * through tables of literal paths. The directory tests change process-wide state, namely
 * environment variables and the in-memory override, so they use the temporary-home fixture, and
 * the override is cleared again before its test ends. The path tables need no files.
 */
#include "engine/core/config.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "engine/core/app_store.h"
#include "testing/temp_home.h"

namespace vevodaz::config {
namespace {

using vevodaz::testing::TempHomeTest;

class HomeDirTest : public TempHomeTest {};

TEST_F(HomeDirTest, TestHomeVariableIsTrimmedAndBlankIsIgnored) {
  // HOME is given a value unlike the fixture's, so each result tells which source supplied it.
  const std::string home = home_.path().string();
  ::setenv("HOME", "/home/from-os", 1);
  struct Case {
    std::string value;
    std::filesystem::path expected;
  };
  // Only the ends are trimmed; the blanks inside "/with inner blank " stay part of the path.
  const std::vector<Case> cases = {
      {home, home},
      {"  " + home + "\t\n", home},
      {"\u3000" + home + "\u00a0", home},  // ideographic and no-break spaces count as blanks
      {"/with inner blank ", "/with inner blank"},
      {"   ", "/home/from-os"},
      {"", "/home/from-os"},
  };
  for (const auto& c : cases) {
    ::setenv("VEVODAZ_TEST_HOME", c.value.c_str(), 1);
    EXPECT_EQ(get_home_dir(), c.expected) << "VEVODAZ_TEST_HOME='" << c.value << "'";
  }
  ::unsetenv("VEVODAZ_TEST_HOME");
  // An unset variable comes back as null and not as empty text, a separate branch that must reach
  // the same fallback.
  EXPECT_EQ(get_home_dir(), "/home/from-os");
}

TEST_F(HomeDirTest, EngineDirectoryFollowsHomeOnEveryCallUnlessOverridden) {
  EXPECT_EQ(get_app_config_dir(), home_.path() / ".vantrel" / "vevodaz");
  ::setenv("VEVODAZ_TEST_HOME", "/elsewhere", 1);
  EXPECT_EQ(get_app_config_dir(), std::filesystem::path("/elsewhere/.vantrel/vevodaz"));

  // The override wins over the home in force at that moment. Clearing it must bring back
  // "/elsewhere" and not the fixture's directory, which shows that the home is looked up again.
  app_store::set_app_config_dir_override(std::filesystem::path("/moved/engine"));
  EXPECT_EQ(app_store::get_app_config_dir_override(), std::filesystem::path("/moved/engine"));
  EXPECT_EQ(get_app_config_dir(), std::filesystem::path("/moved/engine"));
  app_store::set_app_config_dir_override(std::nullopt);
  EXPECT_EQ(app_store::get_app_config_dir_override(), std::nullopt);
  EXPECT_EQ(get_app_config_dir(), std::filesystem::path("/elsewhere/.vantrel/vevodaz"));
  // Asking for a directory must not create it.
  EXPECT_FALSE(std::filesystem::exists("/elsewhere"));
}

TEST(ComparablePathKeyTest, Table) {
  struct Case {
    const char* path;
    const char* key;
  };
  // In "a/./b/.." the dot is skipped and "b" is added and removed again, leaving "a". Both "." and
  // "" end without parts or root, so their key is empty and differs from "/". The byte 0xFF
  // becomes the three bytes of U+FFFD.
  const Case cases[] = {
      {"/", "/"},
      {"//", "/"},
      {"/a/b/", "/a/b"},
      {"/a//b///", "/a/b"},
      {"/a/./b", "/a/b"},
      {"a/./b/..", "a"},
      {"../a", "../a"},
      {"../../a", "../../a"},
      {"a/../../b", "../b"},
      {"/a/b/../../..", "/.."},
      {"/Users/Me", "/Users/Me"},
      {".", ""},
      {"", ""},
      {"/a/\xff/b", "/a/\xEF\xBF\xBD/b"},
  };
  for (const auto& c : cases) EXPECT_EQ(comparable_path_key(c.path), c.key) << c.path;
}

TEST(PathIsWithinTest, Table) {
  struct Case {
    const char* root;
    const char* path;
    bool within;
  };
  // Steps are applied before comparing: ".claude/x/../settings.json" stays inside, while
  // ".claude/../.codex" becomes a sibling although its text starts with the root. A relative root
  // does not contain an absolute path, whose key starts with "/".
  const Case cases[] = {
      {"/home/u/.claude", "/home/u/.claude", true},
      {"/home/u/.claude", "/home/u/.claude/", true},
      {"/home/u/.claude/", "/home/u/.claude", true},
      {"/home/u/.claude", "/home/u/.claude/x/../settings.json", true},
      {"/home/u/.claude", "/home/u/.claude-other", false},
      {"/home/u/.claude", "/home/u/.claudex/file", false},
      {"/home/u/.claude", "/home/u/.claude/../.codex", false},
      {"/home/u/.claude", "/home/u/.Claude", false},
      {"/home/u/.claude", "/home/u", false},
      {"/", "/etc/passwd", true},
      {"/", "/", true},
      {"rel/dir", "rel/dir/file", true},
      {"rel/dir", "/rel/dir/file", false},
  };
  for (const auto& c : cases) EXPECT_EQ(path_is_within(c.root, c.path), c.within) << c.root << " vs " << c.path;
}

TEST(PathIsWithinTest, NeverTouchesTheFileSystem) {
  vevodaz::testing::TempHome home;
  std::filesystem::create_directories(home.path() / "real");
  // On disk, "link/f" and "real/f" name the same place, so resolving links would turn the result
  // below into true.
  std::filesystem::create_directory_symlink(home.path() / "real", home.path() / "link");
  // A link into the root is not followed: only the written path counts.
  EXPECT_FALSE(path_is_within(home.path() / "real", home.path() / "link" / "f"));
}

}  // namespace
}  // namespace vevodaz::config
