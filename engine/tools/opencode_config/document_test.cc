// OpenCode's configuration file: which file is chosen, what a new file looks like, and the save's
// refusals. Every test runs in a temporary home; the file is compared byte for byte.

#include "engine/tools/opencode_config/document.h"

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/tools/opencode_config/model_mcp.h"
#include "testing/temp_home.h"

namespace vevodaz::opencode_config {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Spells out the expected paths by hand from the temporary home, so the path lookup is checked
// against them and not against its own result.
class OpenCodeDocumentTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / ".config" / "opencode"; }
  fs::path json_path() const { return dir() / "opencode.json"; }
  fs::path jsonc_path() const { return dir() / "opencode.jsonc"; }
  fs::path write(std::string_view name, std::string_view bytes) {
    return home_.write(fs::path(".config/opencode") / name, bytes);
  }
  // Sets a fixed modification time, so "untouched" can be checked without the clock.
  static void pin_mtime(const fs::path& path) {
    fs::last_write_time(path, fs::file_time_type(std::chrono::seconds(1'000'000'000)));
  }
  // A write would give the file a current time, so finding the fixed one shows that not even
  // identical bytes were written.
  static bool mtime_pinned(const fs::path& path) {
    return fs::last_write_time(path) == fs::file_time_type(std::chrono::seconds(1'000'000'000));
  }
};

// With no file, the edit starts from the template, so the created file holds the schema line first
// and the model after it.
TEST_F(OpenCodeDocumentTest, NoFileYetReadsAsTheSchemaAndTheFirstChangeCreatesAPrivateFile) {
  auto path = get_opencode_config_path();
  ASSERT_TRUE(path.has_value()) << path.error().to_string();
  EXPECT_EQ(*path, json_path());
  auto value = read_opencode_config_from_path(*path);
  ASSERT_TRUE(value.has_value());
  EXPECT_EQ(*value, formats::json::parse(R"({"$schema":"https://opencode.ai/config.json"})").value());
  // Checked before the first change, because that change creates the directory as well.
  EXPECT_FALSE(fs::exists(dir()));  // reading creates nothing

  ASSERT_TRUE(set_default_model("vantrel/gpt-5").has_value());
  EXPECT_EQ(read_file(json_path()),
            "{\n  \"$schema\": \"https://opencode.ai/config.json\",\n  \"model\": \"vantrel/gpt-5\"\n}\n");
  // A file we create may come to hold keys: nobody else may read it.
  EXPECT_EQ(file_mode(json_path()), 0600u);
}

TEST_F(OpenCodeDocumentTest, AnExistingFileKeepsItsModeCommentsAndLayout) {
  // Mixes what a plain rewrite would lose: CRLF line ends, four-space indentation, comments and a
  // trailing comma. Only the text of the model value may differ afterwards.
  const std::string before =
      "// mine\r\n{\r\n    \"theme\": \"dark\", // keep\r\n    \"model\": \"a/b\",\r\n}\r\n";
  write("opencode.json", before);
  ::chmod(json_path().c_str(), 0644);
  ASSERT_TRUE(set_default_model("c/d").has_value());
  EXPECT_EQ(read_file(json_path()),
            "// mine\r\n{\r\n    \"theme\": \"dark\", // keep\r\n    \"model\": \"c/d\",\r\n}\r\n");
  // 0644 differs from the 0600 of a created file, so this shows that the stricter mode is not
  // forced on an existing one.
  EXPECT_EQ(file_mode(json_path()), 0644u);
}

TEST_F(OpenCodeDocumentTest, TheJsoncFileWinsAndTheJsonFileIsNeverTouched) {
  // The two files hold different models, so the value read back tells which file was used.
  write("opencode.jsonc", "{\n  // mine\n  \"model\": \"a/b\"\n}\n");
  const std::string json_before = "{\"model\": \"x/y\"}";
  write("opencode.json", json_before);
  EXPECT_EQ(get_opencode_config_path().value(), jsonc_path());
  EXPECT_EQ(get_default_model().value(), "a/b");
  ASSERT_TRUE(set_default_model("c/d").has_value());
  EXPECT_EQ(read_file(jsonc_path()), "{\n  // mine\n  \"model\": \"c/d\"\n}\n");
  EXPECT_EQ(read_file(json_path()), json_before);
}

TEST_F(OpenCodeDocumentTest, AnEditThatChangesNothingWritesNothing) {
  // Same value, and a value the document would render to the same bytes.
  write("opencode.json", "{\n  \"model\": \"a/b\"\n}\n");
  pin_mtime(json_path());
  // Trimming turns this into "a/b", the stored value, so the merge reports no change.
  ASSERT_TRUE(set_default_model("  a/b\n").has_value());
  // There is no "mcp" member at all; the edit leaves the root alone and still succeeds.
  ASSERT_TRUE(remove_mcp_server("absent").has_value());
  EXPECT_TRUE(mtime_pinned(json_path()));
  EXPECT_EQ(read_file(json_path()), "{\n  \"model\": \"a/b\"\n}\n");
}

// Calls load and save directly instead of the edit cycle, to slip a foreign change in between the
// two steps.
TEST_F(OpenCodeDocumentTest, AFileChangedBetweenLoadAndSaveIsRefusedAndKept) {
  struct Case {
    std::string name;
    std::optional<std::string> at_load;   // none: no file when loading
    std::optional<std::string> at_save;   // none: removed before saving
  };
  const std::vector<Case> cases = {
      {"changed", "{\"model\": \"a/b\"}", "{\"model\": \"theirs/x\"}"},
      {"deleted", "{\"model\": \"a/b\"}", std::nullopt},
      {"created", std::nullopt, "{\"model\": \"theirs/x\"}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Clears what the previous case left, so that "created" really loads without a file.
    fs::remove_all(dir());
    if (c.at_load) write("opencode.json", *c.at_load);
    auto doc = OpenCodeDocument::load(json_path());
    ASSERT_TRUE(doc.has_value()) << doc.error().to_string();
    boost::json::value wanted = doc->document().value();
    wanted.as_object()["model"] = "mine/y";
    // The merge must report a change, so the refusal below meets an edit that is really pending.
    ASSERT_TRUE(doc->document().apply(wanted).value());
    if (c.at_save) {
      write("opencode.json", *c.at_save);
    } else {
      fs::remove(json_path());
    }
    auto saved = OpenCodeDocument::save(std::move(*doc));
    ASSERT_FALSE(saved.has_value());
    EXPECT_EQ(saved.error().to_string(),
              "配置错误: OpenCode config changed on disk. Please reload and try again: " + json_path().string());
    // For "deleted" the expected content is none: a refused save must not bring the file back.
    EXPECT_EQ(read_file(json_path()), c.at_save);
  }
}

TEST_F(OpenCodeDocumentTest, UnreadableTextIsRefusedWithItsOwnMessage) {
  struct Case {
    std::string bytes;
    std::string message;
  };
  // The opening {"a": " takes seven bytes, so the bad byte sits at index 7. 0xFF cannot start a
  // sequence and counts as 1 byte, while E2 82 begins a three-byte sequence that the text cuts
  // off. In the third case the unquoted key is accepted and the missing value is reported at the
  // closing brace, column 5. The last case is well-formed, but its root is an array.
  const std::vector<Case> cases = {
      {"{\"a\": \"\xFF\"}", "Invalid UTF-8 in OpenCode config {}: invalid utf-8 sequence of 1 bytes from index 7"},
      {"{\"a\": \"\xE2\x82", "Invalid UTF-8 in OpenCode config {}: incomplete utf-8 byte sequence from index 7"},
      {"{a: }", "Invalid OpenCode config {}: Failed to parse JSONC config: expected a value at line 1 column 5"},
      {"[1]", "Invalid OpenCode config {}: JSONC config root must be a JSON object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.message);
    write("opencode.json", c.bytes);
    std::string expected = c.message;
    // Fills in the path by replacing the first pair of braces, since the path is known only while
    // the test runs.
    expected.replace(expected.find("{}"), 2, json_path().string());
    auto read = read_opencode_config_from_path(json_path());
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().to_string(), "配置错误: " + expected);
    // A writer stops there and leaves the file as it was.
    auto set = set_default_model("a/b");
    ASSERT_FALSE(set.has_value());
    // The setter passes on the loader's error unchanged, so both calls must give the same text.
    EXPECT_EQ(read.error().to_string(), set.error().to_string());
    EXPECT_EQ(read_file(json_path()), c.bytes);
  }
}

}  // namespace
}  // namespace vevodaz::opencode_config
