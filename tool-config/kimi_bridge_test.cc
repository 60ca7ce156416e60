// Kimi Code connected from the page: a plan imported over the user's own config.toml, its status,
// and the disconnect that hands the user's configuration back byte for byte.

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

// The user's own Kimi Code setup: comments, their provider and model in use, other tables.
constexpr std::string_view kUsersKimiConfig =
    "# my Kimi setup\n"
    "default_model = \"mine-1\"   # the one I use\n"
    "\n"
    "[loop_control]\n"
    "max_steps_per_run = 50\n"
    "\n"
    "[providers.mine]\n"
    "type = \"openai\"\n"
    "base_url = \"https://llm.mine.example/v1\"\n"
    "api_key = \"sk-mine\"   # keep\n"
    "\n"
    "[models.mine-1]\n"
    "provider = \"mine\"\n"
    "model = \"mine-large\"\n"
    "max_context_size = 65536\n";

class KimiBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path config() const { return home_.path() / ".kimi-code" / "config.toml"; }

};

TEST_F(KimiBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".kimi-code/config.toml", kUsersKimiConfig);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"kimi-code","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-kimi","models":["kimi-k2","kimi-k2-turbo"],
      "model":"kimi-k2","note":"kimi plan"})"))));

  // Our provider and its models join the user's; the user's lines stay.
  const std::string text = read_file(this->config()).value_or("");
  EXPECT_TRUE(text.starts_with("# my Kimi setup\n")) << text;
  EXPECT_NE(text.find("[providers.mine]\ntype = \"openai\"\nbase_url = \"https://llm.mine.example/v1\"\n"
                      "api_key = \"sk-mine\"   # keep\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("https://api.vantrel.example/v1"), std::string::npos) << text;
  EXPECT_NE(text.find("kimi-k2-turbo"), std::string::npos) << text;
  EXPECT_NE(text.find("sk-kimi"), std::string::npos) << text;
  EXPECT_EQ(file_mode(this->config()), 0600u);

  expect_connected(config, "kimi-code", "kimi plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("kimi-code")));
  EXPECT_EQ(read_file(this->config()), std::string(kUsersKimiConfig));
  expect_disconnected(config, "kimi-code", AppType::Kimi);
}

}  // namespace
}  // namespace vevodaz::tool_config
