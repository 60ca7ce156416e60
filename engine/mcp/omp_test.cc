/*
 * Exercises writes and removals of Oh My Pi servers on a real mcp.json in a temporary home. A
 * helper maps a present or absent spec to the matching public call and gives the outcome as text.
 * A table covers normalization, conflicts, name lists and refused files. Another test uses the
 * before-write hook to play a second program, and a golden test runs a sequence of edits on one
 * file. Throughout, a refused edit must leave the bytes as they were.
 */
#include "engine/mcp/omp.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::omp {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Dereferences the result unchecked, so the text must be valid JSON.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class OmpMcpTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The hook is shared by the whole process and may capture a test's locals and fixture. Left set,
  // it would run in a later test after those are gone.
  void TearDown() override { set_before_write_hook_for_tests(nullptr); }
  fs::path file() const { return home_.path() / ".omp/agent/mcp.json"; }
  void put(std::string_view bytes) const { home_.write(".omp/agent/mcp.json", bytes); }
  std::string run(std::string_view id, std::optional<std::string_view> spec) const {
    auto r = spec ? sync_single_server_to_omp(id, parse(*spec)) : remove_server_from_omp(id);
    return r ? "ok" : r.error().to_string();
  }
};

TEST_F(OmpMcpTest, NewFileIsPrettyWithALineFeedAndPrivate) {
  ASSERT_EQ(run("files", R"({"command":"npx","args":["-y","p"]})"), "ok");
  // Exact bytes, as the table below ignores layout. "type" was not in the spec: normalization adds
  // it after the spec's own members, and "enabled" comes last.
  EXPECT_EQ(read_file(file()), "{\n  \"mcpServers\": {\n    \"files\": {\n      \"command\": \"npx\",\n      \"args\": [\n"
                               "        \"-y\",\n        \"p\"\n      ],\n      \"type\": \"stdio\",\n      \"enabled\": true\n"
                               "    }\n  }\n}\n");
  EXPECT_EQ(file_mode(file()), 0600u);
}

// Each case starts from `before` (none: no file) and writes `spec` (none: removal) under "f".
TEST_F(OmpMcpTest, EdgeCases) {
  const std::string conflict =
      "无效输入: Oh My Pi MCP 'f' conflicts with an independently configured server; native configuration preserved";
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> spec;
    std::string after_or_error;  // the file as compact JSON ("unchanged": byte for byte), or the error
  };
  // An existing entry is accepted when it connects the same way: "timeout" survives, "enabled"
  // turns true, and "description" and "type" are added. A spec's "streamable-http" is stored as
  // "http". A removal without a file, or without "mcpServers", still leaves an empty "mcpServers"
  // behind. The last file is 8 + 1048565 + 2 = 1048575 bytes long and must be refused as too
  // large.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"type":"streamable-http","url":"U"})", R"({"mcpServers":{"f":{"type":"http","url":"U","enabled":true}}})"},
      {std::nullopt, R"({"type":"sse","url":"U"})", R"({"mcpServers":{"f":{"type":"sse","url":"U","enabled":true}}})"},
      {std::nullopt, R"({"type":"sse"})", "MCP 校验失败: sse 类型的 MCP 服务器缺少 url 字段"},
      {R"({"mcpServers":{"f":{"command":"old","type":"stdio","enabled":true}}})", R"({"command":"new"})", conflict},
      {R"({"mcpServers":{"f":"text"}})", R"({"command":"new"})", conflict},
      {R"({"mcpServers":{"f":{"command":"npx","timeout":5,"enabled":false}}})", R"({"command":"npx","description":"D"})",
       R"({"mcpServers":{"f":{"command":"npx","timeout":5,"enabled":true,"description":"D","type":"stdio"}}})"},
      // No "type" in the entry and "stdio" in the server definition: the same connection.
      {R"({"mcpServers":{"f":{"command":"npx"}}})", R"({"type":"stdio","command":"npx"})",
       R"({"mcpServers":{"f":{"command":"npx","type":"stdio","enabled":true}}})"},
      {R"({"mcpServers":{},"disabledServers":["f","other"],"enabledServers":["f"]})", R"({"command":"npx"})",
       R"({"mcpServers":{"f":{"command":"npx","type":"stdio","enabled":true}},"disabledServers":["other"],"enabledServers":[]})"},
      {R"({"disabledServers":"f"})", R"({"command":"npx"})", "配置错误: Oh My Pi MCP 'disabledServers' must be an array"},
      {R"({"enabledServers":null})", std::nullopt, "配置错误: Oh My Pi MCP 'enabledServers' must be an array"},
      // Already as the engine would write it: nothing is written (the odd layout stays).
      {"{\"mcpServers\":{\"f\":{\"command\":\"npx\",\"type\":\"stdio\",\"enabled\":true}}}", R"({"command":"npx"})", "unchanged"},
      {R"({"theme":"x"})", std::nullopt, R"({"theme":"x","mcpServers":{}})"},
      {std::nullopt, std::nullopt, R"({"mcpServers":{}})"},
      {R"({"mcpServers":{"f":{"command":"npx"},"g":{}},"disabledServers":["f"]})", std::nullopt,
       R"({"mcpServers":{"g":{}},"disabledServers":[]})"},
      {"", R"({"command":"npx"})", "配置错误: omp.errors.invalidMcp"},
      {"[]", R"({"command":"npx"})", "配置错误: omp.errors.invalidMcp"},
      {R"({"mcpServers":[]})", R"({"command":"npx"})", "配置错误: omp.errors.invalidMcp"},
      {"{\"mcpServers\":{},}", R"({"command":"npx"})", "配置错误: omp.errors.invalidMcp"},
      {"{\"pad\":\"" + std::string(1048576 - 11, 'x') + "\"}", R"({"command":"npx"})", "配置错误: omp.errors.fileTooLarge"},
  };
  for (const Case& c : cases) {
    // Each case needs its own starting state, including the absence of a file.
    fs::remove(file());
    if (c.before) put(*c.before);
    const std::string result = run("f", c.spec);
    const auto bytes = read_file(file());
    // Cut to 80 characters, so the case of about a megabyte does not flood a failure message.
    const std::string label = c.before.value_or("-").substr(0, 80) + " + " + c.spec.value_or("removal");
    if (result != "ok") {
      // The whole error text must match, not just its start.
      EXPECT_EQ(result, c.after_or_error) << label;
      // Also holds without a file: both sides are then nullopt, so a failed edit must not create
      // one.
      EXPECT_EQ(bytes, c.before) << label;
    } else if (c.after_or_error == "unchanged") {
      // The call reports success, yet the bytes are compared raw, since a rewrite with equal JSON
      // but another layout would be a failure here.
      EXPECT_EQ(bytes, c.before) << label;
    } else {
      ASSERT_TRUE(bytes.has_value()) << label;
      // Rewriting as compact JSON ignores the layout but not the order of members.
      EXPECT_EQ(compact(parse(*bytes)), c.after_or_error) << label;
      EXPECT_EQ(file_mode(file()), 0600u) << label;
    }
  }
}

