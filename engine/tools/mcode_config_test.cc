/*
 * Exercises the configuration module on real files in a temporary home, from choosing the
 * directory through listing, guarding and writing to taking over locks. The fixture replaces the
 * module's clock with a fixed instant and stamps lock directories relative to it, so ages are
 * exact and no test has to wait. Many tests compare the file byte for byte, because a refused or
 * needless write must leave comments, quoting and layout alone. Refusals are also checked for a
 * lock directory left behind.
 */
#include "engine/tools/mcode_config.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::mcode_config {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// `value()` throws on malformed text, so a typing error in a test's JSON fails that test instead
// of passing on an empty value.
json::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// provider_key_exists as a plain value; none when it failed.
std::optional<bool> exists(std::string_view key) {
  auto r = provider_key_exists(key);
  return r ? std::optional<bool>(*r) : std::nullopt;
}

// Passes each rule of `validate_provider`, so a refusal in a test that uses it comes from the file
// or the lock and not from the settings. The order of its members matters, since one test compares
// the written YAML exactly.
constexpr const char* kAcme = R"({"kind":"custom","api":"openai-completions",
  "options":{"baseURL":"https://api.acme.example/v1","apiKey":"sk-acme"},
  "models":{"m1":{"name":"M1"},"m2":{"enabled":true}}})";

// The clock the lock directories are aged against, fixed per test.
std::chrono::system_clock::time_point g_now;
// The clock hook is a plain function pointer and cannot carry captured state, so the instant sits
// in a global that tests move.
std::chrono::system_clock::time_point fixed_now() { return g_now; }
// An arbitrary instant; lock directories get their time stamps relative to it.
const std::chrono::system_clock::time_point kEpoch{std::chrono::seconds(1'800'000'000)};

// Installs the fixed clock for the length of one test and puts the system clock back afterwards.
// Resetting `g_now` in the constructor keeps a test that moved time from affecting the next one.
class McodeConfigTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  McodeConfigTest() {
    g_now = kEpoch;
    set_lock_clock_for_testing(&fixed_now);
  }
  ~McodeConfigTest() override { set_lock_clock_for_testing(nullptr); }

  fs::path config() const { return home_.path() / ".minimax" / "config.yaml"; }
  fs::path lock_dir() const { return fs::path(config().native() + ".lock"); }
  void write_config(std::string_view text) const { home_.write(".minimax/config.yaml", text); }

  // A lock directory left by MiniMax Code, last modified at kEpoch.
  void leave_lock_dir() const {
    fs::create_directories(lock_dir());
    // Access time first, then modification time; only the second is used for the age. It equals
    // `kEpoch`, so a directory's age is simply `g_now - kEpoch`.
    const timespec times[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir().c_str(), times, 0), 0);
  }
};

TEST_F(McodeConfigTest, DataDirFollowsTheEnvironment) {
  EXPECT_EQ(data_dir(), home_.path() / ".minimax");
  // The surrounding spaces and the line break must not end up in the path.
  home_.set_env("MAVIS_DATA_DIR", "  /srv/mavis \n");
  EXPECT_EQ(data_dir(), fs::path("/srv/mavis"));
  // MINIMAX_DATA_DIR is now set but blank, so the lookup goes on to MAVIS_DATA_DIR.
  home_.set_env("MINIMAX_DATA_DIR", "   ");
  EXPECT_EQ(data_dir(), fs::path("/srv/mavis"));
  home_.set_env("MINIMAX_DATA_DIR", "/srv/minimax");
  // With both variables set to usable values the first one wins.
  EXPECT_EQ(data_dir(), fs::path("/srv/minimax"));
}

