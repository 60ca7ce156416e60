// Claude Desktop through the provider service: a switch writes or removes Claude Desktop's four
// files with the real module, and a provider that only works through the local route is refused.

#include <filesystem>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/record.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/provider/provider_service_test_support.h"
#include "engine/tools/claude_desktop_config.h"
#include "testing/temp_home.h"

namespace vevodaz::services::provider {
namespace {

namespace fs = std::filesystem;
namespace json = boost::json;
using test::make_provider;
using test::parse;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::read_file;

// Switches Claude Desktop between a gateway provider and its official entry and compares the files
// on disk after the switches. SetUp points the configuration folder into the temporary home, and
// live_in then writes three of the four files, leaving the profile for a switch to create. The
// first test goes to the gateway and back. The second puts the gateway provider in force, then
// tries two others that must be refused and checks that the provider in force and all four files
// are as before.
constexpr std::string_view kUserProfile = "6a3c2d1e-0000-4000-8000-00000000beef";

// Keeps the resolved paths in paths_, which live_in and the tests use, so they are valid only once
// SetUp has run.
class ProviderDesktopTest : public test::ServiceTest {
 protected:
  void SetUp() override {
    // Claude Desktop's folder on Linux follows XDG_CONFIG_HOME when it is absolute.
    home_.set_env("XDG_CONFIG_HOME", (home_.path() / "xdg").string());
    // Comes after the environment variable is set, so that whatever the base fixture builds
    // already sees the temporary folder.
    ServiceTest::SetUp();
    auto paths = claude_desktop_config::current_platform_paths();
    ASSERT_TRUE(paths.has_value()) << paths.error().to_string();
    paths_ = *paths;
    // These checks also guard the machine running the test: a fatal failure in SetUp keeps the
    // test body from running, so nothing is written if a path lies outside the temporary home.
    ASSERT_EQ(paths_.claude_config, home_.path() / "xdg" / "Claude" / "claude_desktop_config.json");
    ASSERT_EQ(paths_.claude_3p_config, home_.path() / "xdg" / "Claude-3p" / "claude_desktop_config.json");
    ASSERT_EQ(paths_.profile, home_.path() / "xdg" / "Claude-3p" / "configLibrary" /
                                  (std::string(claude_desktop_config::kProfileId) + ".json"));
    ASSERT_EQ(paths_.meta, home_.path() / "xdg" / "Claude-3p" / "configLibrary" / "_meta.json");
  }

  // A Claude Desktop the user has used: their own keys in both desktop files and their own
  // profile applied in the library index.
  void live_in() {
    // home_.write takes a path relative to the home, while paths_ holds absolute ones, hence
    // fs::relative here and below.
    home_.write(fs::relative(paths_.claude_config, home_.path()),
                "{\n  \"globalShortcut\": \"Alt+Space\",\n  \"deploymentMode\": \"1p\"\n}\n");
    // Has no deploymentMode, unlike the first file, so a switch must add the key here and replace
    // it there.
    home_.write(fs::relative(paths_.claude_3p_config, home_.path()), "{\n  \"mcpServers\": {}\n}\n");
    // The user's profile is both listed and applied. Its id has to be found again after the switch
    // back, when appliedId must name it once more.
    home_.write(fs::relative(paths_.meta, home_.path()),
                "{\n  \"entries\": [\n    {\"id\": \"" + std::string(kUserProfile) +
                    "\", \"name\": \"mine\"}\n  ],\n  \"appliedId\": \"" + std::string(kUserProfile) + "\"\n}\n");
  }

  // A missing file reads as JSON null, so a comparison with an expected object fails in the
  // ordinary way instead of dereferencing an empty optional.
  json::value file(const fs::path& path) const { return parse(read_file(path).value_or("null")); }
  // A failed lookup is recorded as a test failure and gives an empty id, so the caller's
  // comparison can still run.
  std::string current() {
    auto c = ProviderService::current(state_, AppType::ClaudeDesktop);
    EXPECT_TRUE(c.has_value()) << c.error().to_string();
    return c.value_or("");
  }

