/*
 * Pins down, as exact JSON text, how a Gemini answer becomes an Anthropic message, which assistant
 * turn is recorded along the way and how token counts are worked out. Table rows run without a
 * store and compare one string, either the message or the error. The recording tests hand a store
 * to the conversion first and read it back afterwards. Because text is compared, member order
 * counts as much as the values do.
 */
#include <regex>
#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_gemini/request.h"

namespace vevodaz::proxy::providers::transform_gemini::response_test {
namespace {

namespace json = boost::json;

// A bad literal is reported with its text through EXPECT, since ASSERT can't be used in a function
// that returns a value; the caller then carries on with JSON null.
json::value parse(std::string_view text) {
  auto parsed = formats::json::parse(text);
  EXPECT_TRUE(parsed.has_value()) << text;
  return parsed ? *parsed : json::value();
}

std::string compact(const json::value& value) { return formats::json::write_compact(value).value(); }

// Synthetic ids are random: each becomes "SYNTH" once its form is checked.
std::string mask_synthetic(std::string text) {
  // Static, so the pattern is compiled once for all table rows. An id of another length or with
  // upper-case digits isn't matched, stays in the text and makes the comparison fail.
  static const std::regex synth("gemini_synth_[0-9a-f]{32}");
  return std::regex_replace(text, synth, "SYNTH");
}

// The argument names that the repair rows rely on. With them {"name":"x"} for Skill comes out as
// {"skill":"x"}; for Read a "parameters" wrapper is opened, ["r"] becomes "r", the unlisted
// "extra" is dropped and "file_path" becomes "path". {"file_path":"/a","other":"r"} comes out
// untouched. Bash has no entry, and its {"c":1} goes through as it came.
transform::ToolSchemaHints hints() {
  transform::ToolSchemaHints h;
  h["Skill"] = {{"skill", "args"}, {"skill"}};
  h["Read"] = {{"path", "mode"}, {"path"}};
  return h;
}

// The name also becomes part of the generated test's name, so it must be unique and hold only
// letters, digits and underscores.
struct ResponseCase {
  const char* name;
  const char* body;
  const char* expected;  // compact message, or "error: ..." text
};

class GeminiResponseTable : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(GeminiResponseTable, ConvertsOneWholeAnswer) {
  const ResponseCase& c = GetParam();
  const auto h = hints();
  auto result = gemini_to_anthropic_with_shadow_and_hints(parse(c.body), nullptr, std::nullopt, std::nullopt, &h);
  // Success and failure share one expected string; the prefix keeps an error from being taken for
  // a message.
  std::string text = result ? mask_synthetic(compact(*result)) : "error: " + result.error().to_string();
  EXPECT_EQ(text, c.expected);
}

constexpr const char* kUsage = R"("usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":30,"totalTokenCount":150})";

// A blocked prompt gives "refusal" even with candidates present. STOP or no reason at all gives
// "tool_use" when there is a call, but an unknown reason gives "end_turn" even then, and case
// matters, so "safety" is unknown. For usage, prompt 100, cached 30 and total 150 give input 100 -
// 30 = 70 and output 150 - 100 = 50; prompt 5 with total 3 gives output 0, not -2, and no cache
// member.
INSTANTIATE_TEST_SUITE_P(
    Cases, GeminiResponseTable,
    ::testing::Values(
        ResponseCase{"blocked_prompt_wins_over_candidates",
                     R"({"promptFeedback":{"blockReason":"SAFETY"},"responseId":"r1","modelVersion":"m",
                         "candidates":[{"content":{"parts":[{"text":"x"}]}}]})",
                     R"({"id":"r1","type":"message","role":"assistant","content":[{"type":"text","text":"Request blocked by Gemini safety filters: SAFETY"}],"model":"m","stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        ResponseCase{"no_candidates", R"({"candidates":[]})", "error: 格式转换错误: No candidates in Gemini response"},
        ResponseCase{"candidates_missing", R"({"responseId":"r"})", "error: 格式转换错误: No candidates in Gemini response"},
        ResponseCase{"thought_and_empty_text_dropped_blank_kept",
                     R"({"candidates":[{"content":{"parts":[{"text":"a"},{"thought":true,"text":"b"},{"text":""},{"text":" "}]},"finishReason":"STOP"}]})",
                     R"({"id":"","type":"message","role":"assistant","content":[{"type":"text","text":"a"},{"type":"text","text":" "}],"model":"","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        ResponseCase{"call_without_id_gets_synthetic_and_tool_use",
                     R"({"candidates":[{"content":{"parts":[{"functionCall":{"name":"Bash","args":{"c":1}},"thoughtSignature":"S"}]},"finishReason":"STOP"}]})",
                     R"({"id":"","type":"message","role":"assistant","content":[{"type":"tool_use","id":"SYNTH","name":"Bash","input":{"c":1}}],"model":"","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        ResponseCase{"unknown_reason_is_end_turn_even_with_call",
                     R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"c1","name":"Bash"}}]},"finishReason":"WEIRD"}]})",
                     R"({"id":"","type":"message","role":"assistant","content":[{"type":"tool_use","id":"c1","name":"Bash","input":{}}],"model":"","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        ResponseCase{"max_tokens_and_usage_with_cache",
                     R"({"candidates":[{"content":{"parts":[{"text":"t"}]},"finishReason":"MAX_TOKENS"}],)" R"("usageMetadata":{"promptTokenCount":100,"cachedContentTokenCount":30,"totalTokenCount":150}})",
                     R"({"id":"","type":"message","role":"assistant","content":[{"type":"text","text":"t"}],"model":"","stop_reason":"max_tokens","stop_sequence":null,"usage":{"input_tokens":70,"output_tokens":50,"cache_read_input_tokens":30}})"},
        ResponseCase{"refusal_reason_and_usage_without_cache",
                     R"({"candidates":[{"content":{"parts":[]},"finishReason":"RECITATION"}],"usageMetadata":{"promptTokenCount":5,"totalTokenCount":3}})",
                     R"({"id":"","type":"message","role":"assistant","content":[],"model":"","stop_reason":"refusal","stop_sequence":null,"usage":{"input_tokens":5,"output_tokens":0}})"},
        ResponseCase{"lower_case_reason_is_unknown",
                     R"({"candidates":[{"content":{"parts":[]},"finishReason":"safety"}]})",
                     R"({"id":"","type":"message","role":"assistant","content":[],"model":"","stop_reason":"end_turn","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"},
        ResponseCase{"args_repaired_skill_nested_and_misnamed",
                     R"({"candidates":[{"content":{"parts":[{"functionCall":{"id":"a","name":"Skill","args":{"name":"x"}}},)"
                     R"({"functionCall":{"id":"b","name":"Read","args":{"parameters":{"path":"/a","mode":["r"],"extra":1}}}},)"
                     R"({"functionCall":{"id":"c","name":"Read","args":{"file_path":"/a","mode":"r"}}},)"
                     R"({"functionCall":{"id":"d","name":"Read","args":{"file_path":"/a","other":"r"}}},)"
                     R"({"functionCall":{"id":"e","name":"Read","args":{}}}]}}]})",
                     R"({"id":"","type":"message","role":"assistant","content":[{"type":"tool_use","id":"a","name":"Skill","input":{"skill":"x"}},)"
                     R"({"type":"tool_use","id":"b","name":"Read","input":{"mode":"r","path":"/a"}},)"
                     R"({"type":"tool_use","id":"c","name":"Read","input":{"mode":"r","path":"/a"}},)"
                     R"({"type":"tool_use","id":"d","name":"Read","input":{"file_path":"/a","other":"r"}},)"
                     R"({"type":"tool_use","id":"e","name":"Read","input":{}}],"model":"","stop_reason":"tool_use","stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})"}),
    [](const ::testing::TestParamInfo<ResponseCase>& info) { return std::string(info.param.name); });

