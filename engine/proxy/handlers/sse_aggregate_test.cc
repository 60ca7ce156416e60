#include "engine/proxy/handlers/sse_aggregate.h"

#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;

std::string compact(const json::value& v) { return formats::json::write_compact(v).value(); }

std::string data(std::string_view chunk) { return "data: " + std::string(chunk) + "\n\n"; }

std::string error_text(const std::expected<json::value, ProxyError>& r) {
  EXPECT_FALSE(r.has_value());
  if (r) return "";
  EXPECT_EQ(r.error().kind(), ProxyError::Kind::TransformError);
  return r.error().text();
}

TEST(ChatSseAggregate, ConcatenatesContentAndKeepsOnlyWhatWasSeen) {
  const std::string body = data(R"({"choices":[{"index":0,"delta":{"content":"Hel"}}]})") +
                           data(R"({"choices":[{"index":0,"delta":{"content":"lo"}}]})") +
                           data(R"({"choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})") + data("[DONE]");
  auto r = chat_sse_to_response_value(body);
  ASSERT_TRUE(r) << r.error().to_string();
  const auto& o = r->as_object();
  const std::string id(o.at("id").as_string());
  EXPECT_EQ(id.size(), 36u) << "a fresh UUID when no chunk carried an id";
  EXPECT_EQ(id[14], '4');
  json::object expected_tail;
  EXPECT_EQ(compact(o.at("choices")),
            R"([{"index":0,"message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}])");
  EXPECT_TRUE(o.at("created").is_null());
  EXPECT_TRUE(o.at("model").is_null());
  EXPECT_FALSE(o.contains("usage"));
  std::vector<std::string> keys;
  for (const auto& m : o) keys.emplace_back(m.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"id", "object", "created", "model", "choices"}));
}

TEST(ChatSseAggregate, TakesFirstUsableIdentityAndLastUsage) {
  const std::string body =
      data(R"({"id":"","created":0,"model":null,"choices":[]})") +
      data(R"({"id":"chatcmpl-1","created":17,"model":"m1","usage":{"prompt_tokens":1},"choices":[{"index":0,"delta":{"content":"a","reasoning_content":"think"}}]})") +
      data(R"({"id":"chatcmpl-2","model":"m2","usage":null,"choices":[{"index":0,"delta":{"reasoning":{"summary":"ing"}}}]})") +
      data(R"({"usage":{"prompt_tokens":9},"choices":[{"delta":{"refusal":"!"},"finish_reason":"length"}]})");
  auto r = chat_sse_to_response_value(body);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(compact(*r),
            R"({"id":"chatcmpl-1","object":"chat.completion","created":17,"model":"m1","choices":[{"index":0,)"
            R"("message":{"role":"assistant","content":"a!","reasoning_content":"thinking"},"finish_reason":"length"}],)"
            R"("usage":{"prompt_tokens":9}})");
}

TEST(ChatSseAggregate, AssemblesToolCallsByIndex) {
  const std::string body =
      data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"id":"call_b","function":{"name":"second","arguments":"{\"x\""}}]}}]})") +
      data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":0,"function":{"name":"first","arguments":{"k":[1]}}}]}}]})") +
      data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"name":"renamed","arguments":":"}}]}}]})") +
      data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":1,"function":{"arguments":"1}"}},{"index":2}]}}]})") +
      data(R"({"choices":[{"index":0,"delta":{"tool_calls":[{"index":3,"function":{"arguments":"{}"}}]},"finish_reason":"tool_calls"}]})");
  auto r = chat_sse_to_response_value(body);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(compact(r->at("choices").at(0).at("message").at("tool_calls")),
            R"([{"id":"tool_call_0","type":"function","function":{"name":"first","arguments":"{\"k\":[1]}"}},)"
            R"({"id":"call_b","type":"function","function":{"name":"renamed","arguments":"{\"x\":1}"}},)"
            R"({"id":"tool_call_3","type":"function","function":{"name":"unknown_tool","arguments":"{}"}}])");
}

