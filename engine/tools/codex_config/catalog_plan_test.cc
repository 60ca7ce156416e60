/*
 * Runs the catalog planner on inline JSON settings and config.toml text and compares row fields as
 * text. Most tests go through plan_rows, which hands the planner a fixed pair of official rows and
 * unwraps its "models" array; str then turns a field into a string to compare. The vendor and
 * review helpers are also called directly, for inputs such as an empty row list or a malformed
 * catalog. The tests share only constants, so they can run in any order.
 */
#include "engine/tools/codex_config/catalog_plan.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/tools/codex_config/templates.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;
using Profile = CodexCatalogToolProfile;

// Text that does not parse fails the test and yields JSON null, so the caller runs on with a value
// that is neither object nor array.
json::value parse_plan(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

// OpenAI's own rows as the Codex program would give them.
std::vector<json::value> official_rows() {
  // "gpt-5" stands first and is a prefix of "gpt-5.5", so matching by prefix would pick "Official
  // five" and break the description checks below. Only the second row has a window and a speed
  // tier, which gives the tests something to override, clear or keep.
  const json::value rows = parse_plan(R"([
    {"slug": "gpt-5", "display_name": "GPT-5", "description": "Official five", "base_instructions": "official five",
     "default_reasoning_level": "medium", "supported_reasoning_levels": [{"effort": "medium", "description": "d"}],
     "priority": 7, "service_tiers": [], "supports_reasoning_summaries": true, "supports_parallel_tool_calls": true},
    {"slug": "gpt-5.5", "display_name": "GPT-5.5", "description": "Official", "base_instructions": "official prompt",
     "default_reasoning_level": "xhigh",
     "supported_reasoning_levels": [{"effort": "low", "description": "d"}, {"effort": "xhigh", "description": "d"}],
     "apply_patch_tool_type": "freeform", "priority": 3, "context_window": 272000, "max_context_window": 272000,
     "service_tiers": [{"id": "priority", "name": "Fast", "description": "1.5x speed, increased usage"}],
     "additional_speed_tiers": ["fast"], "availability_nux": {"message": "m"}, "upgrade": null,
     "supports_image_detail_original": true, "supports_reasoning_summaries": true, "supports_parallel_tool_calls": true}
  ])");
  return {rows.as_array().begin(), rows.as_array().end()};
}

// An empty source would make the planner call codex_openai_official_models(); this one keeps the
// expected texts fixed.
const CodexOfficialRowsSource kOfficialPlan = [] { return official_rows(); };

// `catalog` is spliced in unescaped, so it must be one complete JSON value.
json::value settings(std::string_view catalog) {
  return parse_plan(std::string(R"({"auth": {}, "config": "", "modelCatalog": )") + std::string(catalog) + "}");
}

// A function that returns a value cannot use ASSERT_*, hence the EXPECT checks followed by an
// early return of no rows. The size check pins "models" as the only key, so settings such as
// "autoReviewModel" must not leak into the written catalog.
json::array plan_rows(const json::value& s, std::string_view text, Profile profile) {
  auto planned = plan_codex_model_catalog(s, text, profile, kOfficialPlan);
  EXPECT_TRUE(planned.has_value());
  EXPECT_TRUE(planned && planned->has_value());
  if (!planned || !*planned) return {};
  EXPECT_EQ((*planned)->as_object().size(), 1u);
  return (*planned)->at("models").as_array();
}

// Strings come back without quotes and other values as JSON text, so null gives "null" while a
// missing key gives "<absent>". The boolean false and the string "false" look the same here.
std::string str(const json::value& row, std::string_view key) {
  const json::value* v = row.as_object().if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : (v ? json::serialize(*v) : std::string("<absent>"));
}

// The host is in mixed case to exercise the domain match, and the URL stands in the table that
// model_provider names.
constexpr std::string_view kDeepSeekText =
    "model_provider = \"custom\"\n[model_providers.custom]\nbase_url = \"https://API.DeepSeek.com/v1\"\n";

