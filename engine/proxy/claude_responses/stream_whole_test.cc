#include "engine/proxy/claude_responses/stream_whole.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::providers::streaming_responses {
namespace whole_test {
namespace {

namespace json = boost::json;

json::value parse(std::string_view text) {
  auto v = formats::json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? *v : json::value();
}

std::string joined(const std::vector<std::string>& frames, std::size_t skip_front = 0, std::size_t skip_back = 0) {
  std::string text;
  for (std::size_t i = skip_front; i + skip_back < frames.size(); ++i) text += frames[i];
  return text;
}

std::string frame(std::string_view data) {
  const json::value v = parse(data);
  return "event: " + std::string(v.at("type").as_string()) + "\ndata: " + std::string(data) + "\n\n";
}

// Each content list replayed: the block frames between "message_start" and the message end.
TEST(AnthropicMessageToSse, BlockFramesByKind) {
  struct Case {
    const char* name;
    std::string_view content;
    std::vector<std::string_view> frames;
  };
  const Case cases[] = {
      {"empty text: no delta", R"([{"type":"text","text":""}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"text in one delta", R"([{"type":"text","text":"Hello \u00e9 world"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"Hello \xC3\xA9 world\"}}",
        R"({"type":"content_block_stop","index":0})"}},
      {"thinking and signature", R"([{"type":"thinking","thinking":"hm","signature":"sig"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"thinking_delta","thinking":"hm"}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"signature alone", R"([{"type":"thinking","thinking":"","signature":"sig"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"signature_delta","signature":"sig"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"thinking with neither", R"([{"type":"thinking"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":""}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"tool_use: input as one JSON text, kinds kept", R"([{"type":"tool_use","id":7,"name":"Read","input":{"b":[1,2],"a":"x"}}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":7,"name":"Read","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"b\":[1,2],\"a\":\"x\"}"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"tool_use without id, name or input", R"([{"type":"tool_use"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"tool_use","id":"","name":"","input":{}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{}"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"server_tool_use without name", R"([{"type":"server_tool_use","id":"ws_1","input":{"query":"q"}}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"server_tool_use","id":"ws_1","name":"web_search","input":{},"caller":{"type":"direct"}}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"input_json_delta","partial_json":"{\"query\":\"q\"}"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"redacted_thinking copied", R"([{"type":"redacted_thinking","data":"opaque"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"redacted_thinking","data":"opaque"}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"web_search_tool_result copied", R"([{"type":"web_search_tool_result","tool_use_id":"ws_1","content":[]}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"web_search_tool_result","tool_use_id":"ws_1","content":[]}})",
        R"({"type":"content_block_stop","index":0})"}},
      {"other kinds leave a gap", R"([{"type":"text","text":"a"},{"type":"image"},{"type":3},{},"x",{"type":"text","text":"b"}])",
       {R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"a"}})",
        R"({"type":"content_block_stop","index":0})",
        R"({"type":"content_block_start","index":5,"content_block":{"type":"text","text":""}})",
        R"({"type":"content_block_delta","index":5,"delta":{"type":"text_delta","text":"b"}})",
        R"({"type":"content_block_stop","index":5})"}},
  };
  for (const Case& c : cases) {
    json::object message;
    message["content"] = parse(c.content);
    std::string expected;
    for (std::string_view f : c.frames) expected += frame(f);
    EXPECT_EQ(joined(anthropic_message_to_sse(message), 1, 2), expected) << c.name;
  }
}

TEST(AnthropicMessageToSse, StartShowsZeroOutputTokensAndTheEndTheRealUsage) {
  const auto frames = anthropic_message_to_sse(parse(R"({"id":5,"model":"gpt-5","content":[],"stop_reason":"end_turn",
      "usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":2}})").as_object());
  EXPECT_EQ(joined(frames),
            frame(R"({"type":"message_start","message":{"id":5,"type":"message","role":"assistant","model":"gpt-5","usage":{"input_tokens":12,"output_tokens":0,"cache_read_input_tokens":2}}})") +
                frame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":12,"output_tokens":34,"cache_read_input_tokens":2}})") +
                frame(R"({"type":"message_stop"})"));

