/*
 * Drives WorkBuddy syncs in a temporary home directory and checks the file bytes or the error
 * text. A table covers reading rules, type names, connector entries and removals. Another test
 * injects read-back failures through the process-wide hook to exercise the restore path, and the
 * fixture clears that hook after each test. Golden files cover a realistic config from start to
 * finish.
 */
#include "engine/mcp/workbuddy.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::workbuddy {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// The result is dereferenced untested, so callers must pass valid JSON without a byte order mark
// in front.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class WorkBuddyMcpTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The hook outlives the fixture, so leaving it set would make syncs in later tests fail.
  void TearDown() override { set_read_back_hook_for_tests(nullptr); }
  fs::path file() const { return home_.path() / ".workbuddy/mcp.json"; }
  void put(std::string_view bytes) const { home_.write(".workbuddy/mcp.json", bytes); }
  // Goes through sync and not sync_file, so the lock, the read-back and the restore are part of
  // what is tested.
  static std::string run(std::string_view id, std::optional<std::string_view> spec) {
    auto r = sync(id, spec ? std::optional(parse(*spec)) : std::nullopt);
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(WorkBuddyMcpTest, NewFileAndNothingForAnAbsentRemoval) {
  ASSERT_EQ(run("a", std::nullopt), "ok");
  // Checks the folder and not just the file, because the early return for an absent id comes
  // before the folder is created.
  EXPECT_FALSE(fs::exists(home_.path() / ".workbuddy"));
  ASSERT_EQ(run("a", R"({"command":"npx"})"), "ok");
  // "type" follows "command" because normalizing appends it to the spec. Unlike Pi's file, this
  // one ends with a line feed.
  EXPECT_EQ(read_file(file()),
            "{\n  \"mcpServers\": {\n    \"a\": {\n      \"command\": \"npx\",\n      \"type\": \"stdio\"\n    }\n  }\n}\n");
  EXPECT_EQ(file_mode(file()), 0600u);
}

// Each case starts from `before` (none: no file) and writes `spec` (none: removal) under "f".
TEST_F(WorkBuddyMcpTest, EdgeCases) {
  const std::string managed = "无效输入: WorkBuddy MCP server 'f' is managed by a WorkBuddy connector";
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> spec;
    std::string after_or_error;  // "unchanged": byte for byte
  };
  // Together the rows show that "managedBy" is matched by exact case, that a text entry can be
  // removed but not updated, and that "timeout" and "description" survive an update while
  // "disabled" does not.
  const std::vector<Case> cases = {
      {"\xEF\xBB\xBF\xEF\xBB\xBF \n", R"({"command":"x"})", R"({"mcpServers":{"f":{"command":"x","type":"stdio"}}})"},
      {" \xEF\xBB\xBF{}", R"({"command":"x"})", "配置错误: Invalid WorkBuddy MCP JSON"},
      {R"({"mcpServers":{"f":{"command":"a","managedBy":"connector"}}})", R"({"command":"x"})", managed},
      {R"({"mcpServers":{"f":{"command":"a","managedBy":"connector"}}})", std::nullopt, managed},
      {R"({"mcpServers":{"f":{"command":"a","managedBy":"Connector"}}})", std::nullopt, R"({"mcpServers":{}})"},
      {R"({"mcpServers":{"f":{"command":"a","timeout":30,"disabled":true,"description":"d"}}})", R"({"command":"b"})",
       R"({"mcpServers":{"f":{"command":"b","timeout":30,"description":"d","type":"stdio"}}})"},
      {std::nullopt, R"({"type":"remote","url":"U"})", R"({"mcpServers":{"f":{"type":"http","url":"U"}}})"},
      {std::nullopt, R"({"type":"streamableHttp","url":"U"})", R"({"mcpServers":{"f":{"type":"http","url":"U"}}})"},
      {std::nullopt, R"({"type":"sse","url":"U"})", R"({"mcpServers":{"f":{"type":"sse","url":"U"}}})"},
      {std::nullopt, R"({"type":"ws","url":"U"})", "MCP 校验失败: MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"},
      {R"({"mcpServers":{"f":"text"}})", R"({"command":"x"})", "配置错误: Invalid WorkBuddy MCP entry"},
      {R"({"mcpServers":{"f":"text"}})", std::nullopt, R"({"mcpServers":{}})"},
      {R"({"mcpServers":null})", R"({"command":"x"})", "配置错误: Invalid WorkBuddy mcpServers object"},
      {"[]", std::nullopt, "配置错误: Invalid WorkBuddy mcpServers object"},
      {R"({"k":1})", std::nullopt, "unchanged"},
      // Removing the first of three keeps the others' order.
      {R"({"mcpServers":{"f":{},"b":{},"c":{}},"z":0})", std::nullopt, R"({"mcpServers":{"b":{},"c":{}},"z":0})"},
  };
  for (const Case& c : cases) {
    // Rows share one path, so the previous result has to go first.
    fs::remove(file());
    if (c.before) put(*c.before);
    const std::string result = run("f", c.spec);
    // Read as an optional, which lets a row without `before` check that a refusal left no file.
    const auto bytes = read_file(file());
    // Rows have no names, so the input and the action identify a failing one.
    const std::string label = c.before.value_or("-") + " + " + c.spec.value_or("removal");
    if (result != "ok") {
      EXPECT_EQ(result, c.after_or_error) << label;
      EXPECT_EQ(bytes, c.before) << label;
    } else if (c.after_or_error == "unchanged") {
      // Compares bytes, not parsed JSON, so even a rewrite that kept the meaning would fail.
      EXPECT_EQ(bytes, c.before) << label;
    } else {
      ASSERT_TRUE(bytes.has_value()) << label;
      std::string_view text = *bytes;
      while (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
      // Marks are stripped above, three bytes at a time, so the comparison does not depend on
      // whether the write kept them.
      EXPECT_EQ(compact(parse(text)), c.after_or_error) << label;
    }
  }
}

TEST_F(WorkBuddyMcpTest, AFailedReadBackPutsTheEarlierStateBack) {
  const std::string earlier = "{\"mcpServers\": {}, \"k\": 1}\n";
  // Stands in for an I/O error on the read-back. The hook runs after the write, so the restore has
  // a real change to undo.
  const auto failing = [](const fs::path& path) -> Result<void> {
    return std::unexpected(AppError::io(path, IoError::from_errno(EIO)));
  };
  set_read_back_hook_for_tests(failing);
  // No earlier file: the new one is removed again.
  EXPECT_EQ(run("f", R"({"command":"x"})"), "IO 错误: " + file().string() + ": Input/output error");
  // The write did create the file, so its absence shows that restore unlinked it.
  EXPECT_FALSE(fs::exists(file()));

  // Earlier bytes come back through a link to the real file; the link stays.
  fs::create_directories(home_.path() / "real");
  const fs::path real = home_.write("real/mcp.json", earlier);
  // The path is free for the link because the restore above removed the file.
  fs::create_symlink(real, file());
  EXPECT_EQ(run("f", R"({"command":"x"})"), "IO 错误: " + file().string() + ": Input/output error");
  // Read through the real path, which shows that the bytes were restored in the target and not in
  // a new file beside it.
  EXPECT_EQ(read_file(real), earlier);
  EXPECT_TRUE(fs::is_symlink(file()));

  // The restore failing too is reported with both failures.
  set_read_back_hook_for_tests([&](const fs::path& path) -> Result<void> {
    // Replaces the link's target with a non-empty directory, which a regular file cannot be
    // renamed over, so the restore fails as well.
    fs::remove(real);
    fs::create_directories(real / "blocker");
    return failing(path);
  });
  const std::string result = run("f", R"({"command":"x"})");
  // Matches the start only and leaves the text of the second failure open.
  EXPECT_TRUE(result.starts_with("Config update failed (IO 错误: " + file().string() + ": Input/output error); restoring " +
                                 file().string() + " also failed: "))
      << result;
}

// A hand-made file (byte order mark, tabs, CR LF, the user's servers and keys, a connector's
// entry): a write changes only the engine's entries, a removal takes one out.
TEST_F(WorkBuddyMcpTest, GoldenWriteAndRemoval) {
  put(*read_file("testdata/workbuddy/mcp.json"));
  // Updates or adds a command server; the next call uses "remote", which must reach the file as
  // "http".
  ASSERT_EQ(run("files", R"({"command":"npx","args":["-y","files"],"env":{"TOKEN":"t"}})"), "ok");
  ASSERT_EQ(run("docs", R"({"type":"remote","url":"https://docs.example/mcp"})"), "ok");
  // This refusal sits between the writes and the golden check, so the check also proves that it
  // changed nothing.
  EXPECT_EQ(run("slack", std::nullopt), "无效输入: WorkBuddy MCP server 'slack' is managed by a WorkBuddy connector");
  EXPECT_GOLDEN(file(), "testdata/workbuddy/mcp.after_write.json", 0600u);
  // Removes an entry from the already written file, so the second golden file depends on the first
  // step's output.
  ASSERT_EQ(run("a", std::nullopt), "ok");
  EXPECT_GOLDEN(file(), "testdata/workbuddy/mcp.after_remove.json", 0600u);
}

}  // namespace
}  // namespace vevodaz::mcp::workbuddy
