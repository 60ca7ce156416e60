#include "engine/tools/codex_config/catalog_stack.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/formats/json/reader.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;
using Profile = CodexCatalogToolProfile;

json::value parse_stack(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

std::vector<json::value> rows_of(std::string_view array) {
  const json::value v = parse_stack(array);
  return {v.as_array().begin(), v.as_array().end()};
}

// OpenAI's own rows as the Codex program would give them; gpt-5.5 asks for Responses lite.
const CodexOfficialRowsSource kOfficialStack = [] {
  return rows_of(R"([{"slug": "gpt-5.5", "display_name": "GPT-5.5", "description": "Official", "priority": 3,
                      "base_instructions": "official prompt", "context_window": 272000, "max_context_window": 272000,
                      "use_responses_lite": true, "tool_mode": "code", "supports_reasoning_summaries": true,
                      "supports_parallel_tool_calls": true}])");
};

CodexStackMember member(std::string key, std::string name, std::string_view settings, std::string text,
                        Profile profile) {
  CodexStackMember m;
  m.member.key = std::move(key);
  m.member.provider.name = std::move(name);
  m.member.provider.settings_config = parse_stack(settings);
  m.catalog_input_text = std::move(text);
  m.profile = profile;
  return m;
}

std::string text(const json::value& row, std::string_view key) {
  const json::value* v = row.as_object().if_contains(key);
  return !v ? "<absent>" : v->is_string() ? std::string(v->get_string()) : json::serialize(*v);
}

const json::array& models(const json::value& catalog) { return catalog.at("models").as_array(); }

TEST(CodexStackCatalogTest, RoutePlanWithMembers) {
  const CodexStackRoute route{CodexStackRoute::ProviderRows{
      parse_stack(R"({"auth": {}, "modelCatalog": {"models": [{"model": "glm-4.6", "displayName": "GLM"}]}})"),
      "model_provider = \"custom\"\n[model_providers.custom]\nbase_url = \"https://relay.example/v1\"\n",
      Profile::Classic}};
  const std::vector<CodexStackMember> members = {
      member("kimi", "Kimi", R"({"auth": {}, "modelCatalog": {"models": [{"model": "k2", "displayName": "K2",
             "contextWindow": 272000}, {"model": "k2-mini"}]}})",
             "", Profile::Classic),
      // No catalog of its own: its config's model, matched with the official row on the native profile.
      member("off", "Official relay", R"({"auth": {}})", "model = \"gpt-5.5\"\n", Profile::Native),
  };
  auto planned = plan_codex_stack_catalog(route, members, /*classic_tools=*/true, kOfficialStack);
  ASSERT_TRUE(planned.has_value());
  const json::array& rows = models(*planned);
  ASSERT_EQ(rows.size(), 4u);

  struct Expect {
    std::string slug, display, description, priority, compact, lite, history;
  };
  const std::vector<Expect> expected = {
      {"glm-4.6", "GLM", "GLM", "1", "115200", "false", "vevodaz"},
      {"qrv-kimi/k2", "K2（Kimi）", "k2 · 272K", "2", "244800", "false", "vevodaz"},
      {"qrv-kimi/k2-mini", "k2-mini（Kimi）", "k2-mini · 128K", "3", "115200", "false", "vevodaz"},
      {"qrv-off/gpt-5.5", "GPT-5.5（Official relay）", "gpt-5.5 · 272K", "4", "244800", "true", "vevodaz-code"},
  };
  for (std::size_t i = 0; i < rows.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(text(rows[i], "slug"), expected[i].slug);
    EXPECT_EQ(text(rows[i], "display_name"), expected[i].display);
    if (i > 0) EXPECT_EQ(text(rows[i], "description"), expected[i].description);
    EXPECT_EQ(text(rows[i], "priority"), expected[i].priority);
    EXPECT_EQ(text(rows[i], "auto_compact_token_limit"), expected[i].compact);
    EXPECT_EQ(text(rows[i], "use_responses_lite"), expected[i].lite);
    EXPECT_EQ(text(rows[i], "comp_hash"), expected[i].history);
    EXPECT_EQ(text(rows[i], "multi_agent_version"), "v1");
  }
  EXPECT_EQ(text(rows[0], "description"), "GLM");
}

