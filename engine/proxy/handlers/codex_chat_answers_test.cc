// Codex through the proxy to a provider that speaks Chat Completions, with the real conversions:
// streamed, whole, JSON to a streamed request, an unmarked event stream to a whole request, and
// follow-ups that name an earlier answer and carry only the tool output.
#include <mutex>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/handlers/codex_answers_test_support.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;

constexpr std::string_view kStream = R"({"model":"glm-4.6","stream":true,"input":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kWhole = R"({"model":"glm-4.6","input":[{"role":"user","content":"hi"}]})";

constexpr std::string_view kChatAnswer =
    R"({"id":"c1","object":"chat.completion","model":"glm-4.6","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello there"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5}})";
constexpr std::string_view kChatChunks =
    "data: {\"id\":\"c1\",\"model\":\"glm-4.6\",\"choices\":[{\"delta\":{\"content\":\"Hello \"}}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[{\"delta\":{\"content\":\"there\"},\"finish_reason\":\"stop\"}]}\n\n"
    "data: {\"id\":\"c1\",\"choices\":[],\"usage\":{\"prompt_tokens\":11,\"completion_tokens\":5}}\n\n"
    "data: [DONE]\n\n";

class CodexChatAnswersTest : public test::CodexAnswersRouteTest {
 protected:
  void add_chat_provider(const std::string& base_url) {
    add_codex_provider("chat", "sk-chat", "openai_chat", base_url);
  }
};

TEST_F(CodexChatAnswersTest, EveryFormOfAnswerReachesCodexAsResponsesWithOneUsageRow) {
  struct Case {
    const char* name;
    std::string_view request;
    std::string content_type;
    std::string_view upstream_body;
    bool streamed;
  };
  const Case cases[] = {
      {"streamed", kStream, "text/event-stream", kChatChunks, true},
      {"whole", kWhole, "application/json", kChatAnswer, false},
      // JSON to a streamed request: replayed as a stream (it used to end "stream_truncated").
      {"JSON to a streamed request", kStream, "application/json", kChatAnswer, true},
      // An event stream marked as JSON to a whole request: folded, then converted.
      {"unmarked event stream to a whole request", kWhole, "application/json", kChatChunks, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      return FakeHttpServer::Response{200, {{"Content-Type", c.content_type}}, std::string(c.upstream_body)};
    });
    add_chat_provider(upstream.base_url());
    log_ = std::make_shared<test::FakeRequestLog>();
    auto answer = post(start(), c.request);
    ASSERT_EQ(answer.result_int(), 200) << answer.body();

    const std::vector<FakeHttpServer::Request> requests = upstream.requests();
    ASSERT_EQ(requests.size(), 1u);
    const FakeHttpServer::Request& seen = requests[0];
    EXPECT_EQ(seen.target, "/v1/chat/completions");
    EXPECT_EQ(seen.header("Authorization"), "Bearer sk-chat");
    const json::value chat = js(seen.body);
    EXPECT_EQ(chat.at("model"), json::value("glm-4.6"));
    EXPECT_TRUE(chat.as_object().contains("messages"));

    json::value response;
    ASSERT_NO_FATAL_FAILURE(read_codex_response(answer, c.streamed, response));
    EXPECT_EQ(response.at("id"), json::value("resp_c1"));
    EXPECT_EQ(response.at("status"), json::value("completed"));
    EXPECT_EQ(response.at("output").at(0).at("content").at(0).at("text"), json::value("Hello there"));

    log_->wait_for_writes(1);
    ASSERT_NO_FATAL_FAILURE(test::expect_one_usage_row(*log_, 11, 5, c.streamed));
    server_.reset();
  }
}

// A whole answer that cannot be converted is refused with the conversion's reason, whether Codex
// asked for a stream or not, and nothing else is sent.
TEST_F(CodexChatAnswersTest, AnUnusableWholeAnswerIsRefusedWith422) {
  struct Case {
    std::string_view body;
    std::string_view message;
  };
  const Case cases[] = {
      {R"({"id":"c1","choices":[]})", "Empty choices in chat response"},
      {R"({"id":"c1","choices":[{"finish_reason":"stop"}]})", "No message in chat choice"},
      {R"({"id":"c1","choices":[{"message":{"tool_calls":[{"id":"a","function":{"arguments":"{}"}}]},)"
       R"("finish_reason":"tool_calls"}]})",
       "Upstream returned 1 tool call(s) without a function name, leaving no usable tool call in this turn"},
  };
  for (const Case& c : cases) {
    for (std::string_view request : {kWhole, kStream}) {
      SCOPED_TRACE(fmt::format("{} {}", c.message, request));
      FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
        return FakeHttpServer::Response{200, {{"Content-Type", "application/json"}}, std::string(c.body)};
      });
      add_chat_provider(upstream.base_url());
      auto answer = post(start(), request);
      EXPECT_EQ(answer.result_int(), 422);
      EXPECT_EQ(answer.body(),
                fmt::format(R"({{"error":{{"message":"格式转换错误: {}","type":"proxy_error"}}}})", c.message));
      server_.reset();
    }
  }
}

