/*
 * Checks the three bundled templates against literal expectations, through the accessors of
 * templates.h. Expected members are written as JSON text, turned into objects by parse and looked
 * up one at a time by expect_fixed, so a template may hold more members than a test lists. The
 * classic template's test also takes the prompt apart: it finds the personality placeholder, fills
 * it in and compares the result with the finished prompt. The DeepSeek test then leans on that
 * prompt, because both of its rows must repeat codex_derived_base_instructions exactly.
 */
#include "engine/tools/codex_config/templates.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"
#include "engine/tools/codex_config/catalog.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;

// A text that does not parse records a failure and comes back as JSON null. The callers'
// as_object() then throws on that null, so a typing slip in an expectation cannot pass as an empty
// list of members.
json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value());
  return v ? *v : json::value();
}

// A missing key and a value of another kind both give the marker text instead of "". That keeps an
// absent "personality_default" apart from one that is present and empty, which is what the classic
// test asks for.
std::string string_at(const json::object& row, std::string_view key) {
  const json::value* v = row.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string("<not a string>");
}

// Compares the members a template must carry with exactly these values.
void expect_fixed(const json::object& row, const json::object& fixed) {
  // The loop runs over the expected members, so extra members in the row go unnoticed; what must
  // be absent or come in a certain order needs its own check. The trace adds the member's name to
  // a failure message.
  for (const auto& member : fixed) {
    SCOPED_TRACE(std::string(member.key()));
    const json::value* v = row.if_contains(member.key());
    // This tests the pointer, not the JSON value: an expected null, such as "upgrade", needs the
    // key to be present with null. A missing key ends this helper at once, since the next line
    // dereferences v, but the calling test goes on.
    ASSERT_NE(v, nullptr);
    EXPECT_TRUE(formats::json::equal(*v, member.value())) << json::serialize(*v);
  }
}