TEST(CodexStackCatalogTest, OfficialRowsKeepTheirOrderAndHistory) {
  const CodexStackRoute route{CodexStackRoute::OfficialRows{
      rows_of(R"([{"slug": "c", "priority": 3, "comp_hash": "x", "context_window": 1000},
                  {"slug": "none", "comp_hash": "y"},
                  {"slug": "a", "priority": 1},
                  {"slug": "frac", "priority": 1.5},
                  {"slug": "huge", "priority": 18446744073709551615}])"),
      "model_context_window = 5000\n"}};
  auto planned = plan_codex_stack_catalog(route, {}, /*classic_tools=*/false, kOfficialStack);
  ASSERT_TRUE(planned.has_value());
  std::vector<std::string> order;
  for (const json::value& row : models(*planned)) order.push_back(text(row, "slug") + "=" + text(row, "priority"));
  EXPECT_EQ(order, (std::vector<std::string>{"a=1", "c=2", "none=3", "frac=4", "huge=5"}));
  const json::value& c = models(*planned)[1];
  EXPECT_EQ(text(c, "comp_hash"), "x");
  EXPECT_EQ(text(c, "context_window"), "5000");        // the config's window, without derivation
  EXPECT_EQ(text(c, "auto_compact_token_limit"), "<absent>");
  EXPECT_EQ(text(c, "multi_agent_version"), "<absent>");
}

TEST(CodexStackCatalogTest, VendorRowsKeepTheirAgentVersionUnlessClassicTools) {
  const std::vector<CodexStackMember> members = {
      member("ds", "DeepSeek", R"({"auth": {}, "modelCatalog": {"models": [{"model": "deepseek-v4-pro"}]}})",
             "model_provider = \"custom\"\n[model_providers.custom]\nbase_url = \"https://api.deepseek.com/v1\"\n",
             Profile::Native)};
  const CodexStackRoute route{CodexStackRoute::OfficialRows{{}, ""}};
  for (const bool classic : {false, true}) {
    auto planned = plan_codex_stack_catalog(route, members, classic, kOfficialStack);
    ASSERT_TRUE(planned.has_value());
    ASSERT_EQ(models(*planned).size(), 1u);
    const json::value& row = models(*planned)[0];
    EXPECT_EQ(text(row, "slug"), "qrv-ds/deepseek-v4-pro");
    EXPECT_EQ(text(row, "multi_agent_version"), classic ? "v1" : "v2");
    EXPECT_EQ(text(row, "comp_hash"), "vevodaz");  // its "tool_mode" is null
  }
}

TEST(CodexStackCatalogTest, ResponsesLiteFollowsTheOfficialRowOnlyWithoutACatalog) {
  std::vector<json::value> rows = rows_of(R"([{"use_responses_lite": true}, {"use_responses_lite": true}, "x"])");
  const std::vector<CodexCatalogModelSpec> specs = {{.model = "gpt-5.5"}, {.model = "glm"}, {.model = "gpt-5.5"}};
  apply_codex_responses_lite(rows, specs, Profile::Native, /*use_official=*/true, kOfficialStack);
  EXPECT_EQ(json::serialize(json::array(rows.begin(), rows.end())),
            R"([{"use_responses_lite":true},{"use_responses_lite":false},"x"])");
  apply_codex_responses_lite(rows, specs, Profile::Classic, /*use_official=*/true, kOfficialStack);
  EXPECT_EQ(json::serialize(json::array(rows.begin(), rows.end())),
            R"([{"use_responses_lite":false},{"use_responses_lite":false},"x"])");
}

}  // namespace
}  // namespace vevodaz::codex_config