TEST(CodexCatalogPlanTest, NoCatalogWithoutEntries) {
  // Both the settings' config and the input text name a model that has an official row, and still
  // no catalog may come out of that.
  auto planned = plan_codex_model_catalog(parse_plan(R"({"auth": {}, "config": "model = \"gpt-5.5\""})"),
                                          "model = \"gpt-5.5\"\n", Profile::Classic, kOfficialPlan);
  // The outer value tells that planning did not fail, the inner one that there is nothing to
  // write.
  ASSERT_TRUE(planned.has_value());
  EXPECT_FALSE(planned->has_value());
}

TEST(CodexCatalogPlanTest, ProfilesChooseTemplateAndOfficialRows) {
  // "gpt-5.5" has an official row and "glm-4.6" has none, so one run shows both paths of a
  // profile.
  const json::value s = settings(R"({"models": [{"model": "gpt-5.5", "displayName": "Five Five"}, {"model": "glm-4.6"}]})");
  struct Case {
    Profile profile;
    std::string first_description;   // official row or template
    std::string second_shell;        // template kind of the second row
    std::string first_prompt;
  };
  const std::string classic_prompt = str(json::value(codex_classic_tool_template_object()), "base_instructions");
  const std::string native_prompt = str(json::value(codex_native_responses_template_object()), "base_instructions");
  // The description tells the two sources apart: an official row keeps "Official", while a
  // template row repeats the display name, "Five Five".
  const std::vector<Case> cases = {
      {Profile::Classic, "Official", "unified_exec", "official prompt"},
      {Profile::ClassicNoOfficial, "Five Five", "unified_exec", classic_prompt},
      {Profile::Native, "Official", "shell_command", "official prompt"},
      {Profile::NativeNoOfficial, "Five Five", "shell_command", native_prompt},
  };
  for (const auto& c : cases) {
    // Names the profile by its number in a failure, since the same checks run for all four cases.
    SCOPED_TRACE(static_cast<int>(c.profile));
    const json::array rows = plan_rows(s, "", c.profile);
    ASSERT_EQ(rows.size(), 2u);
    EXPECT_EQ(str(rows[0], "slug"), "gpt-5.5");
    EXPECT_EQ(str(rows[0], "display_name"), "Five Five");
    EXPECT_EQ(str(rows[0], "description"), c.first_description);
    EXPECT_EQ(str(rows[0], "base_instructions"), c.first_prompt);
    // Priority is 1000 plus the entry's position, so the official 3 becomes 1000 and the second
    // row gets 1001. This keeps Codex's list in entry order.
    EXPECT_EQ(str(rows[0], "priority"), "1000");
    // The official row has a "Fast" tier, but without "officialSpeedTiers" in the settings it is
    // emptied.
    EXPECT_EQ(str(rows[0], "service_tiers"), "[]");
    EXPECT_EQ(str(rows[0], "additional_speed_tiers"), "[]");
    EXPECT_EQ(str(rows[1], "slug"), "glm-4.6");
    EXPECT_EQ(str(rows[1], "description"), "glm-4.6");
    EXPECT_EQ(str(rows[1], "shell_type"), c.second_shell);
    EXPECT_EQ(str(rows[1], "priority"), "1001");
    // Neither the entry nor the input text sets a window, so kCodexDefaultContextWindow applies,
    // and that default brings no compact limit with it.
    EXPECT_EQ(str(rows[1], "context_window"), "128000");
    EXPECT_EQ(str(rows[1], "max_context_window"), "128000");
    EXPECT_EQ(str(rows[1], "auto_compact_token_limit"), "<absent>");
    EXPECT_EQ(str(rows[1], "availability_nux"), "null");
    EXPECT_EQ(str(rows[1], "input_modalities"), R"(["text","image"])");
    EXPECT_TRUE(codex_native_row_is_valid(rows[0]));
    EXPECT_TRUE(codex_native_row_is_valid(rows[1]));
  }
}

