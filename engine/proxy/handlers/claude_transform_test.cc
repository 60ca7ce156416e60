// Answers of OpenAI Responses providers delivered to Claude Code through the real server, router,
// forwarder and database: whole, the converted message with the upstream's status and headers,
// event-stream bodies folded (held to the client's web-search limit by converting them as a
// stream); streamed, the converted events with their usage row; the refusals; and a second turn
// that carries the first one's reasoning and tool call back upstream.
#include "engine/proxy/handlers/claude_transform.h"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/handlers/route_test_support.h"
#include "testing/fake_http_server.h"
#include "testing/raw_http_client.h"
#include "testing/streaming_upstream.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;

constexpr std::string_view kRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kStreamRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"hi"}]})";

class ClaudeResponsesDeliveryTest : public test::ProxiedRouteTest {
 protected:
  // Claude Code in proxy mode, routed to a key provider "resp" whose API format is "openai_responses".
  void add_responses_provider(const std::string& base_url) {
    Provider p;
    p.id = "resp";
    p.name = "Provider resp";
    p.settings_config = json::object{{"env", json::object{{"ANTHROPIC_BASE_URL", base_url}, {"ANTHROPIC_AUTH_TOKEN", "sk-resp"}}}};
    p.meta.emplace();
    p.meta->api_format = "openai_responses";
    auto saved = db().save_provider(AppType::Claude, p);
    ASSERT_TRUE(saved.has_value()) << saved.error().to_string();
    route_to("claude", "resp");
  }
  static testing::RawHttpClient::Response post(std::uint16_t port, std::string_view body) {
    return exchange(port, "POST", "/v1/messages", body, "x-api-key: PROXY_MANAGED\r\nanthropic-version: 2023-06-01\r\n");
  }
  // The rows written by detached tasks: waits for the first write.
  std::vector<usage::UsageRow> usage_rows_after_write() {
    log_->first_write().wait();
    return log_->usage_rows();
  }
};

// A whole Responses answer as it comes back to Claude Code: cited text, a reasoning item, a
// function call and two hosted searches of which the client allowed one.
constexpr std::string_view kResponsesWhole = R"({"id":"resp_1","object":"response","model":"gpt-5.1",
  "status":"completed","error":null,"output":[
  {"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Plan."}],"encrypted_content":"gAAA"},
  {"type":"web_search_call","id":"ws_1","status":"completed","action":{"type":"search","query":"rust",
    "sources":[{"type":"url","url":"https://rust.test/"}]}},
  {"type":"message","id":"msg_1","role":"assistant","content":[{"type":"output_text","text":"Rust is fast.",
    "annotations":[{"type":"url_citation","url":"https://rust.test/","title":"Rust","start_index":8,"end_index":12}]}]},
  {"type":"function_call","id":"fc_1","call_id":"call_7","name":"get_weather","arguments":"{\"city\":\"Oslo\"}"},
  {"type":"web_search_call","id":"ws_2","status":"completed","action":{"type":"search","query":"more"}},
  {"type":"message","id":"msg_2","role":"assistant","content":[{"type":"output_text","text":"dropped"}]}],
  "usage":{"input_tokens":120,"output_tokens":30,"input_tokens_details":{"cached_tokens":100},"total_tokens":150}})";

constexpr std::string_view kResponsesRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"messages":[{"role":"user","content":"weather?"}],)"
    R"("tools":[{"name":"get_weather","description":"w","input_schema":{"type":"object","properties":{"city":{"type":"string"}}}},)"
    R"({"type":"web_search_20250305","name":"web_search","max_uses":1}]})";

// The answer as one Responses event stream: the terminal event carries the whole response.
std::string responses_event_stream(std::string_view response) {
  std::string compact = *formats::json::write_compact(*formats::json::parse(response));
  return "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_1\",\"status\":"
         "\"in_progress\",\"output\":[]}}\n\n"
         "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":" +
         compact + "}\n\n";
}

