// Kimi Code connected from the page: a plan imported over the user's own config.toml, its status,
// and the disconnect that hands the user's configuration back byte for byte.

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

class KimiBridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path config() const { return home_.path() / ".kimi-code" / "config.toml"; }

};

TEST_F(KimiBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".kimi-code/config.toml", kUsersKimiConfig);

  auto opened = ToolConfig::open_here(own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ToolConfig& config = *opened->config;

  auto applied = config.run_apply(json(R"({"tool":"kimi-code","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-kimi","models":["kimi-k2","kimi-k2-turbo"],
      "model":"kimi-k2","note":"kimi plan"})"));
  ASSERT_TRUE(applied.has_value()) << compact(applied.error().to_wire());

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

  const boost::json::object connected = status(config, "kimi-code");
  EXPECT_EQ(connected.at("state"), "connected") << compact(connected);
  EXPECT_EQ(connected.at("note"), "kimi plan") << compact(connected);

  auto disconnected = config.run_disconnect("kimi-code");
  ASSERT_TRUE(disconnected.has_value()) << compact(disconnected.error().to_wire());
  EXPECT_EQ(read_file(this->config()), std::string(kUsersKimiConfig));
  EXPECT_EQ(status(config, "kimi-code").at("state"), "not_connected");
  auto rows = ProviderService::list(*config.state(), AppType::Kimi);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  for (const auto& [id, p] : *rows) EXPECT_NE(p.name, "vantrel") << id;
}

}  // namespace
}  // namespace vevodaz::tool_config
