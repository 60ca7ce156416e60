/*
 * Checks the Antigravity sync end to end by running `sync` against a temporary home and comparing
 * the bytes, members and mode of the file it leaves. The fixture places the starting file, turns
 * JSON text into a spec and flattens the result to a string, so success and error are asserted
 * alike. Literal text pins the layout of a new file, a table covers single edits and refusals, and
 * golden files cover the edit of an existing document.
 */
#include "engine/mcp/agy.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::agy {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Dereferences the result without a check, so it takes only text that must parse: the literals
// here and what a successful sync wrote.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class AgyMcpTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path file() const { return home_.path() / ".gemini/config/mcp_config.json"; }
  void put(std::string_view bytes) const { home_.write(".gemini/config/mcp_config.json", bytes); }
  // Returns "ok" or the error's whole text, so a table row needs one string for either outcome.
  static std::string run(std::string_view id, std::optional<std::string_view> spec) {
    auto r = sync(id, spec ? std::optional(parse(*spec)) : std::nullopt);
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(AgyMcpTest, NewFileIsPrettyWithoutALineFeedAndPrivate) {
  ASSERT_EQ(run("id", R"({"type":"http","url":"U"})"), "ok");
  EXPECT_EQ(read_file(file()), "{\n  \"mcpServers\": {\n    \"id\": {\n      \"url\": \"U\",\n      \"disabled\": false\n    }\n  }\n}");
  EXPECT_EQ(file_mode(file()), 0600u);
}

// Each case starts from `before` (none: no file) and writes `spec` (none: removal) under "f".
TEST_F(AgyMcpTest, EdgeCases) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> spec;
    std::string after_or_error;
  };
  // Member order counts in the expected text. With "serverUrl" A and "url" B the entry keeps B,
  // loses "enabled" and ends with "disabled"; over an old entry "timeout" and "disabled" hold
  // their places, while "url" is appended because only "serverUrl" was there before.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"command":"npx","args":["-y","p"],"env":{"K":"V"}})",
       R"({"mcpServers":{"f":{"command":"npx","args":["-y","p"],"env":{"K":"V"},"disabled":false}}})"},
      {std::nullopt, R"({"type":"sse","url":"U"})", "配置错误: Antigravity supports stdio and streamable HTTP, not SSE"},
      {std::nullopt, R"({"type":"streamable-http","url":"U"})", R"({"mcpServers":{"f":{"url":"U","disabled":false}}})"},
      {std::nullopt, R"({"serverUrl":"U"})", R"({"mcpServers":{"f":{"url":"U","disabled":false}}})"},
      {std::nullopt, R"({"serverUrl":"A","url":"B","enabled":true,"cwd":"/w"})", R"({"mcpServers":{"f":{"url":"B","cwd":"/w","disabled":false}}})"},
      {R"({"mcpServers":{"f":{"serverUrl":"old","timeout":5,"disabled":true}}})", R"({"type":"http","url":"new"})",
       R"({"mcpServers":{"f":{"timeout":5,"disabled":false,"url":"new"}}})"},
      {R"({"mcpServers":{"f":{"command":"x","timeout":5}},"k":1})", std::nullopt,
       R"({"mcpServers":{"f":{"command":"x","timeout":5,"disabled":true}},"k":1})"},
      {std::nullopt, std::nullopt, R"({"mcpServers":{}})"},
      {R"({"mcpServers":{"f":1}})", std::nullopt, "配置错误: Invalid Antigravity MCP entry"},
      {R"({"mcpServers":{"f":1}})", R"({"command":"x"})", "配置错误: Invalid Antigravity MCP entry"},
      {std::nullopt, R"({"type":"http"})", "MCP 校验失败: http 类型的 MCP 服务器缺少 url 字段"},
      {" \r\n\t", R"({"command":"x"})", R"({"mcpServers":{"f":{"command":"x","disabled":false}}})"},
      {"\xEF\xBB\xBF{}", R"({"command":"x"})", "配置错误: Invalid Antigravity MCP JSON"},
      {R"({"mcpServers":null})", R"({"command":"x"})", "配置错误: Invalid Antigravity mcpServers object"},
  };
  for (const Case& c : cases) {
    // Rows share one path, so the last row's file must go first or a row without `before` would
    // start from it.
    fs::remove(file());
    if (c.before) put(*c.before);
    const std::string result = run("f", c.spec);
    const auto bytes = read_file(file());
    const std::string label = c.before.value_or("-") + " + " + c.spec.value_or("removal");
    if (result != "ok") {
      EXPECT_EQ(result, c.after_or_error) << label;
      // For a refusal without a starting file both sides are empty optionals, which also proves
      // that no file was created.
      EXPECT_EQ(bytes, c.before) << label;
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << label;
    // Parsing and rewriting compactly drops the whitespace but keeps the member order; layout is
    // left to the other tests.
    EXPECT_EQ(compact(parse(*bytes)), c.after_or_error) << label;
    EXPECT_EQ(file_mode(file()), 0600u) << label;
  }
}

// A hand-made file (tabs, CR LF, the user's servers and keys, a wider mode): a write changes only
// the engine's entries, a removal only the entry's "disabled".
TEST_F(AgyMcpTest, GoldenWriteAndRemoval) {
  put(*read_file("testdata/agy/mcp_config.json"));
  // Starts wider than 0600 so that the mode checks below prove the sync narrows an existing file.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_EQ(run("files", R"({"type":"streamable-http","url":"https://files.example/mcp","headers":{"Authorization":"Bearer t"}})"), "ok");
  ASSERT_EQ(run("docs", R"({"command":"npx","args":["-y","docs"]})"), "ok");
  EXPECT_GOLDEN(file(), "testdata/agy/mcp_config.after_write.json", 0600u);
  ASSERT_EQ(run("files", std::nullopt), "ok");
  EXPECT_GOLDEN(file(), "testdata/agy/mcp_config.after_remove.json", 0600u);
}

}  // namespace
}  // namespace vevodaz::mcp::agy
