// WorkBuddy connected from the page: a plan imported over the user's own "models.json", its status,
// and the disconnect that hands the user's cards back.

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

// The user's own WorkBuddy models: a card of their own, the model list they picked from, a setting.
constexpr std::string_view kUsersModels = R"({
  "models": [
    {
      "id": "local-qwen",
      "name": "Qwen at home",
      "vendor": "Home",
      "url": "http://localhost:8080/v1/chat/completions",
      "apiKey": "sk-home"
    }
  ],
  "availableModels": [
    "local-qwen"
  ],
  "theme": "dark"
}
)";

class WorkBuddyBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path models() const { return home_.path() / ".workbuddy" / "models.json"; }

};

TEST_F(WorkBuddyBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".workbuddy/models.json", kUsersModels);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"work-buddy","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-wb","models":["v-large","v-small"],
      "model":"v-large","note":"workbuddy plan"})"))));

  // Our cards follow the user's; their card, their pick list and their setting stay.
  const auto doc = json_file(models());
  const std::string text = compact(doc);
  EXPECT_TRUE(text.starts_with(R"({"models":[{"id":"local-qwen","name":"Qwen at home","vendor":"Home",)")) << text;
  EXPECT_NE(text.find(R"("id":"v-large")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":"v-small")"), std::string::npos) << text;
  EXPECT_NE(text.find("sk-wb"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("availableModels":["local-qwen","v-large","v-small"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("theme":"dark")"), std::string::npos) << text;
  EXPECT_EQ(file_mode(models()), 0600u);

  expect_connected(config, "work-buddy", "workbuddy plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("work-buddy")));
  EXPECT_EQ(read_file(models()), std::string(kUsersModels));
  expect_disconnected(config, "work-buddy", AppType::WorkBuddy);
}

}  // namespace
}  // namespace vevodaz::tool_config
