#include <string>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_responses/transform.h"

namespace vevodaz::proxy::providers::transform_responses {
namespace answer_test {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

std::string write(const json::value& v) { return *formats::json::write_compact(v); }

std::expected<json::value, ProxyError> convert(std::string_view answer, std::optional<std::uint64_t> max_uses = std::nullopt,
                                               std::optional<std::string_view> tool = std::nullopt) {
  return responses_to_anthropic_with_web_search_options(parse(answer), tool, max_uses);
}

TEST(ResponsesToAnthropic, RefusesFailedAnswers) {
  struct Case {
    std::string_view answer;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"status":"failed","error":{"message":"boom"},"output":[]})", "Responses upstream failed: boom"},
      {R"({"status":"failed","output":[]})", "Responses upstream failed: response generation failed"},
      {R"({"status":"cancelled","message":"stop"})", "Responses upstream cancelled the response: stop"},
      {R"({"status":"cancelled"})", "Responses upstream cancelled the response: response generation was cancelled"},
      {R"({"status":"completed","error":{},"output":[]})",
       "Responses upstream returned an error envelope: unknown upstream error"},
      {R"({"error":{"message":"  "},"message":"later","output":[]})",
       "Responses upstream returned an error envelope: unknown upstream error"},
      {R"({"error":"flat","output":[]})", "Responses upstream returned an error envelope: flat"},
      {R"({"status":"completed"})", "No output in response"},
      {R"({"status":"completed","output":{}})", "No output in response"},
      {R"({"status":"completed","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"{"}]})",
       "Invalid function_call arguments for 'f': "},
      {R"({"status":"completed","output":[{"type":"function_call","call_id":"c","name":"f","arguments":"[1]"}]})",
       "Function call arguments for 'f' must be a JSON object"},
  };
  for (const auto& c : cases) {
    auto result = convert(c.answer);
    ASSERT_FALSE(result.has_value()) << c.answer;
    EXPECT_EQ(result.error().kind(), ProxyError::Kind::TransformError);
    EXPECT_TRUE(result.error().text().starts_with(c.message)) << result.error().text();
  }
}

TEST(ResponsesToAnthropic, ConvertsAWholeAnswer) {
  const auto result = convert(R"({
    "id":"resp_1","model":"gpt-5","status":"completed","error":null,"extra":1,
    "output":[
      {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"think"}],"encrypted_content":"enc"},
      {"type":"message","role":"assistant","content":[
        {"type":"output_text","text":"Rust is fast.","annotations":[
          {"type":"url_citation","url":"https://a.test/x","title":"A","start_index":8,"end_index":12}]},
        {"type":"refusal","refusal":"no"},{"type":"output_text","text":""},{"type":"other","text":"x"}]},
      {"type":"function_call","id":"fc_9","call_id":"call_1","name":"Read","arguments":"{\"pages\":\"\",\"file_path\":\"/a\",\"limit\":3}"},
      {"type":"function_call","name":"g","arguments":"   "},
      {"type":"image_generation_call"}
    ],
    "usage":{"input_tokens":1000,"output_tokens":50,"input_tokens_details":{"cached_tokens":800},"total_tokens":1050}})");
  ASSERT_TRUE(result.has_value()) << result.error().text();
  const std::string signature = write(result->at("content").at(0).at("signature"));
  EXPECT_EQ(write(*result),
            R"({"id":"resp_1","type":"message","role":"assistant","content":[)"
            R"({"type":"thinking","thinking":"think","signature":)" + signature + "},"
            R"({"type":"text","text":"Rust is [fast](https://a.test/x)."},{"type":"text","text":"no"},)"
            R"({"type":"tool_use","id":"call_1","name":"Read","input":{"limit":3,"file_path":"/a"}},)"
            R"({"type":"tool_use","id":"","name":"g","input":{}}],)"
            R"("model":"gpt-5","stop_reason":"tool_use","stop_sequence":null,)"
            R"("usage":{"input_tokens":200,"output_tokens":50,"cache_read_input_tokens":800}})");
}

TEST(ResponsesToAnthropic, IncompleteAnswersKeepGoingWithEmptyArguments) {
  for (std::string_view arguments : {R"("{")", R"("[1]")"}) {
    const std::string answer = std::string(R"({"status":"incomplete","output":[{"type":"function_call","call_id":"c","name":"f","arguments":)") +
                               std::string(arguments) + "}]}";
    auto result = convert(answer);
    ASSERT_TRUE(result.has_value()) << answer;
    EXPECT_EQ(write(result->at("content")), R"([{"type":"tool_use","id":"c","name":"f","input":{}}])");
    EXPECT_EQ(result->at("stop_reason"), "max_tokens");
  }
}

TEST(ResponsesToAnthropic, StopReasons) {
  struct Case {
    std::optional<std::string_view> status;
    bool tool;
    std::optional<std::string_view> reason;
    std::optional<std::string_view> expected;
  };
  const Case cases[] = {
      {std::nullopt, true, std::nullopt, std::nullopt},
      {"completed", false, "x", "end_turn"},
      {"completed", true, std::nullopt, "tool_use"},
      {"incomplete", false, std::nullopt, "max_tokens"},
      {"incomplete", false, "max_output_tokens", "max_tokens"},
      {"incomplete", false, "max_tokens", "max_tokens"},
      {"incomplete", true, "content_filter", "end_turn"},
      {"queued", true, std::nullopt, "end_turn"},
  };
  for (const auto& c : cases) {
    const auto got = map_responses_stop_reason(c.status, c.tool, c.reason);
    EXPECT_EQ(got.has_value(), c.expected.has_value());
    if (got && c.expected) {
      EXPECT_EQ(*got, *c.expected);
    }
  }
  auto empty = convert(R"({"output":[]})");
  ASSERT_TRUE(empty.has_value());
  EXPECT_EQ(write(*empty),
            R"({"id":"","type":"message","role":"assistant","content":[],"model":"","stop_reason":null,)"
            R"("stop_sequence":null,"usage":{"input_tokens":0,"output_tokens":0}})");
}

constexpr std::string_view kTwoSearches = R"({"status":"completed","output":[
  {"type":"web_search_call","id":"ws_a","status":"completed","action":{"type":"search","query":"q1",
    "sources":[{"type":"url","url":"https://s1.test"}]}},
  {"type":"message","content":[{"type":"output_text","text":"See it.","annotations":[
    {"type":"url_citation","url":"https://s1.test","title":"S1","start_index":0,"end_index":3},
    {"type":"url_citation","url":"https://c.test","title":"C","start_index":4,"end_index":6}]}]},
  {"type":"web_search_call","status":"completed","action":{"type":"search","query":"q2"}},
  {"type":"message","content":[{"type":"output_text","text":"after"}]}],
  "usage":{"input_tokens":5,"output_tokens":2}})";

