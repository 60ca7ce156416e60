/*
 * Checks the model line-ups at two levels. The table-driven tests hand a spec from spec_of
 * straight to the builders and compare the JSON text, route names and mode that come out. The
 * fixture tests at the end run every_model against providers saved beforehand and read the stored
 * rows back, which also covers the lookup and the save. A spec that sets no windows has its models
 * counted as one-million models, so [1M] and a true supports1m turn up in expectations that never
 * mention a window.
 */
#include "tool-config/lineup.h"

#include <memory>

#include <boost/json.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/writer.h"
#include "engine/services/provider/provider_service_test_support.h"

namespace vevodaz::tool_config::lineup {
namespace {

namespace json = boost::json;
using services::provider::test::make_provider;
using services::provider::test::parse;

// Two boost::json objects compare equal whatever the order of their keys. Comparing this text
// instead makes the key order part of what a test checks.
std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

// Leaves context_windows at its default; a test that needs smaller windows sets them on the
// result. The main and fast models are stored apart from the list and need not appear in it.
ProviderSpec spec_of(std::vector<std::string> models, std::optional<std::string> main = std::nullopt,
                     std::optional<std::string> fast = std::nullopt) {
  ProviderSpec spec;
  spec.models = std::move(models);
  spec.model = std::move(main);
  spec.fast_model = std::move(fast);
  return spec;
}

// The U+3000 case shows that trimming covers Unicode spaces as well as ASCII ones. "claude-opus"
// lacks the dash after the family name and "claude-opus-" lacks the character after that dash, so
// both are refused. A vendor prefix other than "anthropic/" is refused even before a Claude name.
TEST(DesktopTakes, ClaudeShapedNamesOnly) {
  struct Case {
    std::string model;
    bool taken;
  };
  const Case cases[] = {
      {"claude-opus-4-7", true},
      {"Claude-Sonnet-4-5", true},
      {"anthropic/claude-haiku-4-5", true},
      {" \t claude-fable-5\u3000", true},
      {"claude-opus-4-7[1M]", false},
      {"claude-opus", false},
      {"claude-opus-", false},
      {"gpt-5", false},
      {"anthropic/claude-", false},
      {"openai/claude-opus-4", false},
  };
  for (const auto& c : cases) EXPECT_EQ(desktop_takes(c.model), c.taken) << c.model;
}

TEST(ClaudeCodeLineUp, PickerMainModelAndRoles) {
  struct Case {
    std::string name;
    std::string settings;
    ProviderSpec spec;
    std::string env;  // the resulting "env", compact
  };
  // glm-5 sits exactly on the 1000000 limit and so gets [1M]. claude-haiku-x has no entry of its
  // own, takes the 200000 default and keeps its plain name.
  ProviderSpec windows = spec_of({"glm-5", "claude-haiku-x"}, "glm-5");
  windows.context_windows.default_window = 200000;
  windows.context_windows.per_model["glm-5"] = 1000000;
  // "My-Sonnet" is not in the list, yet as the main model it beats claude-sonnet-4-5 for the
  // sonnet role, whatever its letter case. Opus, sonnet and haiku fall back to the main model, or
  // to the first listed one when there is none; fable has no fallback, so a stale fable key is
  // removed. With a fast model, k2-turbo takes haiku, while claude-haiku-4-5, being first, fills
  // opus and sonnet. An "env" or a whole settings value that is not an object gives way to a new
  // object.
  const Case cases[] = {
      {"each role finds its own model; the main model takes its role first",
       R"({"env":{"ANTHROPIC_MODEL":"x","KEEP":"1"}})",
       spec_of({"claude-opus-4-7", "claude-sonnet-4-5", "claude-haiku-4-5", "claude-fable-5"}, "My-Sonnet"),
       R"({"KEEP":"1","ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-opus-4-7[1M]","ANTHROPIC_DEFAULT_SONNET_MODEL":"My-Sonnet[1M]",)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-haiku-4-5[1M]","ANTHROPIC_DEFAULT_FABLE_MODEL":"claude-fable-5[1M]"})"},
      {"no fable: its key goes; no opus: the main model",
       R"({"env":{"ANTHROPIC_DEFAULT_FABLE_MODEL":"old","ANTHROPIC_DEFAULT_OPUS_MODEL":"old"}})",
       spec_of({"glm-5", "glm-5-air"}, "glm-5-air"),
       R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"glm-5-air[1M]","ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-5-air[1M]",)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"glm-5-air[1M]"})"},
      {"no main model: the first model", "{}", spec_of({"glm-5", "glm-5-air"}),
       R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"glm-5[1M]","ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-5[1M]",)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"glm-5[1M]"})"},
      {"a fast model is haiku even when another model names haiku", R"({"env":"not an object"})",
       spec_of({"claude-haiku-4-5", "k2"}, std::nullopt, "k2-turbo"),
       R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-haiku-4-5[1M]","ANTHROPIC_DEFAULT_SONNET_MODEL":"claude-haiku-4-5[1M]",)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"k2-turbo[1M]"})"},
      {"windows below one million carry no [1M]", "[1,2]", windows,
       R"({"ANTHROPIC_DEFAULT_OPUS_MODEL":"glm-5[1M]","ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-5[1M]",)"
       R"("ANTHROPIC_DEFAULT_HAIKU_MODEL":"claude-haiku-x"})"},
  };
  for (const auto& c : cases) {
    auto out = claude_code_settings(parse(c.settings), c.spec);
    // ASSERT ends the whole test here, so at("env") below never runs on a value that is not an
    // object, where it would throw.
    ASSERT_TRUE(out.is_object()) << c.name;
    EXPECT_EQ(compact(out.at("env")), c.env) << c.name;
  }
}