TEST_F(ClaudeResponsesDeliveryTest, AWholeResponsesAnswerComesBackAsAnAnthropicMessage) {
  // Without a use limit, both searches and the text after them are kept.
  json::value unlimited_request = js(kResponsesRequest);
  unlimited_request.at("tools").at(1).as_object().erase("max_uses");
  const std::string unlimited = formats::json::write_compact(unlimited_request).value();
  struct Case {
    const char* name;
    std::string content_type;
    std::string body;
    std::string request;
    std::uint64_t searches;
  };
  const Case cases[] = {
      {"JSON", "application/json", std::string(kResponsesWhole), std::string(kResponsesRequest), 1},
      {"event stream", "text/event-stream", responses_event_stream(kResponsesWhole), unlimited, 2},
      {"event stream sent as JSON", "application/json", responses_event_stream(kResponsesWhole), unlimited, 2},
      {"event stream held to the use limit", "text/event-stream", responses_event_stream(kResponsesWhole),
       std::string(kResponsesRequest), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", c.content_type}, {"x-request-id", "req-r1"}}, c.body};
    });
    add_responses_provider(upstream.base_url());
    log_ = std::make_shared<test::FakeRequestLog>();
    const std::uint16_t port = start();

    auto answer = post(port, c.request);
    ASSERT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    EXPECT_EQ(header(answer, "x-request-id"), "req-r1");
    const json::value message = js(answer.body());
    const json::array& content = message.at("content").as_array();
    std::vector<std::string> types;
    for (const auto& block : content) types.emplace_back(block.at("type").as_string());
    std::vector<std::string> expected = {"thinking", "server_tool_use", "web_search_tool_result", "text",
                                         "tool_use", "server_tool_use", "web_search_tool_result"};
    if (c.searches == 2) expected.push_back("text");
    EXPECT_EQ(types, expected);
    EXPECT_EQ(content[0].at("thinking"), "Plan.");
    EXPECT_TRUE(content[0].at("signature").as_string().starts_with("vevodaz-openai-reasoning-v1:"));
    EXPECT_EQ(content[2].at("content").at(0).at("title"), "Rust");
    EXPECT_EQ(content[3].at("text"), "Rust is [fast](https://rust.test/).");
    EXPECT_EQ(formats::json::write_compact(content[4]).value(),
              R"({"type":"tool_use","id":"call_7","name":"get_weather","input":{"city":"Oslo"}})");
    if (c.searches == 1) {
      EXPECT_EQ(content[6].at("content").at("error_code"), "max_uses_exceeded");
    }
    EXPECT_EQ(message.at("stop_reason"), "tool_use");
    EXPECT_EQ(formats::json::write_compact(message.at("usage")).value(),
              fmt::format(R"({{"input_tokens":20,"output_tokens":30,"cache_read_input_tokens":100,)"
                          R"("server_tool_use":{{"web_search_requests":{}}}}})",
                          c.searches));

    ASSERT_EQ(upstream.requests().size(), 1u);
    EXPECT_EQ(upstream.requests()[0].target, "/v1/responses");
    auto rows = usage_rows_after_write();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usage.input_tokens, 20u);
    EXPECT_EQ(rows[0].usage.output_tokens, 30u);
    EXPECT_EQ(rows[0].usage.cache_read_tokens, 100u);
    EXPECT_EQ(rows[0].provider_id, "resp");
    server_.reset();
  }
}

// (Failed, cancelled and error-enveloped answers are failed over by the forwarder before they get
// here; their conversion texts are the converter's own tests.)
TEST_F(ClaudeResponsesDeliveryTest, UnusableResponsesAnswersAreRefusedAfterTheirUsageRow) {
  struct Case {
    const char* name;
    std::string body;
    std::string message;
    std::size_t rows;
  };
  const Case cases[] = {
      {"no output", R"({"id":"r","model":"gpt-5.1","status":"completed","usage":{"input_tokens":7,"output_tokens":3}})",
       "No output in response", 1},
      {"broken arguments",
       R"({"id":"r","model":"gpt-5.1","status":"completed","output":[{"type":"function_call","call_id":"c",)"
       R"("name":"f","arguments":"[1]"}],"usage":{"input_tokens":7,"output_tokens":3}})",
       "Function call arguments for 'f' must be a JSON object", 1},
      {"not JSON", "oops",
       "Failed to parse upstream response: expected value at line 1 column 1 (content-type: application/json; "
       "content-encoding: <none>; body-bytes: 4; body-kind: text; content omitted)",
       0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, c.body};
    });
    add_responses_provider(upstream.base_url());
    log_ = std::make_shared<test::FakeRequestLog>();
    const std::uint16_t port = start();
    auto answer = post(port, kRequest);
    EXPECT_EQ(answer.result_int(), 422);
    EXPECT_EQ(std::string(js(answer.body()).at("error").at("message").as_string()),
              fmt::format("格式转换错误: {}", c.message));
    auto rows = log_->usage_rows();
    ASSERT_EQ(rows.size(), c.rows);
    if (c.rows == 1) {
      EXPECT_EQ(rows[0].usage.input_tokens, 7u);
      EXPECT_EQ(rows[0].model, "gpt-5.1");
    }
    server_.reset();
  }

  // An event answer that must be held to the client's search limit is read as events: a
  // compressed one cannot be, and is refused before its body is read.
  FakeHttpServer compressed([&](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}, {"Content-Encoding", "br"}},
                                    responses_event_stream(kResponsesWhole)};
  });
  add_responses_provider(compressed.base_url());
  const std::uint16_t port = start();
  auto refused = post(port, kResponsesRequest);
  EXPECT_EQ(refused.result_int(), 422);
  EXPECT_EQ(std::string(js(refused.body()).at("error").at("message").as_string()),
            "格式转换错误: Cannot enforce Anthropic WebSearch max_uses on a compressed Codex SSE response (br)");
}

