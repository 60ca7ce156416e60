/*
 * Runs JsonMcpFile::sync against real files in a temporary home, for both Kimi Code and MiniMax
 * Code. A fixture helper turns each sync into one text, so success and failure can sit in the same
 * table column. One test pins path, exact bytes and mode of a new file, a table covers merging and
 * refused input, and a golden test applies several edits to one file in sequence. The tools differ
 * in their FILE descriptor, so the same checks run on either by switching a pointer.
 */
#include "engine/mcp/json_mcp_file.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mcp/kimi.h"
#include "engine/mcp/mcode.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// The result is dereferenced unchecked, so the text must be valid JSON; broken input belongs in a
// file's bytes, not in a spec.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class JsonMcpFileTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // An absent spec is passed on as nullopt, which sync takes as a removal. Errors come back as
  // their display text.
  static std::string run(const JsonMcpFile& file, std::string_view id, std::optional<std::string_view> spec) {
    auto r = JsonMcpFile::sync(file, id, spec ? std::optional(parse(*spec)) : std::nullopt);
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(JsonMcpFileTest, FilesLiveInEachToolsDataDirectory) {
  // Going up two levels from the file must reach the home, so the data directory sits directly in
  // it, whatever its name.
  EXPECT_EQ(kimi::FILE.path().parent_path().parent_path(), home_.path());
  EXPECT_EQ(kimi::FILE.path().filename(), "mcp.json");
  EXPECT_EQ(mcode::FILE.path(), home_.path() / ".minimax/mcp.json");
  ASSERT_EQ(run(kimi::FILE, "id", R"({"type":"sse","url":"U"})"), "ok");
  // Compares raw bytes to pin what the table below ignores: two-space indentation and no final
  // line feed. The spec's "type" comes out as "transport" after "url".
  EXPECT_EQ(read_file(kimi::FILE.path()),
            "{\n  \"mcpServers\": {\n    \"id\": {\n      \"url\": \"U\",\n      \"transport\": \"sse\",\n"
            "      \"enabled\": true\n    }\n  }\n}");
  EXPECT_EQ(file_mode(kimi::FILE.path()), 0600u);
}

// Each case starts from `before` (none: no file) and writes `spec` (none: removal) under "f".
TEST_F(JsonMcpFileTest, EdgeCases) {
  struct Case {
    const JsonMcpFile* file;
    std::optional<std::string> before;
    std::optional<std::string> spec;
    // Compact JSON of the whole file when the sync succeeds, otherwise the start of the error
    // text.
    std::string after_or_error;
  };
  // The pointers share their names with the namespaces. Lookup of a name before :: skips
  // variables, so kimi::FILE and mcode::FILE still resolve.
  const JsonMcpFile* kimi = &kimi::FILE;
  const JsonMcpFile* mcode = &mcode::FILE;
  // Successful writes over an existing entry show the merge: from
  // {"transport":"sse","url":"old","x":1} and a streamable-http spec, "url" is replaced,
  // "transport" goes, "x" stays and "enabled" is added. An "enabled": false already there becomes
  // true. A removal without a file still creates one holding an empty "mcpServers".
  const std::vector<Case> cases = {
      {kimi, std::nullopt, R"({"command":"npx","args":["-y","p"]})", R"({"mcpServers":{"f":{"command":"npx","args":["-y","p"],"enabled":true}}})"},
      {kimi, std::nullopt, R"({"transport":"http","url":"U"})", R"({"mcpServers":{"f":{"url":"U","enabled":true}}})"},
      {kimi, R"({"mcpServers":{"f":{"transport":"sse","url":"old","x":1}}})", R"({"type":"streamable-http","url":"U"})",
       R"({"mcpServers":{"f":{"url":"U","x":1,"enabled":true}}})"},
      {mcode, std::nullopt, R"({"type":"stdio","command":"npx"})", R"({"mcpServers":{"f":{"type":"stdio","command":"npx","enabled":true}}})"},
      {mcode, std::nullopt, R"({"type":"streamable-http","url":"U"})",
       R"({"mcpServers":{"f":{"type":"streamable-http","url":"U","enabled":true}}})"},
      {mcode, R"({"mcpServers":{"f":{"command":"old","cwd":"/w","timeout":5,"enabled":false}}})", R"({"command":"new"})",
       R"({"mcpServers":{"f":{"command":"new","cwd":"/w","timeout":5,"enabled":true}}})"},
      {kimi, std::nullopt, R"({"type":"sse"})", "MCP 校验失败: sse 类型的 MCP 服务器缺少 url 字段"},
      {mcode, R"({"mcpServers":{"f":[]}})", R"({"command":"x"})", "配置错误: Invalid MCode MCP entry"},
      {kimi, std::nullopt, std::nullopt, R"({"mcpServers":{}})"},
      {mcode, R"({"mcpServers":{"f":{},"g":{}},"k":1})", std::nullopt, R"({"mcpServers":{"g":{}},"k":1})"},
      {kimi, "\xEF\xBB\xBF{}", R"({"command":"x"})", "配置错误: Invalid Kimi Code MCP JSON"},
      {mcode, "", R"({"command":"x"})", "配置错误: Invalid MCode MCP JSON"},
      {mcode, R"({"mcpServers":"x"})", std::nullopt, "配置错误: Invalid MCode mcpServers object"},
      {kimi, "\"text\"", std::nullopt, "配置错误: Invalid Kimi Code mcpServers object"},
      {kimi, "{\"k\":\"\xff\"}", std::nullopt, "IO 错误: "},
  };
  for (const Case& c : cases) {
    const fs::path path = c.file->path();
    // Clears the previous case's file, as both the bytes and the absence of a file are part of a
    // case. Removing a missing file is no error.
    fs::remove(path);
    if (c.before) home_.write(path.lexically_relative(home_.path()), *c.before);
    const std::string result = run(*c.file, "f", c.spec);
    const auto bytes = read_file(path);
    const std::string label = std::string(c.file->label) + ": " + c.before.value_or("-") + " + " + c.spec.value_or("removal");
    // Only the start is compared, because an I/O error's text goes on after the part in the table.
    // The bytes must equal `before`, so a refused edit on a missing file must not create one
    // either (both sides are then nullopt).
    if (result != "ok") {
      EXPECT_TRUE(result.starts_with(c.after_or_error)) << result << " for " << label;
      EXPECT_EQ(bytes, c.before) << label;
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << label;
    // Parsing and rewriting drops the layout but keeps the member order, so a wrongly ordered
    // entry still fails.
    EXPECT_EQ(compact(parse(*bytes)), c.after_or_error) << label;
    EXPECT_EQ(file_mode(path), 0600u) << label;
  }
}

// A hand-made file (tabs, CR LF, the user's servers and keys) for each tool: a write changes only
// the engine's entries, a removal takes one out; the file is left 0600.
TEST_F(JsonMcpFileTest, GoldenWriteAndRemoval) {
  for (const JsonMcpFile* file : {&kimi::FILE, &mcode::FILE}) {
    const fs::path path = file->path();
    const std::string dir = file == &kimi::FILE ? "kimi" : "mcode";
    home_.write(path.lexically_relative(home_.path()), *read_file("testdata/json_mcp_file/mcp.json"));
    // Starts wider than 0600, so the mode check proves that the write narrowed it.
    fs::permissions(path, fs::perms(0644));
    ASSERT_EQ(run(*file, "files", R"({"command":"npx","args":["-y","files"],"env":{"TOKEN":"t"}})"), "ok");
    ASSERT_EQ(run(*file, "docs", R"({"type":"sse","url":"https://docs.example/sse"})"), "ok");
    // Both writes are checked together; the removal below continues from this file, so the order
    // of the calls matters.
    EXPECT_GOLDEN(path, "testdata/json_mcp_file/" + dir + ".after_write.json", 0600u);
    ASSERT_EQ(run(*file, "files", std::nullopt), "ok");
    EXPECT_GOLDEN(path, "testdata/json_mcp_file/" + dir + ".after_remove.json", 0600u);
  }
}

}  // namespace
}  // namespace vevodaz::mcp
