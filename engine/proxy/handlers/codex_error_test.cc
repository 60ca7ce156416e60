#include "engine/proxy/handlers/codex_error.h"

#include <deque>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/core/unicode_text.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/error_mapper.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/upstream/compress_test_support.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy::handlers {
namespace codex_error_test {

namespace json = boost::json;

constexpr std::string_view kTarget = "proxy::handlers";
constexpr std::string_view kMark = "…(truncated)";

RequestContext codex_context() {
  RequestContext context;
  context.provider.id = "p3";
  context.provider.name = "Relay  Three";
  context.request_model = "gpt-5";
  context.label = "Codex";
  context.app_name = "codex";
  context.app_type = AppType::Codex;
  return context;
}

// The envelope's message for a cause, as the diagnosis template writes it.
std::string diagnosis(std::string_view endpoint, std::string_view upstream_part, std::string_view cause) {
  return "Vevodaz local proxy failed while handling Codex endpoint " + std::string(endpoint) +
         ". Provider: Relay Three; model: gpt-5" + std::string(upstream_part) + "; cause: " + std::string(cause);
}

std::string repeat(std::string_view piece, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += piece;
  return out;
}

// The response id is fresh each time: replaced by a fixed text so frames compare byte for byte.
std::string masked_id(const std::string& frame) {
  static const std::regex kId("\"id\":\"resp_[0-9a-f]{32}\"");
  return std::regex_replace(frame, kId, "\"id\":\"resp_ID\"");
}

std::vector<std::string> header_lines(const HeaderMap& headers) {
  std::vector<std::string> lines;
  for (const auto& entry : headers.entries()) lines.push_back(entry.name + ": " + entry.value);
  return lines;
}

TEST(CodexProxyErrorResponse, EveryKindHasItsStatusAndCode) {
  struct Case {
    ProxyError error;
    std::uint16_t status;
    const char* code;
  };
  const Case cases[] = {
      {ProxyError::request_body_too_large(209715200), 500, "vevodaz_proxy_error"},
      {ProxyError::upstream_body_too_large(134217729), 500, "vevodaz_proxy_error"},
      {ProxyError::already_running(), 409, "vevodaz_proxy_error"},
      {ProxyError::not_running(), 503, "vevodaz_proxy_error"},
      {ProxyError::bind_failed("in use"), 500, "vevodaz_proxy_error"},
      {ProxyError::stop_timeout(), 500, "vevodaz_proxy_error"},
      {ProxyError::stop_failed("x"), 500, "vevodaz_proxy_error"},
      {ProxyError::forward_failed("connection refused"), 502, "vevodaz_forward_failed"},
      {ProxyError::no_available_provider(), 503, "vevodaz_no_available_provider"},
      {ProxyError::all_providers_circuit_open(), 503, "vevodaz_all_providers_circuit_open"},
      {ProxyError::no_providers_configured(), 503, "vevodaz_no_providers_configured"},
      {ProxyError::max_retries_exceeded(), 503, "vevodaz_max_retries_exceeded"},
      {ProxyError::database("locked"), 500, "vevodaz_database_error"},
      {ProxyError::config("bad"), 400, "vevodaz_config_error"},
      {ProxyError::transform("no choices"), 422, "vevodaz_transform_error"},
      {ProxyError::invalid_request("bad body"), 400, "vevodaz_invalid_request"},
      {ProxyError::timeout("30s"), 504, "vevodaz_timeout"},
      {ProxyError::auth("no key"), 401, "vevodaz_auth_error"},
      {ProxyError::codex_quota_protected("5h window"), 403, "vevodaz_codex_quota_protection"},
      {ProxyError::codex_official_login_paused(), 403, "vevodaz_codex_official_login_paused"},
      {ProxyError::internal("boom"), 500, "vevodaz_internal_error"},
  };
  ASSERT_EQ(std::size(cases), ProxyError::kKindCount - 1u);  // every kind but UpstreamError
  const RequestContext context = codex_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(kind_name(c.error.kind()));
    // A stream request to a non-Responses path is always answered in JSON.
    auto answer = build_codex_proxy_error_response(context, "/chat/completions?a=1", c.error, true);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    EXPECT_EQ(header_lines(answer->headers), std::vector<std::string>{"content-type: application/json"});
    json::object expected_error;
    expected_error["message"] = diagnosis("/chat/completions?a=1", "", get_error_message(c.error));
    expected_error["type"] = "proxy_error";
    expected_error["code"] = c.code;
    expected_error["param"] = nullptr;
    expected_error["provider"] = "Relay  Three";
    expected_error["model"] = "gpt-5";
    expected_error["endpoint"] = "/chat/completions?a=1";
    json::object expected;
    expected["error"] = std::move(expected_error);
    EXPECT_EQ(answer->body, formats::json::write_compact(expected).value());
  }
}

