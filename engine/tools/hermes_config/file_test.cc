// Hermes' "config.yaml" as a file: where it is, the tolerant read, the key-line and section-range
// scanners, and the section writer with its backups and refusals.

#include "engine/tools/hermes_config/file.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/config.h"
#include "engine/formats/yaml/reader.h"
#include "engine/settings/store.h"
#include "engine/tools/hermes_config.h"
#include "testing/failing_dir_reader.h"
#include "testing/golden.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/temp_home.h"

namespace vevodaz::hermes_config {
namespace {

namespace fs = std::filesystem;
namespace yaml = formats::yaml;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Turns literal YAML into the values the tests write and expect. Text that does not parse fails
// the test but still yields a default value, so the caller runs on instead of dereferencing an
// error.
yaml::Value parse(std::string_view text) {
  auto v = yaml::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : yaml::Value();
}

// Gives the tests a temporary home and a clock that stands still until a test advances it. The
// settings store outlives a single test, so the two overrides a test may make are flagged here and
// undone in `TearDown`; a test that overrides another setting needs the same pairing.
class HermesFileTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // `tzset()` makes the C library take up the new TZ. Without it a zone read earlier in the
  // process could still shape names such as "hermes_20240101_000000.yaml".
  void SetUp() override {
    home_.set_env("TZ", "UTC");  // backup names are in local time
    ::tzset();
  }
  // Touches only what the test changed, and leaves both settings unset for the next test in the
  // same process.
  void TearDown() override {
    if (retain_set_) settings::write_settings()->backup_retain_count.reset();
    if (dir_set_) settings::write_settings()->hermes_config_dir.reset();
  }

