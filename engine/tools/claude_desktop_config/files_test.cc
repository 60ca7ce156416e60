// Claude Desktop's four files through the journalled write: install and remove on a fresh and a
// lived-in home, the library index rules, and bad files that stop the whole write.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/operation.h"
#include "engine/tools/claude_desktop_config.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::claude_desktop_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Checks how installing and removing a gateway profile changes Claude Desktop's four files on
// disk. The fixtures give each test a temporary home, a database and resolved paths; tests then
// call write_direct, apply_provider or run and compare the files with goldens, snapshots or
// literal text. A second fixture seeds the home with existing files, to show what survives and
// what makes a write stop. The last two tests need no home: they feed text straight to the patch
// objects and compare the JSON that comes back.
Provider direct_provider() {
  Provider p;
  p.id = "relay";
  p.name = "Relay";
  p.settings_config = formats::json::parse(
                          R"({"env":{"ANTHROPIC_BASE_URL":"https://relay.example/anthropic","ANTHROPIC_AUTH_TOKEN":"sk-relay"}})")
                          .value();
  p.meta = ProviderMeta::from_json_text(
               R"({"claudeDesktopModelRoutes":{"claude-haiku-4-5":{"model":"","labelOverride":"Haiku"},
                   "claude-sonnet-5":{"model":"claude-sonnet-5","supports1m":true}}})")
               .value();
  return p;
}

// Passing this to write_direct exercises removal, because direct_target returns no profile for the
// official provider.
Provider official() {
  Provider p;
  p.id = "claude-desktop-official";
  p.name = "Claude Desktop";
  p.settings_config = json::object();
  return p;
}

// The umask can be read only by setting it, so it is set to 0 and put back at once. It belongs to
// the whole process, so no other thread should create files in between. A mask of 022 gives 0666 &
// ~022 = 0644.
unsigned default_mode() {
  const mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

class ClaudeDesktopFilesTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The paths are resolved once here, so a test that changes the environment later must call
  // current_platform_paths again to see the effect. The lived-in fixture also reruns this in the
  // middle of a test.
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    paths_ = current_platform_paths().value();
  }

  // The four files, named as the goldens are.
  std::vector<std::pair<std::string, fs::path>> files() const {
    return {{"claude.json", paths_.claude_config},
            {"claude_3p.json", paths_.claude_3p_config},
            {"profile.json", paths_.profile},
            {"meta.json", paths_.meta}};
  }
  // Holds contents only, not file modes. The optional leaves room to tell a missing file from an
  // empty one, so comparing two snapshots can also catch a file that was created.
  std::map<std::string, std::optional<std::string>> snapshot() const {
    std::map<std::string, std::optional<std::string>> out;
    for (const auto& [name, path] : files()) out[name] = read_file(path);
    return out;
  }
  void expect_goldens(const std::string& dir) const {
    for (const auto& [name, path] : files()) {
      const bool is_profile = path == paths_.profile;
      SCOPED_TRACE(name);
      // Skips a file only when neither the golden nor the written file exists. If just one of them
      // is there, the comparison still runs. The golden path is relative, so the test depends on
      // its working directory.
      if (!fs::exists(fs::path("claude_desktop_config/testdata") / dir / name) && !fs::exists(path)) continue;
      EXPECT_GOLDEN(path, fs::path("claude_desktop_config/testdata") / dir / name, std::nullopt);
      // The profile holds the bearer token, so only its owner may read or write it.
      if (is_profile && fs::exists(path)) EXPECT_EQ(file_mode(path), 0600u);
    }
  }

  std::shared_ptr<database::Database> db_;
  ClaudeDesktopPaths paths_;
};