TEST(CodexCatalogPlanTest, ProfileAdjustments) {
  const json::value s = settings(R"({"models": [{"model": "gpt-5.5"}, {"model": "m2", "supportsParallelToolCalls": true,
      "baseInstructions": " own prompt ", "inputModalities": ["text"]}]})");
  // Classic: official row with the image detail off, template row too.
  json::array classic = plan_rows(s, "", Profile::Classic);
  // The official row says true; the Classic profile turns it off.
  EXPECT_EQ(str(classic[0], "supports_image_detail_original"), "false");
  // With no displayName in the entry and the slug written as the official one, the official name
  // stays.
  EXPECT_EQ(str(classic[0], "display_name"), "GPT-5.5");
  EXPECT_EQ(str(classic[0], "upgrade"), "null");
  EXPECT_EQ(str(classic[0], "use_responses_lite"), "false");
  EXPECT_EQ(str(classic[1], "supports_image_detail_original"), "false");
  // Classic ignores the entry's "baseInstructions"; the Native case below carries the same text,
  // trimmed to "own prompt".
  EXPECT_EQ(str(classic[1], "base_instructions"),
            str(json::value(codex_classic_tool_template_object()), "base_instructions"));
  EXPECT_EQ(str(classic[1], "input_modalities"), R"(["text"])");

  // ClassicNoOfficial: parallel tool calls from the entry, else false.
  json::array no_official = plan_rows(s, "", Profile::ClassicNoOfficial);
  // The official source says true for this model, but this profile does not use it, so the missing
  // value counts as false.
  EXPECT_EQ(str(no_official[0], "supports_parallel_tool_calls"), "false");
  EXPECT_EQ(str(no_official[1], "supports_parallel_tool_calls"), "true");

  // Native: the tool shapes and messages go; the entry's own instructions are carried.
  json::array native = plan_rows(s, "", Profile::NativeNoOfficial);
  for (const auto& row : native) {
    // The keys must be gone altogether; a null value would still fail contains().
    for (std::string_view key : {"apply_patch_tool_type", "web_search_tool_type", "tools", "model_messages"}) {
      EXPECT_FALSE(row.as_object().contains(key)) << key;
    }
    EXPECT_EQ(str(row, "shell_type"), "shell_command");
  }
  EXPECT_EQ(str(native[1], "base_instructions"), "own prompt");
  EXPECT_EQ(str(native[1], "supports_parallel_tool_calls"), "true");
  EXPECT_EQ(str(native[0], "supports_parallel_tool_calls"), "false");

  // The classic template without official matching keeps its messages.
  EXPECT_TRUE(no_official[1].as_object().contains("model_messages"));
}

TEST(CodexCatalogPlanTest, OfficialRowTakesTheSpecsLevelsAndWindow) {
  // The "openai/" prefix does not stop the official match, yet slug and display name stay as the
  // entry wrote them.
  const json::value s = settings(R"({"models": [{"model": "openai/gpt-5.5", "contextWindow": 400000,
      "reasoningLevels": ["low", "high"]}]})");
  json::array rows = plan_rows(s, "", Profile::Classic);
  EXPECT_EQ(str(rows[0], "slug"), "openai/gpt-5.5");
  EXPECT_EQ(str(rows[0], "display_name"), "openai/gpt-5.5");
  EXPECT_EQ(str(rows[0], "context_window"), "400000");
  // The compact limit is nine tenths of the window: 400000 gives 360000.
  EXPECT_EQ(str(rows[0], "auto_compact_token_limit"), "360000");
  // Official default "xhigh" is not listed: the last level.
  EXPECT_EQ(str(rows[0], "default_reasoning_level"), "high");
  // "high" is not among the official levels and "low" has the description "d" there, so both texts
  // come from the planner's own wording.
  EXPECT_EQ(str(rows[0], "supported_reasoning_levels"),
            R"([{"effort":"low","description":"Fast responses with lighter reasoning"},{"effort":"high","description":"Greater reasoning depth for complex problems"}])");
}