TEST(CodexTemplatesTest, ClassicToolTemplateIsCodexsOwnRowWithOurFixedValues) {
  EXPECT_EQ(codex_classic_template_source(), "@openai/codex 0.177.3");
  EXPECT_EQ(codex_classic_template_license(), "Apache-2.0");
  const json::object& row = codex_classic_tool_template_object();
  expect_fixed(row, parse(R"({
    "slug": "gpt-5.5", "display_name": "GPT-5.5", "default_reasoning_level": "medium",
    "supported_reasoning_levels": [
      {"effort": "low", "description": "Fast responses with lighter reasoning"},
      {"effort": "medium", "description": "Balances speed and reasoning depth for everyday tasks"},
      {"effort": "high", "description": "Greater reasoning depth for complex problems"},
      {"effort": "xhigh", "description": "Extra high reasoning depth for complex problems"}],
    "shell_type": "unified_exec", "visibility": "list", "supported_in_api": true, "priority": 0,
    "additional_speed_tiers": ["fast"],
    "service_tiers": [{"id": "priority", "name": "Fast", "description": "1.5x speed, increased usage"}],
    "upgrade": null, "supports_reasoning_summaries": true, "default_reasoning_summary": "none",
    "support_verbosity": true, "default_verbosity": "low", "apply_patch_tool_type": "freeform",
    "web_search_tool_type": "text_and_image", "truncation_policy": {"mode": "tokens", "limit": 10000},
    "supports_parallel_tool_calls": true, "supports_image_detail_original": true,
    "context_window": 272000, "max_context_window": 272000, "effective_context_window_percent": 95,
    "experimental_supported_tools": [], "input_modalities": ["text", "image"], "supports_search_tool": true,
    "include_skills_usage_instructions": true, "include_plugin_usage_instructions": true})")
                        .as_object());
  // The keys the format names come first, in its order.
  std::vector<std::string> first;
  // boost::json objects iterate in insertion order, which for a parsed text is the order of the
  // text. expect_fixed looks members up by key and cannot see that order, hence the separate look
  // at the first five keys.
  for (const auto& member : row) {
    if (first.size() < 5) first.emplace_back(member.key());
  }
  EXPECT_EQ(first, (std::vector<std::string>{"slug", "display_name", "description", "default_reasoning_level",
                                             "supported_reasoning_levels"}));
  const json::value* nux = row.if_contains("availability_nux");
  ASSERT_TRUE(nux && nux->is_object());
  EXPECT_FALSE(string_at(nux->as_object(), "message").empty());

  // The system prompt and its personality template.
  const std::string base = string_at(row, "base_instructions");
  EXPECT_GT(base.size(), 10000u);
  const json::object& messages = row.at("model_messages").as_object();
  const std::string tpl = string_at(messages, "instructions_template");
  const auto at = tpl.find("{{ personality }}");
  // Fatal on purpose: with npos, `at + 1` below would wrap to 0 and the later replace would throw.
  ASSERT_NE(at, std::string::npos);
  // A second placeholder would survive the single replacement made further down, so there must be
  // exactly one.
  EXPECT_EQ(tpl.find("{{ personality }}", at + 1), std::string::npos);
  const json::object& variables = messages.at("instructions_variables").as_object();
  EXPECT_EQ(string_at(variables, "personality_default"), "");
  for (std::string_view key : {"personality_friendly", "personality_pragmatic"}) {
    // rfind with position 0 tries only the start of the text, so this is a prefix test. The line
    // break in the pattern makes the first line exactly the heading.
    EXPECT_EQ(string_at(variables, key).rfind("# Personality\n", 0), 0u) << key;
  }
  // The friendly personality is the prompt's own section: filled in, the prompt reads as Codex's.
  std::string friendly = tpl;
  // 17 is the length of "{{ personality }}". `at` was found in tpl and still fits, because
  // friendly is an unchanged copy until this line.
  friendly.replace(at, 17, string_at(variables, "personality_friendly"));
  // The compared stretch reaches 100 bytes beyond where the placeholder began, so it covers the
  // text before it and the start of what was filled in.
  EXPECT_EQ(friendly.substr(0, at + 100), base.substr(0, at + 100));
  // The tails are compared from the end, so they line up whatever the length of the inserted
  // section. Should base be shorter than 2000 bytes, the unsigned subtraction would wrap and
  // substr would throw; the size check above reports that case first.
  EXPECT_EQ(friendly.substr(friendly.size() - 2000), base.substr(base.size() - 2000));
  // Without a personality no heading is left.
  const std::string derived = codex_derived_base_instructions();
  EXPECT_EQ(derived.find("# Personality"), std::string::npos);
  EXPECT_EQ(derived.find("{{"), std::string::npos);
  // Everything before the placeholder is shared, so removing the personality must leave those
  // first `at` bytes untouched.
  EXPECT_EQ(derived.substr(0, at), base.substr(0, at));

  // Completion and validity hold for the template as it is.
  json::value copy = codex_classic_tool_template();
  EXPECT_TRUE(codex_native_row_is_valid(copy));
}

TEST(CodexTemplatesTest, NativeResponsesTemplate) {
  const json::object& row = codex_native_responses_template_object();
  expect_fixed(row, parse(R"({
    "slug": "native-responses-template", "display_name": "native-responses-template",
    "description": "native-responses-template", "default_reasoning_level": "high",
    "supported_reasoning_levels": [{"effort": "none", "description": "Disable Thinking"},
                                   {"effort": "high", "description": "Enabled Thinking"}],
    "shell_type": "shell_command", "visibility": "list", "supported_in_api": true, "priority": 0,
    "supports_reasoning_summaries": true, "default_reasoning_summary": "none", "support_verbosity": false,
    "truncation_policy": {"mode": "bytes", "limit": 10000}, "supports_parallel_tool_calls": false,
    "supports_image_detail_original": false, "context_window": 262144, "max_context_window": 262144,
    "effective_context_window_percent": 95, "experimental_supported_tools": [],
    "input_modalities": ["text", "image"], "supports_search_tool": false})")
                        .as_object());
  const std::string prompt = string_at(row, "base_instructions");
  // The marker text of string_at has 14 characters and ends in ">", so a missing prompt fails both
  // this check and the next.
  EXPECT_GT(prompt.size(), 40u);
  EXPECT_EQ(prompt.back(), '.');
  // contains is true for a member holding null as well, so these keys must be left out altogether.
  for (std::string_view absent : {"model_messages", "apply_patch_tool_type", "web_search_tool_type", "tools"}) {
    EXPECT_FALSE(row.contains(absent)) << absent;
  }
}

