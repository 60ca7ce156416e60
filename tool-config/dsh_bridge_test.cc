// DeepSeek Harness connected from the page: a plan imported over the user's own harness setup, its
// status, and the disconnect that hands the user's profiles and keys back.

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

// The user's own harness setup: a comment, another plugin item and a provider of their own in the
// web and desktop profiles, their key in the credentials document.
constexpr std::string_view kUsersDshProfile =
    "# my harness\n"
    "- id: shell-tools\n"
    "  config:\n"
    "    allow: [ls, cat]\n"
    "- id: llm-pi-ai\n"
    "  config:\n"
    "    providers:\n"
    "      mine:\n"
    "        api: openai-completions\n"
    "        baseURL: https://llm.mine.example/v1\n"
    "        apiKeyEnv: MY_LLM_KEY\n"
    "        models:\n"
    "          - id: mine-large\n";
constexpr std::string_view kUsersCredentials = "version: 1\nrefs:\n  MY_LLM_KEY: sk-mine\nrecords: {}\n";

class DshBridgeTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  fs::path profile(std::string_view name) const {
    return home_.path() / ".dsh" / "profiles" / std::string(name) / "cordis.patch.yml";
  }
  fs::path credentials() const { return home_.path() / ".dsh" / ".credentials.yaml"; }

};

TEST_F(DshBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".dsh/profiles/web/cordis.patch.yml", kUsersDshProfile);
  home_.write(".dsh/profiles/desktop/cordis.patch.yml", kUsersDshProfile);
  home_.write(".dsh/.credentials.yaml", kUsersCredentials);

  auto opened = ToolConfig::open_here(own::writers());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  ToolConfig& config = *opened->config;

  auto applied = config.run_apply(json(R"({"tool":"deepseek","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-dsh","models":["deepseek-v4","deepseek-r2"],
      "model":"deepseek-v4","note":"harness plan"})"));
  ASSERT_TRUE(applied.has_value()) << compact(applied.error().to_wire());

  // Both profiles gain our provider beside the user's; every other byte of theirs stays.
  for (const char* name : {"web", "desktop"}) {
    const std::string text = read_file(profile(name)).value_or("");
    EXPECT_TRUE(text.starts_with("# my harness\n- id: shell-tools\n  config:\n    allow: [ls, cat]\n")) << text;
    EXPECT_NE(text.find("      mine:\n        api: openai-completions\n"), std::string::npos) << text;
    EXPECT_NE(text.find("https://api.vantrel.example/v1"), std::string::npos) << text;
    EXPECT_NE(text.find("deepseek-r2"), std::string::npos) << text;
    EXPECT_EQ(text.find("sk-dsh"), std::string::npos) << "the key lives in the credentials document";
  }
  const std::string creds = read_file(credentials()).value_or("");
  EXPECT_NE(creds.find("MY_LLM_KEY: sk-mine"), std::string::npos) << creds;
  EXPECT_NE(creds.find("sk-dsh"), std::string::npos) << creds;
  EXPECT_EQ(file_mode(credentials()), 0600u);

  const boost::json::object connected = status(config, "deepseek");
  EXPECT_EQ(connected.at("state"), "connected") << compact(connected);
  EXPECT_EQ(connected.at("note"), "harness plan") << compact(connected);

  auto disconnected = config.run_disconnect("deepseek");
  ASSERT_TRUE(disconnected.has_value()) << compact(disconnected.error().to_wire());
  EXPECT_EQ(read_file(profile("web")), std::string(kUsersDshProfile));
  EXPECT_EQ(read_file(profile("desktop")), std::string(kUsersDshProfile));
  const std::string after = read_file(credentials()).value_or("");
  EXPECT_NE(after.find("MY_LLM_KEY: sk-mine"), std::string::npos) << after;
  EXPECT_EQ(after.find("sk-dsh"), std::string::npos) << after;
  EXPECT_EQ(status(config, "deepseek").at("state"), "not_connected");
  auto rows = ProviderService::list(*config.state(), AppType::Dsh);
  ASSERT_TRUE(rows.has_value());
  for (const auto& [id, p] : *rows) EXPECT_NE(p.name, "vantrel") << id;
  for (const auto& entry : fs::recursive_directory_iterator(home_.path() / ".dsh")) {
    EXPECT_FALSE(entry.path().string().ends_with(".lock")) << entry.path();
  }
}

}  // namespace
}  // namespace vevodaz::tool_config