TEST(CodexCatalogPlanTest, OfficialSpeedTiersOnlyForTheNativeProfile) {
  const json::value s = settings(R"({"officialSpeedTiers": true, "models": [{"model": "gpt-5.5"}, {"model": "glm"}]})");
  json::array native = plan_rows(s, "", Profile::Native);
  // The tier is the official row's own; "glm" has no official row and so stays without one, even
  // with the flag on.
  EXPECT_EQ(str(native[0], "service_tiers"),
            R"([{"id":"priority","name":"Fast","description":"1.5x speed, increased usage"}])");
  EXPECT_EQ(str(native[0], "additional_speed_tiers"), R"(["fast"])");
  EXPECT_EQ(str(native[1], "service_tiers"), "[]");
  json::array classic = plan_rows(s, "", Profile::Classic);
  EXPECT_EQ(str(classic[0], "service_tiers"), "[]");
  EXPECT_EQ(str(classic[0], "additional_speed_tiers"), "[]");
  // Only exactly true counts.
  json::array text_true = plan_rows(settings(R"({"officialSpeedTiers": "true", "models": [{"model": "gpt-5.5"}]})"), "",
                                    Profile::Native);
  // The string "true" must not switch the tiers on.
  EXPECT_EQ(str(text_true[0], "service_tiers"), "[]");
}

TEST(CodexCatalogPlanTest, DeepSeekCatalogForDeepSeeksOwnApi) {
  // The first model differs from the vendor slug only in letter case, the second is an OpenAI
  // model, and the third overrides modalities and window.
  const json::value s = settings(R"({"officialSpeedTiers": true, "models": [{"model": "DeepSeek-V4-Pro"},
      {"model": "gpt-5.5", "displayName": "Five"}, {"model": "deepseek-flash", "inputModalities": ["TEXT"], "contextWindow": 2000}]})");
  json::array rows = plan_rows(s, kDeepSeekText, Profile::Native);
  ASSERT_EQ(rows.size(), 3u);
  // A matched row keeps its own slug, priority, description and modalities.
  EXPECT_EQ(str(rows[0], "slug"), "deepseek-v4-pro");
  // A matched row is not renumbered: at position 0 a template row would have got 1000.
  EXPECT_EQ(str(rows[0], "priority"), "2");
  EXPECT_EQ(str(rows[0], "display_name"), "DeepSeek-V4-Pro");
  EXPECT_EQ(str(rows[0], "input_modalities"), R"(["text"])");
  EXPECT_EQ(str(rows[0], "description"),
            str(codex_deepseek_official_catalog_object().at("models").as_array()[1], "description"));
  // Another model is a copy of the first row; no official row or speed tiers there.
  EXPECT_EQ(str(rows[1], "slug"), "gpt-5.5");
  // The copied row takes its name and description from the entry, and its priority from position
  // 1: 1000 + 1.
  EXPECT_EQ(str(rows[1], "display_name"), "Five");
  EXPECT_EQ(str(rows[1], "description"), "Five");
  EXPECT_EQ(str(rows[1], "priority"), "1001");
  // The speed tier flag is on and "gpt-5.5" has an official tier, but the vendor catalog takes
  // precedence over both.
  EXPECT_EQ(str(rows[1], "service_tiers"), "[]");
  EXPECT_EQ(str(rows[1], "base_instructions"), codex_derived_base_instructions());
  EXPECT_EQ(str(rows[1], "input_modalities"), R"(["text","image"])");
  // The entry's modalities are taken as written; its window is sunk.
  EXPECT_EQ(str(rows[2], "input_modalities"), R"(["TEXT"])");
  // The window of 2000 replaces the vendor's and sets the limit to nine tenths of it, 1800.
  EXPECT_EQ(str(rows[2], "context_window"), "2000");
  EXPECT_EQ(str(rows[2], "auto_compact_token_limit"), "1800");

  // Only for the native profile with official rows, and only on DeepSeek's domain.
  EXPECT_FALSE(codex_official_vendor_catalog_models(kDeepSeekText, Profile::NativeNoOfficial).has_value());
  // The same text that gives vendor rows for Native gives none here, so the profile alone decides.
  EXPECT_FALSE(codex_official_vendor_catalog_models(kDeepSeekText, Profile::Classic).has_value());
  EXPECT_FALSE(codex_official_vendor_catalog_models("base_url = \"https://api.example.com\"\n", Profile::Native));
  // A top-level base_url without a provider table is enough, and the scheme's letter case does not
  // matter either.
  EXPECT_TRUE(codex_official_vendor_catalog_models("base_url = \"HTTPS://API.DEEPSEEK.COM\"\n", Profile::Native));
}

