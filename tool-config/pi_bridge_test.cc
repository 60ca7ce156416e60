// Pi connected from the page: a plan imported over the user's own "models.json", its status, and
// the disconnect that hands the user's providers back.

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

class PiBridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path models() const { return home_.path() / ".pi" / "agent" / "models.json"; }

};

TEST_F(PiBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".pi/agent/models.json", kUsersModels);

  auto opened = ToolConfig::open_here(own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ToolConfig& config = *opened->config;

  auto applied = config.run_apply(json(R"({"tool":"pi","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-pi","models":["v-large","v-small"],
      "model":"v-large","note":"pi plan"})"));
  ASSERT_TRUE(applied.has_value()) << compact(applied.error().to_wire());

  // Our provider joins the user's in the catalog; theirs stays first and unchanged.
  const auto doc = json(read_file(models()).value_or("null"));
  const auto& providers = doc.at("providers").as_object();
  ASSERT_EQ(providers.size(), 2u) << compact(doc);
  EXPECT_EQ(providers.begin()->key(), "ollama");
  EXPECT_EQ(compact(providers.at("ollama")), compact(json(kUsersModels).at("providers").at("ollama")));
  const std::string ours = compact(std::next(providers.begin())->value());
  EXPECT_NE(ours.find("https://api.vantrel.example/v1"), std::string::npos) << ours;
  EXPECT_NE(ours.find("sk-pi"), std::string::npos) << ours;
  EXPECT_NE(ours.find("v-small"), std::string::npos) << ours;
  EXPECT_EQ(file_mode(models()), 0600u);

  const boost::json::object connected = status(config, "pi");
  EXPECT_EQ(connected.at("state"), "connected") << compact(connected);
  EXPECT_EQ(connected.at("note"), "pi plan") << compact(connected);

  auto disconnected = config.run_disconnect("pi");
  ASSERT_TRUE(disconnected.has_value()) << compact(disconnected.error().to_wire());
  EXPECT_EQ(read_file(models()), std::string(kUsersModels));
  EXPECT_EQ(status(config, "pi").at("state"), "not_connected");
  auto rows = ProviderService::list(*config.state(), AppType::Pi);
  ASSERT_TRUE(rows.has_value());
  for (const auto& [id, p] : *rows) EXPECT_NE(p.name, "vantrel") << id;
}

}  // namespace
}  // namespace vevodaz::tool_config