TEST(CodexProxyErrorResponse, NoAvailableProviderByteForByte) {
  auto answer =
      build_codex_proxy_error_response(codex_context(), "/v1/responses", ProxyError::no_available_provider(), false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 503);
  EXPECT_EQ(answer->body,
            R"({"error":{"message":"Vevodaz local proxy failed while handling Codex endpoint /v1/responses. )"
            R"(Provider: Relay Three; model: gpt-5; cause: 无可用 Provider","type":"proxy_error",)"
            R"("code":"vevodaz_no_available_provider","param":null,"provider":"Relay  Three","model":"gpt-5",)"
            R"("endpoint":"/v1/responses"}})");
}

TEST(CodexProxyErrorResponse, UpstreamErrors) {
  const std::string kTooLarge =
      "Upstream provider rejected the request with HTTP 413 (Payload Too Large). The request body exceeds the upstream "
      "gateway's size limit; this is the provider's server-side limit, not a Vevodaz limit. Provider: Relay Three; "
      "model: gpt-5; endpoint: /responses. To recover, shrink the request: run /compact, remove large pasted logs or "
      "inline images, or ask the provider to raise its request body limit (e.g. nginx client_max_body_size).";
  struct Case {
    const char* name;
    std::uint16_t upstream_status;
    std::optional<std::string> body;
    std::uint16_t status;
    std::string message;
    std::string rest;  // the members after "message", as compact JSON
  };
  const std::string tail = R"("provider":"Relay  Three","model":"gpt-5","endpoint":"/responses")";
  const Case cases[] = {
      {"rate limit keeps the upstream type", 429, R"({"error":{"message":"Slow down","type":"rate_limit"}})", 429,
       diagnosis("/responses", "; upstream_status: HTTP 429", "Slow down"),
       R"("type":"rate_limit","code":"vevodaz_upstream_error","param":null,)" + tail + R"(,"upstream_status":429)"},
      {"upstream code and param kept, blank type replaced", 400,
       R"({"error":{"message":"bad","type":" \t","code":"invalid_value","param":"input"}})", 400,
       diagnosis("/responses", "; upstream_status: HTTP 400", "bad"),
       R"("type":"proxy_error","code":"invalid_value","param":"input",)" + tail + R"(,"upstream_status":400)"},
      {"payload too large", 413, R"({"error":{"message":"too big"}})", 413, kTooLarge,
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail +
           R"(,"upstream_status":413)"},
      {"status 0", 0, "gateway down", 500, diagnosis("/responses", "; upstream_status: HTTP 0", "gateway down"),
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail + R"(,"upstream_status":0)"},
      {"status 1200", 1200, "odd", 500, diagnosis("/responses", "; upstream_status: HTTP 1200", "odd"),
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail +
           R"(,"upstream_status":1200)"},
      {"status 99", 99, "odd", 500, diagnosis("/responses", "; upstream_status: HTTP 99", "odd"),
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail + R"(,"upstream_status":99)"},
      {"status 999 kept", 999, "odd", 999, diagnosis("/responses", "; upstream_status: HTTP 999", "odd"),
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail +
           R"(,"upstream_status":999)"},
      {"no body", 502, std::nullopt, 502,
       diagnosis("/responses", "; upstream_status: HTTP 502", "Upstream returned an empty error response"),
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail + R"(,"upstream_status":502)"},
      {"blank upstream message gives the short error text", 503, R"({"error":{"message":"  "}})", 503,
       diagnosis("/responses", "; upstream_status: HTTP 503", R"(上游错误 (503): {"error":{"message":" "}})"),
       R"("type":"upstream_error","code":"vevodaz_upstream_error","param":null,)" + tail + R"(,"upstream_status":503)"},
  };
  const RequestContext context = codex_context();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto answer =
        build_codex_proxy_error_response(context, "/responses", ProxyError::upstream(c.upstream_status, c.body), false);
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(answer->status, c.status);
    json::object head;
    head["message"] = c.message;
    std::string expected = formats::json::write_compact(head).value();
    expected.pop_back();
    expected = "{\"error\":" + expected + "," + c.rest + "}}";
    EXPECT_EQ(answer->body, expected);
  }
}

