/*
 * Exercises reads, rewrites, refusals, backups and the health scan, mostly against real files in a
 * temporary home directory. A typical test puts a configuration on disk, rewrites one section and
 * compares exact text, file modes, inodes and backup names. A manual clock fixes the time in
 * backup names, so collisions within one second can be produced at will. Layout and stale-file
 * cases drive OpenClawConfigDocument directly, because they need to stop between its steps; others
 * go through write_root_section or rewrite_root_section. The retention count lives in shared
 * settings, so the fixture resets it after a test that changed it.
 */
#include "engine/tools/openclaw_config/document.h"

#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <ctime>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "engine/settings/store.h"
#include "testing/golden.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::openclaw_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// value() throws on malformed input, so a typo in a test's own JSON fails that test at once.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// A configuration as users keep it: comments, bare and quoted keys, single-quoted strings, trailing
// commas, and sections the engine does not own.
constexpr std::string_view kLivedIn =
    "// my OpenClaw setup\n"
    "{\n"
    "  /* gateway first */\n"
    "  gateway: { port: 18789, bind: 'loopback', },\n"
    "  'models'  :  {   // providers I use\n"
    "    mode: 'merge',\n"
    "    providers: {\n"
    "      mine: { baseUrl: 'https://llm.mine.example/v1', api: 'openai-completions', },\n"
    "    },\n"
    "  } /* keep */ ,\n"
    "  \"agents\": {\n"
    "    defaults: { workspace: '~/work', },\n"
    "  },\n"
    "  tools: { profile: 'coding' },  // last\n"
    "}\n";

// The local "%Y%m%d_%H%M%S" of a clock reading, as backup names carry it.
std::string stamp(const Clock& clock) {
  // Uses the same format and local time zone as the code under test, so the expected names hold in
  // whichever zone the tests run.
  const std::time_t t = std::chrono::system_clock::to_time_t(clock.utc_now());
  std::tm local{};
  ::localtime_r(&t, &local);
  char buf[32];
  // strftime fills the buffer while the arguments are evaluated, before the string constructor
  // reads it, and returns the length to copy.
  return std::string(buf, std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &local));
}

class OpenClawDocumentTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path file() const { return home_.path() / ".openclaw" / "openclaw.json"; }
  // Spelled out instead of taken from backup_dir(), so a change of the backup location shows up as
  // a failure.
  fs::path backups() const { return home_.path() / ".vantrel" / "vevodaz" / "backups" / "openclaw"; }
  fs::path write_config(std::string_view text) const { return home_.write(".openclaw/openclaw.json", text); }

  std::vector<std::string> backup_names() const {
    std::vector<std::string> out;
    // directory_iterator throws on a missing directory, and before the first backup there may be
    // none.
    if (!fs::exists(backups())) return out;
    for (const auto& e : fs::directory_iterator(backups())) out.push_back(e.path().filename().string());
    // Directory order is unspecified; sorting makes the lists comparable.
    std::sort(out.begin(), out.end());
    return out;
  }
  // Tells a file left in place from one replaced by a new file with equal bytes, which has another
  // inode number. A failed stat gives 0.
  static ino_t inode(const fs::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 ? st.st_ino : 0;
  }
  // Sets the backup retention count until the test ends.
  void retain(std::optional<std::uint32_t> count) {
    settings::write_settings()->backup_retain_count = count;
    // Lets TearDown leave the settings alone after tests that never changed them.
    retain_set_ = true;
  }
  void TearDown() override {
    if (retain_set_) settings::write_settings()->backup_retain_count.reset();
  }
  bool retain_set_ = false;
  ::vevodaz::testing::ManualClock clock_;
};

