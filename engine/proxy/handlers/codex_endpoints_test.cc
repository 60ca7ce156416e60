// Codex's Chat Completions and standalone routes through the proxy server on loopback: the
// route's endpoint with the client's query forwarded under the Codex chain, the answer relayed
// with its usage row, the bad inputs, and the failures in the Codex error envelope.
#include "engine/proxy/handlers/codex_endpoints.h"

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/proxy/handlers/route_test_support.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace {

namespace json = boost::json;
using testing::FakeHttpServer;

constexpr std::string_view kChat = R"({"model":"gpt-5","messages":[{"role":"user","content":"hi"}]})";
constexpr std::string_view kChatAnswer =
    R"({"id":"chatcmpl-1","object":"chat.completion","model":"glm-4.6","choices":[{"index":0,)"
    R"("message":{"role":"assistant","content":"Hello"},"finish_reason":"stop"}],)"
    R"("usage":{"prompt_tokens":11,"completion_tokens":5}})";
// An aggregated model whose stack is off: the Chat route refuses it, the standalone routes never look.
constexpr std::string_view kImage = R"({"model":"qrv-zp/glm-4.6","prompt":"a cat"})";
constexpr std::string_view kImageAnswer =
    R"({"created":1,"data":[{"b64_json":"AAAA"}],"usage":{"input_tokens":7,"output_tokens":3,"total_tokens":10}})";
constexpr std::string_view kStackOff = R"(,"stack":{"enabled":false,"members":["c"],"keys":{"zp":"c"}})";

// The fake upstream: a Chat answer on the Chat path, the image answer elsewhere.
FakeHttpServer::Response openai_api(const FakeHttpServer::Request& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path.ends_with("/chat/completions")) return {200, {{"Content-Type", "application/json"}}, std::string(kChatAnswer)};
  return {200, {{"Content-Type", "application/json"}}, std::string(kImageAnswer)};
}

class CodexEndpointsTest : public test::ProxiedRouteTest {
 protected:
  // A third-party Codex provider under `base_url` + "/api" (a base with a path gets no "/v1"
  // added, so the fake sees the forwarded endpoint as it is).
  void add_codex(std::string_view id, const std::string& base_url, std::optional<std::uint64_t> queue = {}) {
    add_provider(AppType::Codex, id,
                 {{"base_url", base_url + "/api"},
                  {"auth", json::object{{"OPENAI_API_KEY", fmt::format("sk-{}", id)}}}},
                 queue);
  }
  static constexpr std::string_view kClientKey = "Authorization: Bearer PROXY_MANAGED\r\n";
};

TEST_F(CodexEndpointsTest, ForwardsTheRoutesEndpointWithTheClientsQueryAndRelaysTheAnswer) {
  FakeHttpServer upstream(openai_api);
  add_codex("c", upstream.base_url());
  route_to("codex", "c", kStackOff);
  const std::uint16_t port = start();

  struct Case {
    std::string target;
    std::string_view body;
    std::string sent;  // what the fake saw
    std::string_view answer;
    std::uint64_t input_tokens;
  };
  const Case cases[] = {
      {"/codex/v1/chat/completions?q=a%2Fb&x", kChat, "/api/chat/completions?q=a%2Fb&x", kChatAnswer, 11},
      {"/v1/v1/chat/completions", kChat, "/api/chat/completions", kChatAnswer, 11},
      {"/v1/chat/completions?", kChat, "/api/chat/completions?", kChatAnswer, 11},
      {"/chat/completions", kChat, "/api/chat/completions", kChatAnswer, 11},
      {"/v1/images/edits", kImage, "/api/images/edits", kImageAnswer, 7},
      {"/v1/v1/images/generations?n=2", kImage, "/api/images/generations?n=2", kImageAnswer, 7},
      {"/codex/v1/alpha/search?q=cats", kImage, "/api/alpha/search?q=cats", kImageAnswer, 7},
      {"/alpha/search", kImage, "/api/alpha/search", kImageAnswer, 7},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target);
    auto answer = exchange(port, "POST", c.target, c.body, kClientKey);
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(answer.body(), c.answer);

    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), n + 1);
    EXPECT_EQ(requests.back().target, c.sent);
    EXPECT_EQ(requests.back().header("authorization").value_or(""), "Bearer sk-c");
    // The standalone routes pass the aggregated model on as the client wrote it.
    EXPECT_EQ(js(requests.back().body).at("model"), js(c.body).at("model"));

    log_->wait_for_writes(++n);
    const auto rows = log_->usage_rows();
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows.back().app_type, "codex");
    EXPECT_EQ(rows.back().provider_id, "c");
    EXPECT_EQ(rows.back().usage.input_tokens, c.input_tokens);
    EXPECT_FALSE(rows.back().is_streaming);
  }
}

