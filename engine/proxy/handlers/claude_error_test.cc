/*
 * Checks claude_upstream_error_response by building ProxyError values and comparing the answers it
 * returns. A table runs upstream body formats through one loop, and two further tests cover kept
 * headers and errors that did not come from an upstream. Bodies are compared as exact strings, so
 * member order and compact spacing matter as much as the values.
 */
#include "engine/proxy/handlers/claude_error.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace vevodaz::proxy::handlers {
namespace {

// Flattens the headers in the order entries() yields them, so comparing the result checks order
// and extra entries as well as values.
std::vector<std::string> header_lines(const HeaderMap& headers) {
  std::vector<std::string> lines;
  for (const auto& entry : headers.entries()) lines.push_back(entry.name + ": " + entry.value);
  return lines;
}

// The message is pasted in without escaping, so callers must pass it already escaped for JSON, as
// the {"code":7} row does with its backslashes.
std::string anthropic_error(std::string_view type, std::string_view message) {
  return R"({"type":"error","error":{"type":")" + std::string(type) + R"(","message":")" + std::string(message) +
         R"("}})";
}

// Claude Code shows the upstream's own message and reacts to the type only when the error comes
// in Anthropic's shape, whatever the upstream spoke.
TEST(ClaudeUpstreamErrorResponse, EveryUpstreamFormatComesInAnthropicsShape) {
  // The status is what the upstream sent and answered is what the client should get; they differ
  // only in the row where 1000 becomes 502.
  struct Case {
    const char* name;
    std::uint16_t status;
    // nullopt means no body at all, a different path from the blank " " row, though both end in
    // the status message.
    std::optional<std::string> body;
    std::uint16_t answered;
    std::string answer;
  };
  // 1100 single-byte characters exceed the 1024-byte limit by 76, so the expected message is
  // exactly 1024 of them plus the mark.
  const std::string long_text(1100, 'x');
  // Rows whose upstream type is missing or not Anthropic's expect the type for the status: 400
  // with "BadRequestError" gives "invalid_request_error", and 503 without a type gives
  // "api_error".
  const Case cases[] = {
      {"Chat", 429, R"({"error":{"message":"Rate limit reached","type":"rate_limit_error","code":"1302"}})", 429,
       anthropic_error("rate_limit_error", "Rate limit reached")},
      {"Chat, a type Anthropic does not have", 400,
       R"({"error":{"message":"model not enabled","type":"BadRequestError","code":"1211","param":null}})", 400,
       anthropic_error("invalid_request_error", "model not enabled")},
      {"Responses", 429, R"({"error":{"message":"slow down","type":"requests","code":"rate_limit_exceeded"}})", 429,
       anthropic_error("rate_limit_error", "slow down")},
      {"Gemini", 503, R"({"error":{"code":503,"message":"The model is overloaded.","status":"UNAVAILABLE"}})", 503,
       anthropic_error("api_error", "The model is overloaded.")},
      {"Gemini stream, an array", 429,
       R"([{"error":{"code":429,"message":"Quota exceeded","status":"RESOURCE_EXHAUSTED"}}])", 429,
       anthropic_error("rate_limit_error", "Quota exceeded")},
      {"a gateway's error text", 401, R"({"error":"invalid api key"})", 401,
       anthropic_error("authentication_error", "invalid api key")},
      {"a gateway's detail", 404, R"({"detail":"Not Found"})", 404, anthropic_error("not_found_error", "Not Found")},
      {"a top-level message", 403, R"({"message":"forbidden","code":7})", 403,
       anthropic_error("permission_error", "forbidden")},
      {"other JSON is the message", 413, R"({"code":7})", 413,
       anthropic_error("request_too_large", R"({\"code\":7})")},
      {"text, trimmed", 529, "  overloaded, try later\n", 529, anthropic_error("overloaded_error", "overloaded, try later")},
      {"long text, cut", 500, long_text, 500, anthropic_error("api_error", std::string(1024, 'x') + "…(truncated)")},
      {"no body", 502, std::nullopt, 502, anthropic_error("api_error", "Upstream error (status 502)")},
      {"blank body", 422, " ", 422, anthropic_error("invalid_request_error", "Upstream error (status 422)")},
      {"a status outside the range", 1000, std::nullopt, 502, anthropic_error("api_error", "Upstream error (status 1000)")},
      // Already Anthropic's: the upstream's body as it is, its request id included.
      {"Anthropic", 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_1"})", 529,
       R"({"type":"error","error":{"type":"overloaded_error","message":"Overloaded"},"request_id":"req_1"})"},
  };
  for (const Case& c : cases) {
    // The rows share the same expectations, so the trace is what tells which row failed.
    SCOPED_TRACE(c.name);
    const HttpResponse answer = claude_upstream_error_response(ProxyError::upstream(c.status, c.body));
    EXPECT_EQ(answer.status, c.answered);
    EXPECT_EQ(answer.body, c.answer);
    // These errors carry no upstream headers, so the content type must be the only entry.
    EXPECT_EQ(header_lines(answer.headers), (std::vector<std::string>{"content-type: application/json"}));
  }
}

TEST(ClaudeUpstreamErrorResponse, KeepsTheUpstreamsRetryHeaders) {
  // The body has a message but no type, so this path also rebuilds the body before the headers are
  // appended.
  const HttpResponse answer = claude_upstream_error_response(ProxyError::upstream(
      429, R"({"error":{"message":"wait"}})", {{"retry-after", "2"}, {"x-ratelimit-reset-requests", "2s"}}));
  EXPECT_EQ(answer.status, 429);
  // The content type comes first because the upstream's headers are appended to an answer that
  // already has it.
  EXPECT_EQ(header_lines(answer.headers), (std::vector<std::string>{"content-type: application/json", "retry-after: 2",
                                                                    "x-ratelimit-reset-requests: 2s"}));
}

TEST(ClaudeUpstreamErrorResponse, TheProxysOwnFailuresKeepTheirAnswer) {
  const ProxyError error = ProxyError::no_available_provider();
  const HttpResponse answer = claude_upstream_error_response(error);
  // The expected answer is taken from ProxyError itself, so this test holds whatever status and
  // body that error produces. The conversion runs on a copy because error is const.
  const HttpResponse plain = ProxyError(error).into_response();
  EXPECT_EQ(answer.status, plain.status);
  EXPECT_EQ(answer.body, plain.body);
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