// An upstream that gives neither answers nor calls an id: each answer is recorded under an id of
// its own, and a follow-up naming the first one, carrying only the tool output, reaches the
// upstream with the first answer's call (not the second's).
TEST_F(CodexChatAnswersTest, AFollowUpGetsItsOwnAnswersCallBackAlsoAfterAnotherIdLessAnswer) {
  for (const bool streamed : {false, true}) {
    SCOPED_TRACE(streamed ? "streamed" : "whole");
    std::mutex mutex;
    int answered = 0;
    FakeHttpServer upstream([&](const FakeHttpServer::Request&) {
      std::lock_guard lock(mutex);
      const std::string command = ++answered == 1 ? "ls" : "pwd";
      if (streamed) {
        return FakeHttpServer::Response{
            200,
            {{"Content-Type", "text/event-stream"}},
            fmt::format("data: {{\"choices\":[{{\"delta\":{{\"tool_calls\":[{{\"index\":0,\"function\":{{\"name\":"
                        "\"shell\",\"arguments\":\"{{\\\"cmd\\\":\\\"{}\\\"}}\"}}}}]}}}}]}}\n\n"
                        "data: {{\"choices\":[{{\"delta\":{{}},\"finish_reason\":\"tool_calls\"}}]}}\n\n"
                        "data: [DONE]\n\n",
                        command)};
      }
      return FakeHttpServer::Response{
          200,
          {{"Content-Type", "application/json"}},
          fmt::format(R"({{"choices":[{{"message":{{"role":"assistant","content":null,"tool_calls":[{{"type":"function",)"
                      R"("function":{{"name":"shell","arguments":"{{\"cmd\":\"{}\"}}"}}}}]}},"finish_reason":"tool_calls"}}]}})",
                      command)};
    });
    add_chat_provider(upstream.base_url());
    const std::uint16_t port = start();
    const std::string request = fmt::format(
        R"({{"model":"glm-4.6","stream":{},"tools":[{{"type":"function","name":"shell","parameters":{{}}}}],)"
        R"("input":[{{"role":"user","content":"list"}}]}})",
        streamed);

    std::vector<json::value> answers;
    for (int i = 0; i < 2; ++i) {
      auto answer = post(port, request);
      ASSERT_EQ(answer.result_int(), 200) << answer.body();
      answers.push_back(streamed ? test::responses_events_of(answer.body()).back().at("response") : js(answer.body()));
    }
    const json::value& first = answers[0];
    ASSERT_NE(first.at("id"), answers[1].at("id"));
    const json::value& call = first.at("output").at(0);
    ASSERT_EQ(call.at("arguments"), json::value(R"({"cmd":"ls"})"));
    ASSERT_NE(call.at("call_id"), answers[1].at("output").at(0).at("call_id"));

    const std::string follow_up = fmt::format(
        R"({{"model":"glm-4.6","stream":{},"previous_response_id":"{}","tools":[{{"type":"function","name":"shell","parameters":{{}}}}],)"
        R"("input":[{{"type":"function_call_output","call_id":"{}","output":"a.txt"}}]}})",
        streamed, std::string(first.at("id").as_string()), std::string(call.at("call_id").as_string()));
    ASSERT_EQ(post(port, follow_up).result_int(), 200);

    ASSERT_EQ(upstream.requests().size(), 3u);
    const json::value chat = js(upstream.requests()[2].body);
    const json::array& messages = chat.at("messages").as_array();
    ASSERT_GE(messages.size(), 2u);
    const json::value& assistant = messages[messages.size() - 2];
    EXPECT_EQ(assistant.at("role"), json::value("assistant"));
    EXPECT_EQ(assistant.at("tool_calls").at(0).at("id"), call.at("call_id"));
    EXPECT_EQ(assistant.at("tool_calls").at(0).at("function").at("arguments"), json::value(R"({"cmd":"ls"})"));
    EXPECT_EQ(messages.back().at("role"), json::value("tool"));
    EXPECT_EQ(messages.back().at("tool_call_id"), call.at("call_id"));
    server_.reset();
  }
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