// Codex retries a 429 only when the answer says when: the upstream's retry-after and
// x-ratelimit-* come with the envelope, on every Codex endpoint; the proxy's own failures carry none.
TEST(CodexProxyErrorResponse, AnUpstreamErrorKeepsItsRetryHeaders) {
  const std::vector<ProxyError::Header> kept = {{"retry-after", "1"}, {"x-ratelimit-remaining-requests", "0"}};
  for (const std::string_view endpoint : {"/responses", "/v1/chat/completions", "/responses/compact"}) {
    SCOPED_TRACE(endpoint);
    for (const std::uint16_t status : {429, 503}) {
      auto answer = build_codex_proxy_error_response(
          codex_context(), endpoint, ProxyError::upstream(status, R"({"error":{"message":"wait"}})", kept), true);
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->status, status);
      EXPECT_EQ(header_lines(answer->headers),
                (std::vector<std::string>{"content-type: application/json", "retry-after: 1",
                                          "x-ratelimit-remaining-requests: 0"}));
    }
  }
  auto own = build_codex_proxy_error_response(codex_context(), "/responses", ProxyError::timeout("t"), false);
  ASSERT_TRUE(own.has_value());
  EXPECT_EQ(header_lines(own->headers), (std::vector<std::string>{"content-type: application/json"}));
}