// The events of one streamed Responses answer, one per upstream chunk.
const std::vector<std::string> kStreamEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_s\",\"model\":"
    "\"gpt-5.1\",\"status\":\"in_progress\",\"usage\":{\"input_tokens\":321,\"output_tokens\":0}}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_s\","
    "\"output_index\":0,\"content_index\":0,\"delta\":\"Hello\"}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_s\","
    "\"output_index\":0,\"content_index\":0,\"delta\":\" there\"}\n\n",
    "event: response.completed\ndata: {\"type\":\"response.completed\",\"response\":{\"id\":\"resp_s\",\"model\":"
    "\"gpt-5.1\",\"status\":\"completed\",\"output\":[{\"type\":\"message\",\"id\":\"msg_s\",\"content\":"
    "[{\"type\":\"output_text\",\"text\":\"Hello there\"}]}],\"usage\":{\"input_tokens\":321,"
    "\"output_tokens\":45,\"input_tokens_details\":{\"cached_tokens\":300}}}}\n\n",
};

std::string stream_request_text(std::string_view body) {
  return fmt::format(
      "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\nx-api-key: PROXY_MANAGED\r\n"
      "anthropic-version: 2023-06-01\r\nContent-Length: {}\r\n\r\n{}",
      body.size(), body);
}

// A streamed answer: the stream headers only, the converted events, one usage row with the
// upstream's counts. The upstream keeps its connection open after the terminal event: the client's
// answer must not wait for it.
TEST_F(ClaudeResponsesDeliveryTest, AStreamedResponsesAnswerIsConvertedWithItsUsageRow) {
  testing::StreamingUpstream upstream;
  add_responses_provider(upstream.base_url());
  const std::uint16_t port = start();

  testing::RawHttpClient client(port);
  client.send(stream_request_text(kStreamRequest));
  auto exchange = upstream.next_exchange();
  EXPECT_EQ(exchange->request.target, "/v1/responses");
  EXPECT_EQ(exchange->request.header("authorization"), "Bearer sk-resp");
  EXPECT_EQ(js(exchange->request.body).at("stream"), true);
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}, {"X-Request-Id", "req-s"}});
  for (const std::string& event : kStreamEvents) exchange->write_chunk(event);

  auto answer = client.read_response();
  EXPECT_EQ(answer.result_int(), 200);
  EXPECT_EQ(header(answer, "content-type"), "text/event-stream");
  EXPECT_EQ(header(answer, "cache-control"), "no-cache");
  EXPECT_EQ(header(answer, "x-request-id"), "<absent>");
  const std::string& body = answer.body();
  EXPECT_TRUE(body.starts_with("event: message_start\n")) << body;
  EXPECT_NE(body.find(R"("delta":{"type":"text_delta","text":"Hello"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"("delta":{"type":"text_delta","text":" there"})"), std::string::npos) << body;
  EXPECT_NE(body.find(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                      R"("usage":{"input_tokens":21,"output_tokens":45,"cache_read_input_tokens":300}})"),
            std::string::npos)
      << body;
  EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;

  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 21u);
  EXPECT_EQ(rows[0].usage.output_tokens, 45u);
  EXPECT_EQ(rows[0].usage.cache_read_tokens, 300u);
  EXPECT_EQ(rows[0].model, "gpt-5.1");
  EXPECT_EQ(rows[0].provider_id, "resp");
  EXPECT_TRUE(rows[0].is_streaming);
  exchange->close();
}

