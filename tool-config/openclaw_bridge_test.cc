// OpenClaw connected from the page: a plan imported over the user's own openclaw.json, its status,
// and the disconnect that hands the user's providers and default model back.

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
using ::vevodaz::testing::read_file;

using bridge_test::compact;
using bridge_test::expect_connected;
using bridge_test::expect_disconnected;
using bridge_test::json;
using bridge_test::succeeded;

// The user's own setup: comments, bare keys, trailing commas, a provider and a default model of
// their own, and sections the engine never touches.
constexpr std::string_view kHead =
    "// my OpenClaw\n"
    "{\n"
    "  gateway: { port: 18789, bind: 'loopback', },  // local only\n";
constexpr std::string_view kUsers =
    "// my OpenClaw\n"
    "{\n"
    "  gateway: { port: 18789, bind: 'loopback', },  // local only\n"
    "  models: {\n"
    "    mode: 'merge',\n"
    "    providers: {\n"
    "      mine: { baseUrl: 'https://llm.mine.example/v1', api: 'openai-completions', models: [{ id: 'large' }], },\n"
    "    },\n"
    "  },\n"
    "  agents: {\n"
    "    defaults: { model: { primary: 'mine/large', fallbacks: ['mine/small'] }, models: { 'mine/large': {} }, },\n"
    "  },\n"
    "  tools: { profile: 'coding', },\n"
    "}\n";
constexpr std::string_view kTail = "  tools: { profile: 'coding', },\n}\n";

class OpenClawBridgeTest : public bridge_test::BridgeTest {
 protected:
  fs::path file() const { return home_.path() / ".openclaw" / "openclaw.json"; }
  boost::json::value on_disk() const { return bridge_test::json5_file(file()); }

};

TEST_F(OpenClawBridgeTest, ImportOverTheUsersSetupThenDisconnectGivesItBack) {
  home_.write(".openclaw/openclaw.json", kUsers);
  const boost::json::value users = on_disk();

  ASSERT_TRUE(open_layer());
  ToolConfig& config = layer();

  ASSERT_TRUE(succeeded(config.run_apply(json(R"({"tool":"open-claw","name":"vantrel",
      "baseUrl":"https://api.vantrel.example/v1","apiKey":"sk-claw","models":["claw-large","claw-small"],
      "model":"claw-large","note":"claw plan"})"))));

  // Our provider joins the user's; our main model becomes the default; the rest is theirs.
  const boost::json::value after = on_disk();
  const auto& providers = after.at("models").at("providers").as_object();
  ASSERT_EQ(providers.size(), 2u) << compact(after);
  EXPECT_EQ(providers.at("mine"), users.at("models").at("providers").at("mine"));
  std::string ours;
  for (const auto& e : providers) {
    if (e.key() != "mine") ours = std::string(e.key());
  }
  const std::string entry = compact(providers.at(ours));
  EXPECT_NE(entry.find("https://api.vantrel.example/v1"), std::string::npos) << entry;
  EXPECT_NE(entry.find("claw-small"), std::string::npos) << entry;
  EXPECT_EQ(after.at("agents").at("defaults").at("model").at("primary"), boost::json::value(ours + "/claw-large"))
      << compact(after);
  EXPECT_EQ(after.at("gateway"), users.at("gateway"));
  const std::string text = read_file(file()).value_or("");
  EXPECT_TRUE(text.starts_with(kHead)) << text;
  EXPECT_TRUE(text.ends_with(kTail)) << text;

  expect_connected(config, "open-claw", "claw plan");

  ASSERT_TRUE(succeeded(config.run_disconnect("open-claw")));
  // The user's configuration as data (the two rewritten sections are laid out afresh), and their
  // bytes everywhere else.
  EXPECT_EQ(on_disk(), users) << read_file(file()).value_or("");
  const std::string back = read_file(file()).value_or("");
  EXPECT_TRUE(back.starts_with(kHead)) << back;
  EXPECT_TRUE(back.ends_with(kTail)) << back;
  expect_disconnected(config, "open-claw", AppType::OpenClaw);
}

}  // namespace
}  // namespace vevodaz::tool_config
