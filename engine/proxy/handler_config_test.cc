#include "engine/proxy/handler_config.h"

#include <gtest/gtest.h>

#include <vector>

#include <boost/json/value.hpp>

#include "engine/formats/json/reader.h"

namespace vevodaz::proxy::handler_config {
namespace {

std::vector<boost::json::value> events(std::initializer_list<std::string_view> texts) {
  std::vector<boost::json::value> out;
  for (auto t : texts) {
    auto v = formats::json::parse(t);
    EXPECT_TRUE(v.has_value()) << t;
    out.push_back(v ? *v : boost::json::value());
  }
  return out;
}

TEST(HandlerConfig, FiltersEventsByQuotedKeysInTheText) {
  struct Case {
    std::string_view data;
    bool claude, codex, openai, gemini;
  };
  const Case cases[] = {
      {R"({"type":"ping"})", false, false, false, false},
      {R"({"type":"message_start","message":{}})", true, false, false, false},
      {R"({"type":"content_block_delta","delta":{"text":"a message_delta b"}})", false, false, false, false},
      {R"({"type":"x","note":"message_delta"})", true, false, false, false},  // a string value passes
      {R"({"type":"response.completed"})", false, true, false, false},
      {R"({"choices":[],"usage":{"prompt_tokens":1}})", false, true, true, false},
      {R"({"usageMetadata":{}})", false, false, false, true},
      {R"({"modelVersion":"g"})", false, false, false, true},
      {R"({"Usage":1,"Message_Start":2,"usagemetadata":3,"x":"message_delta_2"})", false, false, false, false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(claude_stream_usage_event_filter(c.data), c.claude) << c.data;
    EXPECT_EQ(codex_stream_usage_event_filter(c.data), c.codex) << c.data;
    EXPECT_EQ(openai_stream_usage_event_filter(c.data), c.openai) << c.data;
    EXPECT_EQ(gemini_stream_usage_event_filter(c.data), c.gemini) << c.data;
  }
}

TEST(HandlerConfig, ExtractsTheModelThroughItsFallbacks) {
  struct Case {
    const char* name;
    const UsageParserConfig* config;
    std::vector<boost::json::value> events;
    std::string expected;
  };
  const Case cases[] = {
      {"openai: usage without model, first event's model", &OPENAI_PARSER_CONFIG,
       events({R"({"model":""})", R"({"model":"gpt-first"})", R"({"usage":{"prompt_tokens":1,"completion_tokens":1}})"}),
       "gpt-first"},
      {"openai: usage model", &OPENAI_PARSER_CONFIG,
       events({R"({"model":"a"})", R"({"model":"b","usage":{"prompt_tokens":1,"completion_tokens":1}})"}), "b"},
      {"codex: completed response model beats earlier top-level model", &CODEX_PARSER_CONFIG,
       events({R"({"model":"top"})", R"({"type":"response.completed","response":{"model":"done"}})"}), "done"},
      {"codex: top-level model when completed has none", &CODEX_PARSER_CONFIG,
       events({R"({"model":"top"})", R"({"type":"response.completed","response":{}})"}), "top"},
      {"claude: message_start model", &CLAUDE_PARSER_CONFIG,
       events({R"({"type":"message_start","message":{"model":"claude-z","usage":{"input_tokens":3}}})"}), "claude-z"},
      {"claude: no usage, request model", &CLAUDE_PARSER_CONFIG, events({R"({"type":"ping"})"}), "requested"},
      {"gemini: usage model", &GEMINI_PARSER_CONFIG,
       events({R"({"modelVersion":"g-2","usageMetadata":{"promptTokenCount":1,"totalTokenCount":2}})"}), "g-2"},
      {"gemini: no model information", &GEMINI_PARSER_CONFIG, events({R"({"x":1})"}), "requested"},
      {"empty list", &CODEX_PARSER_CONFIG, {}, "requested"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.config->model_extractor(c.events, "requested"), c.expected) << c.name;
}

TEST(HandlerConfig, PairsEachFormatWithItsParsers) {
  EXPECT_EQ(CLAUDE_PARSER_CONFIG.response_usage_parser, &usage::TokenUsage::from_claude_response);
  EXPECT_EQ(CODEX_PARSER_CONFIG.stream_usage_parser, &usage::TokenUsage::from_codex_stream_events_auto);
  EXPECT_EQ(OPENAI_PARSER_CONFIG.stream_event_filter, &openai_stream_usage_event_filter);
  EXPECT_EQ(GEMINI_PARSER_CONFIG.response_usage_parser, &usage::TokenUsage::from_gemini_response);
}

}  // namespace
}  // namespace vevodaz::proxy::handler_config
