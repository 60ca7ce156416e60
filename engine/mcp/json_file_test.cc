/*
 * Runs read, edit and write against real files in a temporary home and compares values, bytes,
 * permission bits and error texts. The table-driven tests clear the path before each case, so no
 * case sees what the one before it left behind. Edits follow the order callers use: read, change a
 * copy of the value, then write with the same File. The last test needs no disk and checks the
 * member helpers on parsed values.
 */
#include "engine/mcp/json_file.h"

#include <sys/stat.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::json_file {
namespace {

using testing::file_mode;
using testing::read_file;
using testing::TempHomeTest;

// For text known to be valid JSON only: the result is dereferenced without a check.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

const ReadRules kJson5{.json5 = true, .skip_boms = true, .blank_is_missing = false, .syntax_error = {}};

class JsonFileTest : public TempHomeTest {
 protected:
  // home_ belongs to the base class, so it is already constructed when this initialiser runs.
  std::filesystem::path path_ = home_.path() / "tool" / "mcp.json";
};

TEST_F(JsonFileTest, ReadsEachVariantAsTheToolDoes) {
  struct Case {
    const char* name;
    std::optional<std::string> bytes;  // nothing: no file
    ReadRules rules;
    std::string value;   // compact root, or
    std::string error;   // the display text of the failure
    bool existed = true;
  };
  const ReadRules strict{};
  const ReadRules labelled{.syntax_error = "Invalid Kimi Code MCP JSON"};
  const ReadRules lenient{.json5 = true, .skip_boms = true, .blank_is_missing = true, .syntax_error = {}};
  // In "boms then blank" the two marks (6 bytes) are skipped and the rest is only white space, so
  // the value stays {} while existed is true. Only the "missing" case expects existed to be false.
  const std::vector<Case> cases = {
      {"missing", std::nullopt, strict, "{}", "", false},
      {"object", R"({"mcpServers": {"a": {"command": "x"}}})", strict, R"({"mcpServers":{"a":{"command":"x"}}})", ""},
      {"array root is returned", "[1]", strict, "[1]", ""},
      {"empty strict", "", labelled, "", "配置错误: Invalid Kimi Code MCP JSON"},
      {"bom strict", "\xEF\xBB\xBF{}", labelled, "", "配置错误: Invalid Kimi Code MCP JSON"},
      {"comment strict", "{// c\n}", labelled, "", "配置错误: Invalid Kimi Code MCP JSON"},
      {"blank lenient", " \n\t", lenient, "{}", ""},
      {"boms then blank", "\xEF\xBB\xBF\xEF\xBB\xBF \n", lenient, "{}", ""},
      {"json5 with boms", "\xEF\xBB\xBF{a: 1, // c\n}", lenient, R"({"a":1})", ""},
      {"json5 NaN refused", "{a: NaN}", ReadRules{.json5 = true, .syntax_error = "bad"}, "", "配置错误: bad"},
  };
  for (const Case& c : cases) {
    // remove just returns false for an absent path, so the first case needs no file to delete.
    std::filesystem::remove(path_);
    if (c.bytes) home_.write(path_.lexically_relative(home_.path()), *c.bytes);
    auto file = read(path_, c.rules);
    if (!c.error.empty()) {
      ASSERT_FALSE(file) << c.name;
      EXPECT_EQ(file.error().to_string(), c.error) << c.name;
      continue;
    }
    ASSERT_TRUE(file) << c.name << ": " << file.error().to_string();
    EXPECT_EQ(compact(file->value), c.value) << c.name;
    EXPECT_EQ(file->existed, c.existed) << c.name;
  }
  // A strict syntax error without a configured text names the path and the parser's place.
  home_.write(path_.lexically_relative(home_.path()), "{,}");
  // strict has no syntax_error, so this takes the AppError::json branch; only the path is looked
  // for, which leaves the parser's wording free to change.
  auto bad = read(path_, strict);
  ASSERT_FALSE(bad);
  EXPECT_NE(bad.error().to_string().find(path_.string()), std::string::npos) << bad.error().to_string();
}

// Only "not found" is a missing file: anything else the engine cannot read must stop the write
// instead of replacing the user's file with one holding only the engine's servers.
TEST_F(JsonFileTest, UnreadableFileIsAnErrorNotAMissingFile) {
  // create_directory and create_symlink do not make parent directories, so the folder must be
  // there before the cases run.
  std::filesystem::create_directories(path_.parent_path());
  struct Case {
    const char* name;
    std::function<void()> make;
  };
  const std::vector<Case> cases = {
      {"directory in its place", [&] { std::filesystem::create_directory(path_); }},
      {"link loop",
       [&] {
         // The two links name each other: mcp.json points to mcp.json.b and back. The targets are
         // bare file names, which resolve against the folder that holds the link.
         std::filesystem::create_symlink(path_.filename().string() + ".b", path_);
         std::filesystem::create_symlink(path_.filename(), path_.string() + ".b");
       }},
      {"not UTF-8", [&] { home_.write(path_.lexically_relative(home_.path()), "{\"a\": \"\xff\"}"); }},
  };
  for (const Case& c : cases) {
    // remove_all clears a directory, a file or the link itself without following it, so the second
    // link of the loop needs its own removal.
    std::filesystem::remove_all(path_);
    std::filesystem::remove(path_.string() + ".b");
    c.make();
    // Even with blank_is_missing set all three cases must fail, because that rule is applied only
    // once the bytes have been read and found to be UTF-8.
    auto file = read(path_, ReadRules{.blank_is_missing = true, .syntax_error = {}});
    ASSERT_FALSE(file) << c.name;
    EXPECT_TRUE(file.error().to_string().starts_with("IO 错误: " + path_.string())) << file.error().to_string();
  }
}

TEST_F(JsonFileTest, EditKeepsCommentsLayoutBomAndOrder) {
  // Comments, trailing commas and the single-quoted 'dark' make this JSON5, and the leading mark
  // needs skip_boms, so kJson5 has both set. CRLF line ends and tabs are there to show that the
  // layout survives.
  const std::string before =
      "\xEF\xBB\xBF{\r\n"
      "\t// the user's servers\r\n"
      "\t\"mcpServers\": {\r\n"
      "\t\t\"mine\": {\"command\": \"a\"}, // keep\r\n"
      "\t\t\"gone\": {\"command\": \"b\"},\r\n"
      "\t\t\"last\": {\"url\": \"u\"},\r\n"
      "\t},\r\n"
      "\t\"theme\": 'dark',\r\n"
      "}\r\n";
  home_.write(path_.lexically_relative(home_.path()), before);
  ::chmod(path_.c_str(), 0640);
  auto file = read(path_, kJson5);
  ASSERT_TRUE(file) << file.error().to_string();
  // The edit goes into a copy. list refers into wanted, so the root must not gain or lose members
  // while list is in use.
  boost::json::value wanted = file->value;
  auto& list = servers(wanted.as_object());
  ASSERT_TRUE(remove_member(list, "gone"));
  list["new"] = parse(R"({"command":"npx","args":["-y"]})");
  // write takes its File by value, so passing *file copies it and leaves the original usable.
  // kKeepExisting is what lets the 0640 set above survive; the default mode would make it 0600.
  ASSERT_TRUE(write(*file, wanted, {.mode = Mode::kKeepExisting}));
  // The new entry starts at its neighbours' two tabs, nests in steps of two spaces and uses the
  // file's CRLF. The trailing comma style is kept after it too.
  const std::string after =
      "\xEF\xBB\xBF{\r\n"
      "\t// the user's servers\r\n"
      "\t\"mcpServers\": {\r\n"
      "\t\t\"mine\": {\"command\": \"a\"}, // keep\r\n"
      "\t\t\r\n"  // the removed entry's line break stays, as every break between entries does
      "\t\t\"last\": {\"url\": \"u\"},\r\n"
      "\t\t\"new\": {\r\n"
      "\t\t  \"command\": \"npx\",\r\n"
      "\t\t  \"args\": [\r\n"
      "\t\t    \"-y\"\r\n"
      "\t\t  ]\r\n"
      "\t\t},\r\n"
      "\t},\r\n"
      "\t\"theme\": 'dark',\r\n"
      "}\r\n";
  EXPECT_EQ(read_file(path_).value_or(""), after);
  EXPECT_EQ(file_mode(path_), 0640u);
  // The same value again writes the same bytes.
  auto again = read(path_, kJson5);
  ASSERT_TRUE(again);
  ASSERT_TRUE(write(*again, again->value, {.mode = Mode::kKeepExisting}));
  EXPECT_EQ(read_file(path_).value_or(""), after);
}

TEST_F(JsonFileTest, NewFilesArePrettyAndPrivateExistingOnesKeepTheirModeWhenAsked) {
  const auto wanted = parse(R"({"mcpServers":{"a":{"command":"npx","env":{"T":"é"}}}})");
  const std::string pretty =
      "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"npx\",\n      \"env\": {\n        \"T\": \"é\"\n"
      "      }\n    }\n  }\n}";
  struct Case {
    const char* name;
    std::optional<std::string> existing;
    WriteRules rules;
    // Empty skips the byte comparison: an existing "{}" is edited through its document, and only
    // its value and mode are checked.
    std::string bytes;
    unsigned mode;
  };
  // In the last case two spaces read as existed without a document, so the output is the pretty
  // text, while existed with kKeepExisting leaves 0644.
  const std::vector<Case> cases = {
      {"new, keep-existing", std::nullopt, {.mode = Mode::kKeepExisting}, pretty, 0600},
      {"new, final line feed", std::nullopt, {.final_newline = true}, pretty + "\n", 0600},
      {"existing 0644 kept", "{}", {.mode = Mode::kKeepExisting}, "", 0644},
      {"existing 0644 made private", "{}", {.mode = Mode::kPrivate}, "", 0600},
      {"blank counts as new but keeps its mode", "  ", {.mode = Mode::kKeepExisting}, pretty, 0644},
  };
  for (const Case& c : cases) {
    // The whole folder goes, so for the cases without an existing file write has to create the
    // parent directory as well.
    std::filesystem::remove_all(path_.parent_path());
    if (c.existing) {
      home_.write(path_.lexically_relative(home_.path()), *c.existing);
      ::chmod(path_.c_str(), 0644);
    }
    auto file = read(path_, ReadRules{.blank_is_missing = true, .syntax_error = {}});
    ASSERT_TRUE(file) << c.name;
    ASSERT_TRUE(write(*file, wanted, c.rules)) << c.name;
    auto written = read_file(path_).value_or("");
    if (!c.bytes.empty()) {
      EXPECT_EQ(written, c.bytes) << c.name;
    }
    EXPECT_EQ(compact(parse(written)), compact(wanted)) << c.name;
    EXPECT_EQ(file_mode(path_), c.mode) << c.name;
  }
}

// read accepts the array, so the refusal has to come from write. The wanted value is a proper
// object, and render alone would accept it.
TEST_F(JsonFileTest, NonObjectRootIsNeverWritten) {
  home_.write(path_.lexically_relative(home_.path()), "[1, 2]");
  auto file = read(path_, {});
  ASSERT_TRUE(file);
  auto written = write(*file, parse(R"({"mcpServers":{}})"), {});
  ASSERT_FALSE(written);
  EXPECT_EQ(read_file(path_).value_or(""), "[1, 2]");
}

TEST(JsonFileMembers, RemovalAndPutKeepEveryOtherMemberInPlace) {
  auto entry = parse(R"({"command":"old","cwd":"/w","type":"stdio","timeout":5,"env":{}})").as_object();
  // The absent key is passed over. With cwd and timeout left, the put below changes timeout to 9
  // in second place and appends command as third.
  remove_keys(entry, {"command", "env", "type", "absent"});
  EXPECT_EQ(compact(entry), R"({"cwd":"/w","timeout":5})");
  put_members(entry, parse(R"({"timeout":9,"command":"new"})").as_object());
  EXPECT_EQ(compact(entry), R"({"cwd":"/w","timeout":9,"command":"new"})");
  // A null member counts as not an object. The pointer refers into the parsed temporary, so it may
  // be compared here but not kept.
  EXPECT_EQ(servers_if_object(parse(R"({"mcpServers":null})")), nullptr);
  EXPECT_NE(servers_if_object(parse(R"({"mcpServers":{}})")), nullptr);
}

}  // namespace
}  // namespace vevodaz::mcp::json_file
