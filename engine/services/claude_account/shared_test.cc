/*
 * Runs the whole mirror against a temporary home and judges it by what it leaves on disk: links,
 * file bytes, modes, inodes, the recorded mirror state and the log. A test writes default files,
 * account files and, where the merge depends on history, a hand-made mirror state, then syncs and
 * reads the results back. Table-driven tests reuse one home for several cases, so each round first
 * resets whatever the sync before it wrote. The last two tests leave the fixture and call the JSON
 * reader and the logging entry point directly.
 */
#include "engine/services/claude_account/shared.h"

#include <sys/stat.h>

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/services/claude_account/layout.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::services::claude_account::shared {
namespace {

namespace fs = std::filesystem;
using boost::json::value;
using testing::read_file;

constexpr std::string_view kTarget = "services::claude_account";

// Text that does not parse records a test failure and yields JSON null, so the comparison that
// follows still runs.
value j(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : value();
}

// Goes through the strict helper above and not through read_json, so a missing or damaged file is
// a test failure here and not an ordinary result.
value read_json_file(const fs::path& path) {
  auto text = read_file(path);
  EXPECT_TRUE(text.has_value()) << path;
  return text ? j(*text) : value();
}

// Uses lstat, so a symbolic link reports its own inode and not its target's. A missing entry gives
// 0, so two equal results mean "untouched" only where the entry is known to exist.
ino_t inode(const fs::path& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Only the account's config directory exists at the start. The default directory and both global
// config files are absent until a test writes them.
class SharedLayerTest : public testing::TempHomeTest {
 protected:
  // The config directory has to be there before a sync, because the mirror treats a missing one as
  // success and does nothing. Creating it also creates the account directory above it.
  SharedLayerTest() {
    defaults_ = Defaults{home_.path() / ".claude", home_.path() / ".claude.json"};
    account_dir_ = home_.path() / "engine" / "claude-accounts" / "0123456789abcdef0123456789abcdef";
    config_dir_ = account_dir_ / "config";
    fs::create_directories(config_dir_);
  }

  // Calls sync_account and not sync_shared, so that an error reaches the test as a result.
  Result<void> sync() { return sync_account(defaults_, config_dir_, account_dir_); }
  // Writes the bytes exactly as given, which the Latin-1 and byte-for-byte cases rely on. A failed
  // ASSERT leaves only this helper; the calling test goes on with the failure recorded.
  void write(const fs::path& path, std::string_view bytes) {
    fs::create_directories(path.parent_path());
    std::FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr) << path;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    std::fclose(f);
  }
  // Fails the test when no state file exists, so a call also checks that the sync got as far as
  // its last step.
  value state() { return read_json_file(account_dir_ / ".mirror-state.json"); }

  Defaults defaults_;
  fs::path account_dir_;
  fs::path config_dir_;
};

// An entry gives way to a link when nothing would be lost: it is missing, an empty directory, or a
// link to some other place, even a dangling one. A file or a directory with content stays and
// earns one warning.
TEST_F(SharedLayerTest, SharedDirectoriesBecomeLinksUnlessTheyHoldSomething) {
  const fs::path skills_src = defaults_.config_dir / "skills";
  const struct Case {
    std::string name;
    // A plain function pointer, so the lambdas in the table cannot capture and get the entry's
    // path as their argument.
    void (*prepare)(const fs::path& dst);
    bool linked;
    std::string warning;  // "" none
  } cases[] = {
      {"missing", [](const fs::path&) {}, true, ""},
      {"empty directory", [](const fs::path& dst) { fs::create_directories(dst); }, true, ""},
      {"link elsewhere", [](const fs::path& dst) { fs::create_symlink("/nonexistent/elsewhere", dst); }, true, ""},
      {"directory with a file",
       [](const fs::path& dst) {
         fs::create_directories(dst);
         std::FILE* f = std::fopen((dst / "mine.md").c_str(), "w");
         std::fclose(f);
       },
       false, "已是有内容的目录，不共享"},
      {"regular file",
       [](const fs::path& dst) {
         std::FILE* f = std::fopen(dst.c_str(), "w");
         std::fclose(f);
       },
       false, "是文件，不共享"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Both trees go, so no link from the previous case remains and the sync has to create the
    // default directories again.
    fs::remove_all(config_dir_);
    fs::remove_all(defaults_.config_dir);
    fs::create_directories(config_dir_);
    const fs::path dst = config_dir_ / "skills";
    c.prepare(dst);
    testing::LogCapture logs;
    ASSERT_TRUE(sync().has_value());
    EXPECT_TRUE(fs::is_directory(skills_src));  // the default directory is created
    if (c.linked) {
      ASSERT_TRUE(fs::is_symlink(dst));
      EXPECT_EQ(fs::read_symlink(dst), skills_src);
    } else {
      EXPECT_FALSE(fs::is_symlink(dst));
      EXPECT_EQ(logs.count(kTarget, spdlog::level::warn,
                           "[ClaudeAccount] " + path_display(dst) + " " + c.warning),
                1);
    }
    // One refused entry must not stop the rest. read_symlink throws for anything that is not a
    // link, so an entry that was left out fails here too.
    for (std::string_view name : kSharedDirs) {
      if (name == "skills") continue;
      EXPECT_EQ(fs::read_symlink(config_dir_ / name), defaults_.config_dir / name) << name;
    }
  }
}

// A link that was removed and made again would have the same target, so the test compares the
// inode of the link itself.
TEST_F(SharedLayerTest, ALinkThatIsRightStaysTheSameLink) {
  ASSERT_TRUE(sync().has_value());
  const ino_t before = inode(config_dir_ / "plans");
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(inode(config_dir_ / "plans"), before);
}

// The default CLAUDE.md does not exist in any of these cases, and the import line is still
// written. An empty account file counts as present and stays empty.
TEST_F(SharedLayerTest, AnAccountInstructionsFileThatIsThereIsNeverChanged) {
  const std::string import = "@" + (defaults_.config_dir / "CLAUDE.md").string() + "\n";
  const struct Case {
    std::string name;
    std::optional<std::string> content;  // none: missing
    std::string expected;
    bool warned;
  } cases[] = {
      {"missing, default missing too", std::nullopt, import, false},
      {"the user's text", "my own notes\n", "my own notes\n", false},
      {"empty", "", "", false},
      {"Latin-1, not UTF-8", "caf\xE9 cr\xE8me\n", "caf\xE9 cr\xE8me\n", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = config_dir_ / "CLAUDE.md";
    fs::remove(path);
    // An empty string writes a file of zero bytes; only a case without content leaves the file
    // missing.
    if (c.content) write(path, *c.content);
    testing::LogCapture logs;
    ASSERT_TRUE(sync().has_value());
    EXPECT_EQ(read_file(path), c.expected);
    int warnings = 0;
    for (const auto& r : logs.records()) {
      if (r.level == spdlog::level::warn && r.message.find("CLAUDE.md") != std::string::npos) ++warnings;
    }
    EXPECT_EQ(warnings, c.warned ? 1 : 0);
  }
}

// A directory with content stands where the file would go. The sync still succeeds and what is
// inside survives.
TEST_F(SharedLayerTest, AnInstructionsEntryThatCannotBeReadAsAFileIsLeftAlone) {
  fs::create_directories(config_dir_ / "CLAUDE.md" / "inside");
  ASSERT_TRUE(sync().has_value());
  EXPECT_TRUE(fs::is_directory(config_dir_ / "CLAUDE.md" / "inside"));
}

TEST_F(SharedLayerTest, SharedSettingsLeaveOutTheProvidersKeysAndTheDirectoryVariables) {
  write(defaults_.config_dir / "settings.json",
        R"({"model": "opus", "k": 1, "env": {"ANTHROPIC_BASE_URL": "http://x", "V": "v",
            "CLAUDE_CONFIG_DIR": "/d", "CLAUDE_CODE_MAX_OUTPUT_TOKENS": "9"}})");
  ASSERT_TRUE(sync().has_value());
  const value expected = j(R"({"k": 1, "env": {"V": "v"}})");
  EXPECT_TRUE(formats::json::equal(read_json_file(config_dir_ / "settings.json"), expected));
  // The state records the filtered settings, the same value the account received, and not the raw
  // default.
  EXPECT_TRUE(formats::json::equal(state().at("settings"), expected));
  auto bytes = read_file(config_dir_ / "settings.json");
  ASSERT_TRUE(bytes.has_value());
  // Compares bytes to pin what a JSON comparison would miss: key order, indentation and the final
  // newline.
  EXPECT_EQ(*bytes, "{\n  \"k\": 1,\n  \"env\": {\n    \"V\": \"v\"\n  }\n}\n");
  EXPECT_EQ(testing::file_mode(config_dir_ / "settings.json"), 0600u);
  EXPECT_EQ(testing::file_mode(account_dir_ / ".mirror-state.json"), 0600u);
}

// The recorded value decides who changed a key. With 1 recorded, default 1 and account 3, only the
// account moved, so 3 stays; with default 4 both moved and 4 wins. A recorded key that the default
// no longer has is removed even if the account changed it, as "gone" with 5 recorded and 7 in the
// account shows.
TEST_F(SharedLayerTest, SettingsMergeKeepsTheAccountsOwnChanges) {
  const struct Case {
    std::string name;
    std::string defaults;
    std::string account;
    std::optional<std::string> mirrored;  // none: no mirror state
    std::string expected;
  } cases[] = {
      {"nothing recorded: the default wins, own keys stay", R"({"k": 1})", R"({"k": 2, "m": true})", std::nullopt,
       R"({"k": 1, "m": true})"},
      {"the account changed k since, the default did not", R"({"k": 1})", R"({"k": 3})", R"({"k": 1})",
       R"({"k": 3})"},
      {"both changed k: the default wins", R"({"k": 4})", R"({"k": 3})", R"({"k": 1})", R"({"k": 4})"},
      {"numbers keep their form: 1.0 is not 1", R"({"k": 1})", R"({"k": 1.0})", R"({"k": 1})",
       R"({"k": 1.0})"},
      {"a mirrored key the default dropped goes", R"({})", R"({"gone": 7, "own": 1})", R"({"gone": 5})",
       R"({"own": 1})"},
      {"cleanupPeriodDays of the account goes", R"({})", R"({"cleanupPeriodDays": 30})", R"({})", R"({})"},
      {"cleanupPeriodDays comes from the default", R"({"cleanupPeriodDays": 7})",
       R"({"cleanupPeriodDays": 30})", R"({"cleanupPeriodDays": 30})", R"({"cleanupPeriodDays": 7})"},
      {"the account's directory variables go", R"({})", R"({"env": {"CLAUDE_CONFIG_DIR": "/a", "X": "1"}})",
       std::nullopt, R"({"env": {"X": "1"}})"},
      {"an account file that is not an object is replaced", R"({"k": 1})", R"([1, 2])", std::nullopt,
       R"({"k": 1})"},
      {"a default file that is not an object counts as empty", R"("text")", R"({"a": 1})", std::nullopt,
       R"({"a": 1})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(defaults_.config_dir / "settings.json", c.defaults);
    write(config_dir_ / "settings.json", c.account);
    if (c.mirrored) {
      // This state has no "mcp" key, and its settings still count as recorded.
      write(account_dir_ / ".mirror-state.json", R"({"settings": )" + *c.mirrored + "}");
    } else {
      // The previous case's sync left a state file behind, which would otherwise count as this
      // case's history.
      fs::remove(account_dir_ / ".mirror-state.json");
    }
    ASSERT_TRUE(sync().has_value());
    EXPECT_TRUE(formats::json::equal(read_json_file(config_dir_ / "settings.json"), j(c.expected)))
        << read_file(config_dir_ / "settings.json").value_or("<none>");
  }
}

// Keeping the old record matters for the run after the file is readable again. With default 1,
// account 2 and 9 recorded, the default wins; had 1 been recorded without a merge, the 2 would
// pass for the account's own change and stay.
TEST_F(SharedLayerTest, UnreadableSettingsSkipTheSettingsStepAndKeepTheRecordedSettings) {
  const struct Case {
    std::string name;
    std::string defaults;
    std::string account;
  } cases[] = {
      {"default settings invalid", "{oops", R"({"k": 2})"},
      {"default settings Latin-1", "{\"k\": \"\xE9\"}", R"({"k": 2})"},
      {"account settings invalid", R"({"k": 1})", "{\"k\": 2,}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write(defaults_.config_dir / "settings.json", c.defaults);
    write(config_dir_ / "settings.json", c.account);
    write(account_dir_ / ".mirror-state.json", R"({"settings": {"k": 9}, "mcp": []})");
    ASSERT_TRUE(sync().has_value());
    EXPECT_EQ(read_file(config_dir_ / "settings.json"), c.account);
    EXPECT_TRUE(formats::json::equal(state().at("settings"), j(R"({"k": 9})")));
  }
}

// Servers "a" and "b" were mirrored before and the default now has only "a": "b" is removed, "a"
// takes the new command, and "c", never recorded, stays as the account's own. The account's theme
// is kept, the missing onboarding flag is added, and the default's "projects" is not copied.
TEST_F(SharedLayerTest, McpServersFollowTheDefaultAndTheAccountKeepsItsOwn) {
  write(defaults_.mcp_path, R"({"mcpServers": {"a": {"command": "new-a"}}, "theme": "dark",
                                "hasCompletedOnboarding": true, "projects": {"/big": {}}})");
  write(config_dir_ / ".claude.json",
        R"({"oauthAccount": {"accountUuid": "u"}, "theme": "light",
            "mcpServers": {"b": {"command": "b"}, "c": {"command": "c"}, "a": {"command": "old-a"}}})");
  write(account_dir_ / ".mirror-state.json", R"({"settings": null, "mcp": ["a", "b"]})");
  ASSERT_TRUE(sync().has_value());
  auto bytes = read_file(config_dir_ / ".claude.json");
  ASSERT_TRUE(bytes.has_value());
  // The exact text also fixes member order: "c" stays ahead of "a", and the added flag comes last.
  EXPECT_EQ(*bytes,
            "{\n  \"oauthAccount\": {\n    \"accountUuid\": \"u\"\n  },\n  \"theme\": \"light\",\n"
            "  \"mcpServers\": {\n    \"c\": {\n      \"command\": \"c\"\n    },\n"
            "    \"a\": {\n      \"command\": \"new-a\"\n    }\n  },\n"
            "  \"hasCompletedOnboarding\": true\n}\n");
  // "c" must not be recorded, or the next sync would take it for a server the default has dropped
  // and remove it.
  EXPECT_TRUE(formats::json::equal(state().at("mcp"), j(R"(["a"])")));
}

// The step neither creates a missing account file nor reformats one it cannot merge into; the
// double space in the array would reveal a rewrite. The recorded names stay too, so a later merge
// still knows which servers were mirrored.
TEST_F(SharedLayerTest, GlobalConfigStepIsSkippedWithoutAnAccountObject) {
  write(defaults_.mcp_path, R"({"mcpServers": {"a": {}}})");
  const struct Case {
    std::string name;
    std::optional<std::string> profile;
  } cases[] = {{"missing", std::nullopt}, {"not an object", "[\"keep\",  1]"}, {"invalid", "{\"a\":"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(config_dir_ / ".claude.json");
    if (c.profile) write(config_dir_ / ".claude.json", *c.profile);
    write(account_dir_ / ".mirror-state.json", R"({"mcp": ["z"]})");
    ASSERT_TRUE(sync().has_value());
    EXPECT_EQ(read_file(config_dir_ / ".claude.json"), c.profile);
    EXPECT_TRUE(formats::json::equal(state().at("mcp"), j(R"(["z"])")));
  }
}

// Unlike unreadable default settings, which skip their step, an unreadable global config counts as
// having no servers. The recorded "a" is removed, "c" stays, and the new record is empty.
TEST_F(SharedLayerTest, ADefaultGlobalConfigThatCannotBeReadRemovesOnlyTheRecordedServers) {
  write(defaults_.mcp_path, "{broken");
  write(config_dir_ / ".claude.json", R"({"mcpServers": {"a": {}, "c": {}}})");
  write(account_dir_ / ".mirror-state.json", R"({"mcp": ["a"]})");
  ASSERT_TRUE(sync().has_value());
  EXPECT_TRUE(formats::json::equal(read_json_file(config_dir_ / ".claude.json"), j(R"({"mcpServers": {"c": {}}})")));
  EXPECT_TRUE(formats::json::equal(state().at("mcp"), j("[]")));
}

TEST_F(SharedLayerTest, WhenNothingChangedOnlyTheMirrorStateIsRewritten) {
  write(defaults_.config_dir / "settings.json", R"({"k": 1})");
  write(defaults_.mcp_path, R"({"mcpServers": {"a": {}}})");
  write(config_dir_ / ".claude.json", R"({"theme": "x"})");
  ASSERT_TRUE(sync().has_value());
  // Inodes are taken after a first sync, which does the real writing. Replacing a file whole gives
  // its name a new inode, so an equal number after the second sync means no rewrite.
  const ino_t settings = inode(config_dir_ / "settings.json");
  const ino_t profile = inode(config_dir_ / ".claude.json");
  const ino_t instructions = inode(config_dir_ / "CLAUDE.md");
  const ino_t mirror = inode(account_dir_ / ".mirror-state.json");
  ASSERT_TRUE(sync().has_value());
  EXPECT_EQ(inode(config_dir_ / "settings.json"), settings);
  EXPECT_EQ(inode(config_dir_ / ".claude.json"), profile);
  EXPECT_EQ(inode(config_dir_ / "CLAUDE.md"), instructions);
  EXPECT_NE(inode(account_dir_ / ".mirror-state.json"), mirror);
  // The state file ends without a newline, unlike settings.json.
  EXPECT_EQ(read_file(account_dir_ / ".mirror-state.json"),
            "{\n  \"settings\": {\n    \"k\": 1\n  },\n  \"mcp\": [\n    \"a\"\n  ]\n}");
}

TEST_F(SharedLayerTest, ADamagedMirrorStateReadsAsEmpty) {
  write(defaults_.config_dir / "settings.json", R"({"k": 1})");
  for (std::string_view damaged : {std::string_view("{\"settings\": {\"k\": 1}, \"settings\": {\"k\": 1}}"),
                                   std::string_view("{\"mcp\": 3}"), std::string_view("nope")}) {
    SCOPED_TRACE(damaged);
    // Both files are written anew each round, because the sync before replaced the account's value
    // and repaired the state.
    write(config_dir_ / "settings.json", R"({"k": 2})");
    write(account_dir_ / ".mirror-state.json", damaged);
    ASSERT_TRUE(sync().has_value());
    // With a recorded k = 1 the account's 2 would survive; with none, the default wins.
    EXPECT_TRUE(formats::json::equal(read_json_file(config_dir_ / "settings.json"), j(R"({"k": 1})")));
  }
}

// Leaving the default directory uncreated shows that the check comes before the link step, which
// would have made it.
TEST_F(SharedLayerTest, AMissingConfigDirectoryIsLeftAlone) {
  fs::remove_all(config_dir_);
  ASSERT_TRUE(sync().has_value());
  EXPECT_FALSE(fs::exists(account_dir_ / ".mirror-state.json"));
  EXPECT_FALSE(fs::exists(defaults_.config_dir));
}

// Empty text gives an empty object while damaged text gives nothing, so a caller can tell "no
// settings yet" from "do not touch". Repeated byte-order marks are all skipped, and a value other
// than an object is accepted.
TEST(SharedReadJson, TolerantReading) {
  testing::TempHome home;
  const struct Case {
    std::string name;
    std::string bytes;
    std::optional<std::string> expected;
  } cases[] = {
      {"byte-order marks", "\xEF\xBB\xBF\xEF\xBB\xBF{\"a\": 1}", R"({"a": 1})"},
      {"empty", "", "{}"},
      {"white space only", " \n\t ", "{}"},
      {"a bare number", "3", "3"},
      {"not UTF-8", "{\"a\": \"\xFF\"}", std::nullopt},
      {"invalid", "{\"a\": }", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path path = home.write("f.json", c.bytes);
    auto got = read_json(path);
    // Ends the test on a mismatch, so the expected text below is read only when there is one.
    ASSERT_EQ(got.has_value(), c.expected.has_value());
    if (got) {
      EXPECT_TRUE(formats::json::equal(*got, j(*c.expected)));
    }
  }
  EXPECT_FALSE(read_json(home.path() / "missing.json").has_value());
}

// sync_shared returns nothing, so its effect shows only in the files and in the log.
TEST(SyncShared, MirrorsFromTheDefaultLocationsAndLogsAFailure) {
  testing::TempHome home;
  const fs::path engine_dir = home.path() / ".vantrel" / "vevodaz";
  const fs::path config_dir = layout::config_dir(engine_dir, "0123456789abcdef0123456789abcdef");
  fs::create_directories(config_dir);
  home.write(".claude/settings.json", R"({"k": 1})");
  home.write(".claude.json", R"({"mcpServers": {"s": {}}})");
  // Without an account file here the global config step would be skipped and no server would
  // arrive. The path is spelled out and has to match what layout::config_dir builds.
  home.write(".vantrel/vevodaz/claude-accounts/0123456789abcdef0123456789abcdef/config/.claude.json", "{}");

  sync_shared(config_dir);
  EXPECT_EQ(fs::read_symlink(config_dir / "skills"), home.path() / ".claude" / "skills");
  EXPECT_TRUE(formats::json::equal(read_json_file(config_dir / "settings.json"), j(R"({"k": 1})")));
  EXPECT_TRUE(formats::json::equal(read_json_file(config_dir / ".claude.json"), j(R"({"mcpServers": {"s": {}}})")));

  // A mirror state that cannot be replaced (a directory stands at its name) fails the mirror.
  const fs::path state = config_dir.parent_path() / ".mirror-state.json";
  // The first sync left a regular file at this name, and a directory cannot be created until it is
  // gone.
  fs::remove(state);
  fs::create_directories(state / "x");
  testing::LogCapture logs;
  sync_shared(config_dir);
  int warnings = 0;
  for (const auto& r : logs.records()) {
    // Matches the prefix only, since the text of the error follows it.
    if (r.level == spdlog::level::warn && r.message.starts_with("[ClaudeAccount] 同步共享层失败: ")) ++warnings;
  }
  EXPECT_EQ(warnings, 1);
}

}  // namespace
}  // namespace vevodaz::services::claude_account::shared