TEST(ChatSseAggregate, LegacyFunctionCallAndWholeMessages) {
  const std::string body =
      data(R"({"choices":[{"index":0,"delta":{"content":"dropped"}}]})") +
      data(R"({"choices":[{"index":0,"message":{"content":[{"type":"text","text":"whole"},{"refusal":"-no"}]}}]})") +
      data(R"({"choices":[{"index":0,"delta":{"function_call":{"name":"f","arguments":"{}"}},"finish_reason":"function_call"}]})");
  auto r = chat_sse_to_response_value(body);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(compact(r->at("choices").at(0).at("message")),
            R"({"role":"assistant","content":"whole-no","tool_calls":[{"id":"tool_call_0","type":"function",)"
            R"("function":{"name":"f","arguments":"{}"}}]})");
}

TEST(ChatSseAggregate, EndingsAndFailures) {
  const std::string content = data(R"({"choices":[{"index":0,"delta":{"content":"x"}}]})");
  struct Case {
    const char* name;
    std::string body;
    std::optional<std::string> error;  // none: succeeds
  };
  const Case cases[] = {
      {"finish reason without [DONE]", content + data(R"({"choices":[{"index":0,"finish_reason":"stop"}]})"),
       std::nullopt},
      {"[DONE] without finish reason", content + data("[DONE]"), std::nullopt},
      {"neither", content, "Upstream SSE stream appears truncated (no finish_reason or [DONE] marker)"},
      {"only choice 1", data(R"({"choices":[{"index":1,"delta":{"content":"x"}}]})") + data("[DONE]"),
       "No chat completion choices in upstream SSE"},
      {"a fractional index counts as choice 0",
       data(R"({"choices":[{"index":1.0,"delta":{"content":"x"},"finish_reason":"stop"}]})"), std::nullopt},
      {"unparsable complete chunk", content + data("{nope"),
       "Failed to parse upstream SSE chunk: key must be a string at line 1 column 2"},
      {"unparsable unterminated last chunk is ignored",
       content + data(R"({"choices":[{"index":0,"finish_reason":"stop"}]})") + "data: {\"choices\":[{\"ind",
       std::nullopt},
      {"unterminated last chunk is processed",
       content + "data: {\"choices\":[{\"index\":0,\"finish_reason\":\"stop\"}]}", std::nullopt},
      {"error event with a message", content + "event: ERROR\n" + data(R"({"error":{"message":"quota"}})"),
       "quota"},
      {"error event without a message", content + "event: error\n" + data(R"({"detail":1})"),
       "upstream error event in SSE stream"},
      {"error event whose value is a string", content + "event: error\n" + data(R"({"message":"m"})"), "m"},
      {"error member with a message", data(R"({"error":{"message":"bad key"}})"), "bad key"},
      {"null error member is processed", content + data(R"({"error":null,"choices":[{"finish_reason":"stop"}]})"),
       std::nullopt},
      {"byte-order marks before the first event",
       "\xEF\xBB\xBF\xEF\xBB\xBF" + content + data("[DONE]"), std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = chat_sse_to_response_value(c.body);
    if (c.error) {
      EXPECT_EQ(error_text(r), *c.error);
    } else {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(r->at("choices").at(0).at("message").at("content"), "x");
    }
  }
}

TEST(ResponsesSseAggregate, TheTerminalResponseGetsTheDoneItemsAsOutput) {
  const std::string body =
      "event: response.created\n" + data(R"({"type":"response.created","response":{"id":"r"}})") +
      data(R"({"type":"response.output_item.done","item":{"type":"message","id":"m1"}})") +
      data(R"({"type":"response.output_item.done","item":{"type":"function_call","id":"f1"}})") +
      data(R"({"type":"response.completed","response":{"id":"r","output":[],"status":"completed"}})");
  auto r = responses_sse_to_response_value(body);
  ASSERT_TRUE(r) << r.error().to_string();
  EXPECT_EQ(compact(*r),
            R"({"id":"r","output":[{"type":"message","id":"m1"},{"type":"function_call","id":"f1"}],"status":"completed"})");
}

TEST(ResponsesSseAggregate, EndingsAndFailures) {
  struct Case {
    const char* name;
    std::string body;
    std::variant<std::string, const char*> expect;  // string: compact result; const char*: error
  };
  const Case cases[] = {
      {"event name wins over the JSON type",
       "event: response.completed\n" + data(R"({"type":"response.in_progress","response":{"id":"a"}})"),
       std::string(R"({"id":"a"})")},
      {"incomplete is terminal too; without items the terminal is unchanged",
       data(R"({"type":"response.incomplete","response":{"id":"b","output":[1]}})"),
       std::string(R"({"id":"b","output":[1]})")},
      {"a terminal without a response member is the whole event",
       data(R"({"type":"response.completed","id":"c"})"), std::string(R"({"type":"response.completed","id":"c"})")},
      {"output is added at the end when absent",
       data(R"({"type":"response.output_item.done","item":1})") +
           data(R"({"type":"response.completed","response":{"id":"d"}})"),
       std::string(R"({"id":"d","output":[1]})")},
      {"an unterminated block after the terminal is ignored",
       data(R"({"type":"response.completed","response":{"id":"e"}})") +
           "data: {\"type\":\"response.failed\"}",
       std::string(R"({"id":"e"})")},
      {"failed with a message", data(R"({"type":"response.failed","response":{"error":{"message":"over quota"}}})"),
       "over quota"},
      {"failed with an empty message", data(R"({"type":"response.failed","response":{"error":{"message":""}}})"), ""},
      {"failed without a message", data(R"({"type":"response.failed"})"), "response.failed event received"},
      {"no terminal", data(R"({"type":"response.output_item.done","item":{}})") + data("[DONE]"),
       "No response.completed or response.incomplete event in upstream SSE"},
      {"terminal not an object while items exist",
       data(R"({"type":"response.output_item.done","item":{}})") + data(R"({"type":"response.completed","response":[1]})"),
       "Terminal Responses SSE payload is not an object"},
      {"empty data fails to parse", "event: response.completed\ndata:\n\n",
       "Failed to parse upstream SSE event: EOF while parsing a value at line 1 column 0"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = responses_sse_to_response_value(c.body);
    if (auto* expected = std::get_if<std::string>(&c.expect)) {
      ASSERT_TRUE(r) << r.error().to_string();
      EXPECT_EQ(compact(*r), *expected);
    } else {
      EXPECT_EQ(error_text(r), std::get<const char*>(c.expect));
    }
  }
}

TEST(SseBlockParts, ReadsEventAndDataLines) {
  using P = std::pair<std::string, std::string>;
  EXPECT_EQ(sse_block_parts("event:  delta \ndata: a\ndata:b\r\n: comment\nid: 7"), (P{"delta", "a\nb"}));
  EXPECT_EQ(sse_block_parts("  data:  two spaces"), (P{"", " two spaces"}));
  EXPECT_EQ(sse_block_parts("event: x\nevent: y\ndata:"), (P{"y", ""}));
  EXPECT_FALSE(sse_block_parts("event: only"));
  EXPECT_FALSE(sse_block_parts("data"));
}

TEST(ErrorEventMessage, MessageMemberOrTheStringItself) {
  EXPECT_EQ(error_event_message(formats::json::parse(R"({"message":"m"})").value()), "m");
  EXPECT_EQ(error_event_message(json::value("s")), "s");
  EXPECT_FALSE(error_event_message(json::value("")));
  EXPECT_FALSE(error_event_message(formats::json::parse(R"({"message":1})").value()));
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