TEST(CodexProxyErrorResponse, MessageIsNormalisedAndCapped) {
  const RequestContext context = codex_context();
  const std::string prefix = diagnosis("/chat/completions", "; upstream_status: HTTP 500", "");
  const std::size_t room = 1800 - scalar_count(prefix);  // characters left for the cause at the cap
  struct Case {
    const char* name;
    std::string cause;
    std::string expected;
  };
  const Case cases[] = {
      {"white space runs", "line one\n\n  line\ttwo\u3000\u00a0end\r\n", prefix + "line one line two end"},
      {"exactly 1800 characters", repeat("密", room), prefix + repeat("密", room)},
      {"1801 characters", repeat("密", room + 1), prefix + repeat("密", room) + std::string(kMark)},
      {"cut after a space drops it", repeat("x", room - 1) + " yy", prefix + repeat("x", room - 1) + std::string(kMark)},
      {"leading blanks join the prefix's space", "\u3000 \tlead", prefix + "lead"},
      {"a blank run at the cut", repeat("x", room) + " \n\u3000y", prefix + repeat("x", room) + std::string(kMark)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    json::object inner;
    inner["message"] = c.cause;
    json::object body;
    body["error"] = std::move(inner);
    const ProxyError error = ProxyError::upstream(500, formats::json::write_compact(body).value());
    auto answer = build_codex_proxy_error_response(context, "/chat/completions", error, false);
    ASSERT_TRUE(answer.has_value());
    auto parsed = formats::json::parse(answer->body).value();
    EXPECT_EQ(parsed.at("error").at("message").as_string(), c.expected);
  }
}

TEST(CodexProxyErrorResponse, ContextWindowOverflowOnAStreamedResponsesRequest) {
  testing::ManualClock clock;
  const RequestContext context = codex_context();
  const ProxyError overflow = ProxyError::upstream(
      400, R"({"error":{"message":"Input token count exceeds the maximum number of tokens allowed (1048576)."}})");
  struct Case {
    const char* endpoint;
    bool stream;
    ProxyError error;
    bool event_stream;
  };
  const Case cases[] = {
      {"/responses?x=1", true, overflow, true},
      {"/v1/responses", true, overflow, true},
      {"/responses?x=1", false, overflow, false},
      {"/codex/v1/responses", true, overflow, false},
      {"/chat/completions", true, overflow, false},
      {"/responses/compact", true, overflow, false},
      {"/v1/responses", true, ProxyError::upstream(413, R"({"error":{"code":"context_length_exceeded"}})"), false},
      {"/v1/responses", true, ProxyError::upstream(422, R"({"error":{"code":"context_length_exceeded"}})"), false},
      {"/v1/responses", true, ProxyError::upstream(400, R"({"error":{"code":"context_length_exceeded"}})"), true},
      {"/v1/responses", true, ProxyError::upstream(400, R"({"error":{"code":"Context_length_exceeded"}})"), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.endpoint) + (c.stream ? " stream" : "") + " " + c.error.to_string());
    auto answer = build_codex_proxy_error_response(context, c.endpoint, c.error, c.stream, clock);
    ASSERT_TRUE(answer.has_value());
    if (c.event_stream) {
      EXPECT_EQ(answer->status, 200);
      EXPECT_EQ(header_lines(answer->headers),
                (std::vector<std::string>{"content-type: text/event-stream", "cache-control: no-cache"}));
      EXPECT_TRUE(answer->body.starts_with("event: response.failed\ndata: "));
    } else {
      EXPECT_EQ(answer->status, c.error.upstream_status());
      EXPECT_EQ(header_lines(answer->headers), std::vector<std::string>{"content-type: application/json"});
    }
  }

  auto answer = build_codex_proxy_error_response(context, "/responses?x=1", overflow, true, clock);
  ASSERT_TRUE(answer.has_value());
  const std::string message = diagnosis("/responses?x=1", "; upstream_status: HTTP 400",
                                        "Input token count exceeds the maximum number of tokens allowed (1048576).");
  EXPECT_EQ(masked_id(answer->body),
            "event: response.failed\ndata: "
            R"({"type":"response.failed","response":{"id":"resp_ID","object":"response","created_at":1704067200,)"
            R"("status":"failed","model":"gpt-5","output":[],"error":{"message":")" +
                message +
                R"(","type":"upstream_error","code":"context_length_exceeded","param":null,)"
                R"("provider":"Relay  Three","model":"gpt-5","endpoint":"/responses?x=1","upstream_status":400}}})"
                "\n\n");
  // Every answer names a fresh response.
  auto again = build_codex_proxy_error_response(context, "/responses?x=1", overflow, true, clock);
  EXPECT_NE(answer->body, again->body);
  EXPECT_EQ(masked_id(answer->body), masked_id(again->body));
}