TEST_F(McodeConfigTest, WithoutAFileNothingIsListedAndAnAddCreatesOnlyTheEntry) {
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(exists("acme"), std::optional<bool>(false));
  // A removal without a file succeeds and must not even create the data directory, which the next
  // check confirms.
  ASSERT_TRUE(remove_provider("acme").has_value());
  EXPECT_FALSE(fs::exists(home_.path() / ".minimax"));

  ASSERT_TRUE(add_provider("acme", parse(kAcme)).has_value());
  // An exact comparison shows that the members keep the order of the JSON and that nothing else,
  // such as a default model, is added.
  EXPECT_EQ(read_file(config()),
            "custom_provider:\n"
            "  acme:\n"
            "    kind: custom\n"
            "    api: openai-completions\n"
            "    options:\n"
            "      baseURL: https://api.acme.example/v1\n"
            "      apiKey: sk-acme\n"
            "    models:\n"
            "      m1:\n"
            "        name: M1\n"
            "      m2:\n"
            "        enabled: true\n");
  EXPECT_EQ(file_mode(config()), 0600u);
  // `add_provider` has returned, so its lock went out of scope and the directory with it.
  EXPECT_FALSE(fs::exists(lock_dir()));
  EXPECT_EQ(exists("acme"), std::optional<bool>(true));
}

TEST_F(McodeConfigTest, EmptyAndNullDocumentsReadAsEmptyMappings) {
  // The first three parse to a null document, which `read` turns into a mapping. The last is a
  // mapping already, and `write_entry` has to replace its null section.
  for (const char* text : {"", "# nothing yet\n", "~\n", "custom_provider: null\n"}) {
    SCOPED_TRACE(text);
    write_config(text);
    auto listed = get_providers();
    ASSERT_TRUE(listed.has_value()) << listed.error().to_string();
    EXPECT_TRUE(listed->empty());
    ASSERT_TRUE(set_provider("acme", parse(kAcme)).has_value());
    auto after = get_providers();
    ASSERT_TRUE(after.has_value());
    // Exactly one entry shows that the new provider became part of a proper mapping whatever the
    // file held before.
    EXPECT_EQ(after->size(), 1u);
  }
}

TEST_F(McodeConfigTest, BadFilesAreRefusedWithTheirTextsAndNeverWritten) {
  struct Case {
    const char* text;
    std::string message;
  };
  // The first two fail in `read`. The others are valid documents with a bad section: a list where
  // a mapping belongs, then a key that is a number.
  const std::vector<Case> cases = {
      {"custom_provider: [unclosed\n", "配置错误: Invalid MCode YAML configuration"},
      {"- a\n- b\n", "配置错误: MCode configuration must be a mapping"},
      {"custom_provider: [a, b]\n", "配置错误: Invalid MCode custom_provider configuration"},
      {"custom_provider:\n  1.5: {}\n", "配置错误: Invalid MCode custom_provider configuration"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    write_config(c.text);
    auto listed = get_providers();
    ASSERT_FALSE(listed.has_value());
    EXPECT_EQ(listed.error().to_string(), c.message);
    auto written = set_provider("acme", parse(kAcme));
    // `write_entry` asks only that the section is a mapping and does not look at the other keys,
    // so the number key stops a listing but not a write.
    if (std::string_view(c.text).starts_with("custom_provider:\n  1.5")) {
      // A mapping with a key JSON cannot hold still takes a new entry.
      EXPECT_TRUE(written.has_value());
      continue;
    }
    ASSERT_FALSE(written.has_value());
    EXPECT_EQ(written.error().to_string(), c.message);
    // The refusal must leave the broken text exactly as it was, so the user can still repair it.
    EXPECT_EQ(read_file(config()), c.text);
    EXPECT_FALSE(fs::exists(lock_dir()));
  }
  // A file that is not readable as text.
  fs::remove(config());
  // A directory in the file's place makes reading fail with something other than "missing", which
  // is the only case treated as empty.
  fs::create_directories(config());
  auto listed = get_providers();
  ASSERT_FALSE(listed.has_value());
  EXPECT_TRUE(listed.error().to_string().starts_with("Cannot read MCode configuration: ")) << listed.error().to_string();
}

TEST_F(McodeConfigTest, AccountEntriesAreNeitherListedNorTouched) {
  const std::string text =
      "custom_provider:\n"
      "  minimax-cn:\n"
      "    kind: minimax-account\n"
      "    token: secret\n"
      "  mine:\n"
      "    kind: custom\n"
      "    options: {baseURL: 'https://x.example', apiKey: k}\n";
  write_config(text);
  auto listed = get_providers();
  ASSERT_TRUE(listed.has_value());
  // Only "mine" is counted: the other entry's `kind` is a text other than "custom".
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_TRUE(listed->contains("mine"));
  // Unlike the listing, this lookup sees account entries, so a caller can tell that the key is
  // taken.
  EXPECT_EQ(exists("minimax-cn"), std::optional<bool>(true));

  struct Case {
    std::function<Result<void>()> run;
    std::string message;
  };
  // The texts differ because `write_entry` tests for a duplicate before ownership: an add stops at
  // the first test, a replacement or removal at the second.
  const std::vector<Case> cases = {
      {[] { return add_provider("minimax-cn", parse(kAcme)); }, "无效输入: MCode provider key 'minimax-cn' already exists"},
      {[] { return set_provider("minimax-cn", parse(kAcme)); }, "无效输入: MCode owns this account provider"},
      {[] { return remove_provider("minimax-cn"); }, "无效输入: MCode owns this account provider"},
  };
  for (const Case& c : cases) {
    auto r = c.run();
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.message);
    EXPECT_EQ(read_file(config()), text);
    EXPECT_FALSE(fs::exists(lock_dir()));
  }
}

