// Claude Desktop connected from the page: a plan imported over a Claude Desktop the user already
// set up, its status, and the disconnect that hands the user's own configuration back.

#include <filesystem>
#include <string>

#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/services/provider/claude/direct.h"
#include "engine/tools/claude_desktop_config.h"
#include "testing/temp_home.h"
#include "tool-config/bridge_test_support.h"
#include "tool-config/tool_config.h"

namespace vevodaz::tool_config {
namespace {

namespace fs = std::filesystem;
using ::vevodaz::testing::read_file;

using bridge_test::compact;
using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::succeeded;

// Serves as both the entry id and the `appliedId` in the user's meta file, so applying a plan has
// an existing choice to replace and disconnecting has one to give back.
constexpr std::string_view kUsersProfile = "6a3c2d1e-0000-4000-8000-00000000beef";

// Resolves the Claude Desktop file locations under the temporary home, and lets tests seed and
// read those files by absolute path.
class DesktopBridgeTest : public bridge_test::BridgeTest {
 protected:
  void SetUp() override {
    // Must come before the paths are resolved and the layer is opened, so that both see the same
    // environment.
    home_.set_env("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
    services::provider::claude_direct::use_manual_time_for_testing();
    auto paths = claude_desktop_config::current_platform_paths();
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs with empty paths.
    ASSERT_TRUE(paths.has_value()) << paths.error().to_string();
    paths_ = *paths;
  }
  void TearDown() override {
    // The base class drops the opened layer first, so the settling below runs without it. The home
    // still exists then, as `home_` is destroyed after TearDown.
    BridgeTest::TearDown();
    EXPECT_TRUE(services::provider::claude_direct::settle_claude_tombstones().has_value());
  }

  // `home_.write` joins its argument to the home, so the absolute path is first reduced to the
  // part below it.
  void write(const fs::path& path, std::string_view bytes) { home_.write(fs::relative(path, home_.path()), bytes); }
  boost::json::value file(const fs::path& path) const { return bridge_test::json_file(path); }


  claude_desktop_config::ClaudeDesktopPaths paths_;
};

TEST_F(DesktopBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  // The user runs Claude Desktop with its own sign-in and keeps a gateway profile of their own.
  write(paths_.claude_config, R"({"globalShortcut": "Alt+Space", "deploymentMode": "1p"})");
  // Seeded without a `deploymentMode`, unlike the main config; the last comparison of this file
  // depends on that.
  write(paths_.claude_3p_config, R"({"mcpServers": {"files": {"command": "fs"}}})");
  write(paths_.meta, R"({"entries": [{"id": ")" + std::string(kUsersProfile) + R"(", "name": "mine"}],
      "appliedId": ")" + std::string(kUsersProfile) + R"("})");
  // Snapshots are taken before the layer opens. They hold parsed JSON, so later comparisons ignore
  // whitespace and the order of object keys.
  const boost::json::value users_config = file(paths_.claude_config);
  const boost::json::value users_meta = file(paths_.meta);

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"claude-desktop","name":"vantrel",
      "baseUrl":"https://api.vantrel.example","apiKey":"sk-desk","models":["claude-sonnet-4-5","claude-opus-4-1"],
      "model":"claude-sonnet-4-5","note":"desk plan"})"))));

  // Claude Desktop now applies our gateway profile; the user's keys and profile entry stay.
  EXPECT_EQ(file(paths_.claude_config), json(R"({"globalShortcut":"Alt+Space","deploymentMode":"3p"})"));
  // The mode key is added to a file that had none, and the user's server entry has to survive
  // beside it.
  EXPECT_EQ(file(paths_.claude_3p_config),
            json(R"({"mcpServers":{"files":{"command":"fs"}},"deploymentMode":"3p"})"));
  const boost::json::value profile = file(paths_.profile);
  EXPECT_EQ(profile.at("inferenceGatewayApiKey"), "sk-desk");
  EXPECT_EQ(profile.at("inferenceGatewayBaseUrl"), "https://api.vantrel.example");
  const boost::json::value meta = file(paths_.meta);
  EXPECT_EQ(meta.at("appliedId"), boost::json::value(claude_desktop_config::kProfileId));
  // Two entries are the user's one plus ours. The user's must keep index 0 and match the snapshot,
  // while `appliedId` moves to our profile.
  EXPECT_EQ(meta.at("entries").as_array().size(), 2u);
  EXPECT_EQ(meta.at("entries").at(0), users_meta.at("entries").at(0));

  const boost::json::object connected = expect_connected(config, "claude-desktop", "desk plan");
  EXPECT_EQ(connected.at("inUse"), true) << compact(connected);

  ASSERT_TRUE(succeeded(config.run_disconnect("claude-desktop")));
  // Whole documents are compared, so a leftover key or profile entry fails the test just as a lost
  // one does: `entries` must be back to one and `appliedId` back to the user's id.
  EXPECT_EQ(file(paths_.claude_config), users_config);
  EXPECT_EQ(file(paths_.meta), users_meta);
  // Compared with a literal rather than a snapshot, because this file does not return to its
  // seeded form: it keeps a `deploymentMode`, now "1p".
  EXPECT_EQ(file(paths_.claude_3p_config),
            json(R"({"mcpServers":{"files":{"command":"fs"}},"deploymentMode":"1p"})"));
  expect_disconnected(config, "claude-desktop", AppType::ClaudeDesktop);
}

}  // namespace
}  // namespace vevodaz::tool_config