TEST_F(OmpMcpTest, AChangeMadeBetweenReadAndWriteIsRefusedAndKept) {
  put(R"({"mcpServers":{}})");
  const std::string theirs = "{\"mcpServers\":{\"mine\":{\"command\":\"x\"}}}\n";
  // Runs once the edit is decided and rendered, just before the commit, so the file on disk no
  // longer matches the bytes the edit began with. It captures `theirs` by reference, which lives
  // until the end of this test.
  set_before_write_hook_for_tests([&](const fs::path& path) { home_.write(path.lexically_relative(home_.path()), theirs); });
  EXPECT_EQ(run("files", R"({"command":"npx"})"), "并发冲突: omp.errors.externalChange");
  EXPECT_EQ(read_file(file()), theirs);

  // A file that appeared after the engine found none is refused too.
  fs::remove(file());
  // The hook is still installed. A removal without a file wants to write an empty "mcpServers", so
  // it gets as far as the hook, which creates the file; the commit expected none and refuses.
  EXPECT_EQ(run("files", std::nullopt), "并发冲突: omp.errors.externalChange");
  EXPECT_EQ(read_file(file()), theirs);
}

// A hand-made file (tabs, CR LF, the user's servers and keys, a wider mode): a write changes the
// engine's entry and takes its id out of the name lists; a removal takes the entry out.
TEST_F(OmpMcpTest, GoldenWriteAndRemoval) {
  put(*read_file("testdata/omp/mcp.json"));
  // Starts with a wider mode, so the golden check on 0600 shows that the write narrowed it.
  fs::permissions(file(), fs::perms(0644));
  ASSERT_EQ(run("files", R"({"command":"npx","args":["-y","files"],"description":"Files"})"), "ok");
  // Refused between two successful writes, so the golden file also proves that this call left no
  // trace.
  ASSERT_EQ(run("github", R"({"command":"other"})"),
            "无效输入: Oh My Pi MCP 'github' conflicts with an independently configured server; native configuration preserved");
  ASSERT_EQ(run("docs", R"({"type":"streamable-http","url":"https://docs.example/mcp"})"), "ok");
  EXPECT_GOLDEN(file(), "testdata/omp/mcp.after_write.json", 0600u);
  // Continues from the file just checked, so the second golden file differs from the first by this
  // removal.
  ASSERT_EQ(run("files", std::nullopt), "ok");
  EXPECT_GOLDEN(file(), "testdata/omp/mcp.after_remove.json", 0600u);
}

}  // namespace
}  // namespace vevodaz::mcp::omp