TEST_F(McodeConfigTest, DefaultModelsThatWouldBreakAreGuarded) {
  const std::string text =
      "defaultModel: custom_provider:acme/m1\n"
      "defaultLightModel: custom_provider:other/x\n"
      "custom_provider:\n"
      "  acme:\n"
      "    options: {baseURL: 'https://x.example', apiKey: k}\n"
      "    models: {m1: {}}\n";
  const std::string refused = "无效输入: Select another default model in MCode before removing this model or provider";
  struct Case {
    const char* name;
    std::optional<const char*> settings;  // none: removal
    bool ok;
  };
  // The refused cases follow the checks of `model_stays_usable` from top to bottom, each failing
  // one step later than the case before.
  const std::vector<Case> cases = {
      {"removal", std::nullopt, false},
      {"provider disabled", R"({"enabled":false,"models":{"m1":{}}})", false},
      {"no models", R"({"enabled":true})", false},
      {"m1 gone", R"({"models":{"m2":{}}})", false},
      {"m1 not an object", R"({"models":{"m1":true}})", false},
      {"m1 disabled", R"({"models":{"m1":{"enabled":false}}})", false},
      {"m1 enabled", R"({"models":{"m1":{"enabled":true},"m2":{}}})", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Written again for each case because the accepted one changes the file.
    write_config(text);
    std::optional<json::value> settings;
    if (c.settings) settings = parse(*c.settings);
    // Goes to `write_entry` directly: these settings have no endpoint or API key, so
    // `set_provider` would refuse them before the guard ran.
    auto r = write_entry(config(), "acme", settings, false);
    if (c.ok) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), refused);
    EXPECT_EQ(read_file(config()), text);
  }
  // A default model of another provider does not matter; the light model's provider is guarded too.
  write_config(text + "  zed: {}\n");
  // Neither default starts with "custom_provider:zed/", so this removal passes the guard.
  EXPECT_TRUE(write_entry(config(), "zed", std::nullopt, false).has_value());
  // "other" is not in the file, yet the write is refused: the light default names its model x and
  // the new settings offer only y.
  auto light = write_entry(config(), "other", parse(R"({"models":{"y":{}}})"), false);
  ASSERT_FALSE(light.has_value());
  EXPECT_EQ(light.error().to_string(), refused);
}

