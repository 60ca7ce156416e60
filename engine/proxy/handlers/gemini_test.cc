// Gemini CLI's native routes through the proxy server on loopback: the target forwarded as
// received under the Gemini chain, the model taken from the path, event streams relayed, and the
// failures answered in the proxy's plain error form.
#include "engine/proxy/handlers/gemini.h"

#include <string>
#include <vector>

#include <boost/json/object.hpp>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "engine/proxy/handlers/route_test_support.h"
#include "testing/fake_http_server.h"

namespace vevodaz::proxy::handlers {
namespace {

using testing::FakeHttpServer;

constexpr std::string_view kGenerate = R"({"contents":[{"role":"user","parts":[{"text":"hi"}]}]})";
constexpr std::string_view kAnswer =
    R"({"candidates":[{"content":{"parts":[{"text":"Hello"}],"role":"model"},"finishReason":"STOP"}],)"
    R"("usageMetadata":{"promptTokenCount":12,"candidatesTokenCount":8,"totalTokenCount":20},)"
    R"("modelVersion":"gemini-2.5-pro"})";
constexpr std::string_view kModels = R"({"models":[{"name":"models/gemini-2.5-pro"}]})";

// The fake Gemini API: an event stream for streamGenerateContent, the model list for a bare
// "models" path, one whole answer otherwise.
FakeHttpServer::Response gemini_api(const FakeHttpServer::Request& r) {
  const std::string path = r.target.substr(0, r.target.find('?'));
  if (path.ends_with(":streamGenerateContent")) {
    return {200, {{"Content-Type", "text/event-stream"}}, fmt::format("data: {}\r\n\r\n", kAnswer)};
  }
  if (path.ends_with("/models")) return {200, {{"Content-Type", "application/json"}}, std::string(kModels)};
  return {200, {{"Content-Type", "application/json"}}, std::string(kAnswer)};
}

class GeminiRouteTest : public test::ProxiedRouteTest {
 protected:
  void add_gemini(std::string_view id, const std::string& base_url, std::optional<std::uint64_t> queue = {}) {
    add_provider(AppType::Gemini, id,
                 {{"env", boost::json::object{{"GOOGLE_GEMINI_BASE_URL", base_url},
                                              {"GEMINI_API_KEY", fmt::format("gem-{}", id)}}}},
                 queue);
  }
  static constexpr std::string_view kClientKey = "x-goog-api-key: PROXY_MANAGED\r\n";
};

TEST_F(GeminiRouteTest, ForwardsTheTargetAsReceivedWithTheModelFromThePath) {
  FakeHttpServer upstream(gemini_api);
  add_gemini("g", upstream.base_url());
  route_to("gemini", "g");
  const std::uint16_t port = start();

  struct Case {
    const char* name;
    const char* method;
    std::string target;
    std::string_view body;
    std::string_view answer;
    std::string request_model;
    std::string content_type;
    bool streamed_row;
  };
  const std::string stream_answer = fmt::format("data: {}\r\n\r\n", kAnswer);
  const Case cases[] = {
      {"model list: GET without a body", "GET", "/v1beta/models", "", kModels, "unknown", "application/json", false},
      {"generateContent with a query", "POST", "/v1beta/models/gemini-2.5-pro:generateContent?key=k&x=%2F1", kGenerate,
       kAnswer, "gemini-2.5-pro", "application/json", false},
      {"the /gemini/v1 prefix is kept", "POST", "/gemini/v1/models/gemini-2.5-flash:generateContent", kGenerate,
       kAnswer, "gemini-2.5-flash", "application/json", false},
      {"an empty body is accepted", "POST", "/gemini/v1beta/models/gemini-2.5-pro:countTokens", "", kAnswer,
       "gemini-2.5-pro", "application/json", false},
      // No "stream" member: the event stream is relayed as a stream all the same.
      {"streamGenerateContent", "POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", kGenerate,
       stream_answer, "gemini-2.5-pro", "text/event-stream", true},
  };
  std::size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer = exchange(port, c.method, c.target, c.body, kClientKey);
    EXPECT_EQ(answer.result_int(), 200) << answer.body();
    EXPECT_EQ(answer.body(), c.answer);
    EXPECT_EQ(header(answer, "content-type"), c.content_type);

    const auto requests = upstream.requests();
    ASSERT_EQ(requests.size(), n + 1);
    const auto& sent = requests.back();
    EXPECT_EQ(sent.method, c.method);
    EXPECT_EQ(sent.target, c.target);
    EXPECT_EQ(sent.header("x-goog-api-key").value_or(""), "gem-g");
    if (c.body == kGenerate) EXPECT_EQ(js(sent.body), js(kGenerate));  // keys reach it in byte order

    log_->wait_for_writes(++n);
    const auto rows = log_->usage_rows();
    ASSERT_EQ(rows.size(), n);
    EXPECT_EQ(rows.back().request_model, c.request_model);
    EXPECT_EQ(rows.back().app_type, "gemini");
    EXPECT_EQ(rows.back().provider_id, "g");
    EXPECT_EQ(rows.back().is_streaming, c.streamed_row);
    if (c.answer != kModels) {
      EXPECT_EQ(rows.back().usage.input_tokens, 12u);
      EXPECT_EQ(rows.back().usage.output_tokens, 8u);
    }
  }
  EXPECT_TRUE(log_->error_rows().empty());
}

TEST_F(GeminiRouteTest, ABodyThatIsNotJsonIsRefusedBeforeAnythingIsForwarded) {
  FakeHttpServer upstream(gemini_api);
  add_gemini("g", upstream.base_url());
  route_to("gemini", "g");
  const std::uint16_t port = start();

  auto answer = exchange(port, "POST", "/v1beta/models/gemini-2.5-pro:generateContent", "{\"contents\":", kClientKey);
  EXPECT_EQ(answer.result_int(), 500);
  EXPECT_EQ(answer.body(),
            R"({"error":{"message":"内部错误: Failed to parse request body: EOF while parsing a value at line 1 column 12","type":"proxy_error"}})");
  EXPECT_TRUE(upstream.requests().empty());
  EXPECT_TRUE(log_->error_rows().empty());
  EXPECT_TRUE(log_->usage_rows().empty());
}

// A failed forward is recorded against the provider last tried, with the stream flag of the body
// (not of the method), and answered with the plain error, never a Codex envelope.
TEST_F(GeminiRouteTest, AFailedForwardIsRecordedAndAnsweredWithThePlainError) {
  FakeHttpServer down([](const FakeHttpServer::Request&) {
    return FakeHttpServer::Response{503, {{"Content-Type", "application/json"}},
                                    R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})"};
  });
  add_gemini("a", down.base_url(), 1);
  add_gemini("b", down.base_url(), 2);
  ASSERT_TRUE(db().set_proxy_flags_sync(AppType::Gemini, true, true).has_value());
  route_to("gemini", "a");
  const std::uint16_t port = start();

