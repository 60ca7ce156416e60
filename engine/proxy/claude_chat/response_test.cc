#include "engine/proxy/claude_chat/response.h"

#include <string>
#include <utility>
#include <vector>

#include <boost/json/monotonic_resource.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::transform {
namespace {

boost::json::value parse_response(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : boost::json::value();
}

std::string compact_response(const boost::json::value& v) { return formats::json::write_compact(v).value(); }

// The answer with everything but "content", "stop_reason" and "usage" fixed.
std::string message(std::string_view content, std::string_view stop_reason, std::string_view usage,
                    std::string_view id = "", std::string_view model = "") {
  return R"({"id":")" + std::string(id) + R"(","type":"message","role":"assistant","content":)" + std::string(content) +
         R"(,"model":")" + std::string(model) + R"(","stop_reason":)" + std::string(stop_reason) +
         R"(,"stop_sequence":null,"usage":)" + std::string(usage) + "}";
}

constexpr std::string_view kZeroUsage = R"({"input_tokens":0,"output_tokens":0})";

struct ResponseCase {
  const char* name;
  const char* body;
  std::string expected;
};

class OpenAIToAnthropic : public ::testing::TestWithParam<ResponseCase> {};

TEST_P(OpenAIToAnthropic, ConvertsExactly) {
  const ResponseCase& c = GetParam();
  auto out = openai_to_anthropic(parse_response(c.body));
  ASSERT_TRUE(out.has_value()) << out.error().to_string();
  EXPECT_EQ(compact_response(*out), c.expected);

  // The same from a body parsed onto an arena held by nothing else: the answer, built there, keeps
  // it alive.
  auto on_arena = openai_to_anthropic(
      formats::json::parse(c.body, boost::json::make_shared_resource<boost::json::monotonic_resource>()).value());
  ASSERT_TRUE(on_arena.has_value()) << on_arena.error().to_string();
  EXPECT_EQ(compact_response(*on_arena), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, OpenAIToAnthropic,
    ::testing::Values(
        ResponseCase{"PlainAnswer",
             R"({"id":"c1","model":"gpt","choices":[{"message":{"role":"assistant","content":"Hi"},"finish_reason":"stop"}],"usage":{"prompt_tokens":12,"completion_tokens":3}})",
             message(R"([{"type":"text","text":"Hi"}])", R"("end_turn")", R"({"input_tokens":12,"output_tokens":3})", "c1", "gpt")},
        ResponseCase{"EnvelopeWithOuterIdAndNullOuterKeyIgnored",
             R"({"data":{"id":"inner","model":"m","choices":[{"message":{"content":"x"}}]},"id":"outer","model":null})",
             message(R"([{"type":"text","text":"x"}])", "null", kZeroUsage, "outer", "m")},
        ResponseCase{"ReasoningContentThenLeadingThinkBlock",
             R"({"choices":[{"message":{"reasoning_content":"r1","content":"\n<think>\nr2\n</think>\n\nanswer"}}]})",
             message(R"([{"type":"thinking","thinking":"r1"},{"type":"thinking","thinking":"r2"},{"type":"text","text":"answer"}])",
                     "null", kZeroUsage)},
        ResponseCase{"UnclosedThinkIsOneTextBlock", R"({"choices":[{"message":{"content":"  <think>never closed"}}]})",
             message(R"([{"type":"text","text":"  <think>never closed"}])", "null", kZeroUsage)},
        ResponseCase{"OnlyTheFirstTextPartIsSplit",
             R"({"choices":[{"message":{"content":[{"type":"output_text","text":"<think>a</think>b"},{"type":"text","text":"<think>c</think>"},{"type":"refusal","refusal":"no"},{"type":"image_url","image_url":{"url":"x"}}],"refusal":"also no"}}]})",
             message(R"([{"type":"thinking","thinking":"a"},{"type":"text","text":"b"},{"type":"text","text":"<think>c</think>"},{"type":"text","text":"no"},{"type":"text","text":"also no"}])",
                     "null", kZeroUsage)},
        ResponseCase{"ToolCallsWithOddArguments",
             R"({"choices":[{"message":{"content":null,"tool_calls":[{"id":"a","type":"function","function":{"name":"f","arguments":"{\"x\":1}"}},{"id":"b","function":{"name":"g","arguments":"not json"}},{"id":"c","function":{"name":"h","arguments":"[1,2]"}},7]}}]})",
             message(R"([{"type":"tool_use","id":"a","name":"f","input":{"x":1}},{"type":"tool_use","id":"b","name":"g","input":{}},{"type":"tool_use","id":"c","name":"h","input":[1,2]},{"type":"tool_use","id":"","name":"","input":{}}])",
                     R"("tool_use")", kZeroUsage)},
        ResponseCase{"LegacyFunctionCall",
             R"({"choices":[{"message":{"function_call":{"name":"f","arguments":{"k":true}}},"finish_reason":"function_call"}]})",
             message(R"([{"type":"tool_use","id":"","name":"f","input":{"k":true}}])", R"("tool_use")", kZeroUsage)},
        ResponseCase{"LegacyFunctionCallWithNeitherNameNorArguments",
             R"({"choices":[{"message":{"function_call":{"name":""}}}]})", message("[]", "null", kZeroUsage)},
        ResponseCase{"ToolCallsFinishWithoutCalls", R"({"choices":[{"message":{"content":"x"},"finish_reason":"tool_calls"}]})",
             message(R"([{"type":"text","text":"x"}])", R"("tool_use")", kZeroUsage)},
        ResponseCase{"LengthAndMessageNotAnObject", R"({"choices":[{"message":"odd","finish_reason":"length"}]})",
             message("[]", R"("max_tokens")", kZeroUsage)},
        ResponseCase{"CachedTokensInDetails",
             R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":100,"completion_tokens":5,"prompt_tokens_details":{"cached_tokens":30}}})",
             message("[]", "null", R"({"input_tokens":70,"output_tokens":5,"cache_read_input_tokens":30})")},
        ResponseCase{"ZeroCacheReadFallsThroughAndCreationFromDetails",
             R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":100,"cache_read_input_tokens":0,"prompt_tokens_details":{"cached_tokens":20,"cache_write_tokens":10}}})",
             message("[]", "null", R"({"input_tokens":70,"output_tokens":0,"cache_read_input_tokens":20,"cache_creation_input_tokens":10})")},
        ResponseCase{"CacheLargerThanPromptFloorsAtZero",
             R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":10,"prompt_cache_hit_tokens":30,"input_tokens_details":{"cache_write_tokens":4}}})",
             message("[]", "null", R"({"input_tokens":0,"output_tokens":0,"cache_read_input_tokens":30,"cache_creation_input_tokens":4})")},
        ResponseCase{"CountsPastThirtyTwoBitsAreHeldAtTheTop",
             R"({"choices":[{"message":{}}],"usage":{"prompt_tokens":4294967301,"completion_tokens":4294967296}})",
             message("[]", "null", R"({"input_tokens":4294967295,"output_tokens":4294967295})")}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(OpenAIToAnthropicFailures, StructuralFaultsAreTransformErrors) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {R"({"id":"x"})", "No choices in response"},
      {R"({"choices":{}})", "No choices in response"},
      {R"([1])", "No choices in response"},
      {R"({"choices":[]})", "Empty choices array"},
      {R"({"choices":[{}]})", "No message in choice"},
  };
  for (const auto& [body, text] : cases) {
    auto out = openai_to_anthropic(parse_response(body));
    ASSERT_FALSE(out.has_value()) << body;
    EXPECT_EQ(out.error().kind(), ProxyError::Kind::TransformError) << body;
    EXPECT_EQ(out.error().to_string(), std::string("格式转换错误: ") + text) << body;
  }
}