// The call arrives without an id, so one is generated. Message and recorded turn must carry the
// same one, or the two could no longer be matched up.
TEST(GeminiResponse, RecordsTheProcessedTurnWithTheSameSyntheticId) {
  GeminiShadowStore store;
  auto body = parse(R"({"candidates":[{"content":{"role":"model","parts":[{"thought":true,"text":"plan","thoughtSignature":"T"},)"
                    R"({"functionCall":{"name":"Read","args":{"file_path":"/a"}},"thought_signature":"S"}]}}]})");
  const auto h = hints();
  auto result = gemini_to_anthropic_with_shadow_and_hints(body, &store, "p", "s", &h);
  ASSERT_TRUE(result.has_value());
  // The thought part comes first in the answer but is left out of the message, which puts the call
  // at index 0.
  const std::string id(result->at("content").at(0).at("id").as_string());
  EXPECT_TRUE(std::regex_match(id, std::regex("gemini_synth_[0-9a-f]{32}"))) << id;

  auto session = store.get_session("p", "s");
  ASSERT_TRUE(session.has_value());
  ASSERT_EQ(session->turns.size(), 1u);
  const GeminiAssistantTurn& turn = *session->turns[0];
  // Unlike the message, the recorded turn keeps the thought part and its signature. The call holds
  // the repaired argument and has the new id after its own members, while "thought_signature"
  // keeps the spelling it came with.
  EXPECT_EQ(compact(turn.content),
            R"({"role":"model","parts":[{"thought":true,"text":"plan","thoughtSignature":"T"},)"
            R"({"functionCall":{"name":"Read","args":{"path":"/a"},"id":")" + id + R"("},"thought_signature":"S"}]})");
  // The thought part isn't counted as a call, and its signature "T" must not end up on the call,
  // which has its own "S".
  ASSERT_EQ(turn.tool_calls.size(), 1u);
  EXPECT_EQ(turn.tool_calls[0].id, id);
  EXPECT_EQ(turn.tool_calls[0].name, "Read");
  EXPECT_EQ(turn.tool_calls[0].thought_signature, "S");
  EXPECT_EQ(compact(turn.tool_calls[0].args), R"({"path":"/a"})");
}

