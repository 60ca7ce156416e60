// Oh My Pi connected from the page: a plan imported over the user's own models.yml, its status,
// and the disconnect that hands the user's file back byte for byte.

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/provider_service.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using services::provider::ProviderService;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::succeeded;

// The user's own models file: comments, another top-level key, a quoted value and a provider of
// their own, with a comment that leads nothing.
constexpr std::string_view kUsersModels =
    "# Oh My Pi models, edited by hand\n"
    "providers:\n"
    "  # local first\n"
    "  ollama:\n"
    "    baseUrl: 'http://127.0.0.1:11434/v1'\n"
    "    api: openai-completions\n"
    "    auth: none\n"
    "    models:\n"
    "      - id: qwen3:32b\n"
    "\n"
    "modelRoles:\n"
    "  default: ollama/qwen3:32b\n";

class OmpBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path models() const { return home_.path() / ".omp" / "agent" / "models.yml"; }

};

TEST_F(OmpBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".omp/agent/models.yml", kUsersModels);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"oh-my-pi","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-omp","models":["vantrel-large","vantrel-small"],
      "model":"vantrel-large","note":"omp plan"})"))));

  // Our entry joins the end of the providers block (before the blank line that leads the next
  // key); every line of the user's stays as it was.
  const std::string text = read_file(models()).value_or("");
  const std::string users(kUsersModels);
  const std::size_t roles = users.find("\nmodelRoles:");
  EXPECT_TRUE(text.starts_with(users.substr(0, roles))) << text;
  EXPECT_TRUE(text.ends_with(users.substr(roles))) << text;
  EXPECT_NE(text.find("https://api.vantrel.example/v1"), std::string::npos) << text;
  EXPECT_NE(text.find("vantrel-small"), std::string::npos) << text;
  EXPECT_NE(text.find("sk-omp"), std::string::npos) << text;
  EXPECT_EQ(file_mode(models()), 0600u);

  expect_connected(config, "oh-my-pi", "omp plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("oh-my-pi")));
  EXPECT_EQ(read_file(models()), users);
  expect_disconnected(config, "oh-my-pi", AppType::Omp);
  auto rows = ProviderService::list(*config.state(), AppType::Omp);
  ASSERT_TRUE(rows.has_value()) << rows.error().to_string();
  EXPECT_NE(rows->find("ollama"), nullptr);  // the user's own entry is listed, untouched
}

}  // namespace
}  // namespace vevodaz::tool_config
