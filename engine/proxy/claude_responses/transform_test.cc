#include "engine/proxy/claude_responses/transform.h"

#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

std::string usage_of(std::optional<std::string_view> text) {
  if (!text) return *formats::json::write_compact(boost::json::value(build_anthropic_usage_from_responses(nullptr)));
  auto v = formats::json::parse(*text);
  EXPECT_TRUE(v.has_value()) << *text;
  return *formats::json::write_compact(boost::json::value(build_anthropic_usage_from_responses(&*v)));
}

TEST(BuildAnthropicUsageFromResponsesTest, MapsResponsesAndChatCountsToAnthropicUsage) {
  struct Case {
    std::optional<std::string_view> usage;
    std::string_view expected;
  };
  const Case cases[] = {
      {std::nullopt, R"({"input_tokens":0,"output_tokens":0})"},
      {"null", R"({"input_tokens":0,"output_tokens":0})"},
      {"{}", R"({"input_tokens":0,"output_tokens":0})"},
      {"[1]", R"({"input_tokens":0,"output_tokens":0})"},
      // Responses names, then the Chat names as fallbacks.
      {R"({"input_tokens":10,"output_tokens":4,"total_tokens":14})", R"({"input_tokens":10,"output_tokens":4})"},
      {R"({"prompt_tokens":7,"completion_tokens":3})", R"({"input_tokens":7,"output_tokens":3})"},
      // Counts are non-negative integers only.
      {R"({"input_tokens":-1,"prompt_tokens":5,"output_tokens":2.5,"completion_tokens":"9"})",
       R"({"input_tokens":5,"output_tokens":0})"},
      // Cached reads and writes are taken out of the input.
      {R"({"input_tokens":100,"output_tokens":5,"input_tokens_details":{"cached_tokens":30,"cache_write_tokens":20}})",
       R"({"input_tokens":50,"output_tokens":5,"cache_read_input_tokens":30,"cache_creation_input_tokens":20})"},
      {R"({"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":130}})",
       R"({"input_tokens":0,"output_tokens":5,"cache_read_input_tokens":130})"},
      // Anthropic-named members win and are copied as they stand.
      {R"({"input_tokens":10,"output_tokens":1,"input_tokens_details":{"cached_tokens":3},)"
       R"("cache_read_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":2}})",
       R"({"input_tokens":6,"output_tokens":1,"cache_read_input_tokens":4,"cache_creation":{"ephemeral_5m_input_tokens":2}})"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(usage_of(c.usage), c.expected) << c.usage.value_or("<none>");
  }
}

// ---- Tool-use input sent to Anthropic ----

TEST(SanitizeAnthropicToolUseInput, OnlyAnEmptyPagesOfReadGoes) {
  struct Case {
    const char* name;
    const char* input;
    const char* expected;
  };
  const Case cases[] = {
      // The last member takes the removed member's place.
      {"Read", R"({"pages":"","file_path":"/a","limit":5})", R"({"limit":5,"file_path":"/a"})"},
      {"Read", R"({"file_path":"/a","pages":" "})", R"({"file_path":"/a","pages":" "})"},
      {"Read", R"({"file_path":"/a","pages":"1-3"})", R"({"file_path":"/a","pages":"1-3"})"},
      {"Read", R"({"pages":null})", R"({"pages":null})"},
      {"Read", R"(["pages",""])", R"(["pages",""])"},
      {"read", R"({"pages":""})", R"({"pages":""})"},
      {"Write", R"({"pages":""})", R"({"pages":""})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    auto value = sanitize_anthropic_tool_use_input(c.name, formats::json::parse(c.input).value());
    EXPECT_EQ(formats::json::write_compact(value).value(), c.expected);
    EXPECT_EQ(sanitize_anthropic_tool_use_input_json(c.name, c.input), c.expected);
  }
}

TEST(SanitizeAnthropicToolUseInput, TextThatDoesNotParseComesBackAsItWas) {
  EXPECT_EQ(sanitize_anthropic_tool_use_input_json("Read", ""), "");
  EXPECT_EQ(sanitize_anthropic_tool_use_input_json("Read", R"({"pages":"",)"), R"({"pages":"",)");
  // Parsed text is written back compact even when nothing changed.
  EXPECT_EQ(sanitize_anthropic_tool_use_input_json("Read", R"({ "a" : 1 })"), R"({"a":1})");
  EXPECT_EQ(sanitize_anthropic_tool_use_input_json("Grep", R"({ "a" : 1 })"), R"({ "a" : 1 })");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_responses