TEST_F(ClaudeDesktopFilesTest, PathsFollowTheApplicationSupportDirectory) {
  const fs::path support = home_.path() / ".config";
  EXPECT_EQ(paths_.claude_config, support / "Claude" / "claude_desktop_config.json");
  EXPECT_EQ(paths_.claude_3p_config, support / "Claude-3p" / "claude_desktop_config.json");
  EXPECT_EQ(paths_.config_library, support / "Claude-3p" / "configLibrary");
  EXPECT_EQ(paths_.profile, support / "Claude-3p" / "configLibrary" / "f5649ce3-601e-4bb3-8361-00ba8f9fff46.json");
  EXPECT_EQ(paths_.meta, support / "Claude-3p" / "configLibrary" / "_meta.json");
  EXPECT_EQ(paths_.state_dir, home_.path() / ".vantrel" / "vevodaz");
  EXPECT_EQ(get_config_library_path().value(), paths_.config_library);

  // paths_ keeps the old location after this, which is why the next checks resolve the paths
  // again.
  home_.set_env("XDG_CONFIG_HOME", (home_.path() / "elsewhere").string());
  EXPECT_EQ(current_platform_paths().value().claude_config,
            home_.path() / "elsewhere" / "Claude" / "claude_desktop_config.json");
  home_.set_env("XDG_CONFIG_HOME", "relative/dir");  // not absolute: ignored
  EXPECT_EQ(current_platform_paths().value().config_library, support / "Claude-3p" / "configLibrary");
  // The engine directory never follows the application-support directory.
  EXPECT_EQ(current_platform_paths().value().state_dir, home_.path() / ".vantrel" / "vevodaz");
}

TEST_F(ClaudeDesktopFilesTest, InstallAndRemoveOnAFreshHome) {
  const Provider p = direct_provider();
  ASSERT_TRUE(write_direct(*db_, "switch", &p, mode::PendingTarget::pointer_to("relay")).has_value());
  expect_goldens("fresh_install");
  // The three files other than the profile are created with the ordinary mode that the umask
  // leaves.
  for (const auto& [name, path] : files()) {
    if (path != paths_.profile) EXPECT_EQ(file_mode(path), default_mode()) << name;
  }

  const Provider off = official();
  auto removed = write_direct(*db_, "switch", &off, mode::PendingTarget::pointer_to("claude-desktop-official"));
  ASSERT_TRUE(removed.has_value()) << removed.error().to_string();
  expect_goldens("fresh_removed");
  EXPECT_EQ(file_mode(paths_.profile), 0600u);  // emptied of gateway keys, never deleted
  // A finished switch must leave no pending operation behind for this application.
  EXPECT_FALSE(mode::operation::has_pending(kAppName));
}

// With no profile to write and none on disk, removal still sets both config files to 1p and
// creates an empty index. The profile has nothing to be cleared of, so it must not appear.
TEST_F(ClaudeDesktopFilesTest, RemoveWithNoFilesCreatesNoProfile) {
  ASSERT_TRUE(run(*db_, "switch", true, std::nullopt, mode::PendingTarget{}).has_value());
  EXPECT_EQ(read_file(paths_.claude_config), "{\n  \"deploymentMode\": \"1p\"\n}");
  EXPECT_EQ(read_file(paths_.claude_3p_config), "{\n  \"deploymentMode\": \"1p\"\n}");
  EXPECT_EQ(read_file(paths_.meta), "{}");
  EXPECT_FALSE(fs::exists(paths_.profile));
}