// With no window information every model value carries [1M]; labels never do.
TEST(ClaudeCodeLineUp, WholeSettingsWithoutWindows) {
  // Keys already present keep their place and the new ones follow "theme". The repeated glm-5
  // yields two picker options, and claude-opus-4-7 takes the opus role by its name although glm-5
  // is the main model.
  auto out = claude_code_settings(parse(R"({"env":{"ANTHROPIC_BASE_URL":"u"},"theme":"dark"})"),
                                  spec_of({"glm-5", "claude-opus-4-7", "glm-5"}, "glm-5"));
  EXPECT_EQ(compact(out),
            R"({"env":{"ANTHROPIC_BASE_URL":"u","ANTHROPIC_DEFAULT_OPUS_MODEL":"claude-opus-4-7[1M]",)"
            R"("ANTHROPIC_DEFAULT_SONNET_MODEL":"glm-5[1M]","ANTHROPIC_DEFAULT_HAIKU_MODEL":"glm-5[1M]"},"theme":"dark",)"
            R"("modelPicker":{"replaceBuiltInOptions":true,"options":[{"model":"glm-5[1M]","label":"glm-5"},)"
            R"({"model":"claude-opus-4-7[1M]","label":"claude-opus-4-7"},{"model":"glm-5[1M]","label":"glm-5"}]},)"
            R"("model":"glm-5[1M]"})");
}

// Route names contain these numbers, so a changed hash would rename routes for a plan that stayed
// the same. The empty name mixes in no byte and leaves the FNV offset basis, 2166136261, which
// gives 66136261.
TEST(DesktopLineUp, RouteNumbersAreFnv1aModuloOneHundredMillion) {
  EXPECT_EQ(route_number(""), 2166136261u % 100000000u);
  EXPECT_EQ(route_number("gpt-5"), 53240152u);
  EXPECT_EQ(route_number("gpt-35294"), 64931512u);
  EXPECT_EQ(route_number("gpt-78756"), 64931512u);  // a collision
}

