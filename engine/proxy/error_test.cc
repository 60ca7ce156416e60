/*
 * Checks the error type from the outside: each kind's status, display text and JSON answer, the
 * special path of upstream errors, the flattening of causes and the short texts of
 * get_error_message. Most tests walk a table of cases and compare whole strings, so a change in
 * wording, member order or spacing fails here. Upstream errors have tests of their own because
 * their answer depends on the status, body and headers they carry.
 */
#include "engine/proxy/error.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/proxy/error_mapper.h"
#include "engine/proxy/http_message.h"

namespace vevodaz::proxy {
namespace {

// One row of the table below: an error, the status it must answer with and its exact display text.
struct KindCase {
  ProxyError error;
  std::uint16_t status;
  std::string text;
};

TEST(ProxyError, EveryKindHasItsStatusDisplayTextAndProxyErrorBody) {
  // The notice is spelled out a second time instead of being read from the code, so a change of
  // its wording has to be made in both places.
  const std::string paused =
      "已暂停使用 Codex 官方登录，官方请求不会发出。请在模型菜单换成第三方模型；官方额度恢复后，在 Vevodaz 的 Codex "
      "页面点「恢复官方登录」，然后重启 Codex。 (The Codex official login is paused, so official requests are not "
      "sent. Pick a third-party model in the model menu; once the official quota is back, click \"Resume official "
      "login\" on the Codex page in Vevodaz, then restart Codex.)";
  // Holds every kind but UpstreamError, whose answer does not use the "proxy_error" body. Nothing
  // ties the table to the enum, so a new kind needs its row added by hand.
  const KindCase cases[] = {
      {ProxyError::request_body_too_large(209715200), 413, "请求体超过大小上限: 209715200 字节"},
      {ProxyError::upstream_body_too_large(134217729), 502, "上游响应体超过大小上限: 134217729 字节"},
      {ProxyError::already_running(), 409, "服务器已在运行"},
      {ProxyError::not_running(), 503, "服务器未运行"},
      {ProxyError::bind_failed("无效的地址: invalid IP address syntax"), 500,
       "地址绑定失败: 无效的地址: invalid IP address syntax"},
      {ProxyError::stop_timeout(), 500, "停止超时"},
      {ProxyError::stop_failed("panic"), 500, "停止失败: panic"},
      {ProxyError::forward_failed("x"), 502, "请求转发失败: x"},
      {ProxyError::no_available_provider(), 503, "无可用的Provider"},
      {ProxyError::all_providers_circuit_open(), 503, "所有供应商已熔断，无可用渠道"},
      {ProxyError::no_providers_configured(), 503, "未配置供应商"},
      {ProxyError::max_retries_exceeded(), 503, "超过最大重试次数"},
      {ProxyError::database("locked"), 500, "数据库错误: locked"},
      {ProxyError::config("c"), 400, "配置错误: c"},
      {ProxyError::transform("t"), 422, "格式转换错误: t"},
      {ProxyError::invalid_request("i"), 400, "无效的请求: i"},
      {ProxyError::timeout("30s"), 504, "超时: 30s"},
      {ProxyError::auth("a"), 401, "认证失败: a"},
      {ProxyError::codex_quota_protected("q"), 403, "Codex 官方额度保护 (quota protection): q"},
      {ProxyError::codex_official_login_paused(), 403, paused},
      {ProxyError::internal("boom"), 500, "内部错误: boom"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(kind_name(c.error.kind())));
    EXPECT_EQ(c.error.to_string(), c.text);
    EXPECT_EQ(c.error.http_status(), c.status);
    // into_response consumes its error and the row is const, so a copy is made to be used up.
    HttpResponse r = ProxyError(c.error).into_response();
    EXPECT_EQ(r.status, c.status);
    // ASSERT rather than EXPECT, because the next lines read entry 0 and must not run on an empty
    // list.
    ASSERT_EQ(r.headers.size(), 1u);
    EXPECT_EQ(r.headers.entries()[0].name, "content-type");
    EXPECT_EQ(r.headers.entries()[0].value, "application/json");
    // The message is the display text with only JSON's own escapes.
    std::string escaped;
    // Escaping quotes is enough for these rows, of which only the paused notice has any. A row
    // with a backslash or control character would need more escapes here.
    for (char ch : c.text) {
      if (ch == '"') escaped += "\\\"";
      else escaped += ch;
    }
    EXPECT_EQ(r.body, "{\"error\":{\"message\":\"" + escaped + "\",\"type\":\"proxy_error\"}}");
  }
}

// Pins the numbers of the first kind, the upstream kind and the last one. A kind inserted before
// UpstreamError would shift it from 11, and with it the rows of tables indexed by kind. The name
// lookup checks that a late row of the name table still lines up.
TEST(ProxyError, KindsStandInTheirFixedOrder) {
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::RequestBodyTooLarge), 0);
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::UpstreamError), 11);
  EXPECT_EQ(static_cast<int>(ProxyError::Kind::InternalError), 21);
  EXPECT_EQ(kind_name(ProxyError::Kind::CodexOfficialLoginPaused), "CodexOfficialLoginPaused");
}

