#include "engine/tools/codex_config/catalog.h"

#include <gtest/gtest.h>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/serialize.hpp>

#include "engine/formats/json/helpers.h"
#include "engine/formats/json/reader.h"

namespace vevodaz::codex_config {
namespace {

namespace json = boost::json;

json::value parse_catalog(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

json::value with_models(std::string_view models) {
  return parse_catalog(std::string(R"({"modelCatalog": {"models": )") + std::string(models) + "}}");
}

TEST(CodexCatalogSpecsTest, EntriesAreReadTolerantly) {
  auto specs = codex_catalog_model_specs(with_models(R"([
    {"model": " glm-4.6 ", "displayName": " GLM ", "contextWindow": "+272000", "supportsParallelToolCalls": true,
     "inputModalities": ["text", 3, " IMAGE "], "baseInstructions": "  be brief ", "reasoningLevels": [" high", "", 1, "Low"],
     "defaultReasoningLevel": " high "},
    {"model": "glm-4.6", "displayName": "second"},
    "not an object",
    {"model": "   "},
    {"displayName": "no model"},
    {"model": "snake", "display_name": "Snake", "context_window": 1000, "supports_parallel_tool_calls": false,
     "input_modalities": [], "base_instructions": "   ", "reasoning_levels": [], "default_reasoning_level": ""},
    {"model": "camel-wins", "contextWindow": true, "context_window": 5, "displayName": 7, "display_name": "x"}
  ])"));
  ASSERT_EQ(specs.size(), 3u);
  const CodexCatalogModelSpec& a = specs[0];
  EXPECT_EQ(a.model, "glm-4.6");
  EXPECT_EQ(a.display_name, "GLM");
  EXPECT_EQ(a.context_window, 272000u);
  EXPECT_EQ(a.supports_parallel_tool_calls, true);
  EXPECT_EQ(a.input_modalities, (std::vector<std::string>{"text", " IMAGE "}));
  EXPECT_EQ(a.base_instructions, "be brief");
  EXPECT_EQ(a.reasoning_levels, (std::vector<std::string>{"high", "Low"}));
  EXPECT_EQ(a.default_reasoning_level, "high");

  const CodexCatalogModelSpec& s = specs[1];
  EXPECT_EQ(s.model, "snake");
  EXPECT_EQ(s.display_name, "Snake");
  EXPECT_EQ(s.context_window, 1000u);
  EXPECT_EQ(s.supports_parallel_tool_calls, false);
  EXPECT_EQ(s.input_modalities, std::vector<std::string>{});
  EXPECT_FALSE(s.base_instructions.has_value());
  EXPECT_EQ(s.reasoning_levels, std::vector<std::string>{});
  EXPECT_FALSE(s.default_reasoning_level.has_value());

  // A camelCase key of the wrong type is not replaced by its snake_case twin.
  EXPECT_FALSE(specs[2].context_window.has_value());
  EXPECT_FALSE(specs[2].display_name.has_value());

  EXPECT_TRUE(codex_catalog_model_specs(parse_catalog(R"({"modelCatalog": {"models": {}}})")).empty());
  EXPECT_TRUE(codex_catalog_model_specs(parse_catalog(R"({"modelCatalog": []})")).empty());
  EXPECT_TRUE(codex_catalog_model_specs(parse_catalog(R"([])")).empty());
}

TEST(CodexCatalogSpecsTest, ContextWindowForms) {
  struct Case {
    std::string value;
    std::optional<std::uint64_t> window;
  };
  const std::vector<Case> cases = {
      {"272000", 272000},       {"\"+272000\"", 272000},   {"\" 64 \"", 64},
      {"18446744073709551615", 18446744073709551615ull},   {"\"18446744073709551615\"", 18446744073709551615ull},
      {"\"18446744073709551616\"", std::nullopt},          {"0", std::nullopt},
      {"\"0\"", std::nullopt},  {"-5", std::nullopt},      {"2.5", std::nullopt},
      {"272000.0", std::nullopt}, {"1e5", std::nullopt},   {"\"1e5\"", std::nullopt},
      {"\"\"", std::nullopt},   {"\"+\"", std::nullopt},   {"\"-5\"", std::nullopt},
      {"null", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto specs = codex_catalog_model_specs(with_models(R"([{"model": "m", "contextWindow": )" + c.value + "}]"));
    ASSERT_EQ(specs.size(), 1u);
    EXPECT_EQ(specs[0].context_window, c.window);
  }
}

TEST(CodexCatalogSpecsTest, PublishedSpecs) {
  const json::value none = parse_catalog("{}");
  EXPECT_TRUE(codex_published_specs(none, "model = \"   \"\n").empty());
  EXPECT_TRUE(codex_published_specs(none, "model = [\n").empty());
  auto from_config = codex_published_specs(none, "model = \" gpt-5.5 \"\n");
  ASSERT_EQ(from_config.size(), 1u);
  EXPECT_EQ(from_config[0], CodexCatalogModelSpec{.model = "gpt-5.5"});
  EXPECT_EQ(codex_published_slugs(with_models(R"([{"model": "a"}, {"model": "b"}])"), "model = \"c\"\n"),
            (std::vector<std::string>{"a", "b"}));
}

TEST(CodexCatalogRulesTest, InputModalities) {
  using List = std::optional<std::vector<std::string>>;
  const std::vector<std::string> both = {"text", "image"}, text = {"text"};
  EXPECT_EQ(codex_catalog_input_modalities("m", List({" IMAGE "})), both);
  EXPECT_EQ(codex_catalog_input_modalities("m", List({"text"})), text);
  EXPECT_EQ(codex_catalog_input_modalities("m", List(std::vector<std::string>{})), text);
  EXPECT_EQ(codex_catalog_input_modalities("some-unknown-model", std::nullopt), both);
  EXPECT_EQ(codex_catalog_input_modalities("deepseek-chat", std::nullopt), text);
}

TEST(CodexCatalogRulesTest, ReasoningLevels) {
  EXPECT_EQ(codex_reasoning_level_description("xhigh"), "Extra high reasoning depth for complex problems");
  EXPECT_FALSE(codex_reasoning_level_description("High").has_value());

  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> levels;
    std::optional<std::string> spec_default, fallback;
    bool changed;
    std::string levels_json, default_level;
  };
  const std::vector<Case> cases = {
      {"table order, capitals and strangers ignored; fallback default listed",
       std::vector<std::string>{"high", "Low", "low", "turbo"}, "medium", "high", true,
       R"([{"effort":"low","description":"Fast responses with lighter reasoning"},{"effort":"high","description":"Greater reasoning depth for complex problems"}])",
       "high"},
      {"neither default listed: the last level", std::vector<std::string>{"high", "low"}, "medium", "xhigh", true, "",
       "high"},
      {"the entry's default wins when listed", std::vector<std::string>{"low", "max", "none"}, "none", "max", true, "",
       "none"},
      {"no canonical level: unchanged", std::vector<std::string>{"Turbo"}, std::nullopt, std::nullopt, false, "", "keep"},
      {"no levels: unchanged", std::nullopt, "low", std::nullopt, false, "", "keep"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value row = parse_catalog(R"({"default_reasoning_level": "keep", "supported_reasoning_levels": []})");
    CodexCatalogModelSpec spec{.model = "m"};
    spec.reasoning_levels = c.levels;
    spec.default_reasoning_level = c.spec_default;
    EXPECT_EQ(apply_codex_reasoning_level_override(row, c.fallback, spec), c.changed);
    EXPECT_EQ(row.at("default_reasoning_level").as_string(), c.default_level);
    if (!c.levels_json.empty()) EXPECT_EQ(json::serialize(row.at("supported_reasoning_levels")), c.levels_json);
  }
}

TEST(CodexCatalogRulesTest, Windows) {
  struct Case {
    std::string name;
    std::string row;
    CodexWindowOverrides overrides;
    bool derive;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"derived from the window", R"({"context_window": 272000})", {}, true,
       R"({"context_window":272000,"auto_compact_token_limit":244800})"},
      {"not derived without derive", R"({"context_window": 272000})", {}, false, R"({"context_window":272000})"},
      {"the window override replaces both keys before deriving", R"({"context_window": 1, "max_context_window": 1})",
       {200000, std::nullopt}, true,
       R"({"context_window":200000,"max_context_window":200000,"auto_compact_token_limit":180000})"},
      {"a compaction override wins over deriving", R"({"context_window": 128000})", {std::nullopt, 5000}, true,
       R"({"context_window":128000,"auto_compact_token_limit":5000})"},
      {"rounding down", R"({"context_window": 128000})", {}, true,
       R"({"context_window":128000,"auto_compact_token_limit":115200})"},
      {"one token", R"({"context_window": 1})", {}, true, R"({"context_window":1,"auto_compact_token_limit":0})"},
      {"no overflow", R"({"context_window": 18446744073709551615})", {}, true,
       R"({"context_window":18446744073709551615,"auto_compact_token_limit":16602069666338596453})"},
      {"zero or a text is not a window", R"({"context_window": "100"})", {}, true, R"({"context_window":"100"})"},
      {"not an object", R"([1])", {7, 7}, true, R"([1])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    json::value row = parse_catalog(c.row);
    sink_row_windows(row, c.overrides, c.derive);
    EXPECT_EQ(json::serialize(row), c.expected);
  }
  const auto overrides = codex_window_overrides("model_context_window = 200000\nmodel_auto_compact_token_limit = 0\n");
  EXPECT_EQ(overrides.context_window, 200000u);
  EXPECT_FALSE(overrides.auto_compact_token_limit.has_value());
}

TEST(CodexCatalogRulesTest, OfficialRowValidityAndCompletion) {
  struct Case {
    std::string row;
    bool valid_before, valid_after;
  };
  const std::vector<Case> cases = {
      {R"({"slug": "gpt-x", "base_instructions": null, "model_messages": {"instructions_template": "t"},
           "supports_reasoning_summaries": false, "supports_parallel_tool_calls": false})", true, true},
      {R"({"slug": "gpt-x", "base_instructions": "b"})", false, true},
      {R"({"slug": "  ", "base_instructions": "b"})", false, false},
      {R"({"slug": "gpt-x", "model_messages": {"instructions_template": 1}})", false, false},
      {R"({"slug": 5, "base_instructions": "b"})", false, false},
      {R"("row")", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    json::value row = parse_catalog(c.row);
    EXPECT_EQ(codex_native_row_is_valid(row), c.valid_before);
    fill_template_fields_from_static(row);
    backfill_codex_base_instructions(row);
    EXPECT_EQ(codex_native_row_is_valid(row), c.valid_after);
  }
  json::value row = parse_catalog(R"({"slug": "s", "supports_reasoning_summaries": false, "base_instructions": null,
                              "model_messages": {"instructions_template": "tpl"}})");
  fill_template_fields_from_static(row);
  backfill_codex_base_instructions(row);
  EXPECT_TRUE(formats::json::equal(row, parse_catalog(R"({"slug": "s", "supports_reasoning_summaries": false,
      "base_instructions": "tpl", "model_messages": {"instructions_template": "tpl"}, "supports_parallel_tool_calls": true})")));
}

}  // namespace
}  // namespace vevodaz::codex_config
