/*
 * Checks the conversion into OpenCode's form on its own first, then the sync with a real
 * configuration in a temporary home. The conversion runs from a table whose second column holds
 * either the entry or the error. The sync tests cover an absent directory, one that cannot be
 * examined, a refused spec, and a sequence of writes and a removal compared with golden files.
 */
#include "engine/mcp/opencode.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/tools/opencode_config.h"
#include "testing/golden.h"
#include "testing/temp_home.h"

namespace vevodaz::mcp::opencode {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

// Dereferences the result unchecked, so the text must be valid JSON.
boost::json::value parse(std::string_view text) { return *formats::json::parse(text); }
std::string compact(const boost::json::value& v) { return *formats::json::write_compact(v); }

TEST(OpenCodeEntry, SpecBecomesOpenCodesOwnForm) {
  struct Case {
    std::string spec;
    std::string entry_or_error;
  };
  // Empty "env" and "headers" vanish, and so do "cwd" and "timeout", which the conversion does not
  // carry over. A "url" outweighs a "type" of stdio. "streamable-http" is an unknown type here and
  // gives an error instead of being normalized.
  const std::vector<Case> cases = {
      {R"({"command":"npx","args":["-y","pkg"],"env":{"K":"V"},"cwd":"/tmp"})",
       R"({"type":"local","command":["npx","-y","pkg"],"environment":{"K":"V"},"enabled":true})"},
      {R"({"command":"npx","env":{}})", R"({"type":"local","command":["npx"],"enabled":true})"},
      // Arguments are copied whatever their type; a command that is no text becomes "".
      {R"({"type":"stdio","command":"x","args":[1,null]})", R"({"type":"local","command":["x",1,null],"enabled":true})"},
      {R"({"args":["a"]})", R"({"type":"local","command":["","a"],"enabled":true})"},
      {R"({"type":"http","url":"U","headers":{"A":"1"}})", R"({"type":"remote","url":"U","headers":{"A":"1"},"enabled":true})"},
      {R"({"type":"sse","url":"U","headers":{},"timeout":3})", R"({"type":"remote","url":"U","enabled":true})"},
      {R"({"type":"stdio","url":"U"})", R"({"type":"remote","url":"U","enabled":true})"},
      {R"({"type":"streamable-http","url":"U"})", "MCP 校验失败: Unknown MCP type: streamable-http"},
      {R"(["npx"])", "MCP 校验失败: MCP spec must be a JSON object"},
  };
  for (const Case& c : cases) {
    auto entry = opencode_entry(parse(c.spec));
    // Compared as compact text, so the order of the members counts too.
    EXPECT_EQ(entry ? compact(*entry) : entry.error().to_string(), c.entry_or_error) << c.spec;
  }
}

class OpenCodeSyncTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path dir() const { return home_.path() / ".config/opencode"; }
};

TEST_F(OpenCodeSyncTest, WithoutOpenCodeNothingIsCreated) {
  EXPECT_EQ(should_sync_opencode_mcp().value(), false);
  EXPECT_TRUE(sync_single_server_to_opencode("files", parse(R"({"command":"npx"})")).has_value());
  // Success alone would not show that the sync skipped the write; the directory must still be
  // missing.
  EXPECT_FALSE(fs::exists(dir()));
}

TEST_F(OpenCodeSyncTest, AnUnexaminableDirectoryIsAnError) {
  // A link loop in place of the directory: its existence cannot be determined.
  fs::create_directories(home_.path() / ".config");
  // The link points to itself. Following it fails with an error, where a missing directory would
  // just give false.
  fs::create_symlink(dir(), dir());
  auto present = should_sync_opencode_mcp();
  ASSERT_FALSE(present.has_value());
  // The text after the path is the system's own message, so only the start is compared.
  EXPECT_TRUE(present.error().to_string().starts_with("IO 错误: " + dir().string() + ": ")) << present.error().to_string();
  // The sync must pass this error on and not take it for an absent OpenCode.
  EXPECT_FALSE(sync_single_server_to_opencode("files", parse(R"({"command":"npx"})")).has_value());
}

// The file already holds a "files" entry, so a sync that cleared the old entry before checking the
// spec would show up in the bytes.
TEST_F(OpenCodeSyncTest, RefusedSpecLeavesTheFileAlone) {
  const std::string before = "{\"mcp\": {\"files\": {\"type\": \"local\", \"command\": [\"old\"]}}}\n";
  home_.write(".config/opencode/opencode.json", before);
  EXPECT_FALSE(sync_single_server_to_opencode("files", parse(R"({"type":"ws","url":"U"})")).has_value());
  EXPECT_EQ(read_file(dir() / "opencode.json"), before);
}

// A hand-made JSONC file (comments, tabs, CR LF, trailing commas, the user's own servers): a
// write replaces the engine's entry whole and appends a new one; a removal takes one out; the
// rest stays byte for byte.
TEST_F(OpenCodeSyncTest, GoldenWriteAndRemoval) {
  const fs::path file = home_.write(".config/opencode/opencode.jsonc", *read_file("testdata/opencode/opencode.jsonc"));
  // Replaces the entry the file already has under this name, while the "docs" write below adds a
  // new one; the first golden file covers both.
  ASSERT_TRUE(sync_single_server_to_opencode("files", parse(R"({"command":"npx","args":["-y","files"]})")).has_value());
  ASSERT_TRUE(sync_single_server_to_opencode("docs", parse(R"({"type":"http","url":"https://docs.example/mcp","headers":{"Authorization":"Bearer t"}})"))
                  .has_value());
  EXPECT_GOLDEN(file, "testdata/opencode/opencode.after_write.jsonc", std::nullopt);
  // Removal has no wrapper in this namespace and goes straight to opencode_config. It works on the
  // file the two writes left.
  ASSERT_TRUE(opencode_config::remove_mcp_server("files").has_value());
  EXPECT_GOLDEN(file, "testdata/opencode/opencode.after_remove.jsonc", std::nullopt);
}

}  // namespace
}  // namespace vevodaz::mcp::opencode
