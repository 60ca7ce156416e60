#include <gtest/gtest.h>

#include "engine/core/proxy_placeholder.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/mode/contract.h"
#include "engine/mode/controller/controller.h"

namespace vevodaz::mode::controller {
namespace {

namespace json = boost::json;

Provider provider_with(std::string_view settings, std::string id = "p1") {
  Provider p;
  p.id = id;
  p.name = "Relay";
  p.settings_config = formats::json::parse(settings).value();
  return p;
}

stack::StackModel model(std::string id, std::uint64_t window, bool one_m = false) {
  stack::StackModel m;
  m.id = std::move(id);
  m.display_name = "shown " + m.id;
  m.description = "about " + m.id;
  m.context_window = window;
  m.one_m = one_m;
  return m;
}

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

constexpr std::string_view kRoute =
    R"({"env":{"ANTHROPIC_BASE_URL":"https://r.example","ANTHROPIC_AUTH_TOKEN":"sk","CLAUDE_CODE_MAX_CONTEXT_TOKENS":"64000"}})";

TEST(ClaudeContract, ThePublishedModelsSetThePickerAndTheSmallestPlainWindow) {
  struct Case {
    const char* name;
    std::vector<stack::StackModel> models;
    std::optional<std::string> max_context;  // none: absent
  };
  const Case cases[] = {
      {"200000 is the default and is left out", {model("a", 200000), model("b", 1000000)}, std::nullopt},
      {"only 1M models: removed, never added back", {model("a", 64000, true)}, std::nullopt},
      {"the smallest goes last as a string", {model("a", 1000000), model("b", 128000)}, "128000"},
      {"1M models never count", {model("a", 64000, true), model("b", 300000)}, "300000"},
  };
  for (const auto& c : cases) {
    ClaudeForm built = claude_contract(provider_with(kRoute), "http://127.0.0.1:9", c.models, std::nullopt, {});
    const auto* entry = built.form.exclusive.if_contains("CLAUDE_CODE_MAX_CONTEXT_TOKENS");
    if (c.max_context) {
      ASSERT_NE(entry, nullptr) << c.name;
      EXPECT_EQ(*entry, json::value(*c.max_context)) << c.name;
      EXPECT_EQ(built.form.exclusive.rbegin()->key(), "CLAUDE_CODE_MAX_CONTEXT_TOKENS") << c.name;
    } else {
      EXPECT_EQ(entry, nullptr) << c.name;
    }
    ASSERT_NE(built.form.top.if_contains("modelPicker"), nullptr) << c.name;
    EXPECT_EQ(built.contract, contract::claude(built.form)) << c.name;
  }
  ClaudeForm two = claude_contract(provider_with(kRoute), "http://127.0.0.1:9", {model("a", 1), model("b", 2)},
                                   std::nullopt, {});
  EXPECT_EQ(compact(two.form.top.at("modelPicker")),
            R"({"replaceBuiltInOptions":true,"options":[{"model":"a","label":"shown a","description":"about a"},)"
            R"({"model":"b","label":"shown b","description":"about b"}]})");
}

TEST(ClaudeContract, WithoutModelsThereIsNoPickerAndTheProxyOwnsTheBaseUrlAndKey) {
  ClaudeForm built = claude_contract(provider_with(kRoute), "http://127.0.0.1:9", {}, std::nullopt, {});
  EXPECT_TRUE(built.form.top.empty());
  EXPECT_EQ(built.form.env.at("ANTHROPIC_BASE_URL"), "http://127.0.0.1:9");
  EXPECT_EQ(built.form.env.at("ANTHROPIC_AUTH_TOKEN"), json::value(kProxyPlaceholderKey));
  EXPECT_EQ(built.form.exclusive.at("CLAUDE_CODE_MAX_CONTEXT_TOKENS"), "64000") << "the route's own entry stays";
  EXPECT_EQ(built.contract.version, 1u);
  EXPECT_EQ(built.contract.key.size(), 64u);
  // The same form in another stored order hashes the same.
  ClaudeForm reordered = claude_contract(
      provider_with(
          R"({"env":{"CLAUDE_CODE_MAX_CONTEXT_TOKENS":"64000","ANTHROPIC_AUTH_TOKEN":"sk","ANTHROPIC_BASE_URL":"https://r.example"}})"),
      "http://127.0.0.1:9", {}, std::nullopt, {});
  EXPECT_EQ(reordered.contract.key, built.contract.key);
  ClaudeForm elsewhere = claude_contract(provider_with(kRoute), "http://127.0.0.1:10", {}, std::nullopt, {});
  EXPECT_NE(elsewhere.contract.key, built.contract.key);
}

TEST(ClaudeContract, MembersHandDisablingSwitchesOnAndKeepEnablingOnesOnlyWhenAllAgree) {
  const Provider route = provider_with(
      R"({"env":{"ANTHROPIC_BASE_URL":"https://r.example","ANTHROPIC_AUTH_TOKEN":"sk",)"
      R"("CLAUDE_CODE_AUTO_MODE_SERVER":"1","ENABLE_TOOL_SEARCH":"true","CLAUDE_CODE_ALWAYS_ENABLE_EFFORT":"1"}})");
  const Provider a = provider_with(
      R"({"env":{"CLAUDE_CODE_AUTO_MODE_SERVER":"0","CLAUDE_CODE_DISABLE_ARTIFACT":" Yes ","ENABLE_TOOL_SEARCH":"1",)"
      R"("CLAUDE_CODE_ALWAYS_ENABLE_EFFORT":"on"}})",
      "a");
  const Provider b = provider_with(
      R"({"env":{"CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS":"enabled","CLAUDE_CODE_ALWAYS_ENABLE_EFFORT":"yes"}})", "b");
  ClaudeForm built = claude_contract(route, "http://127.0.0.1:9", {}, std::nullopt, {a, b});
  const auto& ex = built.form.exclusive;
  EXPECT_EQ(ex.at("CLAUDE_CODE_AUTO_MODE_SERVER"), "0") << "replaced in place, as the member wrote it";
  EXPECT_EQ(ex.at("CLAUDE_CODE_DISABLE_ARTIFACT"), " Yes ");
  EXPECT_EQ(ex.if_contains("CLAUDE_CODE_DISABLE_EXPERIMENTAL_BETAS"), nullptr) << "\"enabled\" is not a switch";
  EXPECT_EQ(ex.if_contains("ENABLE_TOOL_SEARCH"), nullptr) << "member b lacks it";
  EXPECT_EQ(ex.at("CLAUDE_CODE_ALWAYS_ENABLE_EFFORT"), "1") << "every member has it on";
  EXPECT_EQ(built.contract.exclusive, ex);

  // Without members none of the six switches is touched.
  ClaudeForm alone = claude_contract(route, "http://127.0.0.1:9", {}, std::nullopt, {});
  EXPECT_EQ(alone.form.exclusive.at("ENABLE_TOOL_SEARCH"), "true");
  EXPECT_EQ(alone.form.exclusive.at("CLAUDE_CODE_AUTO_MODE_SERVER"), "1");
}

}  // namespace
}  // namespace vevodaz::mode::controller
