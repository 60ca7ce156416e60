// Codex through the proxy to a provider that speaks Anthropic Messages, with the real conversions:
// streamed, whole, JSON to a streamed request, an unmarked event stream to a whole request.
#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/codex_answers_test_support.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace codex_anthropic_answers {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;

constexpr std::string_view kStream =
    R"({"model":"claude-sonnet-4-5","stream":true,"input":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kWhole = R"({"model":"claude-sonnet-4-5","input":[{"role":"user","content":"hi"}]})";

constexpr std::string_view kMessage =
    R"({"id":"msg_a1","type":"message","role":"assistant","model":"claude-sonnet-4-5",)"
    R"("content":[{"type":"text","text":"Hello there"}],"stop_reason":"end_turn",)"
    R"("usage":{"input_tokens":11,"output_tokens":5}})";
constexpr std::string_view kEvents =
    "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_a1\",\"model\":"
    "\"claude-sonnet-4-5\",\"content\":[],\"usage\":{\"input_tokens\":11,\"output_tokens\":1}}}\n\n"
    "event: content_block_start\ndata: {\"type\":\"content_block_start\",\"index\":0,\"content_block\":"
    "{\"type\":\"text\",\"text\":\"\"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"Hello \"}}\n\n"
    "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
    "{\"type\":\"text_delta\",\"text\":\"there\"}}\n\n"
    "event: content_block_stop\ndata: {\"type\":\"content_block_stop\",\"index\":0}\n\n"
    "event: message_delta\ndata: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
    "\"usage\":{\"output_tokens\":5}}\n\n"
    "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n";

class CodexAnthropicAnswersTest : public test::CodexAnswersRouteTest {
 protected:
  void add_anthropic_provider(const std::string& base_url) {
    add_codex_provider("claude", "sk-ant-codex", "anthropic", base_url);
  }
};

TEST_F(CodexAnthropicAnswersTest, EveryFormOfAnswerReachesCodexAsResponsesWithOneUsageRow) {
  struct Case {
    const char* name;
    std::string_view request;
    std::string content_type;
    std::string_view upstream_body;
    bool streamed;
  };
  const Case cases[] = {
      {"streamed", kStream, "text/event-stream", kEvents, true},
      {"whole", kWhole, "application/json", kMessage, false},
      {"JSON to a streamed request", kStream, "application/json", kMessage, true},
      {"unmarked event stream to a whole request", kWhole, "application/json", kEvents, false},
      {"unmarked event stream to a streamed request", kStream, "application/json", kEvents, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", c.content_type}}, std::string(c.upstream_body)};
    });
    add_anthropic_provider(upstream.base_url());
    log_ = std::make_shared<test::FakeRequestLog>();
    auto answer = post(start(), c.request);
    ASSERT_EQ(answer.result_int(), 200) << answer.body();

    const std::vector<FakeHttpServer::Request> requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    const FakeHttpServer::Request& seen = requests[0];
    EXPECT_EQ(seen.target, "/v1/messages");
    EXPECT_TRUE(seen.header("x-api-key") == std::optional<std::string>("sk-ant-codex") ||
                seen.header("authorization") == std::optional<std::string>("Bearer sk-ant-codex"));
    const json::value sent = js(seen.body);
    EXPECT_EQ(sent.at("model"), json::value("claude-sonnet-4-5"));
    EXPECT_TRUE(sent.as_object().contains("messages"));

    json::value response;
    ASSERT_NO_FATAL_FAILURE(read_codex_response(answer, c.streamed, response));
    EXPECT_EQ(response.at("id"), json::value("resp_msg_a1"));
    EXPECT_EQ(response.at("status"), json::value("completed"));
    EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text"), json::value("Hello there"));

    log_->wait_for_writes(1);
    ASSERT_NO_FATAL_FAILURE(test::expect_one_usage_row(*log_, 11, 5, c.streamed));
    server_.reset();
  }
}

}  // namespace
}  // namespace codex_anthropic_answers
}  // namespace vevodaz::proxy::handlers