TEST_F(OpenClawDocumentTest, RewritingModelsChangesOnlyThatValuesText) {
  write_config(kLivedIn);
  // The "mine" provider is kept and "vantrel" is added, yet the whole value is rewritten, so the
  // comments and style inside the old one are not expected to survive.
  auto models = parse(R"({"mode":"merge","providers":{"mine":{"baseUrl":"https://llm.mine.example/v1",
      "api":"openai-completions"},"vantrel":{"baseUrl":"https://api.vantrel.example/v1","models":[{"id":"m1"}]}}})");
  auto done = write_root_section("models", models, clock_);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_GOLDEN_TEXT(read_file(file()).value_or(""), "openclaw_config/testdata/rewrite_models.json5");
  // Around the value, nothing moved: the text before it and after it are the user's.
  const std::string text = read_file(file()).value_or("");
  // `before` ends just ahead of the value and `after` starts just behind it, so the two
  // comparisons cover everything in the file but the value. The uneven blanks around the colon and
  // the comment ahead of the comma are part of what must stay.
  const std::string_view before = "  'models'  :  ";
  const std::string_view after = " /* keep */ ,\n  \"agents\"";
  EXPECT_TRUE(text.starts_with(kLivedIn.substr(0, kLivedIn.find(before) + before.size())));
  EXPECT_TRUE(text.ends_with(kLivedIn.substr(kLivedIn.find(after))));
  // The golden text fixes the layout; this checks separately that the section reads back as the
  // value handed in.
  EXPECT_EQ(formats::json5::parse(text).value().at("models"), models);
  ASSERT_TRUE(done->backup_path.has_value());
  EXPECT_EQ(read_file(*done->backup_path), std::string(kLivedIn));
  EXPECT_TRUE(done->warnings.empty());
}

TEST_F(OpenClawDocumentTest, MissingFileReadsAsTheDefaultAndIsCreatedPrivately) {
  auto read = read_openclaw_config();
  ASSERT_TRUE(read.has_value());
  // Boost.JSON compares objects without regard to member order, so this settles the content only.
  EXPECT_EQ(formats::json::parse(R"({"models":{"mode":"merge","providers":{}}})").value(), *read);
  EXPECT_EQ(json::serialize(*read), R"({"models":{"mode":"merge","providers":{}}})");  // key order too
  EXPECT_EQ(kDefaultDocument.size(), 59u);

  // With no file on disk the edit starts from kDefaultDocument. Its models section keeps bare keys
  // and single quotes, while the appended section has the writer's double-quoted keys and only its
  // root key is bare.
  auto done = write_root_section("agents", parse(R"({"defaults":{"model":{"primary":"p/m"}}})"), clock_);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(read_file(file()),
            "{\n  models: {\n    mode: 'merge',\n    providers: {},\n  },\n  agents: {\n    \"defaults\": {\n"
            "      \"model\": {\n        \"primary\": \"p/m\"\n      }\n    }\n  }\n}\n");
  EXPECT_EQ(file_mode(file()), 0600u);
  // Nothing was replaced, so there was no old text to copy.
  EXPECT_EQ(done->backup_path, std::nullopt);
  EXPECT_TRUE(backup_names().empty());

  // An empty file is not missing.
  write_config("");
  auto empty = read_openclaw_config();
  ASSERT_FALSE(empty.has_value());
  EXPECT_TRUE(empty.error().to_string().starts_with("配置错误: Failed to parse OpenClaw config as JSON5: "));
}