// A client that leaves mid-stream still gets its row, from the events converted by then.
TEST_F(ClaudeResponsesDeliveryTest, AClientLeavingMidStreamStillLeavesItsUsageRow) {
  testing::StreamingUpstream upstream;
  add_responses_provider(upstream.base_url());
  const std::uint16_t port = start();

  auto client = std::make_unique<testing::RawHttpClient>(port);
  client->send(stream_request_text(kStreamRequest));
  auto exchange = upstream.next_exchange();
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
  exchange->write_chunk(kStreamEvents[0]);
  exchange->write_chunk(kStreamEvents[1]);
  client->read_until(R"("text":"Hello")");
  client->close();

  auto rows = usage_rows_after_write();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 321u);
  EXPECT_EQ(rows[0].usage.output_tokens, 0u);
  EXPECT_TRUE(rows[0].is_streaming);
  exchange->close();
}

// An upstream that searches twice where the client allowed one search: cited text between the
// searches is held until the second search starts, then the limit ends the message.
const std::vector<std::string> kTwoSearchEvents = {
    "event: response.created\ndata: {\"type\":\"response.created\",\"response\":{\"id\":\"resp_w\",\"model\":"
    "\"gpt-5.1\",\"status\":\"in_progress\",\"usage\":{\"input_tokens\":321,\"output_tokens\":0}}}\n\n",
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":0,"
    "\"item\":{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"in_progress\"}}\n\n",
    "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":0,"
    "\"item\":{\"type\":\"web_search_call\",\"id\":\"ws_1\",\"status\":\"completed\",\"action\":{\"type\":\"search\","
    "\"query\":\"rust\",\"sources\":[{\"type\":\"url\",\"url\":\"https://rust.test/\",\"title\":\"Rust\"}]}}}\n\n",
    "event: response.output_text.delta\ndata: {\"type\":\"response.output_text.delta\",\"item_id\":\"msg_1\","
    "\"output_index\":1,\"content_index\":0,\"delta\":\"Rust is fast.\"}\n\n",
    "event: response.output_text.annotation.added\ndata: {\"type\":\"response.output_text.annotation.added\","
    "\"item_id\":\"msg_1\",\"output_index\":1,\"content_index\":0,\"annotation\":{\"type\":\"url_citation\","
    "\"url\":\"https://rust.test/\",\"title\":\"Rust\",\"start_index\":8,\"end_index\":12}}\n\n",
    "event: response.output_item.added\ndata: {\"type\":\"response.output_item.added\",\"output_index\":2,"
    "\"item\":{\"type\":\"web_search_call\",\"id\":\"ws_2\",\"status\":\"in_progress\"}}\n\n",
    "event: response.output_item.done\ndata: {\"type\":\"response.output_item.done\",\"output_index\":2,"
    "\"item\":{\"type\":\"web_search_call\",\"id\":\"ws_2\",\"status\":\"completed\",\"action\":{\"query\":\"more\"}}}\n\n",
};

constexpr std::string_view kOneSearchStreamRequest =
    R"({"model":"claude-sonnet-4","max_tokens":64,"stream":true,"messages":[{"role":"user","content":"rust?"}],)"
    R"("tools":[{"type":"web_search_20250305","name":"web_search","max_uses":1}]})";

// The types of the content blocks of a converted event stream, in the order they started.
std::vector<std::string> started_block_types(const std::string& body) {
  std::vector<std::string> types;
  for (std::size_t at = body.find("\"content_block\":{\"type\":\""); at != std::string::npos;
       at = body.find("\"content_block\":{\"type\":\"", at + 1)) {
    const std::size_t from = at + 25;
    types.push_back(body.substr(from, body.find('"', from) - from));
  }
  return types;
}