TEST(ResponsesToAnthropic, WebSearchesWithinMaxUses) {
  auto limited = convert(kTwoSearches, 1, "my_search");
  ASSERT_TRUE(limited.has_value()) << limited.error().text();
  EXPECT_EQ(write(limited->at("content")),
            R"([{"type":"server_tool_use","id":"ws_a","name":"my_search","input":{"query":"q1"},"caller":{"type":"direct"}},)"
            R"({"type":"web_search_tool_result","tool_use_id":"ws_a","content":[)"
            R"({"type":"web_search_result","url":"https://s1.test","title":"S1","encrypted_content":"","page_age":null},)"
            R"({"type":"web_search_result","url":"https://c.test","title":"C","encrypted_content":"","page_age":null}],)"
            R"("caller":{"type":"direct"}},)"
            R"({"type":"text","text":"[See](https://s1.test) [it](https://c.test)."},)"
            R"({"type":"server_tool_use","id":"ws_2","name":"my_search","input":{"query":"q2"},"caller":{"type":"direct"}},)"
            R"({"type":"web_search_tool_result","tool_use_id":"ws_2","content":)"
            R"({"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"},"caller":{"type":"direct"}}])");
  EXPECT_EQ(write(limited->at("usage")), R"({"input_tokens":5,"output_tokens":2,"server_tool_use":{"web_search_requests":1}})");

  auto unlimited = convert(kTwoSearches);
  ASSERT_TRUE(unlimited.has_value());
  EXPECT_EQ(unlimited->at("content").as_array().size(), 6u);
  EXPECT_EQ(unlimited->at("content").at(3).at("name"), "web_search");
  EXPECT_EQ(write(unlimited->at("usage").at("server_tool_use")), R"({"web_search_requests":2})");
  // The leftover citation (c.test) goes to the last successful search.
  EXPECT_EQ(unlimited->at("content").at(1).at("content").as_array().size(), 1u);
  EXPECT_EQ(unlimited->at("content").at(4).at("content").at(0).at("url"), "https://c.test");

  auto none = convert(kTwoSearches, 0);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->at("content").as_array().size(), 2u);
  EXPECT_EQ(none->at("content").at(1).at("content").at("error_code"), "max_uses_exceeded");
  EXPECT_EQ(none->at("usage").as_object().if_contains("server_tool_use"), nullptr);
}

// An upstream search without an id gets a made-up one; a made-up "ws_1" beside a search whose
// own id is "ws_1" would give two results one tool_use_id.
TEST(ResponsesToAnthropic, MadeUpSearchIdsAreNoneOfTheAnswersOwn) {
  auto converted = convert(R"({"status":"completed","output":[
    {"type":"message","content":[{"type":"output_text","text":"x"}]},
    {"type":"web_search_call","status":"completed","action":{"type":"search","query":"q1"}},
    {"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"q2"}},
    {"type":"function_call","call_id":"ws_1_1","name":"f","arguments":"{}"}]})");
  ASSERT_TRUE(converted.has_value()) << converted.error().text();
  const json::array& content = converted->at("content").as_array();
  ASSERT_EQ(content.size(), 6u) << write(*converted);
  EXPECT_EQ(content.at(1).at("type"), "server_tool_use");
  EXPECT_EQ(content.at(1).at("id"), content.at(2).at("tool_use_id")) << "a call and its result share their id";
  EXPECT_EQ(content.at(3).at("id"), "ws_1");
  EXPECT_EQ(content.at(4).at("tool_use_id"), "ws_1");
  EXPECT_NE(content.at(1).at("id"), "ws_1");
  EXPECT_NE(content.at(1).at("id"), "ws_1_1");
  EXPECT_EQ(content.at(5).at("id"), "ws_1_1");
}

TEST(ResponsesToAnthropic, ErrorMessage) {
  EXPECT_EQ(responses_error_message(parse(R"({"error":{"message":" x "}})"), "d"), " x ");
  EXPECT_EQ(responses_error_message(parse(R"({"error":{"message":1},"message":"m"})"), "d"), "m");
  EXPECT_EQ(responses_error_message(parse(R"({"error":{"message":""},"message":"m"})"), "d"), "d");
  EXPECT_EQ(responses_error_message(parse(R"([])"), "d"), "d");
}

}  // namespace
}  // namespace answer_test
}  // namespace vevodaz::proxy::providers::transform_responses