TEST_F(McodeConfigTest, RemovingMovesTheLastEntryIntoTheGapAndKeepsEverythingElse) {
  write_config(
      "theme: dark\n"
      "custom_provider:\n"
      "  a: {options: {apiKey: '1'}}\n"
      "  b: {options: {apiKey: '2'}}\n"
      "  c: !extra {options: {apiKey: '3'}}\n"
      "defaultModel: custom_provider:b/x\n");
  // With a, b, c in the section, removing a puts c in its place and leaves c, b.
  ASSERT_TRUE(remove_provider("a").has_value());
  // The tag on c survives while flow style and single quotes do not. "3" has to stay quoted, since
  // a plain 3 would read back as a number.
  EXPECT_EQ(read_file(config()),
            "theme: dark\n"
            "custom_provider:\n"
            "  c: !extra\n"
            "    options:\n"
            "      apiKey: \"3\"\n"
            "  b:\n"
            "    options:\n"
            "      apiKey: \"2\"\n"
            "defaultModel: custom_provider:b/x\n");
  EXPECT_EQ(file_mode(config()), 0600u);
}

TEST_F(McodeConfigTest, AWriteThatChangesNothingLeavesTheFileAlone) {
  // The user's comments and quoting would not survive a rewrite.
  const std::string text =
      "# my MiniMax setup\n"
      "custom_provider:\n"
      "  acme:   # the gateway\n"
      "    options: {baseURL: \"https://x.example\", apiKey: k}\n"
      "    models: {m1: {}}\n";
  write_config(text);
  ::chmod(config().c_str(), 0644);
  // The key is not there, so the write ends before anything is emitted.
  ASSERT_TRUE(remove_provider("absent").has_value());
  EXPECT_EQ(read_file(config()), text);
  // The settings equal the stored entry. Parsed values are compared, not text, so the comments and
  // quotes in the file do not count as a change.
  ASSERT_TRUE(write_entry(config(), "acme",
                          parse(R"({"options":{"baseURL":"https://x.example","apiKey":"k"},"models":{"m1":{}}})"), false)
                  .has_value());
  EXPECT_EQ(read_file(config()), text);
  // A rewrite would have set 0600, so the unchanged 0644 shows that the file was not even replaced
  // by identical bytes.
  EXPECT_EQ(file_mode(config()), 0644u);
  EXPECT_FALSE(fs::exists(lock_dir()));
}

TEST_F(McodeConfigTest, AFreshLockDirectoryRefusesAndAStaleOneIsTakenOver) {
  const std::string text = "custom_provider: {}\n";
  struct Case {
    const char* name;
    std::chrono::system_clock::time_point now;
    bool taken;
  };
  // Covers both sides of the limit: an age of exactly 10 seconds is refused and 11 is taken over.
  // A clock 5 seconds behind the stamp gives no age at all and is refused like a fresh lock.
  const std::vector<Case> cases = {
      {"just made", kEpoch, false},
      {"10 s old is still fresh", kEpoch + std::chrono::seconds(10), false},
      {"clock behind the time stamp", kEpoch - std::chrono::seconds(5), false},
      {"11 s old is stale", kEpoch + std::chrono::seconds(11), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    write_config(text);
    leave_lock_dir();
    g_now = c.now;
    auto r = set_provider("acme", parse(kAcme));
    if (c.taken) {
      ASSERT_TRUE(r.has_value()) << r.error().to_string();
      // The text must differ, which proves that the takeover led to a real write and not just to a
      // lock taken and dropped.
      EXPECT_NE(read_file(config()), text);
      EXPECT_FALSE(fs::exists(lock_dir()));  // ours, released
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "并发冲突: MCode configuration is busy; retry after MCode finishes saving");
    EXPECT_EQ(read_file(config()), text);
    EXPECT_TRUE(fs::is_directory(lock_dir()));  // MiniMax Code's, left alone
    fs::remove(lock_dir());
  }
}

TEST_F(McodeConfigTest, TheLockIsReleasedOnEveryRefusal) {
  // "minimax" is not "custom", so the entry is an account's. That refusal comes only after the
  // lock is taken, so the lock has to be given back.
  write_config("custom_provider: {acme: {kind: minimax}}\n");
  EXPECT_FALSE(set_provider("acme", parse(kAcme)).has_value());
  EXPECT_FALSE(fs::exists(lock_dir()));
  // A lock directory that holds something cannot be taken over.
  leave_lock_dir();
  home_.write(".minimax/config.yaml.lock/owner", "1");
  // Creating the file inside changed the directory's modification time to the real one. Setting it
  // again makes the age depend on the test clock alone.
  const timespec times[2] = {{1'800'000'000, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock_dir().c_str(), times, 0), 0);
  // Five minutes is well past the 10-second limit, so the attempt gets as far as removing the
  // directory and fails there, because it is not empty.
  g_now = kEpoch + std::chrono::minutes(5);
  auto r = set_provider("x", parse(kAcme));
  ASSERT_FALSE(r.has_value());
  // An Io error rather than the busy text: the lock was old enough to take over, but removing it
  // failed.
  EXPECT_TRUE(r.error().is<AppError::Io>()) << r.error().to_string();
}

TEST_F(McodeConfigTest, ValidationReportsTheFirstBrokenRule) {
  struct Case {
    std::string key;
    std::string settings;
    std::optional<std::string> message;
  };
  // Leaves out `api`, so the first accepted case also shows that the format is optional.
  const std::string ok_rest = R"("options":{"baseURL":"https://x.example/v1","apiKey":"k"},"models":{"m":{}})";
  const std::vector<Case> cases = {
      {"acme-1_B", "{" + std::string(ok_rest) + "}", std::nullopt},
      {"acme", "{\"api\":\"anthropic-messages\"," + ok_rest + "}", std::nullopt},
      {"", "{" + ok_rest + "}", "MCode provider key must contain letters, digits, '-' or '_'"},
      {"a.b", "{" + ok_rest + "}", "MCode provider key must contain letters, digits, '-' or '_'"},
      {"a b", "{" + ok_rest + "}", "MCode provider key must contain letters, digits, '-' or '_'"},
      {"acme", "{\"api\":\"gemini\"," + ok_rest + "}", "Select a supported MCode API format"},
      {"acme", "{\"api\":1," + ok_rest + "}", "Select a supported MCode API format"},
      {"acme", R"({"options":{"baseURL":"ftp://x.example","apiKey":"k"},"models":{"m":{}}})",
       "Enter a valid MCode endpoint URL"},
      {"acme", R"({"options":{"baseURL":"https://","apiKey":"k"},"models":{"m":{}}})", "Enter a valid MCode endpoint URL"},
      {"acme", R"({"options":{"apiKey":"k"},"models":{"m":{}}})", "Enter a valid MCode endpoint URL"},
      {"acme", R"({"options":{"baseURL":"HTTP://x.example","apiKey":"  "},"models":{"m":{}}})", "Enter an API key"},
      {"acme", R"({"options":{"baseURL":"https://x.example","apiKey":"k"},"models":{}})", "Add at least one MCode model"},
      {"acme", R"({"options":{"baseURL":"https://x.example","apiKey":"k"},"models":{" ":{}}})",
       "Add at least one MCode model"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key + " " + c.settings);
    auto r = validate_provider(c.key, parse(c.settings));
    if (!c.message) {
      EXPECT_TRUE(r.has_value()) << r.error().to_string();
      continue;
    }
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), "无效输入: " + *c.message);
  }
  // Nothing is written after a refusal.
  EXPECT_FALSE(add_provider("a.b", parse(kAcme)).has_value());
  // Validation comes before `write_entry`, so a bad key does not get as far as creating the file.
  EXPECT_FALSE(fs::exists(config()));
}

}  // namespace
}  // namespace vevodaz::mcode_config