TEST(GeminiResponse, RecordsNothingWithoutAllThreeKeysOrOnAnError) {
  GeminiShadowStore store;
  auto body = parse(R"({"candidates":[{"content":{"parts":[{"text":"a"}]}}]})");
  // Leaving out either key turns off the recording only; the conversion itself must still succeed.
  ASSERT_TRUE(gemini_to_anthropic_with_shadow_and_hints(body, &store, "p", std::nullopt, nullptr));
  ASSERT_TRUE(gemini_to_anthropic_with_shadow_and_hints(body, &store, std::nullopt, "s", nullptr));
  // Both keys are given here, but the empty candidate list makes the conversion fail, so the
  // shared store must still be empty below.
  ASSERT_FALSE(gemini_to_anthropic_with_shadow_and_hints(parse(R"({"candidates":[]})"), &store, "p", "s", nullptr));
  EXPECT_EQ(store.session_count(), 0u);
}

TEST(GeminiResponse, UsageCountsThatAreNotNonNegativeIntegersAreZero) {
  EXPECT_EQ(compact(build_anthropic_usage(nullptr)), R"({"input_tokens":0,"output_tokens":0})");
  // Both -4 and 2.5 count as 0, so the output is 9 - 0 = 9, where subtracting -4 would give 13.
  // The rejected cache count also leaves "cache_read_input_tokens" out.
  auto meta = parse(R"({"promptTokenCount":-4,"cachedContentTokenCount":2.5,"totalTokenCount":9})");
  EXPECT_EQ(compact(build_anthropic_usage(&meta)), R"({"input_tokens":0,"output_tokens":9})");
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform_gemini::response_test