// A home where Claude Desktop and the user already wrote all four files: their keys, entries,
// layouts and modes survive; our entry keeps its place across a reinstall.
class ClaudeDesktopLivedInTest : public ClaudeDesktopFilesTest {
 protected:
  // The base SetUp must run first, because the permission calls below use paths_.
  void SetUp() override {
    ClaudeDesktopFilesTest::SetUp();
    // Tabs and CRLF line ends differ from the two-space layout of a fresh file, so a rewrite that
    // reformatted the user's text would show up in the golden.
    home_.write(".config/Claude/claude_desktop_config.json",
                "{\r\n\t\"mcpServers\": {\r\n\t\t\"fs\": {\r\n\t\t\t\"command\": \"npx\"\r\n\t\t}\r\n\t},\r\n"
                "\t\"deploymentMode\": \"1p\"\r\n}\r\n");
    // An unusual mode on purpose: the install test expects 0640 to survive, not the umask default.
    fs::permissions(paths_.claude_config, fs::perms(0640));
    // orgId belongs to the user while the gateway keys beside it do not, so removal has to pick
    // keys out of enterpriseConfig and cannot simply drop the object.
    home_.write(".config/Claude-3p/claude_desktop_config.json",
                R"({"deploymentMode": "1p", "enterpriseConfig": {"inferenceProvider": "gateway", "orgId": "org-1",)"
                R"( "inferenceGatewayApiKey": "old"}, "theme": "dark"})");
    home_.write(".config/Claude-3p/configLibrary/f5649ce3-601e-4bb3-8361-00ba8f9fff46.json",
                "{\n    \"coworkEgressAllowedHosts\": [\"api.mine.example\"],\n    \"inferenceModels\": [\"stale\"],\n"
                "    \"myNote\": \"keep me\",\n    \"inferenceGatewayApiKey\": \"old-key\"\n}\n");
    // Starts wider than allowed, so the install has to tighten an existing profile to 0600 and not
    // just create new ones that way.
    fs::permissions(paths_.profile, fs::perms(0644));
    // Our entry sits between others and carries an extra color key, and one neighbour has no id.
    // This shows whether an install edits the entry in place and leaves odd neighbours alone.
    home_.write(".config/Claude-3p/configLibrary/_meta.json",
                R"({"version": 3, "entries": [{"id": "mine", "name": "Mine"}, {"id": "f5649ce3-601e-4bb3-8361-00ba8f9fff46",)"
                R"( "name": "old", "color": "blue"}, {"name": "no id"}, {"id": "third"}], "appliedId": "mine"})");
  }
};

TEST_F(ClaudeDesktopLivedInTest, InstallKeepsTheUsersKeysAndRemoveFallsBack) {
  Provider p = direct_provider();
  p.meta.reset();  // no models: the stale list goes, Claude Desktop keeps its own
  ASSERT_TRUE(write_direct(*db_, "switch", &p, mode::PendingTarget::pointer_to("relay")).has_value());
  expect_goldens("lived_install");
  EXPECT_EQ(file_mode(paths_.claude_config), 0640u);
  EXPECT_EQ(file_mode(paths_.profile), 0600u);

  // Applying again changes nothing: our entry stays where it was.
  const auto installed = snapshot();
  ASSERT_TRUE(apply_provider(*db_, p).has_value());
  EXPECT_EQ(snapshot(), installed);

  const Provider off = official();
  ASSERT_TRUE(write_direct(*db_, "switch", &off, mode::PendingTarget{}).has_value());
  expect_goldens("lived_removed");
}

