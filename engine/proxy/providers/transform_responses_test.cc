/*
 * Checks the conversion of Responses and Chat Completions usage counts to an Anthropic usage
 * object, by comparing compact JSON text. Comparing text rather than values means that the order
 * of the members is tested as well as their numbers.
 */
#include "engine/proxy/providers/transform_responses.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace {

// Keeps two kinds of absence apart: no text passes a null pointer, while the text "null" passes a
// pointer to a JSON null.
std::string usage_of(std::optional<std::string_view> text) {
  if (!text) return *formats::json::write_compact(boost::json::value(build_anthropic_usage_from_responses(nullptr)));
  auto v = formats::json::parse(*text);
  EXPECT_TRUE(v.has_value()) << *text;
  return *formats::json::write_compact(boost::json::value(build_anthropic_usage_from_responses(&*v)));
}

// The cached part is subtracted from the input: 100 less 30 read and 20 written leaves 50, and 100
// less 130 stops at 0. In the last row the top-level read count 4 beats the nested 3, so the input
// is 10 - 4 = 6; the copied "cache_creation" object takes nothing off.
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

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_responses