  claude_desktop_config::ClaudeDesktopPaths paths_;
};

// Anthropic's own endpoint shape: Claude model names offered as they are (a blank model or the
// name itself), around white space that the profile drops.
Provider direct_relay() {
  Provider p = make_provider("relay", R"({"env":{"ANTHROPIC_BASE_URL":" https://relay.example/anthropic ",
      "ANTHROPIC_AUTH_TOKEN":" sk-relay "}})");
  auto meta = formats::json::read_text<ProviderMeta>(R"({"claudeDesktopModelRoutes":{
      "claude-haiku-4-5":{"model":""},"claude-opus-5":{"model":" "},"claude-sonnet-5":{"model":"claude-sonnet-5"}}})");
  // EXPECT and not ASSERT, because ASSERT returns without a value and cannot be used in a function
  // that returns a Provider. The check below then keeps the empty result from being dereferenced.
  EXPECT_TRUE(meta.has_value());
  if (meta) p.meta = *meta;
  return p;
}

TEST_F(ProviderDesktopTest, SwitchToClaudeNamedRoutesWritesTheFourFilesAndTheOfficialEntryTakesThemBack) {
  live_in();
  // Saved without switching, so that the files compared below come from switch_provider.
  ASSERT_TRUE(ProviderService::add(state_, AppType::ClaudeDesktop, direct_relay(), false).has_value());
  ASSERT_TRUE(ProviderService::add(state_, AppType::ClaudeDesktop,
                                   make_provider(std::string(claude_desktop_config::kOfficialProviderId), "{}", "official"),
                                   false)
                  .has_value());

  auto switched = ProviderService::switch_provider(state_, AppType::ClaudeDesktop, "relay");
  ASSERT_TRUE(switched.has_value()) << switched.error().to_string();
  EXPECT_EQ(current(), "relay");

  // Only deploymentMode changes, from "1p" to "3p"; the user's shortcut stays.
  EXPECT_EQ(file(paths_.claude_config), parse(R"({"globalShortcut":"Alt+Space","deploymentMode":"3p"})"));
  EXPECT_EQ(file(paths_.claude_3p_config), parse(R"({"mcpServers":{},"deploymentMode":"3p"})"));
  const json::value profile = file(paths_.profile);
  EXPECT_EQ(profile.at("inferenceGatewayBaseUrl"), json::value("https://relay.example/anthropic"));
  EXPECT_EQ(profile.at("inferenceGatewayApiKey"), json::value("sk-relay"));
  EXPECT_EQ(profile.at("inferenceGatewayAuthScheme"), json::value("bearer"));
  EXPECT_EQ(profile.at("inferenceProvider"), json::value("gateway"));
  // The order is not that of the provider's routes, which list haiku, opus and sonnet. Array
  // comparison depends on order, so this fixes sonnet, opus, haiku as the order offered.
  EXPECT_EQ(profile.at("inferenceModels"), parse(R"(["claude-sonnet-5","claude-opus-5","claude-haiku-4-5"])"));
  // The profile holds the API key in plain text, so only its owner may read it.
  EXPECT_EQ(file_mode(paths_.profile), 0600u);
  // Our entry is expected after the user's in the index, with appliedId moved to it.
  const std::string ours = R"({"id":")" + std::string(claude_desktop_config::kProfileId) + R"(","name":"vantrel"})";
  EXPECT_EQ(file(paths_.meta), parse(R"({"entries":[{"id":")" + std::string(kUserProfile) + R"(","name":"mine"},)" +
                                     ours + R"(],"appliedId":")" + std::string(claude_desktop_config::kProfileId) +
                                     R"("})"));

  // The official entry is Claude Desktop's own sign-in: its deployment again, our entry gone, the
  // user's profile applied again, and the gateway keys gone from our profile file.
  auto official = ProviderService::switch_provider(state_, AppType::ClaudeDesktop,
                                                   claude_desktop_config::kOfficialProviderId);
  ASSERT_TRUE(official.has_value()) << official.error().to_string();
  EXPECT_EQ(current(), claude_desktop_config::kOfficialProviderId);
  EXPECT_EQ(file(paths_.claude_config), parse(R"({"globalShortcut":"Alt+Space","deploymentMode":"1p"})"));
  // The key was absent before the first switch, yet it stays with "1p" afterwards: going back sets
  // the mode and does not restore the old text.
  EXPECT_EQ(file(paths_.claude_3p_config), parse(R"({"mcpServers":{},"deploymentMode":"1p"})"));
  EXPECT_EQ(file(paths_.meta), parse(R"({"entries":[{"id":")" + std::string(kUserProfile) +
                                     R"(","name":"mine"}],"appliedId":")" + std::string(kUserProfile) + R"("})"));
  const json::value emptied = file(paths_.profile);
  // The profile file itself has to remain as a JSON object. If it were gone, file() would give
  // null and as_object() would throw.
  for (const char* key : {"inferenceProvider", "inferenceGatewayBaseUrl", "inferenceGatewayApiKey",
                          "inferenceGatewayAuthScheme", "inferenceModels"}) {
    EXPECT_FALSE(emptied.as_object().contains(key)) << key;
  }
}