TEST_F(ClaudeDesktopLivedInTest, BadFilesStopTheWholeWriteWithNothingChanged) {
  struct Case {
    std::string name;
    std::string relative;
    std::string bytes;
    std::string key;
    std::string text;  // expected full display text; empty: not checked
  };
  // Each case replaces one seeded file with bad content and names the error key expected. Broken
  // syntax gives live.parse_error; valid JSON of the wrong type gives live.shape_error.
  const std::vector<Case> cases = {
      {"desktop config not JSON", ".config/Claude/claude_desktop_config.json", "{\"deploymentMode\": ", "live.parse_error",
       ""},
      {"3p config not an object", ".config/Claude-3p/claude_desktop_config.json", "[\"3p\"]", "live.shape_error", ""},
      {"profile not JSON", ".config/Claude-3p/configLibrary/f5649ce3-601e-4bb3-8361-00ba8f9fff46.json", "{,}",
       "live.parse_error", ""},
      {"entries not an array", ".config/Claude-3p/configLibrary/_meta.json", R"({"entries": {"id": "x"}})",
       "live.shape_error",
       "{path} 里的 entries 不是数组。为避免覆盖你的配置，本次没有写入任何文件 (entries in {path} is not an array. "
       "Nothing was written, so your configuration is unchanged)"},
      {"enterprise config not an object", ".config/Claude-3p/claude_desktop_config.json",
       R"({"enterpriseConfig": "x"})", "live.shape_error", ""},
  };
  const Provider p = direct_provider();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path bad = home_.write(c.relative, c.bytes);
    // Taken after the bad file is in place, so the later comparison covers that file and the three
    // good ones.
    const auto before = snapshot();
    // Both directions meet the bad file; the enterprise case only matters on removal.
    for (bool install : {true, false}) {
      // Installing does not trip over a malformed enterpriseConfig, so only removal is expected to
      // fail for this case.
      if (install && c.name == "enterprise config not an object") continue;
      auto r = install ? write_direct(*db_, "switch", &p, mode::PendingTarget::pointer_to("relay"))
                       : run(*db_, "switch", true, std::nullopt, mode::PendingTarget{});
      ASSERT_FALSE(r.has_value()) << install;
      EXPECT_EQ(r.error().key(), c.key) << install;
      if (!c.text.empty()) {
        std::string want = c.text;
        // Fills in the real path at each placeholder, of which the expected text has two; 6 is the
        // length of "{path}". The loop ends when find returns npos.
        for (std::size_t at; (at = want.find("{path}")) != std::string::npos;) want.replace(at, 6, bad.string());
        EXPECT_EQ(r.error().to_string(), want);
      }
      // Equality here means that the good files were not written either, even though only one of
      // the four was bad.
      EXPECT_EQ(snapshot(), before) << install;
      EXPECT_FALSE(mode::operation::has_pending(kAppName));
    }
    // Without this the bad file of one case would remain and make the following cases fail for the
    // wrong reason.
    SetUp();  // the lived-in files again
  }
}

// The provider is valid except for its mode, so the error key can come only from that check.
// Validation fails before run is called, hence not even the Claude-3p directory may exist.
TEST_F(ClaudeDesktopFilesTest, InvalidProviderTouchesNoFile) {
  Provider p = direct_provider();
  p.meta->claude_desktop_mode = ClaudeDesktopMode::Proxy;
  auto r = write_direct(*db_, "switch", &p, mode::PendingTarget::pointer_to("relay"));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().key(), "claude_desktop.provider.mode_unsupported");
  EXPECT_FALSE(fs::exists(paths_.config_library.parent_path()));
  EXPECT_FALSE(fs::exists(paths_.claude_config));
}