TEST(CodexContextWindowSseResponse, AppliesOnlyToAStreamed400WithTheExactCode) {
  testing::ManualClock clock;
  struct Case {
    const char* body;
    std::uint16_t status;
    bool stream;
    bool applies;
  };
  const Case cases[] = {
      {R"({"error":{"code":"context_length_exceeded","message":"m"}})", 400, true, true},
      {R"({"error":{"code":"context_length_exceeded"}})", 400, false, false},
      {R"({"error":{"code":"context_length_exceeded"}})", 200, true, false},
      {R"({"error":{"code":"context_length_exceeded "}})", 400, true, false},
      {R"({"error":{"code":null}})", 400, true, false},
      {R"({"code":"context_length_exceeded"})", 400, true, false},
      {R"({"error":"context_length_exceeded"})", 400, true, false},
      {R"("context_length_exceeded")", 400, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    auto answer = codex_context_window_sse_response("m1", formats::json::parse(c.body).value(), c.status, c.stream,
                                                    clock);
    ASSERT_EQ(answer.has_value(), c.applies);
  }
  auto answer = codex_context_window_sse_response(
      "m1", formats::json::parse(R"({"error":{"code":"context_length_exceeded","message":"m"}})").value(), 400, true,
      clock);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(masked_id(answer->body),
            "event: response.failed\ndata: "
            R"({"type":"response.failed","response":{"id":"resp_ID","object":"response","created_at":1704067200,)"
            R"("status":"failed","model":"m1","output":[],"error":{"code":"context_length_exceeded","message":"m"}}})"
            "\n\n");
}

// A body whose first read fails.
class ResetBody final : public BodyStream {
 public:
  boost::asio::awaitable<BodyRead> next() override { co_return BodyRead(std::unexpected(std::string("connection reset"))); }
};

// A Chat upstream's error answer, read from a buffered body.
class CodexChatErrorResponse : public ::testing::Test {
 protected:
  HandlerResult run(std::uint16_t status, HeaderMap headers, std::string body, std::uint16_t answer_status,
                    bool stream) {
    ProxyResponse upstream = ProxyResponse::buffered(status, std::move(headers), std::move(body));
    return io_.run(handle_codex_chat_error_response(std::move(upstream), context_, answer_status, stream, clock_));
  }

  testing::ManualClock clock_;
  testing::IoRunner io_{1};
  RequestContext context_ = codex_context();
};

TEST_F(CodexChatErrorResponse, MapsAJsonErrorAndKeepsTheUpstreamHeaders) {
  HeaderMap headers;
  headers.append("content-type", "application/json; charset=utf-8");
  headers.append("x-request-id", "r1");
  headers.append("retry-after", "3");
  headers.append("connection", "x-hop");
  headers.append("x-hop", "1");
  headers.append("keep-alive", "timeout=5");
  headers.append("retry-after", "4");
  auto answer = run(429, std::move(headers), R"({"error":{"message":"slow","type":"rate_limit","code":"rl"}})", 429,
                    true);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 429);
  EXPECT_EQ(header_lines(answer->headers),
            (std::vector<std::string>{"x-request-id: r1", "retry-after: 3", "retry-after: 4",
                                      "content-type: application/json"}));
  // Nothing of the proxy's diagnosis is added here.
  EXPECT_EQ(answer->body, R"({"error":{"message":"slow","type":"rate_limit","code":"rl","param":null}})");
}

