/*
 * Runs `sync` against a temporary home and follows both files it touches: the server list and the
 * parked options. Table rows check one edit or refusal each, and a longer test carries one server
 * through removal and return. Two more use the hook between the two writes, one to make the second
 * write fail and one to throw, and expect the earlier options bytes back. A golden test covers a
 * commented file that is edited in place.
 */
#include "engine/mcp/copilot.h"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/json5/reader.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::copilot {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

class CopilotMcpTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // The hook outlives a test, and one of them captures the fixture by reference, so it has to be
  // cleared even after a failed assertion.
  void TearDown() override { set_before_mcp_write_hook_for_tests(nullptr); }
  fs::path file() const { return home_.path() / ".copilot/mcp-config.json"; }
  fs::path options() const { return home_.path() / ".vantrel/vevodaz/copilot-mcp-options.json"; }
  void put(std::string_view bytes) const { home_.write(".copilot/mcp-config.json", bytes); }
  void put_options(std::string_view bytes) const { home_.write(options().lexically_relative(home_.path()), bytes); }
  static std::string run(std::string_view id, std::optional<std::string_view> spec) {
    auto r = sync(id, spec ? std::optional(parse(*spec)) : std::nullopt);
    return r ? "ok" : r.error().to_string();
  }
  std::string servers() const { return compact(*formats::json5::parse(*read_file(file()))); }
};

TEST_F(CopilotMcpTest, NewFileAndNoOptionsFile) {
  ASSERT_EQ(run("id", R"({"command":"npx"})"), "ok");
  // "type" follows "command" because it was filled in after the spec's own member; "args" and
  // "tools" are defaults added after that.
  EXPECT_EQ(read_file(file()), "{\n  \"mcpServers\": {\n    \"id\": {\n      \"command\": \"npx\",\n      \"type\": \"local\",\n"
                               "      \"args\": [],\n      \"tools\": [\n        \"*\"\n      ]\n    }\n  }\n}");
  EXPECT_EQ(file_mode(file()), 0600u);
  EXPECT_FALSE(fs::exists(options()));
}

// Each case starts from `before` (none: no file) and writes `spec` (none: removal) under "f".
TEST_F(CopilotMcpTest, EdgeCases) {
  struct Case {
    std::optional<std::string> before;
    std::optional<std::string> spec;
    std::string after_or_error;
  };
  // A new entry takes nothing of a spec's "tools", "timeout", "description" or "disabled", whereas
  // values already in the file survive: ["read"] and 30 stay while "command" turns from "old" to
  // "new". "args" comes last there because it is the one member the old entry lacked.
  const std::vector<Case> cases = {
      {std::nullopt, R"({"url":"U","headers":{"A":"1"}})", R"({"mcpServers":{"f":{"url":"U","headers":{"A":"1"},"type":"http","tools":["*"]}}})"},
      {std::nullopt, R"({"type":"local","command":"x","args":["-y"]})", R"({"mcpServers":{"f":{"type":"local","command":"x","args":["-y"],"tools":["*"]}}})"},
      {std::nullopt, R"({"type":"sse","url":"U"})", R"({"mcpServers":{"f":{"type":"sse","url":"U","tools":["*"]}}})"},
      {std::nullopt, R"({"type":"streamableHttp","url":"U","timeout":5,"tools":["a"],"description":"d","disabled":true})",
       R"({"mcpServers":{"f":{"type":"http","url":"U","tools":["*"]}}})"},
      {std::nullopt, R"({"type":"local"})", "MCP 校验失败: stdio 类型的 MCP 服务器缺少 command 字段"},
      {R"({"mcpServers":{"f":{"type":"local","command":"old","tools":["read"],"timeout":30}}})", R"({"command":"new"})",
       R"({"mcpServers":{"f":{"type":"local","command":"new","tools":["read"],"timeout":30,"args":[]}}})"},
      {R"({"mcpServers":{"f":"x"}})", R"({"command":"new"})", "配置错误: Invalid GitHub Copilot CLI MCP entry"},
      {R"({"k":1})", std::nullopt, R"({"k":1,"mcpServers":{}})"},
      {"{// c\n\"mcpServers\": {},}", R"({"command":"x"})", R"({"mcpServers":{"f":{"command":"x","type":"local","args":[],"tools":["*"]}}})"},
      {R"({"mcpServers":null})", R"({"command":"x"})", "配置错误: Invalid GitHub Copilot CLI mcpServers object"},
      {"[1]", R"({"command":"x"})", "配置错误: Copilot CLI " + file().string() + " must be a JSON object"},
      {"{oops", R"({"command":"x"})", "配置错误: Invalid Copilot CLI JSON " + file().string() + ": "},
  };
  for (const Case& c : cases) {
    fs::remove(file());
    if (c.before) put(*c.before);
    const std::string result = run("f", c.spec);
    const auto bytes = read_file(file());
    const std::string label = c.before.value_or("-") + " + " + c.spec.value_or("removal");
    if (result != "ok") {
      // A prefix match, because the JSON5 error goes on with the parser's detail after the path.
      EXPECT_TRUE(result.starts_with(c.after_or_error)) << result << " for " << label;
      EXPECT_EQ(bytes, c.before) << label;
      continue;
    }
    ASSERT_TRUE(bytes.has_value()) << label;
    auto value = formats::json5::parse(*bytes);
    ASSERT_TRUE(value.has_value()) << label;
    EXPECT_EQ(compact(*value), c.after_or_error) << label;
  }
  // Holds over the whole table: its one removal finds no "f" to park, and no row starts with an
  // options file.
  EXPECT_FALSE(fs::exists(options()));
}

