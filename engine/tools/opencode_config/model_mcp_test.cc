// OpenCode's default model and MCP entries.

#include "engine/tools/opencode_config/model_mcp.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/tools/opencode_config/document.h"
#include "testing/temp_home.h"

namespace vevodaz::opencode_config {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

// Works on opencode.json alone, which is the chosen file as long as the temporary home has no
// opencode.jsonc.
class OpenCodeModelMcpTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path path() const { return home_.path() / ".config/opencode/opencode.json"; }
  void write(std::string_view bytes) { home_.write(".config/opencode/opencode.json", bytes); }
  boost::json::value value() { return read_opencode_config_from_path(path()).value(); }
};

TEST_F(OpenCodeModelMcpTest, DefaultModelIsTrimmedAndMustNameProviderAndModel) {
  // No slash, no provider, no model, only blanks, and a model part that turns out empty once the
  // blanks are trimmed.
  for (std::string_view bad : {"gpt-5", "/gpt-5", "vantrel/", "  ", " vantrel/ "}) {
    auto r = set_default_model(bad);
    ASSERT_FALSE(r.has_value()) << bad;
    // The message quotes the trimmed text. For " vantrel/ " the first kept index is 1 and the last
    // 8, so 8 characters are taken: "vantrel/".
    const std::string trimmed(bad.find_first_not_of(' ') == std::string_view::npos
                                  ? ""
                                  : bad.substr(bad.find_first_not_of(' '), bad.find_last_not_of(' ') -
                                                                               bad.find_first_not_of(' ') + 1));
    EXPECT_EQ(r.error().to_string(), "无效输入: OpenCode model must be \"<provider>/<model>\": " + trimmed);
  }
  EXPECT_FALSE(fs::exists(path()));  // refused before any file is touched

  // The second slash belongs to the model name and is stored with it.
  ASSERT_TRUE(set_default_model("\n  openrouter/anthropic/claude \t").has_value());
  EXPECT_EQ(get_default_model().value(), "openrouter/anthropic/claude");

  // A model of the wrong type reads as none, not as an error.
  write(R"({"model": 5})");
  EXPECT_EQ(get_default_model().value(), std::nullopt);
}

TEST_F(OpenCodeModelMcpTest, McpEntriesAreStoredAsGivenAndAnEmptiedObjectStays) {
  // The array cannot hold named servers, so it is replaced and "junk" is lost, while "theme"
  // survives.
  write(R"({"mcp": ["junk"], "theme": "x"})");
  ASSERT_TRUE(set_mcp_server("fs", formats::json::parse(R"({"type":"local","command":["npx","fs"]})").value())
                  .has_value());
  EXPECT_EQ(value(), formats::json::parse(R"({"mcp":{"fs":{"type":"local","command":["npx","fs"]}},"theme":"x"})").value());
  ASSERT_TRUE(set_mcp_server("web", formats::json::parse(R"({"type":"remote","url":"u"})").value()).has_value());
  ASSERT_TRUE(remove_mcp_server("fs").has_value());
  ASSERT_TRUE(remove_mcp_server("web").has_value());
  EXPECT_EQ(value(), formats::json::parse(R"({"mcp":{},"theme":"x"})").value());

  // Removal, unlike setting, leaves an "mcp" of the wrong type alone. Comparing bytes shows that
  // the layout is untouched too.
  const std::string not_object = "{\"mcp\": 3}\n";
  write(not_object);
  ASSERT_TRUE(remove_mcp_server("fs").has_value());
  EXPECT_EQ(read_file(path()), not_object);
}

}  // namespace
}  // namespace vevodaz::opencode_config