TEST(CodexTemplatesTest, DeepSeekOfficialCatalog) {
  const json::array& rows = codex_deepseek_official_catalog_object().at("models").as_array();
  // Fatal, because the loop below indexes both rows.
  ASSERT_EQ(rows.size(), 2u);
  const std::string prompt = codex_derived_base_instructions();
  // Holds just what differs between the two rows; the values they share are in the fixed JSON
  // inside the loop. Expectations pair with rows by index, so the order of the catalog is checked
  // too.
  struct Expect {
    std::string slug, display;
    std::uint64_t priority;
    std::vector<std::string> input;
    bool detail;
  };
  const std::vector<Expect> expect = {{"deepseek-flash", "DeepSeek-Flash", 1, {"text", "image"}, true},
                                      {"deepseek-v4-pro", "DeepSeek-V4-Pro", 2, {"text"}, false}};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(expect[i].slug);
    const json::object& row = rows[i].as_object();
    EXPECT_EQ(string_at(row, "slug"), expect[i].slug);
    EXPECT_EQ(string_at(row, "display_name"), expect[i].display);
    // The parser stores a small positive number as a signed integer, on which as_uint64() would
    // throw; to_number converts between the kinds.
    EXPECT_EQ(row.at("priority").to_number<std::uint64_t>(), expect[i].priority);
    EXPECT_EQ(row.at("supports_image_detail_original").as_bool(), expect[i].detail);
    json::array input;
    for (const auto& m : expect[i].input) input.emplace_back(m);
    EXPECT_TRUE(formats::json::equal(row.at("input_modalities"), input));
    // Both prompt fields hold the Codex prompt without a personality.
    EXPECT_EQ(string_at(row, "base_instructions"), prompt);
    EXPECT_EQ(string_at(row.at("model_messages").as_object(), "instructions_template"), prompt);
    expect_fixed(row, parse(R"({
      "prefer_websockets": false, "support_verbosity": true, "default_verbosity": "low",
      "apply_patch_tool_type": "freeform", "web_search_tool_type": "text",
      "truncation_policy": {"mode": "tokens", "limit": 10000}, "supports_parallel_tool_calls": true,
      "tool_mode": null, "multi_agent_version": "v2", "use_responses_lite": false,
      "include_skills_usage_instructions": false, "auto_review_model_override": null,
      "context_window": 1048576, "max_context_window": 1048576, "effective_context_window_percent": 95,
      "auto_compact_token_limit": null, "comp_hash": "3000", "reasoning_summary_format": "experimental",
      "default_reasoning_summary": "none", "default_reasoning_level": "high",
      "supported_reasoning_levels": [
        {"effort": "low", "description": "Fast responses with lighter reasoning"},
        {"effort": "high", "description": "Extra high reasoning depth for complex problems"},
        {"effort": "max", "description": "Maximum reasoning depth for the hardest problems"}],
      "shell_type": "shell_command", "visibility": "list", "minimal_client_version": "0.144.0",
      "supported_in_api": true, "availability_nux": null, "upgrade": null, "experimental_supported_tools": [],
      "supports_search_tool": false, "default_service_tier": null, "supports_reasoning_summaries": true})")
                          .as_object());
    EXPECT_TRUE(codex_native_row_is_valid(rows[i]));
  }
}

}  // namespace
}  // namespace vevodaz::codex_config