TEST(DesktopLineUp, RouteNamesAndMode) {
  struct Case {
    std::string name;
    std::vector<std::string> models;
    std::string mode;
    std::vector<std::string> routes;  // route name -> model, "name=model", in key order
  };
  // In the collision case both names hash to 64931512: the first listed keeps it and the second
  // steps on to 64931513. The last case lists the Claude name after gpt-35294, yet the Claude name
  // still keeps its own route, so listed Claude names have to be known before any number is handed
  // out. In the first case the capital C sorts ahead of the lower-case c.
  const Case cases[] = {
      {"Claude names are their own routes", {"claude-opus-4-7", "Claude-Sonnet-4-5"}, "direct",
       {"Claude-Sonnet-4-5=Claude-Sonnet-4-5", "claude-opus-4-7=claude-opus-4-7"}},
      {"one other name makes it proxy", {"claude-opus-4-7", "gpt-5"}, "proxy",
       {"claude-opus-4-7=claude-opus-4-7", "claude-sonnet-5-r53240152=gpt-5"}},
      {"colliding hashes take consecutive numbers", {"gpt-78756", "gpt-35294"}, "proxy",
       {"claude-sonnet-5-r64931512=gpt-78756", "claude-sonnet-5-r64931513=gpt-35294"}},
      {"an other name listed twice gets two routes", {"gpt-5", "gpt-5"}, "proxy",
       {"claude-sonnet-5-r53240152=gpt-5", "claude-sonnet-5-r53240153=gpt-5"}},
      {"a Claude name listed twice gets one", {"claude-opus-4-7", "claude-opus-4-7"}, "direct",
       {"claude-opus-4-7=claude-opus-4-7"}},
      {"numbered names step around listed Claude names", {"gpt-35294", "claude-sonnet-5-r64931512"}, "proxy",
       {"claude-sonnet-5-r64931512=claude-sonnet-5-r64931512", "claude-sonnet-5-r64931513=gpt-35294"}},
  };
  for (const auto& c : cases) {
    auto meta = desktop_meta(std::nullopt, spec_of(c.models));
    ASSERT_TRUE(meta.has_value()) << c.name;
    EXPECT_EQ(meta->claude_desktop_mode, c.mode == "direct" ? ClaudeDesktopMode::Direct : ClaudeDesktopMode::Proxy)
        << c.name;
    std::vector<std::string> routes;
    for (const auto& [name, route] : meta->claude_desktop_model_routes) {
      routes.push_back(name + "=" + route.model);
      // The label is the bare model name; the one-million mark is carried by supports1m instead of
      // a [1M] suffix.
      EXPECT_EQ(route.label_override, route.model) << c.name;
      EXPECT_EQ(route.supports1m, true) << c.name;
    }
    EXPECT_EQ(routes, c.routes) << c.name;
  }
}

// gpt-5 is the 201st model, so it is cut before the mode is chosen. Were it counted, the mode
// would be Proxy instead of Direct.
TEST(DesktopLineUp, FirstTwoHundredModelsOnlyAndOtherOptionsKept) {
  std::vector<std::string> models;
  for (int i = 0; i < 200; ++i) models.push_back("claude-opus-4-" + std::to_string(i));
  models.push_back("gpt-5");
  ProviderSpec spec = spec_of(models);
  spec.context_windows.per_model["claude-opus-4-0"] = 200000;
  ProviderMeta before;
  before.billing_multiplier = "2";
  // This route must be gone afterwards: the route map is replaced, not merged, while an unrelated
  // option such as the billing multiplier survives.
  before.claude_desktop_model_routes["stale"] = ClaudeDesktopModelRoute{"old", std::nullopt, std::nullopt};
  auto meta = desktop_meta(before, spec);
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->claude_desktop_mode, ClaudeDesktopMode::Direct);
  EXPECT_EQ(meta->claude_desktop_model_routes.size(), 200u);
  EXPECT_FALSE(meta->claude_desktop_model_routes.contains("stale"));
  // A model below the limit leaves supports1m unset, which is not the same as false.
  EXPECT_EQ(meta->claude_desktop_model_routes.at("claude-opus-4-0").supports1m, std::nullopt);
  EXPECT_EQ(meta->claude_desktop_model_routes.at("claude-opus-4-1").supports1m, true);
  EXPECT_EQ(meta->billing_multiplier, "2");
}

// o3 uses its own window and both gpt-5 entries use the default. Catalog names carry no [1M],
// since the window is written out as a number.
TEST(CodexLineUp, CatalogKeepsRepeatsAndWindows) {
  ProviderSpec spec = spec_of({"gpt-5", "o3", "gpt-5"});
  spec.context_windows.default_window = 400000;
  spec.context_windows.per_model["o3"] = 200000;
  EXPECT_EQ(compact(codex_catalog(spec)),
            R"({"models":[{"model":"gpt-5","displayName":"gpt-5","contextWindow":400000},)"
            R"({"model":"o3","displayName":"o3","contextWindow":200000},)"
            R"({"model":"gpt-5","displayName":"gpt-5","contextWindow":400000}]})");
  EXPECT_EQ(not_json("invalid type: null").message(), "invalid type: null");
  EXPECT_EQ(not_json("x").code(), "tool_config_failed");
}

