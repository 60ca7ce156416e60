// Hermes connected from the page: a plan imported over the user's own "config.yaml", its status,
// and the disconnect that hands the user's catalog and model defaults back.

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/formats/yaml/reader.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::succeeded;

// The user's own Hermes setup: model defaults, a local provider of their own, other sections with
// comments and quoting the engine never touches.
constexpr std::string_view kUsersConfig =
    "# Hermes configuration\n"
    "model:\n"
    "  default: llama-3\n"
    "  provider: local-llama\n"
    "  context_length: 200000\n"
    "terminal:\n"
    "  backend: local   # keep\n"
    "  timeout: 180\n"
    "custom_providers:\n"
    "  - name: local-llama\n"
    "    base_url: http://localhost:8080/v1\n"
    "    models:\n"
    "      llama-3: {}\n"
    "display:\n"
    "  skin: 'default'\n";

class HermesBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path yaml_path() const { return home_.path() / ".hermes" / "config.yaml"; }

};

TEST_F(HermesBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".hermes/config.yaml", kUsersConfig);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"hermes","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-hermes","models":["v-large","v-small"],
      "model":"v-large","note":"hermes plan"})"))));

  // Our provider joins the user's in the catalog and becomes the default; the rest stays as written.
  const std::string text = read_file(yaml_path()).value_or("");
  EXPECT_TRUE(text.starts_with("# Hermes configuration\nmodel:\n  default: v-large\n")) << text;
  EXPECT_NE(text.find("terminal:\n  backend: local   # keep\n  timeout: 180\n"), std::string::npos) << text;
  EXPECT_NE(text.find("display:\n  skin: 'default'\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  - name: local-llama\n"), std::string::npos) << text;
  EXPECT_NE(text.find("https://api.vantrel.example/v1"), std::string::npos) << text;
  EXPECT_NE(text.find("v-small"), std::string::npos) << text;

  expect_connected(config, "hermes", "hermes plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("hermes")));

  // The user's configuration is back: the same document, their untouched sections byte for byte.
  const std::string after = read_file(yaml_path()).value_or("");
  EXPECT_EQ(formats::yaml::parse(after), formats::yaml::parse(kUsersConfig)) << after;
  EXPECT_NE(after.find("terminal:\n  backend: local   # keep\n  timeout: 180\n"), std::string::npos) << after;
  EXPECT_NE(after.find("display:\n  skin: 'default'\n"), std::string::npos) << after;
  EXPECT_EQ(after.find("vantrel"), std::string::npos) << after;
  expect_disconnected(config, "hermes", AppType::Hermes);
}

}  // namespace
}  // namespace vevodaz::tool_config
