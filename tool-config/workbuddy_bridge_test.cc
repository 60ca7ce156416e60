// WorkBuddy connected from the page: a plan imported over the user's own "models.json", its status,
// and the disconnect that hands the user's cards back.

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/provider_service.h"
#include "testing/temp_home.h"
#include "tool-config/own/writers.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using services::provider::ProviderService;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

using bridge_test::compact;
using bridge_test::json;
using bridge_test::status;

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

class WorkBuddyBridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path models() const { return home_.path() / ".workbuddy" / "models.json"; }

};

TEST_F(WorkBuddyBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".workbuddy/models.json", kUsersModels);

  auto opened = ToolConfig::open_here(own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ToolConfig& config = *opened->config;

  auto applied = config.run_apply(json(R"({"tool":"work-buddy","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-wb","models":["v-large","v-small"],
      "model":"v-large","note":"workbuddy plan"})"));
  ASSERT_TRUE(applied.has_value()) << compact(applied.error().to_wire());

  // Our cards follow the user's; their card, their pick list and their setting stay.
  const auto doc = json(read_file(models()).value_or("null"));
  const std::string text = compact(doc);
  EXPECT_TRUE(text.starts_with(R"({"models":[{"id":"local-qwen","name":"Qwen at home","vendor":"Home",)")) << text;
  EXPECT_NE(text.find(R"("id":"v-large")"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("id":"v-small")"), std::string::npos) << text;
  EXPECT_NE(text.find("sk-wb"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("availableModels":["local-qwen","v-large","v-small"])"), std::string::npos) << text;
  EXPECT_NE(text.find(R"("theme":"dark")"), std::string::npos) << text;
  EXPECT_EQ(file_mode(models()), 0600u);

  const boost::json::object connected = status(config, "work-buddy");
  EXPECT_EQ(connected.at("state"), "connected") << compact(connected);
  EXPECT_EQ(connected.at("note"), "workbuddy plan") << compact(connected);

  auto disconnected = config.run_disconnect("work-buddy");
  ASSERT_TRUE(disconnected.has_value()) << compact(disconnected.error().to_wire());
  EXPECT_EQ(read_file(models()), std::string(kUsersModels));
  EXPECT_EQ(status(config, "work-buddy").at("state"), "not_connected");
  auto rows = ProviderService::list(*config.state(), AppType::WorkBuddy);
  ASSERT_TRUE(rows.has_value());
  for (const auto& [id, p] : *rows) EXPECT_NE(p.name, "vantrel") << id;
}

}  // namespace
}  // namespace vevodaz::tool_config