TEST_F(ClaudeResponsesDeliveryTest, HostedSearchesBeyondMaxUsesStreamInOrderAndFoldIntoOneMessage) {
  // Streamed: the searches, each result right behind its search, the cited text, the limit's end.
  {
    testing::StreamingUpstream upstream;
    add_responses_provider(upstream.base_url());
    log_ = std::make_shared<test::FakeRequestLog>();
    const std::uint16_t port = start();
    testing::RawHttpClient client(port);
    client.send(stream_request_text(kOneSearchStreamRequest));
    auto exchange = upstream.next_exchange();
    exchange->write_head(200, {{"Content-Type", "text/event-stream"}});
    for (const std::string& event : kTwoSearchEvents) exchange->write_chunk(event);

    auto answer = client.read_response();
    EXPECT_EQ(answer.result_int(), 200);
    const std::string& body = answer.body();
    EXPECT_EQ(started_block_types(body), (std::vector<std::string>{"server_tool_use", "web_search_tool_result", "text",
                                                                   "server_tool_use", "web_search_tool_result"}))
        << body;
    EXPECT_NE(body.find(R"("text":"Rust is [fast](https://rust.test/).")"), std::string::npos) << body;
    EXPECT_NE(body.find(R"("tool_use_id":"ws_2","content":{"type":"web_search_tool_result_error","error_code":"max_uses_exceeded"})"),
              std::string::npos)
        << body;
    EXPECT_NE(body.find(R"({"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},)"
                        R"("usage":{"input_tokens":0,"output_tokens":0,"server_tool_use":{"web_search_requests":1}}})"),
              std::string::npos)
        << body;
    EXPECT_TRUE(body.ends_with("event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n")) << body;
    // The row counts what the upstream reported: the limit stop carries no tokens of its own.
    auto rows = usage_rows_after_write();
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].usage.input_tokens, 321u);
    EXPECT_TRUE(rows[0].is_streaming);
    EXPECT_EQ(rows[0].provider_id, "resp");
    exchange->close();
    server_.reset();
  }

  // Whole, answered by the same event stream: one message with both searches and their results.
  std::string events;
  for (const std::string& event : kTwoSearchEvents) events += event;
  FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "text/event-stream"}}, events};
  });
  add_responses_provider(upstream.base_url());
  log_ = std::make_shared<test::FakeRequestLog>();
  const std::uint16_t port = start();
  json::value request = js(kOneSearchStreamRequest);
  request.as_object().erase("stream");
  auto answer = post(port, formats::json::write_compact(request).value());
  ASSERT_EQ(answer.result_int(), 200) << answer.body();
  const json::value message = js(answer.body());
  const json::array& content = message.at("content").as_array();
  std::vector<std::string> types;
  for (const auto& block : content) types.emplace_back(block.at("type").as_string());
  EXPECT_EQ(types, (std::vector<std::string>{"server_tool_use", "web_search_tool_result", "text", "server_tool_use",
                                             "web_search_tool_result"}));
  ASSERT_EQ(content.size(), 5u);
  EXPECT_EQ(content[1].at("tool_use_id"), "ws_1");
  EXPECT_EQ(content[1].at("content").at(0).at("url"), "https://rust.test/");
  EXPECT_EQ(content[2].at("text"), "Rust is [fast](https://rust.test/).");
  EXPECT_EQ(content[3].at("id"), "ws_2");
  EXPECT_EQ(content[4].at("content").at("error_code"), "max_uses_exceeded");
  EXPECT_EQ(message.at("usage").at("server_tool_use").at("web_search_requests"), 1);
  EXPECT_EQ(usage_rows_after_write().size(), 1u);
}

// The second turn carries the first answer's thinking block and tool use back: the upstream gets
// the same reasoning item it sent, and the tool result under the call's id.
TEST_F(ClaudeResponsesDeliveryTest, AResponsesConversationKeepsItsReasoningAndCallIdsAcrossTurns) {
  FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(kResponsesWhole)};
  });
  add_responses_provider(upstream.base_url());
  const std::uint16_t port = start();

  auto first = post(port, kResponsesRequest);
  ASSERT_EQ(first.result_int(), 200);
  const json::value message = js(first.body());
  json::array assistant;
  for (const auto& block : message.at("content").as_array()) {
    const auto& type = block.at("type").as_string();
    if (type == "thinking" || type == "text" || type == "tool_use") assistant.push_back(block);
  }
  json::value second = js(kResponsesRequest);
  json::array& messages = second.at("messages").as_array();
  messages.push_back(json::object{{"role", "assistant"}, {"content", assistant}});
  messages.push_back(json::object{
      {"role", "user"},
      {"content", json::array{json::object{{"type", "tool_result"}, {"tool_use_id", "call_7"}, {"content", "12C"}}}}});
  auto answer = post(port, formats::json::write_compact(second).value());
  EXPECT_EQ(answer.result_int(), 200);

  ASSERT_EQ(upstream.requests().size(), 2u);
  const json::value sent = js(upstream.requests()[1].body);
  const json::value* reasoning = nullptr;
  const json::value* output = nullptr;
  for (const auto& item : sent.at("input").as_array()) {
    const auto* type = item.as_object().if_contains("type");
    if (type != nullptr && *type == "reasoning") reasoning = &item;
    if (type != nullptr && *type == "function_call_output") output = &item;
  }
  ASSERT_NE(reasoning, nullptr) << upstream.requests()[1].body;
  // The forwarder sorts the body's keys: compare values.
  EXPECT_EQ(*reasoning,
            js(R"({"type":"reasoning","id":"rs_1","summary":[{"type":"summary_text","text":"Plan."}],"encrypted_content":"gAAA"})"));
  ASSERT_NE(output, nullptr) << upstream.requests()[1].body;
  EXPECT_EQ(output->at("call_id"), "call_7");
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