  fs::path config() const { return home_.path() / ".hermes" / "config.yaml"; }
  fs::path backups() const { return config::get_app_config_dir() / "backups" / "hermes"; }
  void write_config(std::string_view text) const { home_.write(".hermes/config.yaml", text); }
  // Sorted, because a directory iterator promises no order; "." sorts before "_", so the plain
  // name comes ahead of its "_1" sibling. A folder that was never created counts as empty, which
  // lets a test assert that no backup was made.
  std::vector<std::string> backup_names() const {
    std::vector<std::string> names;
    if (!fs::exists(backups())) return names;
    for (const auto& e : fs::directory_iterator(backups())) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // Uses the form that takes the lock itself. With the manual clock, two writes without an advance
  // fall in the same second.
  Result<std::optional<std::string>> write(std::string_view section, std::string_view value_yaml) {
    return write_yaml_section_to_config(section, parse(value_yaml), clock_);
  }
  void set_retain(std::uint32_t n) {
    settings::write_settings()->backup_retain_count = n;
    retain_set_ = true;
  }

  ::vevodaz::testing::ManualClock clock_;  // 2024-01-01T00:00:00Z
  bool retain_set_ = false;
  bool dir_set_ = false;
};

// Surrounding blanks in HERMES_HOME are trimmed, and a value of blanks only counts as unset, which
// falls back to ".hermes" in the home folder.
TEST_F(HermesFileTest, DirectoryComesFromSettingsThenHermesHomeThenHome) {
  home_.set_env("HERMES_HOME", "  /tmp/h  ");
  EXPECT_EQ(get_hermes_dir(), fs::path("/tmp/h"));
  home_.set_env("HERMES_HOME", " \t ");
  EXPECT_EQ(get_hermes_dir(), home_.path() / ".hermes");
  home_.set_env("HERMES_HOME", "/tmp/h");
  // HERMES_HOME is still "/tmp/h" here, so the result shows that the setting wins over it and that
  // its leading "~" is expanded.
  settings::write_settings()->hermes_config_dir = "~/elsewhere";
  dir_set_ = true;
  EXPECT_EQ(get_hermes_dir(), home_.path() / "elsewhere");
  EXPECT_EQ(config_path(), home_.path() / "elsewhere" / "config.yaml");
}

// What decides is the character after the first ":". "a:b: c" is refused because that character is
// "b", although a later colon is followed by a space; "model:\r" is accepted so that CRLF files
// work.
TEST_F(HermesFileTest, TopLevelKeyLines) {
  struct Case {
    std::string line;
    bool key;
  };
  const std::vector<Case> cases = {
      {"model:", true},          {"model: x", true},     {"model:\r", true},    {"mcp_servers: {}", true},
      {"model:\tx", true},       {"\"q k\": 1", true},   {"  default: x", false}, {"\tdefault: x", false},
      {"# model:", false},       {"- name: a", false},   {"key:value", false},  {"", false},
      {"no colon here", false},  {"a:b: c", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_top_level_key_line(c.line), c.key) << "'" << c.line << "'";
}

TEST_F(HermesFileTest, SectionRanges) {
  using Range = std::optional<std::pair<std::size_t, std::size_t>>;
  struct Case {
    std::string text;
    std::string section;
    Range range;
  };
  // Byte count: "# my config\n" takes 12, "model:\n" 7, the body 13 and the comment 18, so "model"
  // covers [12, 50) and "providers" starts at 50.
  const std::string commented = "# my config\nmodel:\n  default: a\n# providers below\nproviders: {}\n";
  // In the look-alike case 13 + 7 + 8 bytes come before the real header, which puts it at 28.
  // Carriage returns count too: in the CRLF case the header starts at 6, takes 8 bytes, and its
  // 14-byte body ends at 28.
  const std::vector<Case> cases = {
      // The comment after the body belongs to the section; the next key ends it.
      {commented, "model", Range({12, 50})},
      {commented, "providers", Range({50, commented.size()})},
      // The last section runs to the end, trailing comments included.
      {"a: 1\nmodel: {}\n# tail\n\n", "model", Range({5, 23})},
      // Look-alike headers never head the section; the first real one does.
      {"model_extra:\n  x: 1\nmodel:x\nmodel: {}\n", "model", Range({28, 38})},
      {"model_extra: 1\n", "model", std::nullopt},
      // CRLF headers.
      {"a: 1\r\nmodel:\r\n  default: b\r\nz: 2\r\n", "model", Range({6, 28})},
      // Only the first occurrence.
      {"model: 1\nx: 2\nmodel: 3\n", "model", Range({0, 9})},
      {"", "model", std::nullopt},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(find_yaml_section_range(c.text, c.section), c.range) << c.section << " in\n" << c.text;
  }
}

// A missing file and a blank one read alike, but a top-level sequence comes back as it is, so a
// caller of the reader cannot count on getting a mapping.
TEST_F(HermesFileTest, ReadsEmptyMappingsSequencesAndLastOfDuplicates) {
  EXPECT_EQ(*read_hermes_config(), yaml::Value::mapping());  // missing
  write_config(" \n\t\n");
  EXPECT_EQ(*read_hermes_config(), yaml::Value::mapping());
  write_config("- a\n- b\n");
  EXPECT_EQ(*read_hermes_config(), parse("[a, b]"));

  ::vevodaz::testing::LogCapture logs;
  // One of the two "model" blocks is dropped, hence exactly one warning. The value must come from
  // the later block, and "other" between them must survive.
  write_config("# head\nmodel:\n  default: first\nother: 1\nmodel:\n  default: second\n");
  auto doc = read_hermes_config();
  ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
  EXPECT_EQ(*doc, parse("other: 1\nmodel: {default: second}"));
  EXPECT_EQ(logs.count("hermes_config", spdlog::level::warn,
                       "Hermes config: dropped duplicate top-level section 'model' (keeping the last occurrence)"),
            1);
}

// Two kinds of failure: malformed YAML gives a configuration error with a fixed prefix, while
// content that is not UTF-8 gives an error that names the file.
TEST_F(HermesFileTest, UnreadableFilesAreErrors) {
  write_config("model: [unclosed\n");
  auto bad = read_hermes_config();
  ASSERT_FALSE(bad.has_value());
  EXPECT_TRUE(bad.error().to_string().starts_with("配置错误: Failed to parse Hermes config as YAML: "))
      << bad.error().to_string();

  // The bytes 0xFF and 0xFE cannot occur in UTF-8, so this content is not text at all, whatever
  // the YAML around it.
  write_config("model: \xff\xfe\n");
  auto binary = read_hermes_config();
  ASSERT_FALSE(binary.has_value());
  EXPECT_NE(binary.error().to_string().find(config().string()), std::string::npos) << binary.error().to_string();
}

// The whole file is compared with a golden copy, so a stray change outside the section shows up as
// well as a wrong section.
TEST_F(HermesFileTest, RewritesOnlyTheSectionAndKeepsEveryOtherByte) {
  struct Case {
    std::string name;
    std::string before;
    std::string section;
    std::string value;
    std::string golden;
  };
  const std::vector<Case> cases = {
      // The comment between the section's body and the next key goes with the section.
      {"comment after body", "# my config\nmodel:\n  default: a\n# providers below\nproviders: {}\n", "model",
       "{default: b, provider: p1}", "section_model_replaced.yaml"},
      // A missing section is appended; a file without a final line feed gets one first.
      {"append", "# mine\nmodel:\n  default: a", "mcp_servers", "{files: {command: npx}}",
       "section_appended.yaml"},
      // The last section runs to the end: trailing comments go.
      {"last section", "a: 1\nauxiliary:\n  x: 1\n# tail comment\n", "auxiliary", "{title_generation: {model: t}}",
       "section_last.yaml"},
      // Duplicates collapse into the first place.
      {"duplicates", "model:\n  default: one\nkeep: 1\nmodel:\n  default: two\n# after\nz: 2\n", "model",
       "{default: three}", "section_duplicates.yaml"},
      // CRLF file: the header with "\r" is found; the rest keeps its CRLF line ends.
      {"crlf", "# top\r\nmodel:\r\n  default: a\r\nproviders: {}\r\n", "model", "{default: b}", "section_crlf.yaml"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The mode set next differs from the 0600 of a newly created file, so the check below can tell
    // a kept mode from the default.
    write_config(c.before);
    ::chmod(config().c_str(), 0644);
    auto written = write(c.section, c.value);
    ASSERT_TRUE(written.has_value()) << written.error().to_string();
    EXPECT_GOLDEN(config(), "hermes_config/testdata/" + c.golden, 0644);  // an existing file keeps its mode
    // Every case changes a file that has content, so a backup path must come back. The double
    // dereference below goes through the Result first and the optional second.
    ASSERT_TRUE(written->has_value());
    EXPECT_EQ(read_file(fs::path(**written)), c.before);  // the backup holds the old text
    EXPECT_EQ(file_mode(fs::path(**written)), 0600u);
    // The clock does not move between cases; a leftover backup would push the next one to a
    // counter suffix and count towards the retention limit.
    fs::remove_all(backups());
  }
}

TEST_F(HermesFileTest, NothingChangedWritesNothing) {
  // The section already has the form the writer emits, block style with two spaces of indent, so
  // the fresh text equals the old one byte for byte.
  write_config("# keep\nmodel:\n  default: a\n");
  // Equal content alone would not rule out a rewrite with identical text; the unchanged timestamp
  // does.
  const auto before = fs::last_write_time(config());
  auto written = write("model", "{default: a}");
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_EQ(read_file(config()), "# keep\nmodel:\n  default: a\n");
  EXPECT_EQ(fs::last_write_time(config()), before);
  EXPECT_TRUE(backup_names().empty());
}

// An empty optional inside a successful Result here means "written, no old text to save". A write
// that changed nothing answers the same way, so a caller cannot tell the two apart by it.
TEST_F(HermesFileTest, MissingFileIsCreatedPrivateWithoutBackup) {
  auto written = write("mcp_servers", "{}");
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(*written, std::nullopt);
  EXPECT_EQ(read_file(config()), "mcp_servers: {}\n");
  EXPECT_EQ(file_mode(config()), 0600u);
  EXPECT_TRUE(backup_names().empty());
}

TEST_F(HermesFileTest, RefusesAResultThatNoLongerParses) {
  // A file whose top level is a sequence cannot take a key: Hermes could no longer read it.
  const std::string list = "# a list\n- a\n- b\n";
  write_config(list);
  auto refused = write("custom_providers", "[{name: p1}]");
  ASSERT_FALSE(refused.has_value());
  EXPECT_TRUE(refused.error().to_string().starts_with(
      "配置错误: Hermes config section 'custom_providers' not written: the result would not parse as YAML"))
      << refused.error().to_string();
  // Both checks are needed: the refusal has to come before the backup is made, not only before the
  // file is replaced.
  EXPECT_EQ(read_file(config()), list);
  EXPECT_TRUE(backup_names().empty());

  // A file that did not parse before is the user's to fix: a direct section write still goes ahead.
  write_config("model: [unclosed\nother: 1\n");
  auto written = write("mcp_servers", "{}");
  ASSERT_TRUE(written.has_value()) << written.error().to_string();
  EXPECT_EQ(read_file(config()), "model: [unclosed\nother: 1\nmcp_servers: {}\n");
}

// A backup holds the text from before its write, so the three files carry a, b and c, while d
// stands only in the config.
TEST_F(HermesFileTest, BackupsInTheSameSecondGetCounters) {
  write_config("model: {default: a}\n");
  ASSERT_TRUE(write("model", "{default: b}").has_value());
  ASSERT_TRUE(write("model", "{default: c}").has_value());
  // 61 seconds take the clock to 00:01:01, hence "000101"; that name is free and gets no counter.
  clock_.advance(std::chrono::seconds(61));
  ASSERT_TRUE(write("model", "{default: d}").has_value());
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"hermes_20240101_000000.yaml", "hermes_20240101_000000_1.yaml",
                                                      "hermes_20240101_000101.yaml"}));
  // The first write turned the flow mapping into block style, and the second backup saved that
  // result.
  EXPECT_EQ(read_file(backups() / "hermes_20240101_000000_1.yaml"), "model:\n  default: b\n");
}

// Age is taken from the modification time, not from the name: "other.yml" sorts last by name but
// is stamped oldest, and it is the one that goes.
TEST_F(HermesFileTest, PruningKeepsTheNewestAndSparesOtherFiles) {
  fs::create_directories(backups());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // File i is stamped i + 1 minutes after `old`, which leaves `old` itself to "other.yml" as the
  // earliest time among the backups.
  for (int i = 0; i < 9; ++i) {
    const fs::path p = backups() / ("hermes_2020010" + std::to_string(i) + "_000000.yaml");
    home_.write(fs::relative(p, home_.path()), "x: 1\n");
    fs::last_write_time(p, old + std::chrono::minutes(i + 1));
  }
  const fs::path oldest_other = backups() / "other.yml";
  home_.write(fs::relative(oldest_other, home_.path()), "y: 1\n");
  fs::last_write_time(oldest_other, old);
  // Older than any backup and still kept, which shows that the extension is checked before the age
  // matters.
  const fs::path notes = backups() / "notes.txt";
  home_.write(fs::relative(notes, home_.path()), "keep me\n");
  fs::last_write_time(notes, old - std::chrono::hours(1));

  write_config("model: {default: a}\n");
  ASSERT_TRUE(write("model", "{default: b}").has_value());
  // Retention 10 (unset): the oldest ".yml" goes, the new backup stays, the text file is no backup.
  auto names = backup_names();
  // Nine dated files, "other.yml" and the new backup make 11 candidates, one over the limit of 10.
  // The 10 that stay plus "notes.txt" make 11 names.
  EXPECT_EQ(names.size(), 11u);
  EXPECT_FALSE(fs::exists(oldest_other));
  EXPECT_TRUE(fs::exists(notes));
  EXPECT_TRUE(fs::exists(backups() / "hermes_20240101_000000.yaml"));

  // Retention 0 means one.
  fs::last_write_time(backups() / "hermes_20240101_000000.yaml", old + std::chrono::hours(1));
  // The first backup was just stamped back to `old` plus an hour, so the next one is clearly
  // newer; with near-equal times it would be open which of the two survives.
  set_retain(0);
  ASSERT_TRUE(write("model", "{default: c}").has_value());
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"hermes_20240101_000000_1.yaml", "notes.txt"}));
}