TEST_F(CopilotMcpTest, RemovedSettingsWaitInTheOptionsFile) {
  // "note" is the user's key but not one of the two that are parked, so it is gone after the
  // removal.
  put(R"({"mcpServers":{"f":{"type":"local","command":"old","tools":["read"],"timeout":30,"note":"n"}}})");
  ASSERT_EQ(run("f", std::nullopt), "ok");
  EXPECT_EQ(servers(), R"({"mcpServers":{}})");
  EXPECT_EQ(read_file(options()), "{\n  \"f\": {\n    \"tools\": [\n      \"read\"\n    ],\n    \"timeout\": 30\n  }\n}");

  ASSERT_EQ(run("f", R"({"command":"new"})"), "ok");
  // The parked object is the base of the new entry, so "tools" and "timeout" now precede the
  // engine's members.
  EXPECT_EQ(servers(), R"({"mcpServers":{"f":{"tools":["read"],"timeout":30,"command":"new","type":"local","args":[]}}})");
  // Taking back the last parked copy leaves an empty object, not a missing file.
  EXPECT_EQ(read_file(options()), "{}");

  // An entry without Copilot-only settings drops a parked copy; an absent id leaves it alone.
  put_options(R"({"f":{"timeout":1},"g":{"timeout":2}})");
  put(R"({"mcpServers":{"f":{"command":"x"}}})");
  ASSERT_EQ(run("f", std::nullopt), "ok");
  EXPECT_EQ(compact(parse(*read_file(options()))), R"({"g":{"timeout":2}})");
  const auto kept = read_file(options());
  ASSERT_EQ(run("absent", std::nullopt), "ok");
  EXPECT_EQ(read_file(options()), kept);

  put_options("");
  EXPECT_EQ(run("f", R"({"command":"x"})"), "配置错误: Invalid GitHub Copilot CLI MCP options file " + options().string());
}

TEST_F(CopilotMcpTest, AFailingCopilotWritePutsTheOptionsBack) {
  // The spacing and final line feed would be lost by rewriting the parsed value, so an exact match
  // proves the saved bytes came back.
  const std::string earlier = "{\"f\": {\"timeout\": 1}, \"x\": {}}\n";
  put_options(earlier);
  // Copilot's folder turns into a file once the options are written: its write fails for real.
  set_before_mcp_write_hook_for_tests([&](const fs::path&) {
    // By now both files have been read and the options written, with "f" taken out; only the write
    // below ".copilot" is left to fail.
    fs::remove_all(home_.path() / ".copilot");
    home_.write(".copilot", "not a folder");
  });
  const std::string result = run("f", R"({"command":"npx"})");
  EXPECT_NE(result, "ok");
  EXPECT_EQ(read_file(options()), earlier);

  // No options file before: none after.
  fs::remove(options());
  // The blocking file must go before `put` can create the folder again. The hook is still set, so
  // this run fails in the same way.
  fs::remove(home_.path() / ".copilot");
  put(R"({"mcpServers":{"f":{"command":"x","tools":["a"]}}})");
  EXPECT_NE(run("f", std::nullopt), "ok");
  // The removal parked "tools" in a new options file; the restore has to delete it.
  EXPECT_FALSE(fs::exists(options()));
}

TEST_F(CopilotMcpTest, AFaultPutsTheOptionsBackAndContinues) {
  const std::string earlier = "{\"f\": {\"timeout\": 1}}";
  put_options(earlier);
  set_before_mcp_write_hook_for_tests([](const fs::path&) { throw std::runtime_error("disk on fire"); });
  EXPECT_THROW((void)sync("f", parse(R"({"command":"npx"})")), std::runtime_error);
  EXPECT_EQ(read_file(options()), earlier);
  // The throw comes before Copilot's write, so its file was never created.
  EXPECT_FALSE(fs::exists(file()));
  // The lock is usable again after the fault.
  set_before_mcp_write_hook_for_tests(nullptr);
  EXPECT_EQ(run("f", R"({"command":"npx"})"), "ok");
}

// A hand-made JSONC file (comments, tabs, CR LF, trailing commas, the user's servers and keys):
// a write changes only the engine's entries and keeps the comments; a removal takes one out.
TEST_F(CopilotMcpTest, GoldenWriteAndRemoval) {
  put(*read_file("testdata/copilot/mcp-config.json"));
  ASSERT_EQ(run("files", R"({"command":"npx","args":["-y","files"],"env":{"TOKEN":"t"}})"), "ok");
  ASSERT_EQ(run("docs", R"({"type":"streamable-http","url":"https://docs.example/mcp"})"), "ok");
  EXPECT_GOLDEN(file(), "testdata/copilot/mcp-config.after_write.json", 0600u);
  ASSERT_EQ(run("files", std::nullopt), "ok");
  EXPECT_GOLDEN(file(), "testdata/copilot/mcp-config.after_remove.json", 0600u);
  // These values come from the starting file: the write of "files" kept them and the removal
  // parked them.
  EXPECT_EQ(compact(parse(*read_file(options()))), R"({"files":{"tools":["read"],"timeout":30}})");
}

}  // namespace
}  // namespace vevodaz::mcp::copilot