// Runs every_model against the provider service with a fake Codex module. The fake is put into
// modules_ before install() is called, and as gtest builds a new fixture for each test, no test
// sees another's fake.
class LineUpTest : public services::provider::test::ServiceTest {
 protected:
  void SetUp() override {
    ServiceTest::SetUp();
    modules_.codex = codex_;
    install();
  }
  std::shared_ptr<services::provider::test::FakeCodex> codex_ = std::make_shared<services::provider::test::FakeCodex>();
};

TEST_F(LineUpTest, SavesEachToolKindsModelsOnTheStoredProvider) {
  save(AppType::Claude, make_provider("p1", R"({"env":{"ANTHROPIC_BASE_URL":"https://x"}})"));
  ASSERT_TRUE(every_model(state_, AppType::Claude, "p1", spec_of({"glm-5"}, "glm-5")).has_value());
  EXPECT_EQ(row(AppType::Claude, "p1")->settings_config.at("model"), "glm-5[1M]");

  // With no window given, the catalog writes 1000000, in line with the rule that such a model
  // counts as a one-million model.
  save(AppType::Codex, make_provider("c1", R"({"auth":{},"config":""})"));
  ASSERT_TRUE(every_model(state_, AppType::Codex, "c1", spec_of({"gpt-5"})).has_value());
  EXPECT_EQ(compact(row(AppType::Codex, "c1")->settings_config),
            R"({"auth":{},"config":"","modelCatalog":{"models":[{"model":"gpt-5","displayName":"gpt-5","contextWindow":1000000}]}})");

  // For Claude Desktop the models go into the provider's meta, so the settings must come back
  // exactly as they were saved.
  save(AppType::ClaudeDesktop,
       make_provider("d1", R"({"env":{"ANTHROPIC_BASE_URL":"https://x","ANTHROPIC_AUTH_TOKEN":"sk"}})"));
  auto desktop = every_model(state_, AppType::ClaudeDesktop, "d1", spec_of({"claude-opus-4-7"}));
  ASSERT_TRUE(desktop.has_value()) << desktop.error().message();
  auto d1 = row(AppType::ClaudeDesktop, "d1");
  ASSERT_TRUE(d1->meta.has_value());
  EXPECT_EQ(d1->meta->claude_desktop_mode, ClaudeDesktopMode::Direct);
  EXPECT_EQ(compact(d1->settings_config), R"({"env":{"ANTHROPIC_BASE_URL":"https://x","ANTHROPIC_AUTH_TOKEN":"sk"}})");
}

TEST_F(LineUpTest, EmptyListAndOtherKindsSaveNothing) {
  const Provider gemini = make_provider("g1", R"({"env":{"GEMINI_API_KEY":"k"}})");
  save(AppType::Gemini, gemini);
  save(AppType::Claude, make_provider("p1", R"({"env":{}})"));
  // No provider is called "absent", yet the calls succeed, because an empty list returns before a
  // missing provider can matter. The same id with one model fails at the end of this test.
  for (AppType app : {AppType::Claude, AppType::ClaudeDesktop, AppType::Codex, AppType::Gemini}) {
    EXPECT_TRUE(every_model(state_, app, "absent", spec_of({})).has_value()) << as_str(app);
  }
  EXPECT_EQ(compact(row(AppType::Claude, "p1")->settings_config), R"({"env":{}})");
  EXPECT_TRUE(every_model(state_, AppType::Gemini, "g1", spec_of({"gemini-3-pro"})).has_value());
  EXPECT_EQ(row(AppType::Gemini, "g1")->settings_config, gemini.settings_config);

  auto missing = every_model(state_, AppType::Claude, "absent", spec_of({"m"}));
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().message(), "the tool library did not keep the imported provider");
}

}  // namespace
}  // namespace vevodaz::tool_config::lineup