TEST_F(CodexEndpointsTest, BadRequestsAreRefusedBeforeAnythingIsForwarded) {
  FakeHttpServer upstream(openai_api);
  add_codex("c", upstream.base_url());
  route_to("codex", "c", kStackOff);
  const std::uint16_t port = start();

  const std::string parse_error = "Failed to parse request body: EOF while parsing a value at line 1 column 9";
  struct Case {
    std::string target;
    std::string_view body;
    unsigned status;
    std::string message;
  };
  const Case cases[] = {
      {"/v1/chat/completions", "{\"model\":", 500, "内部错误: " + parse_error},
      {"/chat/completions", "", 500,
       "内部错误: Failed to parse request body: EOF while parsing a value at line 1 column 0"},
      {"/images/generations", "{\"model\":", 400, "无效的请求: " + parse_error},
      {"/codex/v1/alpha/search", "{\"model\":", 400, "无效的请求: " + parse_error},
      {"/v1/chat/completions", kImage, 400,
       "聚合的模型 qrv-zp/glm-4.6 只能在聚合模式下使用，当前没有开启聚合模式，请在模型列表里重新选择 (Aggregated "
       "model qrv-zp/glm-4.6 only works in Stack mode, which is off; pick a model from the model list again)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.target + " " + std::string(c.body));
    auto answer = exchange(port, "POST", c.target, c.body, kClientKey);
    EXPECT_EQ(answer.result_int(), c.status);
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    EXPECT_EQ(js(answer.body()).at("error").at("message"), json::value(c.message)) << answer.body();
  }
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(log_->usage_rows().empty());
  EXPECT_TRUE(log_->error_rows().empty());
}

// Every provider of the chain fails: the answer is the Codex envelope (JSON even for a stream
// request) naming the provider last tried; once every breaker is open the context refuses in the
// plain form before anything is sent.
TEST_F(CodexEndpointsTest, FailuresAnswerTheCodexEnvelopeNamingTheProviderLastTried) {
  FakeHttpServer down([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}},
                                    R"({"error":{"message":"overloaded","type":"server_error"}})"};
  });
  add_codex("a", down.base_url(), 1);
  add_codex("b", down.base_url(), 2);
  ASSERT_TRUE(db().set_proxy_flags_sync(AppType::Codex, true, true).has_value());
  route_to("codex", "a");
  const std::uint16_t port = start();

  struct Case {
    std::string_view body;
    bool streamed_row;  // only the JSON value true asks for a stream
  };
  const Case cases[] = {
      {R"({"model":"gpt-5","stream":true,"messages":[]})", true},
      {R"({"model":"gpt-5","stream":"true","messages":[]})", false},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = exchange(port, "POST", "/codex/v1/chat/completions?trace=1", c.body, kClientKey);
    EXPECT_EQ(answer.result_int(), 503);
    EXPECT_EQ(header(answer, "content-type"), "application/json");
    const json::value body = js(answer.body());
    ASSERT_TRUE(body.is_object() && body.as_object().contains("error")) << answer.body();
    const json::value& error = body.at("error");
    EXPECT_EQ(error.at("code"), "vevodaz_upstream_error");
    EXPECT_EQ(error.at("provider"), "Provider b");
    EXPECT_EQ(error.at("model"), "gpt-5");
    EXPECT_EQ(error.at("endpoint"), "/chat/completions?trace=1");
    EXPECT_EQ(error.at("upstream_status"), 503);
    EXPECT_EQ(error.at("message"),
              "Vevodaz local proxy failed while handling Codex endpoint /chat/completions?trace=1. Provider: "
              "Provider b; model: gpt-5; upstream_status: HTTP 503; cause: overloaded");

    n += 2;
    EXPECT_EQ(down.requests().size(), n);
    const auto rows = log_->error_rows();
    ASSERT_EQ(rows.size(), n / 2);
    EXPECT_EQ(rows.back().provider_id, "b");
    EXPECT_EQ(rows.back().app_type, "codex");
    EXPECT_EQ(rows.back().status_code, 503);
    EXPECT_EQ(rows.back().is_streaming, c.streamed_row);
  }

  for (const char* id : {"a", "b"}) {
    auto breaker = io_.run(server_->state().provider_router->get_or_create_circuit_breaker(AppType::Codex, id));
    for (int i = 0; i < 10; ++i) breaker->record_failure(false);
  }
  for (std::string_view target : {"/v1/chat/completions", "/v1/images/edits"}) {
    SCOPED_TRACE(target);
    auto refused = exchange(port, "POST", target, kChat, kClientKey);
    EXPECT_EQ(refused.result_int(), 503);
    EXPECT_EQ(refused.body(), R"({"error":{"message":"所有供应商已熔断，无可用渠道","type":"proxy_error"}})");
  }
  EXPECT_EQ(down.requests().size(), n);
  EXPECT_EQ(log_->error_rows().size(), n / 2);
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