TEST(OpenAIToAnthropicFailures, UnknownFinishReasonWarnsAndEndsTurn) {
  testing::LogCapture logs;
  auto out = openai_to_anthropic(parse_response(R"({"choices":[{"message":{},"finish_reason":"odd"}]})"));
  ASSERT_TRUE(out.has_value());
  EXPECT_EQ(out->at("stop_reason").as_string(), "end_turn");
  EXPECT_EQ(logs.count("proxy::providers::transform", spdlog::level::warn,
                       "[Claude/OpenAI] Unknown finish_reason in non-streaming response: odd"),
            1);
}

TEST(ChatCompletionEnvelope, UnwrapsOnlyWhenDataHoldsTheChoices) {
  const auto unwrap = [](std::string_view body) {
    return compact_response(boost::json::value(unwrap_chat_completion_envelope(parse_response(body).as_object())));
  };
  EXPECT_EQ(unwrap(R"({"data":{"id":"i","choices":[],"usage":{"a":1}},"usage":{"b":2},"extra":3,"choices":null,"x":null})"),
            R"({"id":"i","choices":[],"usage":{"b":2},"extra":3})");
  EXPECT_EQ(unwrap(R"({"choices":[],"data":{"choices":[1]}})"), R"({"choices":[],"data":{"choices":[1]}})");
  EXPECT_EQ(unwrap(R"({"data":{"x":1}})"), R"({"data":{"x":1}})");

  const boost::json::value plain = parse_response(R"({"choices":[]})");
  EXPECT_EQ(&chat_completion_body(plain).get(), &plain) << "no copy without an envelope";
  const boost::json::value wrapped = parse_response(R"({"data":{"choices":[]},"id":"o"})");
  EXPECT_EQ(compact_response(chat_completion_body(wrapped).get()), R"({"choices":[],"id":"o"})");
  const boost::json::value other = parse_response(R"({"data":1})");
  EXPECT_EQ(&chat_completion_body(other).get(), &other);
}

}  // namespace
}  // namespace vevodaz::proxy::providers::transform