// Runs MetaPatch on index text without touching the disk. In the reinstall case our entry stays
// second between a and b, its name x becomes vantrel, k stays 1, and appliedId changes from a to
// our id.
TEST(ClaudeDesktopMetaPatchTest, IndexTable) {
  struct Case {
    std::string name;
    bool install;
    std::string before;  // "" for no file
    std::string after;   // compact; "!" for the shape error
  };
  // The quotes are part of the string, so it can be spliced into the raw JSON as a complete value.
  const std::string ours = "\"f5649ce3-601e-4bb3-8361-00ba8f9fff46\"";
  // In the fallback case our entry goes, the entry without an id and the one with the number 7 are
  // passed over, and appliedId becomes next. When no entry is left, appliedId is removed, and an
  // applied profile other than ours is left as it was.
  const std::vector<Case> cases = {
      {"fresh install", true, "", R"({"entries":[{"id":)" + ours + R"(,"name":"vantrel"}],"appliedId":)" + ours + "}"},
      {"reinstall keeps the place", true,
       R"({"appliedId":"a","entries":[{"id":"a"},{"id":)" + ours + R"(,"name":"x","k":1},{"id":"b"}]})",
       R"({"appliedId":)" + ours + R"(,"entries":[{"id":"a"},{"id":)" + ours + R"(,"name":"vantrel","k":1},{"id":"b"}]})"},
      {"install over blank file", true, "  \n", R"({"entries":[{"id":)" + ours + R"(,"name":"vantrel"}],"appliedId":)" + ours + "}"},
      {"install: entries not array", true, R"({"entries":"x"})", "!"},
      {"remove falls back to the next profile", false,
       R"({"entries":[{"id":)" + ours + R"(},{"name":"no id"},{"id":7},{"id":"next"}],"appliedId":)" + ours + "}",
       R"({"entries":[{"name":"no id"},{"id":7},{"id":"next"}],"appliedId":"next"})"},
      {"remove the only entry", false, R"({"entries":[{"id":)" + ours + R"(}],"appliedId":)" + ours + R"(,"v":1})",
       R"({"entries":[],"v":1})"},
      {"remove keeps another applied profile", false,
       R"({"entries":[{"id":"mine"},{"id":)" + ours + R"(}],"appliedId":"mine"})",
       R"({"entries":[{"id":"mine"}],"appliedId":"mine"})"},
      {"remove without entries", false, R"({"appliedId":)" + ours + "}", "{}"},
      {"remove from no file", false, "", "{}"},
      {"remove: entries not array", false, R"({"entries":{}})", "!"},
  };
  for (const auto& c : cases) {
    const MetaPatch patch(c.install);
    auto out = patch.apply("/x/_meta.json",
                           c.before.empty() ? std::nullopt : std::optional<std::string_view>(c.before));
    if (c.after == "!") {
      ASSERT_FALSE(out.has_value()) << c.name;
      // Checks the typed error and not only its key, so the test also pins which path was wrong
      // and which type was expected.
      const auto* shape = out.error().as<live::LiveWriteError::Shape>();
      ASSERT_NE(shape, nullptr) << c.name;
      EXPECT_EQ(shape->key, live::KeyPath{"entries"}) << c.name;
      EXPECT_EQ(shape->expected, "数组") << c.name;
      continue;
    }
    ASSERT_TRUE(out.has_value()) << c.name;
    // Parsing and writing compactly removes layout differences, but key order still counts because
    // the strings are compared whole.
    EXPECT_EQ(formats::json::write_compact(formats::json::parse(*out).value()).value(), c.after) << c.name;
  }
}

TEST(ClaudeDesktopEnterpriseTest, EmptiedEnterpriseConfigIsDropped) {
  // The inner patch sets deploymentMode to 1p and removes five gateway keys. By itself it could
  // leave an empty enterpriseConfig object, which the wrapper is there to drop.
  live::JsonPatch inner = deployment_mode_patch("1p");
  for (std::string_view k : {"disableDeploymentModeChooser", "inferenceGatewayApiKey", "inferenceGatewayAuthScheme",
                             "inferenceGatewayBaseUrl", "inferenceProvider"}) {
    // The two-part path limits the removal to keys inside enterpriseConfig; a key of the same name
    // at the top level is not addressed.
    inner.remove.push_back(live::KeyPath{"enterpriseConfig", k});
  }
  const DropEmptyEnterpriseConfig patch(inner);
  struct Case {
    std::string before;
    std::string after;
  };
  // With orgId present the object stays and keeps only that key. An enterpriseConfig that was
  // empty from the start is dropped too, and a file without one gets only the new mode. In the
  // first case deploymentMode was absent, so it is added after x.
  const std::vector<Case> cases = {
      {R"({"enterpriseConfig":{"inferenceProvider":"gateway","inferenceGatewayApiKey":"k"},"x":1})",
       R"({"x":1,"deploymentMode":"1p"})"},
      {R"({"enterpriseConfig":{"inferenceProvider":"gateway","orgId":"o"}})",
       R"({"enterpriseConfig":{"orgId":"o"},"deploymentMode":"1p"})"},
      {R"({"enterpriseConfig":{},"deploymentMode":"3p"})", R"({"deploymentMode":"1p"})"},
      {R"({"deploymentMode":"3p"})", R"({"deploymentMode":"1p"})"},
  };
  for (const auto& c : cases) {
    auto out = patch.apply("/x/claude_desktop_config.json", c.before);
    ASSERT_TRUE(out.has_value()) << c.before;
    EXPECT_EQ(formats::json::write_compact(formats::json::parse(*out).value()).value(), c.after) << c.before;
  }
}

}  // namespace
}  // namespace vevodaz::claude_desktop_config
