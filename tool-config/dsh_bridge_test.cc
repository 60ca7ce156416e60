// DeepSeek Harness connected from the page: a plan imported over the user's own harness setup, its
// status, and the disconnect that hands the user's profiles and keys back.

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

class DshBridgeTest : public bridge_test::BridgeTest {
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

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"deepseek","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-dsh","models":["deepseek-v4","deepseek-r2"],
      "model":"deepseek-v4","note":"harness plan"})"))));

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

  expect_connected(config, "deepseek", "harness plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("deepseek")));
  EXPECT_EQ(read_file(profile("web")), std::string(kUsersDshProfile));
  EXPECT_EQ(read_file(profile("desktop")), std::string(kUsersDshProfile));
  const std::string after = read_file(credentials()).value_or("");
  EXPECT_NE(after.find("MY_LLM_KEY: sk-mine"), std::string::npos) << after;
  EXPECT_EQ(after.find("sk-dsh"), std::string::npos) << after;
  expect_disconnected(config, "deepseek", AppType::Dsh);
  for (const auto& entry : fs::recursive_directory_iterator(home_.path() / ".dsh")) {
    EXPECT_FALSE(entry.path().string().ends_with(".lock")) << entry.path();
  }
}

}  // namespace
}  // namespace vevodaz::tool_config
