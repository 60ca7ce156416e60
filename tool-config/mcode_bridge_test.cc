// MiniMax Code connected from the page: a plan imported over the user's own config.yaml, its
// status, and the disconnect that hands the user's configuration back.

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
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::succeeded;

// The user's own MiniMax Code setup, as the tool itself writes it: a setting, a signed-in
// account and a provider of their own that the default model uses.
constexpr std::string_view kUsersMcodeConfig =
    "theme: dark\n"
    "defaultModel: custom_provider:mine/mine-large\n"
    "custom_provider:\n"
    "  minimax-cn:\n"
    "    kind: minimax\n"
    "    token: t-123\n"
    "  mine:\n"
    "    kind: custom\n"
    "    api: openai-completions\n"
    "    options:\n"
    "      baseURL: https://llm.mine.example/v1\n"
    "      apiKey: sk-mine\n"
    "    models:\n"
    "      mine-large: {}\n";

class McodeBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path config() const { return home_.path() / ".minimax" / "config.yaml"; }

};

TEST_F(McodeBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".minimax/config.yaml", kUsersMcodeConfig);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"minimax-code","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-mm","models":["MiniMax-M2","MiniMax-M2-fast"],
      "model":"MiniMax-M2","note":"minimax plan"})"))));

  // Our entry joins the user's; their account, provider and default model stay.
  const std::string text = read_file(this->config()).value_or("");
  EXPECT_TRUE(text.starts_with(std::string(kUsersMcodeConfig))) << text;
  EXPECT_NE(text.find("https://api.vantrel.example/v1"), std::string::npos) << text;
  EXPECT_NE(text.find("MiniMax-M2-fast"), std::string::npos) << text;
  EXPECT_EQ(file_mode(this->config()), 0600u);

  expect_connected(config, "minimax-code", "minimax plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("minimax-code")));
  EXPECT_EQ(read_file(this->config()), std::string(kUsersMcodeConfig));
  expect_disconnected(config, "minimax-code", AppType::Mcode);
}

}  // namespace
}  // namespace vevodaz::tool_config