// An entry of the backups folder that cannot be read is passed over; pruning goes on with the rest.
TEST_F(HermesFileTest, PruningReadsPastEntriesThatCannotBeRead) {
  fs::create_directories(backups());
  const auto old = fs::file_time_type::clock::now() - std::chrono::hours(24);
  // The stamps rise with i, so the file ending in "03_000000" is the newest of the four. Together
  // with the new backup it fills the two places that `set_retain(2)` allows.
  for (int i = 0; i < 4; ++i) {
    const fs::path p = backups() / ("hermes_2020010" + std::to_string(i) + "_000000.yaml");
    home_.write(fs::relative(p, home_.path()), "x: 1\n");
    fs::last_write_time(p, old + std::chrono::minutes(i + 1));
  }
  write_config("model: {default: a}\n");
  set_retain(2);
  ::vevodaz::testing::FailingDirReader reader;
  // Switched on only after the folder is filled, so that the failures do not hit the setup.
  reader.fail_every_other();
  ASSERT_TRUE(write("model", "{default: b}").has_value());
  // Shows that failures really struck during the write; without this the test would also pass if
  // none had occurred.
  EXPECT_GT(reader.failures(), 0);
  EXPECT_EQ(backup_names(), (std::vector<std::string>{"hermes_20200103_000000.yaml", "hermes_20240101_000000.yaml"}));
}

}  // namespace
}  // namespace vevodaz::hermes_config