TEST(CodexCatalogPlanTest, WindowOverridesFromTheInputText) {
  const json::value s = settings(R"({"models": [{"model": "gpt-5.5", "contextWindow": 300000}, {"model": "glm"}]})");
  // The window from the input text beats the entry's 300000 and also fills in for "glm", which has
  // none; the limit follows as 180000.
  json::array rows = plan_rows(s, "model_context_window = 200000\n", Profile::Classic);
  for (const auto& row : rows) {
    EXPECT_EQ(str(row, "context_window"), "200000");
    EXPECT_EQ(str(row, "max_context_window"), "200000");
    EXPECT_EQ(str(row, "auto_compact_token_limit"), "180000");
  }
  // A compact limit alone leaves the windows as they were: 300000 from the entry and 128000 by
  // default.
  json::array compact = plan_rows(s, "model_auto_compact_token_limit = 9000\n", Profile::Classic);
  EXPECT_EQ(str(compact[0], "context_window"), "300000");
  EXPECT_EQ(str(compact[1], "context_window"), "128000");
  EXPECT_EQ(str(compact[1], "auto_compact_token_limit"), "9000");
}

TEST(CodexCatalogPlanTest, AutomaticReviewModel) {
  const std::string models = R"("models": [{"model": "a"}, {"model": "b"}])";
  // Each value is raw JSON: a blank name, a model outside the list, and a number. None of them may
  // leave a mark on a row.
  for (const std::string review : {"\"   \"", "\"c\"", "5"}) {
    json::array rows = plan_rows(settings("{\"autoReviewModel\": " + review + ", " + models + "}"), "",
                                 Profile::NativeNoOfficial);
    for (const auto& row : rows) EXPECT_FALSE(row.as_object().contains("auto_review_model_override")) << review;
  }
  // The name is trimmed before it is matched, and the override lands on both rows, including that
  // of "b" itself.
  json::array rows = plan_rows(settings("{\"autoReviewModel\": \" b \", " + models + "}"), "", Profile::NativeNoOfficial);
  for (const auto& row : rows) EXPECT_EQ(str(row, "auto_review_model_override"), "b");

  // "models" is an object here, which must give false and not throw.
  json::value not_catalog = parse_plan(R"({"models": {}})");
  EXPECT_FALSE(apply_codex_auto_review_model(not_catalog, "a"));
}

TEST(CodexCatalogPlanTest, VendorEntryWithoutRows) {
  // With no vendor row to copy, the row must still get its slug, and a priority from index 4: 1000
  // + 4.
  json::value row = codex_vendor_catalog_model_entry({}, CodexCatalogModelSpec{.model = "m"}, 4);
  EXPECT_EQ(str(row, "slug"), "m");
  EXPECT_EQ(str(row, "priority"), "1004");
  EXPECT_EQ(str(row, "supports_parallel_tool_calls"), "true");
}

}  // namespace
}  // namespace vevodaz::codex_config