TEST(ProxyError, UpstreamErrorAnswersWithTheUpstreamStatusAndBody) {
  // The first two fields are what the upstream sent, the last two what the client must get.
  struct Case {
    std::uint16_t status;
    std::optional<std::string> body;
    std::uint16_t answered;
    std::string answer_body;
  };
  // The statuses 99, 100, 199, 200, 999 and 1000 sit on both sides of the accepted range of 200 to
  // 999. 1e400 looks like a JSON number but is too large for a double, so it is wrapped as text.
  // Rows with "(status N)" in the message use the raw string delimiter j, because the bracket and
  // quote that follow each other there would end a plain raw string.
  const Case cases[] = {
      // JSON bodies go back as JSON, compact, members in their order.
      {429, R"( {"z": 1, "a": {"b": [1, 2.5]}} )", 429, R"({"z":1,"a":{"b":[1,2.5]}})"},
      {500, "\"just a string\"", 500, "\"just a string\""},
      {503, "null", 503, "null"},
      // Anything else is wrapped.
      {99, "plain text", 502, R"({"error":{"message":"plain text","type":"upstream_error"}})"},
      {400, "", 400, R"({"error":{"message":"","type":"upstream_error"}})"},
      {1000, std::nullopt, 502, R"j({"error":{"message":"Upstream error (status 1000)","type":"upstream_error"}})j"},
      // A 1xx status is interim: never the final answer of a failure.
      {100, std::nullopt, 502, R"j({"error":{"message":"Upstream error (status 100)","type":"upstream_error"}})j"},
      {199, "{\"a\":1}", 502, R"({"a":1})"},
      {200, std::nullopt, 200, R"j({"error":{"message":"Upstream error (status 200)","type":"upstream_error"}})j"},
      {999, "1e400", 999, R"({"error":{"message":"1e400","type":"upstream_error"}})"},
      // These statuses carry no body on the wire.
      {204, "{\"a\":1}", 204, ""},
      {304, std::nullopt, 304, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    HttpResponse r = ProxyError::upstream(c.status, c.body).into_response();
    EXPECT_EQ(r.status, c.answered);
    EXPECT_EQ(r.body, c.answer_body);
    // Holds for the 204 and 304 rows too: only their body is cleared, not their headers.
    EXPECT_EQ(r.headers.get("content-type"), "application/json");
  }
}

// A client told when to try again (Codex retries a 429 only then) must be told so through the
// proxy too: the upstream's retry-after and x-ratelimit-* go with its error answer, nothing else.
TEST(ProxyError, UpstreamErrorAnswerCarriesTheUpstreamsRetryHeaders) {
  // Mixes headers to keep with ones to drop. "ratelimit-policy" is a near miss: it lacks the "x-"
  // prefix.
  HeaderMap upstream;
  upstream.append("content-type", "text/plain");
  upstream.append("x-ratelimit-limit-requests", "60");
  upstream.append("set-cookie", "session=s");
  upstream.append("retry-after", "1");
  upstream.append("x-request-id", "req_1");
  upstream.append("x-ratelimit-remaining-requests", "0");
  upstream.append("ratelimit-policy", "60;w=60");
  const std::vector<ProxyError::Header> kept = retry_signal_headers(upstream);
  EXPECT_EQ(kept, (std::vector<ProxyError::Header>{{"x-ratelimit-limit-requests", "60"},
                                                   {"retry-after", "1"},
                                                   {"x-ratelimit-remaining-requests", "0"}}));

  HttpResponse r = ProxyError::upstream(429, R"({"error":{"message":"slow down"}})", kept).into_response();
  EXPECT_EQ(r.status, 429);
  // Joined into lines so that one comparison covers names, values and order, with the proxy's own
  // content-type first and the upstream's text/plain gone.
  std::vector<std::string> lines;
  for (const auto& e : r.headers.entries()) lines.push_back(e.name + ": " + e.value);
  EXPECT_EQ(lines, (std::vector<std::string>{"content-type: application/json", "x-ratelimit-limit-requests: 60",
                                             "retry-after: 1", "x-ratelimit-remaining-requests: 0"}));
  // A kind other than UpstreamError has no kept headers, so content-type stands alone.
  EXPECT_EQ(ProxyError::timeout("t").into_response().headers.size(), 1u);
}

TEST(ProxyError, UpstreamErrorDisplaysTheBodyInItsDebugForm) {
  EXPECT_EQ(ProxyError::upstream(500, std::nullopt).to_string(), "上游错误 (状态码 500): None");
  EXPECT_EQ(ProxyError::upstream(500, "abc").to_string(), "上游错误 (状态码 500): Some(\"abc\")");
  // The body holds a quote, a backslash, a newline and a tab; each must show up as a two-character
  // escape, which C++ source doubles once more.
  EXPECT_EQ(ProxyError::upstream(400, "a\"b\\c\nd\te").to_string(),
            "上游错误 (状态码 400): Some(\"a\\\"b\\\\c\\nd\\te\")");
}

TEST(DescribeErrorChain, AppendsCausesThatAddSomething) {
  const std::vector<std::string> one{"B"};
  EXPECT_EQ(describe_error_chain("A", one), "A: B");
  const std::vector<std::string> empty{""};
  EXPECT_EQ(describe_error_chain("A", empty), "A");
  const std::vector<std::string> repeated{"refused"};
  EXPECT_EQ(describe_error_chain("connect: refused", repeated), "connect: refused");
  // Traced: "b" gives "a: b", the empty cause is skipped, the first "c" gives "a: b: c", and the
  // second is skipped because the line already ends with it.
  const std::vector<std::string> several{"b", "", "c", "c"};
  EXPECT_EQ(describe_error_chain("a", several), "a: b: c");
  EXPECT_EQ(describe_error_chain("", one), ": B") << "the error's own text is never skipped";
}

TEST(DescribeHttpClientError, NamesNoUrl) {
  const std::string url = "https://api.example.com/v1/messages?key=secret";
  // The URL appears in both forms: inside the " for url (...)" phrase of the error's text, which
  // goes as a whole, and bare in a cause, where only the URL goes and two spaces remain.
  const std::vector<std::string> sources{"connection to " + url + " refused", "os error 111"};
  EXPECT_EQ(describe_http_client_error("error sending request for url (" + url + ")", sources, url),
            "error sending request: connection to  refused: os error 111");
}

TEST(GetErrorMessage, ShortTextsPerKind) {
  struct Case {
    ProxyError error;
    std::string text;
  };
  // The blank and the absent upstream body must give the same text. The last two rows stand for
  // the kinds without a short text of their own, which fall back to the display text.
  const Case cases[] = {
      {ProxyError::forward_failed("x"), "转发失败: x"},
      {ProxyError::no_available_provider(), "无可用 Provider"},
      {ProxyError::all_providers_circuit_open(), "所有供应商已熔断，无可用渠道"},
      {ProxyError::no_providers_configured(), "未配置供应商"},
      {ProxyError::upstream(503, "   "), "上游未返回错误内容"},
      {ProxyError::upstream(503, std::nullopt), "上游未返回错误内容"},
      {ProxyError::upstream(503, " overloaded \n"), "上游错误 (503): overloaded"},
      {ProxyError::max_retries_exceeded(), "所有 Provider 都失败，重试耗尽"},
      {ProxyError::database("d"), "数据库错误: d"},
      {ProxyError::transform("t"), "请求/响应转换错误: t"},
      {ProxyError::timeout("5s"), "请求超时: 5s"},
      {ProxyError::auth("a"), "认证失败: a"},
      {ProxyError::already_running(), "服务器已在运行"},
  };
  for (const auto& c : cases) EXPECT_EQ(get_error_message(c.error), c.text);
}

}  // namespace
}  // namespace vevodaz::proxy