  auto answer = exchange(port, "POST", "/v1beta/models/gemini-2.5-pro:streamGenerateContent?alt=sse", kGenerate,
                         kClientKey);
  EXPECT_EQ(answer.result_int(), 503);
  EXPECT_EQ(answer.body(), R"({"error":{"code":503,"message":"overloaded","status":"UNAVAILABLE"}})");
  EXPECT_EQ(down.requests().size(), 2u);
  const auto rows = log_->error_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].provider_id, "b");
  EXPECT_EQ(rows[0].app_type, "gemini");
  EXPECT_EQ(rows[0].request_model, "gemini-2.5-pro");
  EXPECT_EQ(rows[0].status_code, 503);
  EXPECT_FALSE(rows[0].is_streaming);

  // Both breakers open now: the context refuses before anything is sent, in the plain form.
  for (const char* id : {"a", "b"}) {
    auto breaker = io_.run(server_->state().provider_router->get_or_create_circuit_breaker(AppType::Gemini, id));
    for (int i = 0; i < 10; ++i) breaker->record_failure(false);
  }
  auto refused = exchange(port, "POST", "/v1beta/models/gemini-2.5-pro:generateContent", kGenerate, kClientKey);
  EXPECT_EQ(refused.result_int(), 503);
  EXPECT_EQ(refused.body(), R"({"error":{"message":"所有供应商已熔断，无可用渠道","type":"proxy_error"}})");
  EXPECT_EQ(down.requests().size(), 2u);
  EXPECT_EQ(log_->error_rows().size(), 1u);
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