  // Absent members take their defaults.
  EXPECT_EQ(joined(anthropic_message_to_sse(json::object())),
            frame(R"({"type":"message_start","message":{"id":"","type":"message","role":"assistant","model":"","usage":{"output_tokens":0}}})") +
                frame(R"({"type":"message_delta","delta":{"stop_reason":null,"stop_sequence":null},"usage":{}})") +
                frame(R"({"type":"message_stop"})"));
}

TEST(ResponsesJsonToAnthropicSse, WholeAnswers) {
  const std::string zero_start =
      frame(R"({"type":"message_start","message":{"id":"resp_1","type":"message","role":"assistant","model":"m","usage":{"input_tokens":0,"output_tokens":0}}})");
  const std::string text_block =
      frame(R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})") +
      frame(R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"cut"}})") +
      frame(R"({"type":"content_block_stop","index":0})");
  const std::string rejection =
      "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"api_error\",\"message\":\"" +
      std::string(kUnprocessedRejectionMessage) + "\"}}\n\n";
  struct Case {
    const char* name;
    std::string_view answer;
    std::string expected;
  };
  const Case cases[] = {
      {"no blocks", R"({"id":"resp_1","model":"m","status":"completed","output":[],"usage":{"input_tokens":0,"output_tokens":0}})",
       zero_start + frame(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           frame(R"({"type":"message_stop"})")},
      {"rejection without content",
       R"({"id":"resp_1","model":"m","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"output":[],"usage":{"input_tokens":0,"output_tokens":0}})",
       zero_start + rejection},
      {"the same with content is a truncation",
       R"({"id":"resp_1","model":"m","status":"incomplete","incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":0,"output_tokens":0},
           "output":[{"type":"message","content":[{"type":"output_text","text":"cut"}]}]})",
       zero_start + text_block +
           frame(R"({"type":"message_delta","delta":{"stop_reason":"max_tokens","stop_sequence":null},"usage":{"input_tokens":0,"output_tokens":0}})") +
           frame(R"({"type":"message_stop"})")},
      {"no output", R"({"id":"resp_1","status":"completed"})",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"response_transform_error\",\"message\":\""
       "\xE6\xA0\xBC\xE5\xBC\x8F\xE8\xBD\xAC\xE6\x8D\xA2\xE9\x94\x99\xE8\xAF\xAF: No output in response\"}}\n\n"},
      {"failed answer", R"({"status":"failed","error":{"message":"boom"},"output":[]})",
       "event: error\ndata: {\"type\":\"error\",\"error\":{\"type\":\"response_transform_error\",\"message\":\""
       "\xE6\xA0\xBC\xE5\xBC\x8F\xE8\xBD\xAC\xE6\x8D\xA2\xE9\x94\x99\xE8\xAF\xAF: Responses upstream failed: boom\"}}\n\n"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(joined(responses_json_to_anthropic_sse(parse(c.answer), std::nullopt, std::nullopt)), c.expected) << c.name;
  }
}

TEST(ResponsesJsonToAnthropicSse, ARejectionIsLoggedAsAWarning) {
  testing::LogCapture logs;
  responses_json_to_anthropic_sse(parse(R"({"status":"incomplete","output":[]})"), std::nullopt, std::nullopt);
  EXPECT_EQ(logs.count("proxy::providers::streaming_responses", spdlog::level::warn, kUnprocessedRejectionWarning), 1);
}

TEST(ResponsesJsonToAnthropicSse, SearchesWithinTheClientsLimitUnderItsToolName) {
  const auto frames = responses_json_to_anthropic_sse(parse(R"({"id":"r","model":"m","status":"completed","output":[
      {"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"a"}},
      {"type":"web_search_call","id":"ws_2","status":"completed","action":{"type":"search","query":"b"}},
      {"type":"message","content":[{"type":"output_text","text":"dropped"}]}]})"),
                                                      "lookup", 1);
  const std::string text = joined(frames);
  EXPECT_NE(text.find(R"("type":"server_tool_use","id":"ws_1","name":"lookup","input":{},"caller":{"type":"direct"})"),
            std::string::npos);
  EXPECT_NE(text.find(R"("error_code":"max_uses_exceeded")"), std::string::npos);
  EXPECT_EQ(text.find("dropped"), std::string::npos);
  EXPECT_NE(text.find(R"("server_tool_use":{"web_search_requests":1})"), std::string::npos) << text;
}

}  // namespace
}  // namespace whole_test
}  // namespace vevodaz::proxy::providers::streaming_responses