TEST_F(CodexChatErrorResponse, PassesATextBodyOnCutAt1024BytesAndLogsOnlyItsSize) {
  // A three-byte character straddles byte 1024: the cut goes back to its start.
  const std::string head = "<html><body>" + std::string(1011, 'a');
  ASSERT_EQ(head.size(), 1023u);
  std::string page = head + "密" + std::string(5000 - 1026, 'b');
  ASSERT_EQ(page.size(), 5000u);
  testing::LogCapture logs;
  HeaderMap headers;
  headers.append("content-type", "text/html");
  auto answer = run(502, std::move(headers), page, 502, false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(answer->status, 502);
  auto parsed = formats::json::parse(answer->body).value();
  EXPECT_EQ(parsed.at("error").at("message").as_string(), head + std::string(kMark));
  EXPECT_EQ(parsed.at("error").at("type").as_string(), "upstream_error");
  EXPECT_EQ(logs.count(kTarget, spdlog::level::warn,
                       "[Codex] Chat 错误响应不是合法 JSON，按文本透传: body_bytes=5000 (content omitted)"),
            1);
  for (const auto& record : logs.records()) EXPECT_EQ(record.message.find("<html>"), std::string::npos);

  // 1024 bytes pass whole; invalid bytes become U+FFFD.
  const std::string fits(1024, 'c');
  EXPECT_EQ(formats::json::parse(run(500, {}, fits, 500, false)->body).value().at("error").at("message").as_string(),
            fits);
  EXPECT_EQ(formats::json::parse(run(500, {}, "bad \xff byte", 500, false)->body).value().at("error").at("message"),
            "bad \xEF\xBF\xBD byte");
}

TEST_F(CodexChatErrorResponse, ADecodedBodyLosesItsEntityHeaders) {
  const std::string json_body = R"({"error":{"message":"nope"}})";
  const std::string compressed = test::gzip(json_body);
  HeaderMap headers;
  headers.append("content-encoding", "gzip");
  headers.append("transfer-encoding", "chunked");
  headers.append("content-length", std::to_string(compressed.size()));
  headers.append("content-type", "application/json");
  headers.append("x-trace", "t");
  auto answer = run(400, std::move(headers), compressed, 400, false);
  ASSERT_TRUE(answer.has_value());
  EXPECT_EQ(header_lines(answer->headers), (std::vector<std::string>{"x-trace: t", "content-type: application/json"}));
  EXPECT_EQ(answer->body, R"({"error":{"message":"nope","type":"upstream_error","code":null,"param":null}})");
}

TEST_F(CodexChatErrorResponse, ContextWindowOverflowBecomesAnEventStream) {
  const std::string body = R"({"error":{"message":"input token count exceeds the maximum number of tokens allowed"}})";
  auto streamed = run(400, {}, body, 400, true);
  ASSERT_TRUE(streamed.has_value());
  EXPECT_EQ(streamed->status, 200);
  EXPECT_EQ(masked_id(streamed->body),
            "event: response.failed\ndata: "
            R"({"type":"response.failed","response":{"id":"resp_ID","object":"response","created_at":1704067200,)"
            R"("status":"failed","model":"gpt-5","output":[],"error":{"message":)"
            R"("input token count exceeds the maximum number of tokens allowed","type":"upstream_error",)"
            R"("code":"context_length_exceeded","param":null}}})"
            "\n\n");
  auto whole = run(400, {}, body, 400, false);
  ASSERT_TRUE(whole.has_value());
  EXPECT_EQ(whole->status, 400);
  EXPECT_EQ(whole->body,
            R"({"error":{"message":"input token count exceeds the maximum number of tokens allowed",)"
            R"("type":"upstream_error","code":"context_length_exceeded","param":null}})");
}

TEST_F(CodexChatErrorResponse, FailuresAreErrorsNotAnswers) {
  testing::LogCapture logs;
  auto bad_status = run(400, {}, R"({"error":{"message":"x"}})", 1200, false);
  ASSERT_FALSE(bad_status.has_value());
  EXPECT_EQ(bad_status.error(), ProxyError::internal("Failed to build response: invalid status code"));
  EXPECT_EQ(logs.count(kTarget, spdlog::level::err, "[Codex] 构建 Responses 错误响应失败: invalid status code"), 1);

  // A body that cannot be read whole is the read's own error, and nothing is answered.
  ProxyResponse broken = ProxyResponse::connection(502, HeaderMap(), std::make_shared<ResetBody>());
  auto unread = io_.run(handle_codex_chat_error_response(std::move(broken), context_, 502, false, clock_));
  ASSERT_FALSE(unread.has_value());
  EXPECT_EQ(unread.error(), ProxyError::forward_failed("Failed to read response body: connection reset"));
}

}  // namespace codex_error_test
}  // namespace vevodaz::proxy::handlers