TEST_F(OpenClawDocumentTest, AppendedSectionsTakeTheLayoutAroundThem) {
  // The rows reach the branches of set_root_section: an empty object with and without white space,
  // a last member with and without a comma, comments before the closing brace, a repeated key, and
  // keys that need quotes. In the fifth row the text after the comma of `a`, " // one\n  ", moves
  // behind the new member, so the comment ends up after _x9.
  struct Case {
    std::string text;
    std::string key;
    std::string value;
    std::string expected;
  } cases[] = {
      {"{}", "models", R"({"a":1})", "{\n  models: {\n    \"a\": 1\n  }\n}"},
      {"{\n\t}", "k", "1", "{\n\tk: 1\n}"},
      {"{a: 1}", "b-c", "2", "{a: 1,\"b-c\": 2}"},
      {"{\n  a: 1,\n}\n", "$ref", "[1]", "{\n  a: 1,\n  $ref: [\n    1\n  ]\n}\n"},
      {"{\n  a: 1, // one\n  }", "_x9", "true", "{\n  a: 1,\n  _x9: true // one\n  }"},
      {"{\n  a: 1 // one\n}", "b", R"("x")", "{\n  a: 1,\n  b: \"x\" // one\n}"},
      {"{\n  'models': 1,\n  models: 2,\n}", "models", "{}", "{\n  'models': {},\n  models: 2,\n}"},
      {"{\n  \"a b\": 1\n}", "a b", "[]", "{\n  \"a b\": []\n}"},
      {"{\n  x: 1\n}", "9lives", "null", "{\n  x: 1,\n  \"9lives\": null\n}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // Works in memory: the path is stored, but nothing is read or written.
    auto doc = OpenClawConfigDocument::from_text(file(), c.text);
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    ASSERT_TRUE(doc->set_root_section(c.key, parse(c.value)).has_value());
    EXPECT_EQ(doc->render(), c.expected);
  }
}

TEST_F(OpenClawDocumentTest, UnchangedTextWritesNothingAndStillWarns) {
  // The models value is already laid out as the writer would print it at an indent of two blanks,
  // so the rendered text equals the file. Any other spacing here would turn this into a real
  // rewrite.
  const std::string text = "{\n  models: {\n    \"mode\": \"merge\"\n  },\n  tools: {profile: 'dev'},\n}\n";
  write_config(text);
  const ino_t before = inode(file());
  auto done = write_root_section("models", parse(R"({"mode":"merge"})"), clock_);
  ASSERT_TRUE(done.has_value()) << done.error().to_string();
  EXPECT_EQ(inode(file()), before);
  EXPECT_EQ(read_file(file()), text);
  EXPECT_TRUE(backup_names().empty());
  EXPECT_EQ(done->backup_path, std::nullopt);
  // The profile 'dev' is outside the four accepted names. It stands in a section the call did not
  // supply, which shows that the scan covers the whole file.
  ASSERT_EQ(done->warnings.size(), 1u);
  EXPECT_EQ(done->warnings[0].code, "invalid_tools_profile");
}

TEST_F(OpenClawDocumentTest, BackupsInOneSecondGetNumberedAndStayPrivate) {
  write_config("{a: 0}");
  // The file is given a mode other than 0600 below, so that a kept mode can be told from the
  // owner-only mode of a new file.
  const fs::path config = file();
  ::chmod(config.c_str(), 0644);
  std::vector<std::string> made;
  // The clock stands still, so all three backups want the same name. The value must change each
  // time, because an unchanged text makes no backup.
  for (int i = 1; i <= 3; ++i) {
    auto done = write_root_section("a", json::value(i), clock_);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    ASSERT_TRUE(done->backup_path.has_value());
    made.push_back(*done->backup_path);
  }
  const std::string base = (backups() / ("openclaw_" + stamp(clock_))).string();
  EXPECT_EQ(made, (std::vector<std::string>{base + ".json5", base + "_1.json5", base + "_2.json5"}));
  // Each backup holds the state before its own rewrite: the first saved "{a: 0}", the third "{a:
  // 2}".
  EXPECT_EQ(read_file(made[0]), "{a: 0}");
  EXPECT_EQ(read_file(made[2]), "{a: 2}");
  for (const auto& m : made) EXPECT_EQ(file_mode(m), 0600u) << m;
  EXPECT_EQ(file_mode(config), 0644u);  // an existing file keeps its mode
  EXPECT_EQ(read_file(config), "{a: 3}");
}

TEST_F(OpenClawDocumentTest, PruningKeepsTheNewestBackupsAndSparesOtherFiles) {
  // Even with the setting at 0 the new backup stays. With 3 there are five candidates, four old
  // ones and the new one, so a.json5 and b.json go as the two oldest.
  struct Case {
    std::optional<std::uint32_t> retain;
    std::vector<std::string> left;  // besides the new backup and the other files
  } cases[] = {
      {0, {}},
      {3, {"c.json5", "d.json"}},
  };
  for (const Case& c : cases) {
    // 99 would only label a row without a count in the trace.
    SCOPED_TRACE(c.retain.value_or(99));
    // Each row starts from an empty folder, so leftovers of the row before cannot be counted.
    fs::remove_all(backups());
    // A directory with a matching extension, which pruning must neither count nor remove. The call
    // also creates the backup folder around it.
    fs::create_directories(backups() / "e.json");
    auto old = [&](const std::string& name, int age_hours) {
      const fs::path p = home_.write(fs::relative(backups() / name, home_.path()), "old");
      // Set after the write, which itself stamps the file with the present time.
      fs::last_write_time(p, fs::file_time_type::clock::now() - std::chrono::hours(age_hours));
    };
    old("a.json5", 40);
    old("b.json", 30);
    old("c.json5", 20);
    old("d.json", 10);
    // These two are the oldest files of all, and their extensions are ".txt" and ".bak". If the
    // filter let them in, they would be the first to go.
    old("notes.txt", 50);
    old("x.json5.bak", 50);
    retain(c.retain);
    write_config("{a: 0}");
    auto done = write_root_section("a", json::value(1), clock_);
    ASSERT_TRUE(done.has_value()) << done.error().to_string();
    std::vector<std::string> expected = c.left;
    // The new backup's name depends on the clock and is taken from the outcome. Its modification
    // time comes from the file system, not from clock_, which makes it the newest candidate.
    expected.insert(expected.end(), {"e.json", "notes.txt", fs::path(*done->backup_path).filename().string(),
                                     "x.json5.bak"});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(backup_names(), expected);
  }
}

TEST_F(OpenClawDocumentTest, ChangesOnDiskAfterTheLoadAreNeverOverwritten) {
  // A loaded file can go stale in three ways: changed, deleted, or created where there was none.
  struct Case {
    std::optional<std::string> at_load;
    std::optional<std::string> meanwhile;  // none: deleted
  } cases[] = {
      {"{a: 0}", "{a: 0, b: 'theirs'}"},
      {"{a: 0}", std::nullopt},
      {std::nullopt, "{b: 'theirs'}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at_load.value_or("<none>"));
    // Removes what the previous row left, so that a row without at_load really begins with a
    // missing file.
    fs::remove_all(home_.path() / ".openclaw");
    if (c.at_load) write_config(*c.at_load);
    auto doc = OpenClawConfigDocument::load(file());
    ASSERT_TRUE(doc.has_value());
    // The edit succeeds although the file is about to change; only save looks at the disk again.
    ASSERT_TRUE(doc->set_root_section("a", json::value(1)).has_value());
    if (c.meanwhile) {
      write_config(*c.meanwhile);
    } else {
      fs::remove(file());
    }
    auto saved = doc->save(clock_);
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(), "配置错误: OpenClaw config changed on disk. Please reload and try again.");
    // For the deleted file both sides are none, which shows that save did not bring it back.
    EXPECT_EQ(read_file(file()), c.meanwhile);
    EXPECT_TRUE(backup_names().empty());
  }
}

// A section is computed from the text the save checks against: a change made while it is being
// computed (after the operation read the file) fails the write instead of being lost.
TEST_F(OpenClawDocumentTest, SectionIsComputedFromTheTextTheSaveChecks) {
  write_config("{models: {providers: {mine: {}}}}");
  int calls = 0;
  auto done = rewrite_root_section(
      "models",
      [&](const json::value& config) -> Result<std::optional<json::value>> {
        ++calls;
        // Plays another program writing between the read and the save. `config` was parsed before
        // this and does not contain "theirs", so saving its result would drop that entry.
        write_config("{models: {providers: {mine: {}, theirs: {}}}}");
        json::value models = config.at("models");
        models.as_object()["providers"].as_object()["ours"] = json::object();
        return models;
      },
      clock_);
  // A stale file is reported to the caller; the callback is not run a second time.
  EXPECT_EQ(calls, 1);
  ASSERT_FALSE(done.has_value());
  EXPECT_EQ(done.error().to_string(), "配置错误: OpenClaw config changed on disk. Please reload and try again.");
  EXPECT_EQ(read_file(file()), "{models: {providers: {mine: {}, theirs: {}}}}");
  EXPECT_TRUE(backup_names().empty());

  // Computed from what is on disk now, the section keeps the other program's entry.
  auto again = rewrite_root_section(
      "models",
      [&](const json::value& config) -> Result<std::optional<json::value>> {
        json::value models = config.at("models");
        models.as_object()["providers"].as_object()["ours"] = json::object();
        return models;
      },
      clock_);
  ASSERT_TRUE(again.has_value()) << again.error().to_string();
  // Compared as data, since the section now has the writer's layout and not that of the original
  // line.
  EXPECT_EQ(formats::json5::parse(read_file(file()).value()).value(),
            parse(R"({"models":{"providers":{"mine":{},"theirs":{},"ours":{}}}})"));

  // Nothing to do: nothing written, no backup.
  const auto names = backup_names();
  auto none = rewrite_root_section(
      "models", [](const json::value&) -> Result<std::optional<json::value>> { return std::nullopt; }, clock_);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(*none, OpenClawWriteOutcome{});
  // Compared with the earlier list and not with an empty one, because the successful rewrite above
  // left a backup.
  EXPECT_EQ(backup_names(), names);
}

// Wraps an empty array depth - 1 times, so 1 gives [] and 3 gives [[[]]].
json::value nested_arrays(int depth) {
  json::value v = json::array();
  for (int i = 1; i < depth; ++i) {
    json::array outer;
    outer.push_back(std::move(v));
    v = std::move(outer);
  }
  return v;
}

TEST_F(OpenClawDocumentTest, RefusalsLeaveTheFileAsItWasAndNoBackup) {
  // Asks the reader for its own message, so the rows check the prefix and the cause without
  // repeating the parser's wording.
  const auto reader_text = [](std::string_view text) { return formats::json5::parse(text).error().to_string(); };
  // The rows stop a rewrite at different stages: parsing the file, checking the root, serialising
  // the section (NaN has no JSON form), reading back the result, and parsing the section alone. An
  // array 127 levels deep reads back by itself but becomes 128 inside the root object, which the
  // reader refuses; 128 levels fail already on their own.
  struct Case {
    std::string text;
    std::string key;
    json::value value;
    std::string error;
  } cases[] = {
      {"{a: 'x}", "models", json::object(),
       "配置错误: Failed to parse OpenClaw config as round-trip JSON5 document: " + reader_text("{a: 'x}")},
      {"[1, 2]", "models", json::object(), "配置错误: OpenClaw config root must be a JSON5 object"},
      {"{a: 0}", "models", json::value(std::nan("")),
       "配置错误: Failed to serialize JSON section: " + formats::json::write_compact(json::value(std::nan(""))).error().to_string()},
      // Alone the section reads back; in the file it is one level too deep for the reader.
      {"{a: 0}", "deep", nested_arrays(127),
       "配置错误: Failed to parse newly written OpenClaw config as JSON5: " +
           reader_text("{a: 0,deep: " + formats::json::write_pretty(nested_arrays(127)).value() + "}")},
      {"{a: 0}", "deep", nested_arrays(128),
       "配置错误: Failed to parse generated JSON5 section: " +
           reader_text(formats::json::write_pretty(nested_arrays(128)).value())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.error);
    write_config(c.text);
    auto done = write_root_section(c.key, c.value, clock_);
    ASSERT_FALSE(done.has_value());
    EXPECT_EQ(done.error().to_string(), c.error);
    EXPECT_EQ(read_file(file()), c.text);
    // save reads the rendered text back before it calls backup_text, so even the latest of these
    // refusals leaves no copy behind.
    EXPECT_TRUE(backup_names().empty());
  }
  write_config("{a: 'x}");
  auto read = read_openclaw_config();
  ASSERT_FALSE(read.has_value());
  EXPECT_EQ(read.error().to_string(), "配置错误: Failed to parse OpenClaw config as JSON5: " + reader_text("{a: 'x}"));
  // A new file that cannot be read back is not created either.
  fs::remove(file());
  // The edit starts from kDefaultDocument, whose root object again adds the one level that is too
  // many.
  ASSERT_FALSE(write_root_section("deep", nested_arrays(127), clock_).has_value());
  EXPECT_FALSE(fs::exists(file()));
}

// Needs no fixture, as the scan takes a value and touches no file.
TEST(OpenClawHealth, WarningsInScanOrder) {
  // The second row holds shapes that are passed over: a numeric profile, an array for defaults and
  // an array for env. The fourth lists env before agents and tools, yet tools is reported first,
  // so the order comes from the scan and not from the file. Its null timeout counts as present.
  struct Case {
    const char* config;
    std::vector<OpenClawHealthWarning> warnings;
  } cases[] = {
      {R"({"tools":{"profile":"full"},"env":{"vars":{},"shellEnv":{}}})", {}},
      {R"({"tools":{"profile":5},"agents":{"defaults":[]},"env":[]})", {}},
      {R"({"tools":"x","agents":"y","env":{"vars":null}})",
       {warning("stringified_env_vars",
                "env.vars should be an object. The current value looks stringified or malformed.", "env.vars")}},
      {R"({"env":{"shellEnv":"A=1","vars":"{\"A\":1}"},"agents":{"defaults":{"timeout":null}},
          "tools":{"profile":"Full"}})",
       {warning("invalid_tools_profile", "tools.profile uses unsupported value 'Full'.", "tools.profile"),
        warning("legacy_agents_timeout", "agents.defaults.timeout is deprecated; use agents.defaults.timeoutSeconds.",
                "agents.defaults.timeout"),
        warning("stringified_env_vars",
                "env.vars should be an object. The current value looks stringified or malformed.", "env.vars"),
        warning("stringified_env_shell_env",
                "env.shellEnv should be an object. The current value looks stringified or malformed.",
                "env.shellEnv")}},
      {"[1]", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(scan_openclaw_health_from_value(parse(c.config)), c.warnings) << c.config;
  }
}

}  // namespace
}  // namespace vevodaz::openclaw_config
