// OpenCode connected from the page: a plan imported over the user's own opencode.jsonc, its status,
// and the disconnect that hands the user's providers and default model back.

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

using bridge_test::compact;
using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::succeeded;

// The user's own setup: comments, a provider and a default model of their own, MCP servers and
// plugins the engine never touches.
constexpr std::string_view kOpencodeHead =
    "// my OpenCode\n"
    "{\n"
    "  \"$schema\": \"https://opencode.ai/config.json\",\n"
    "  \"theme\": \"tokyonight\", // dark\n";
constexpr std::string_view kOpencodeUsers =
    "// my OpenCode\n"
    "{\n"
    "  \"$schema\": \"https://opencode.ai/config.json\",\n"
    "  \"theme\": \"tokyonight\", // dark\n"
    "  \"model\": \"mine/large\",\n"
    "  \"provider\": {\n"
    "    \"mine\": {\n"
    "      \"npm\": \"@ai-sdk/openai-compatible\",\n"
    "      \"options\": { \"baseURL\": \"https://llm.mine.example/v1\" },\n"
    "      \"models\": { \"large\": {} }\n"
    "    }\n"
    "  },\n"
    "  \"mcp\": { \"fs\": { \"type\": \"local\", \"command\": [\"npx\", \"fs\"] } },\n"
    "  \"plugin\": [\"my-plugin\"]\n"
    "}\n";
constexpr std::string_view kOpencodeTail =
    "  \"mcp\": { \"fs\": { \"type\": \"local\", \"command\": [\"npx\", \"fs\"] } },\n"
    "  \"plugin\": [\"my-plugin\"]\n"
    "}\n";

class OpenCodeBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path file() const { return home_.path() / ".config" / "opencode" / "opencode.jsonc"; }
  boost::json::value on_disk() const { return bridge_test::json5_file(file()); }

};

TEST_F(OpenCodeBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".config/opencode/opencode.jsonc", kOpencodeUsers);
  const boost::json::value users = on_disk();

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"open-code","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-code","models":["code-large","code-small"],
      "model":"code-large","note":"code plan"})"))));

  // Our provider joins the user's; our main model becomes the default; the rest is theirs.
  const boost::json::value after = on_disk();
  const auto& providers = after.at("provider").as_object();
  ASSERT_EQ(providers.size(), 2u) << compact(after);
  EXPECT_EQ(providers.at("mine"), users.at("provider").at("mine"));
  std::string ours;
  for (const auto& e : providers) {
    if (e.key() != "mine") ours = std::string(e.key());
  }
  const std::string entry = compact(providers.at(ours));
  EXPECT_NE(entry.find("https://api.vantrel.example/v1"), std::string::npos) << entry;
  EXPECT_NE(entry.find("code-small"), std::string::npos) << entry;
  EXPECT_EQ(after.at("model"), boost::json::value(ours + "/code-large")) << compact(after);
  const std::string text = read_file(file()).value_or("");
  EXPECT_TRUE(text.starts_with(kOpencodeHead)) << text;
  EXPECT_TRUE(text.ends_with(kOpencodeTail)) << text;
  EXPECT_FALSE(fs::exists(file().parent_path() / "opencode.json"));

  expect_connected(config, "open-code", "code plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("open-code")));
  // The user's configuration as data, and their bytes around what the engine changed.
  EXPECT_EQ(on_disk(), users) << read_file(file()).value_or("");
  const std::string back = read_file(file()).value_or("");
  EXPECT_TRUE(back.starts_with(kOpencodeHead)) << back;
  EXPECT_TRUE(back.ends_with(kOpencodeTail)) << back;
  expect_disconnected(config, "open-code", AppType::OpenCode);
}

}  // namespace
}  // namespace vevodaz::tool_config
