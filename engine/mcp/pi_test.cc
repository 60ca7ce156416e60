/*
 * Runs Pi syncs against a temporary home directory and compares the resulting file, or the error
 * text, with what is expected. The fixture turns a sync into a single string, so a table can list
 * successes and refusals side by side. Separate tests cover exact new-file bytes, a home without
 * Pi, and golden files for a realistic config. Tests that expect a file must first create the
 * agent directory, since sync otherwise writes nothing.
 */
#include "engine/mcp/pi.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::pi {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Dereferences the parse result untested, so the text passed in must be valid JSON.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
// Drops white space but keeps member order, so comparisons with it still notice a moved key.
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class PiMcpTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Has to match the directory that the engine looks up under the temporary home, or the tests
  // would watch the wrong file.
  fs::path dir() const { return home_.path() / ".pi/agent"; }
  fs::path file() const { return dir() / "mcp.json"; }
  void install() const { fs::create_directories(dir()); }
  // Gives "ok" or the displayed error. A spec of nullopt asks sync to disable the server.
  std::string run(std::string_view id, std::optional<std::string_view> spec) const {
    auto r = sync(id, spec ? std::optional(parse(*spec)) : std::nullopt);
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(PiMcpTest, NewFileHasPisFormAndIsPrivate) {
  install();
  ASSERT_EQ(run("files", R"({"command":"npx","args":["-y","p"]})"), "ok");
  // Compares raw bytes, which pins the two-space indent, "enabled" as the last member and the lack
  // of a line feed after the final brace.
  EXPECT_EQ(read_file(file()), "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\n"
                               "        \"-y\",\n        \"p\"\n      ],\n      \"enabled\": true\n    }\n  }\n}");
  EXPECT_EQ(file_mode(file()), 0600u);
}

// Leaves out install() on purpose: a valid spec and a disable both succeed without effect, while
// an SSE spec is still refused.
TEST_F(PiMcpTest, WithoutPiNothingIsWrittenButImpossibleServersAreStillRefused) {
  EXPECT_EQ(run("files", R"({"command":"npx"})"), "ok");
  EXPECT_EQ(run("files", std::nullopt), "ok");
  EXPECT_EQ(run("files", R"({"type":"sse","url":"U"})"),
            "MCP 校验失败: Pi 不支持 SSE 连接方式的 MCP 服务器，请改用 HTTP（streamable HTTP）");
  // Checks the parent directory, so creating even an empty agent directory would fail the test.
  EXPECT_FALSE(fs::exists(home_.path() / ".pi"));
}

// Each case starts from `before` (none: no file) and writes `spec` (none: removal) under `id`.
TEST_F(PiMcpTest, EdgeCases) {
  // Both optionals carry meaning: no `before` is a missing file, which differs from a file without
  // content, and no `spec` is a disable.
  struct Case {
    std::optional<std::string> before;
    std::string id;
    std::optional<std::string> spec;
    std::string after_or_error;  // the file as compact JSON, or the error
  };
  // The rows cover name rules, clashes between "-" and "_", which keys survive an update, and
  // files that cannot be used. In the update row the old "timeout" of 5 and "note" stay, although
  // the spec offers a "timeout" of 9.
  const std::vector<Case> cases = {
      {std::nullopt, "a.b", R"({"command":"x"})", "MCP 校验失败: Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -：a.b"},
      {std::nullopt, "", R"({"command":"x"})", "MCP 校验失败: Pi 的 MCP 服务器名只能包含字母、数字、_ 和 -："},
      {std::nullopt, "my-server", R"({"command":"x"})", R"({"mcpServers":{"my-server":{"command":"x","enabled":true}}})"},
      {R"({"mcpServers":{"my_server":{"command":"x"}}})", "my-server", R"({"command":"x"})",
       "MCP 校验失败: Pi 把只差 - 和 _ 的服务器名视为同一个：my-server 与已有的 my_server 冲突"},
      {R"({"mcpServers":{"my_server":{"command":"x"}}})", "my_server", R"({"command":"y"})",
       R"({"mcpServers":{"my_server":{"command":"y","enabled":true}}})"},
      {std::nullopt, "web", R"({"type":"http","url":"U","timeout":30,"description":"D","tags":["x"]})",
       R"({"mcpServers":{"web":{"timeout":30,"description":"D","type":"http","url":"U","enabled":true}}})"},
      {R"({"mcpServers":{"f":{"command":"old","timeout":5,"enabled":false,"note":"n"}}})", "f",
       R"({"command":"new","timeout":9})", R"({"mcpServers":{"f":{"command":"new","timeout":5,"enabled":true,"note":"n"}}})"},
      {std::nullopt, "web", R"({"type":"streamable-http","url":"U"})",
       "MCP 校验失败: MCP 服务器 type 必须是 'stdio'、'http' 或 'sse'（或省略表示 stdio）"},
      {R"({"mcpServers":{"f":{"command":"x","enabled":true}},"k":1})", "f", std::nullopt,
       R"({"mcpServers":{"f":{"command":"x","enabled":false}},"k":1})"},
      {R"({"mcpServers":{"f":"text"}})", "f", std::nullopt, R"({"mcpServers":{"f":"text"}})"},
      {R"({"mcpServers":{"f":"text"}})", "f", R"({"command":"x"})", "配置错误: Invalid Pi MCP entry"},
      {R"({"k":1})", "f", R"({"command":"x"})", R"({"k":1,"mcpServers":{"f":{"command":"x","enabled":true}}})"},
      {"", "f", R"({"command":"x"})", "配置错误: Invalid Pi MCP JSON"},
      {"[]", "f", R"({"command":"x"})", "配置错误: Invalid Pi mcpServers object"},
      {R"({"mcpServers":null})", "f", R"({"command":"x"})", "配置错误: Invalid Pi mcpServers object"},
      {"{\"mcpServers\": {}, /* c */}", "f", R"({"command":"x"})", "配置错误: Invalid Pi MCP JSON"},
  };
  install();
  for (const Case& c : cases) {
    // Clears the file left by the previous row, so that a row without `before` starts with none.
    fs::remove(file());
    if (c.before) home_.write(".pi/agent/mcp.json", *c.before);
    const std::string result = run(c.id, c.spec);
    // An optional, so a missing file can be compared with a missing `before`.
    const auto bytes = read_file(file());
    if (result != "ok") {
      EXPECT_EQ(result, c.after_or_error) << c.id << " " << c.spec.value_or("-");
      // For a row without `before` this also proves that the refusal created no file.
      EXPECT_EQ(bytes, c.before) << "a refused write left the file changed";
      continue;
    }
    // Asserted, not expected, because the next line dereferences the bytes.
    ASSERT_TRUE(bytes.has_value()) << c.id;
    EXPECT_EQ(compact(parse(*bytes)), c.after_or_error) << c.id << " " << c.spec.value_or("-");
  }
  // A removal of an absent id writes nothing, not even a new file.
  fs::remove(file());
  EXPECT_EQ(run("f", std::nullopt), "ok");
  EXPECT_FALSE(fs::exists(file()));
}

// A hand-made file (tabs, CR LF, the user's servers and keys, a wider mode): a write changes only
// the engine's entry, a removal only its "enabled"; the file is left 0600.
TEST_F(PiMcpTest, GoldenWriteAndRemoval) {
  home_.write(".pi/agent/mcp.json", *read_file("testdata/pi/mcp.json"));
  // Widened first, so that the 0600 checked below must come from the write and not from how the
  // file was made.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_EQ(run("files", R"({"command":"npx","args":["-y","files"],"env":{"TOKEN":"t"}})"), "ok");
  // A second server through the HTTP form, with "description" as a Pi field to carry into the new
  // entry.
  ASSERT_EQ(run("docs", R"({"type":"http","url":"https://docs.example/mcp","description":"Docs"})"), "ok");
  EXPECT_GOLDEN(file(), "testdata/pi/mcp.after_write.json", 0600u);
  // Runs on the output of the two writes, so the second golden file builds on the first.
  ASSERT_EQ(run("files", std::nullopt), "ok");
  EXPECT_GOLDEN(file(), "testdata/pi/mcp.after_remove.json", 0600u);
}

}  // namespace
}  // namespace vevodaz::mcp::pi
