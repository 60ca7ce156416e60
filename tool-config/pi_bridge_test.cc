// Pi connected from the page: a plan imported over the user's own "models.json", its status, and
// the disconnect that hands the user's providers back.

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

// The user's own Pi catalog, written the way the Pi docs show it (strict JSON, two spaces).
constexpr std::string_view kUsersModels = R"({
  "providers": {
    "ollama": {
      "baseUrl": "http://localhost:11434/v1",
      "api": "openai-completions",
      "apiKey": "ollama",
      "models": [
        {
          "id": "llama3.1:8b"
        }
      ]
    }
  }
}
)";

class PiBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path models() const { return home_.path() / ".pi" / "agent" / "models.json"; }

};

TEST_F(PiBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".pi/agent/models.json", kUsersModels);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"pi","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-pi","models":["v-large","v-small"],
      "model":"v-large","note":"pi plan"})"))));

  // Our provider joins the user's in the catalog; theirs stays first and unchanged.
  const auto doc = json_file(models());
  const auto& providers = doc.at("providers").as_object();
  ASSERT_EQ(providers.size(), 2u) << compact(doc);
  EXPECT_EQ(providers.begin()->key(), "ollama");
  EXPECT_EQ(compact(providers.at("ollama")), compact(json(kUsersModels).at("providers").at("ollama")));
  const std::string ours = compact(std::next(providers.begin())->value());
  EXPECT_NE(ours.find("https://api.vantrel.example/v1"), std::string::npos) << ours;
  EXPECT_NE(ours.find("sk-pi"), std::string::npos) << ours;
  EXPECT_NE(ours.find("v-small"), std::string::npos) << ours;
  EXPECT_EQ(file_mode(models()), 0600u);

  expect_connected(config, "pi", "pi plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("pi")));
  EXPECT_EQ(read_file(models()), std::string(kUsersModels));
  expect_disconnected(config, "pi", AppType::Pi);
}

}  // namespace
}  // namespace vevodaz::tool_config
