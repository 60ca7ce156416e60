// GitHub Copilot CLI connected from the page: a plan imported over the user's own providers.json,
// its status, and the disconnect that hands the user's cards back.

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

using bridge_test::compact;
using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::json_file;
using bridge_test::succeeded;

// The user's own setup: a card of theirs with two models, a key the engine does not manage, and the
// CLI's own model selected in settings.json.
constexpr std::string_view kUsersProviders = R"({
  "providers": [
    {
      "name": "mine",
      "type": "anthropic",
      "baseUrl": "https://llm.mine.example",
      "apiKey": "sk-mine"
    }
  ],
  "models": [
    {
      "id": "mine-large",
      "provider": "mine"
    },
    {
      "id": "mine-small",
      "provider": "mine",
      "maxPromptTokens": 9000
    }
  ],
  "experimental": {
    "cache": true
  }
}
)";
constexpr std::string_view kUsersSettings = "{\n  // mine\n  \"model\": \"claude-sonnet-4.5\",\n  \"theme\": \"dark\",\n}\n";

class CopilotBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path providers() const { return home_.path() / ".copilot" / "providers.json"; }
  fs::path settings() const { return home_.path() / ".copilot" / "settings.json"; }

};

TEST_F(CopilotBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".copilot/providers.json", kUsersProviders);
  home_.write(".copilot/settings.json", kUsersSettings);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"copilot-cli","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-cp","models":["gpt-5","gpt-5-mini"],
      "model":"gpt-5","note":"copilot plan"})"))));

  // Our card and its models join the user's; their card, models and other keys stay as they were.
  const boost::json::value doc = json_file(providers());
  const auto& cards = doc.at("providers").as_array();
  ASSERT_EQ(cards.size(), 2u) << compact(doc);
  EXPECT_EQ(cards[0], json(R"({"name":"mine","type":"anthropic","baseUrl":"https://llm.mine.example","apiKey":"sk-mine"})"));
  EXPECT_EQ(cards[1].at("baseUrl"), "https://api.vantrel.example/v1") << compact(doc);
  EXPECT_EQ(cards[1].at("apiKey"), "sk-cp") << compact(doc);
  const std::string ours(cards[1].at("name").as_string());
  const auto& models = doc.at("models").as_array();
  ASSERT_GE(models.size(), 4u) << compact(doc);
  EXPECT_EQ(models[0], json(R"({"id":"mine-large","provider":"mine"})"));
  EXPECT_EQ(models[1], json(R"({"id":"mine-small","provider":"mine","maxPromptTokens":9000})"));
  EXPECT_EQ(models[2].at("id"), "gpt-5") << compact(doc);
  EXPECT_EQ(models[2].at("provider"), ours.c_str());
  EXPECT_EQ(doc.at("experimental"), json(R"({"cache":true})"));
  EXPECT_EQ(file_mode(providers()), 0600u);
  EXPECT_EQ(read_file(settings()), std::string(kUsersSettings)) << "settings.json is the CLI's own";

  expect_connected(config, "copilot-cli", "copilot plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("copilot-cli")));
  EXPECT_EQ(read_file(providers()), std::string(kUsersProviders));
  EXPECT_EQ(read_file(settings()), std::string(kUsersSettings));
  expect_disconnected(config, "copilot-cli", AppType::Copilot);
  for (const auto& entry : fs::directory_iterator(home_.path() / ".copilot")) {
    const std::string name = entry.path().filename().string();
    EXPECT_TRUE(name == "providers.json" || name == "settings.json") << name;
  }
}

}  // namespace
}  // namespace vevodaz::tool_config
