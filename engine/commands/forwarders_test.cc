/*
 * Checks that the forwarders reach the modules held in the AppState and hand back values, order
 * and errors unchanged. The first two tests use a Fixture whose state holds fakes, and steer those
 * fakes through their public fields between calls. The last test uses the standard modules
 * instead, inside a temporary home, and so works on a real file.
 */
#include <filesystem>
#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/commands/hermes.h"
#include "engine/commands/openclaw.h"
#include "engine/commands/provider.h"
#include "engine/tools/modules.h"
#include "testing/fake_agent_modules.h"
#include "testing/temp_home.h"

namespace vevodaz::commands {
namespace {

namespace json = boost::json;
using testing::FakeHermesConfig;
using testing::FakeOpenClaw;
using testing::FakeOpenCode;

// Holds typed pointers to the same fake objects the state refers to, so a test can change a fake
// after construction and the forwarders see it on the next call.
struct Fixture {
  std::shared_ptr<FakeOpenCode> opencode = std::make_shared<FakeOpenCode>();
  std::shared_ptr<FakeOpenClaw> openclaw = std::make_shared<FakeOpenClaw>();
  std::shared_ptr<FakeHermesConfig> hermes = std::make_shared<FakeHermesConfig>();
  AppState state;
  Fixture() {
    // Starting from the standard set keeps the modules that are not replaced filled in.
    auto modules = tools::Modules::standard();
    modules.opencode = opencode;
    modules.openclaw = openclaw;
    modules.hermes = hermes;
    // This copies the set, but the copy shares the fakes through their pointers; only the set
    // itself becomes const.
    state.modules = std::make_shared<const tools::Modules>(modules);
  }
};

// Live provider ids come back in the file's order, not sorted; read errors pass through.
TEST(Forwarders, LiveProviderIdsKeepFileOrder) {
  Fixture f;
  // The keys are out of alphabetical order, so a sorted result (alpha, mid, zeta) would fail the
  // comparison below.
  f.opencode->providers = json::parse(R"({"zeta":{},"alpha":{},"mid":{}})").as_object();
  f.openclaw->providers = json::parse(R"({"b":{},"a":{}})").as_object();
  f.hermes->providers = json::parse(R"({"vantrel":{},"custom":{}})").as_object();
  EXPECT_EQ(provider::get_opencode_live_provider_ids(f.state).value(), (std::vector<std::string>{"zeta", "alpha", "mid"}));
  EXPECT_EQ(openclaw::get_openclaw_live_provider_ids(f.state).value(), (std::vector<std::string>{"b", "a"}));
  EXPECT_EQ(hermes::get_hermes_live_provider_ids(f.state).value(), (std::vector<std::string>{"vantrel", "custom"}));

  // The provider maps stay filled while the reads fail, so the checks below also show that an
  // error replaces the list.
  f.opencode->fail_providers = f.openclaw->fail_providers = f.hermes->fail_providers = true;
  EXPECT_EQ(provider::get_opencode_live_provider_ids(f.state).error().to_string(), "opencode providers unreadable");
  EXPECT_EQ(openclaw::get_openclaw_live_provider_ids(f.state).error().to_string(), "openclaw providers unreadable");
  EXPECT_EQ(hermes::get_hermes_live_provider_ids(f.state).error().to_string(), "hermes providers unreadable");
}

TEST(Forwarders, DefaultsGoToTheModulesAndBack) {
  Fixture f;
  // value() throws on an error, so this passes only for a successful read that found no default.
  EXPECT_EQ(provider::get_opencode_default_model(f.state).value(), std::nullopt);
  // ASSERT ends the test here if the write fails, since the next read depends on it.
  ASSERT_TRUE(provider::set_opencode_default_model(f.state, "vantrel/gpt-5").has_value());
  EXPECT_EQ(provider::get_opencode_default_model(f.state).value(), "vantrel/gpt-5");

  EXPECT_EQ(openclaw::get_openclaw_agents_defaults(f.state).value(), std::nullopt);
  const json::value defaults = json::parse(R"({"model":{"primary":"p/m","fallbacks":[]},"workspace":"/w"})");
  ASSERT_TRUE(openclaw::set_openclaw_agents_defaults(f.state, defaults).has_value());
  EXPECT_EQ(openclaw::get_openclaw_agents_defaults(f.state).value(), defaults);

  // One setter and one getter are made to fail, which covers error passing in both directions.
  f.opencode->fail_set_default = true;
  f.openclaw->fail_get_defaults = true;
  EXPECT_EQ(provider::set_opencode_default_model(f.state, "a/b").error().to_string(), "opencode config unwritable");
  EXPECT_EQ(openclaw::get_openclaw_agents_defaults(f.state).error().to_string(), "Failed to parse agents.defaults: bad");
}

// With the standard modules the forwarders reach OpenCode's own file in the home.
TEST(Forwarders, StandardModulesReachTheToolsFiles) {
  ::vevodaz::testing::TempHome home;
  // The temporary home already exists at this point, before the standard modules are built and
  // asked for paths.
  AppState state;
  state.modules = std::make_shared<const tools::Modules>(tools::Modules::standard());
  EXPECT_EQ(provider::get_opencode_default_model(state).value(), std::nullopt);
  ASSERT_TRUE(provider::set_opencode_default_model(state, "vantrel/gpt-5").has_value());
  EXPECT_EQ(provider::get_opencode_default_model(state).value(), "vantrel/gpt-5");
  // Setting a default model adds no provider entry, so the list is empty although the file now
  // exists.
  EXPECT_TRUE(provider::get_opencode_live_provider_ids(state).value().empty());
  EXPECT_TRUE(std::filesystem::exists(home.path() / ".config/opencode/opencode.json"));
}

}  // namespace
}  // namespace vevodaz::commands