TEST_F(ProviderDesktopTest, ProviderThatNeedsRoutingIsRefusedOutsideProxyMode) {
  live_in();
  // Switching at once puts "relay" in force, so there is a provider and a full set of files that a
  // refused switch could wrongly alter.
  ASSERT_TRUE(ProviderService::add(state_, AppType::ClaudeDesktop, direct_relay(), true).has_value());
  // Read once, before the loop, so the second case is also held to the state from before the
  // first.
  const auto before_config = read_file(paths_.claude_config);
  const auto before_3p = read_file(paths_.claude_3p_config);
  const auto before_profile = read_file(paths_.profile);
  const auto before_meta = read_file(paths_.meta);
  // Without this, a profile missing both before and after would compare as equal and prove
  // nothing.
  ASSERT_TRUE(before_profile.has_value());

  // Two separate reasons to need routing: "mapped" sends a Claude model name to a different model
  // in proxy mode, while "managed" has no routes and is marked only by its provider type.
  const struct {
    const char* id;
    const char* meta;
  } cases[] = {
      {"mapped", R"({"claudeDesktopMode":"proxy","claudeDesktopModelRoutes":{"claude-sonnet-5":{"model":"mimo-v2"}}})"},
      {"managed", R"({"providerType":"codex_oauth"})"},
  };
  for (const auto& c : cases) {
    Provider p = make_provider(c.id, R"({"env":{"ANTHROPIC_BASE_URL":"https://routed.example",
        "ANTHROPIC_AUTH_TOKEN":"sk-routed"}})");
    auto meta = formats::json::read_text<ProviderMeta>(c.meta);
    ASSERT_TRUE(meta.has_value()) << c.id;
    p.meta = *meta;
    // Stored through the fixture's save and not ProviderService::add, so the refusal checked below
    // is the one from switch_provider.
    save(AppType::ClaudeDesktop, p);

    auto refused = ProviderService::switch_provider(state_, AppType::ClaudeDesktop, c.id);
    ASSERT_FALSE(refused.has_value()) << c.id;
    EXPECT_EQ(refused.error().key(), "switch.desktop_needs_routing") << c.id;
    EXPECT_EQ(refused.error().to_string(),
              "这个供应商要经本地路由才能用（模型映射或托管账号），请先把 Claude Desktop 切到路由模式 (This provider "
              "only works through local routing (model mapping or a managed account); switch Claude Desktop to the "
              "routing mode first)")
        << c.id;
    // The refused provider must not become the current one, even though its row is in the
    // database.
    EXPECT_EQ(current(), "relay") << c.id;
    EXPECT_EQ(read_file(paths_.claude_config), before_config) << c.id;
    EXPECT_EQ(read_file(paths_.claude_3p_config), before_3p) << c.id;
    EXPECT_EQ(read_file(paths_.profile), before_profile) << c.id;
    EXPECT_EQ(read_file(paths_.meta), before_meta) << c.id;
  }
}

}  // namespace
}  // namespace vevodaz::services::provider
