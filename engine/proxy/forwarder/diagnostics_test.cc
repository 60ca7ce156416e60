/*
 * Pins the exact log texts, codes and error mappings of the forwarder's diagnostics. Most tests
 * run a table of named cases through one function and compare whole strings, so a change of
 * wording or punctuation shows up here. The trace tests build their expected hashes with the same
 * hash function as the code, so they check which values are hashed and not the digests themselves.
 * The last test changes the level of a shared logger and must put it back.
 */
#include "engine/proxy/forwarder/diagnostics.h"

#include <string>

#include <boost/json/value.hpp>
#include <gtest/gtest.h>

#include "engine/core/log.h"
#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/proxy/json_canonical.h"
#include "engine/proxy/upstream/http_client.h"
#include "testing/log_capture.h"

namespace vevodaz::proxy::forwarder {
namespace {

namespace bj = boost::json;

// value() throws when the text is not valid JSON, so a mistyped fixture fails its test instead of
// passing as an empty value.
bj::value parse(std::string_view text) { return formats::json::parse(text).value(); }

// Works on pieces, not single chars, because a character such as "价" takes three bytes in UTF-8
// and the std::string fill constructor repeats only one char.
std::string repeat(std::string_view piece, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out.append(piece);
  return out;
}

TEST(Diagnostics, SummarizeTextForLog) {
  struct Case {
    const char* name;
    std::string input;
    std::string expected;
  };
  // The cases sit on both sides of the limit: 180 stays whole, 181 is cut. The 200 "价" take 600
  // bytes and 180 of them 540, so a limit counted in bytes would fail that case. In the trailing
  // blank case the space is character 180 and is removed before "..." is added.
  const Case cases[] = {
      {"exactly 180 characters unchanged", std::string(180, 'a'), std::string(180, 'a')},
      {"181 characters cut", std::string(181, 'a'), std::string(180, 'a') + "..."},
      {"cut at characters, not bytes", repeat("价", 200), repeat("价", 180) + "..."},
      {"line breaks, tabs and Unicode blanks collapse", "  line one\n\n\tline\u3000two \r\n",
       "line one line two"},
      {"trailing blank at the cut removed", std::string(179, 'a') + " bcd", std::string(179, 'a') + "..."},
      {"blank text", " \n\t ", ""},
  };
  for (const auto& c : cases) {
    // Names the table row in a failure message, as all rows share one expectation line.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_text_for_log(c.input), c.expected);
  }
  // However large the input, the summary stays bounded.
  EXPECT_LE(summarize_text_for_log(std::string(1 << 20, 'x')).size(), 183u);
}

TEST(Diagnostics, ValueForLog) {
  EXPECT_EQ(value_for_log(parse("null")), "null");
  EXPECT_EQ(value_for_log(parse("true")), "true");
  EXPECT_EQ(value_for_log(parse("-12")), "-12");
  EXPECT_EQ(value_for_log(parse("1.5")), "1.5");
  // In the raw literal \n is a JSON escape, while the expected text holds a real line break:
  // value_for_log neither quotes a string nor collapses its blanks.
  EXPECT_EQ(value_for_log(parse(R"("a\nb")")), "a\nb");
  // Containers must show their size and none of their elements.
  EXPECT_EQ(value_for_log(parse("[1,2,3]")), "array(len=3)");
  EXPECT_EQ(value_for_log(parse(R"({"a":1})")), "object(len=1)");
}

TEST(Diagnostics, CacheControlSummary) {
  // Three blocks but only two texts, as the two without a ttl share "default"; the count must
  // therefore not be taken from the size of the set.
  EXPECT_EQ(cache_control_summary::summary(parse(
                R"({"system":[{"type":"text","cache_control":{"type":"ephemeral","ttl":"1h"}}],
                    "messages":[{"content":[{"cache_control":{"type":"ephemeral"}}]},
                                {"content":[{"cache_control":{"type":"ephemeral"}}]}]})")),
            "count=3,ttls=1h|default");
  // With nothing found the text is "none", not an empty list.
  EXPECT_EQ(cache_control_summary::summary(parse(R"({"messages":[]})")), "count=0,ttls=none");
  // An empty ttl string counts as its own text; a cache_control that is not an object is default;
  // a cache_control nested inside another is found too.
  EXPECT_EQ(cache_control_summary::summary(
                parse(R"([{"cache_control":{"ttl":""}},{"cache_control":true},{"cache_control":{"x":{"cache_control":{"ttl":"5m"}}}}])")),
            "count=4,ttls=|5m|default");
}

TEST(Diagnostics, SummarizeProxyErrorByKind) {
  struct Case {
    const char* name;
    ProxyError error;
    std::string expected;
  };
  // The first group covers the search order in an upstream body. In "message before detail" the
  // body lists detail first, which proves that the priority comes from the code and not from the
  // JSON. The blank first string must end the search, so "later" does not appear. The last row
  // computes its expected text, since it only checks that other kinds fall back to their display
  // text.
  const Case cases[] = {
      {"error.message", ProxyError::upstream(429, R"({"error":{"message":"rate\nlimited","type":"x"}})"),
       "上游 HTTP 429: rate limited"},
      {"error is a string", ProxyError::upstream(429, R"({"error":"too many"})"), "上游 HTTP 429: too many"},
      {"message before detail", ProxyError::upstream(400, R"({"detail":"d","message":"m"})"), "上游 HTTP 400: m"},
      {"detail", ProxyError::upstream(400, R"({"detail":"d"})"), "上游 HTTP 400: d"},
      {"only a numeric code: the whole body", ProxyError::upstream(429, R"({"error": {"code": 7}})"),
       R"(上游 HTTP 429: {"error":{"code":7}})"},
      {"body not JSON", ProxyError::upstream(502, "<html>\n Bad gateway </html>"),
       "上游 HTTP 502: <html> Bad gateway </html>"},
      {"no body", ProxyError::upstream(429, std::nullopt), "上游 HTTP 429"},
      {"blank first string", ProxyError::upstream(429, R"({"error":{"message":"  "},"message":"later"})"),
       "上游 HTTP 429"},
      {"forward failed", ProxyError::forward_failed("boom\n  detail"), "请求转发失败: boom detail"},
      {"config", ProxyError::config("bad"), "配置错误: bad"},
      {"transform, not its display text", ProxyError::transform("x"), "响应转换失败: x"},
      {"timeout", ProxyError::timeout("slow"), "请求超时: slow"},
      {"auth", ProxyError::auth("no"), "认证失败: no"},
      {"other kinds: display text", ProxyError::no_available_provider(),
       summarize_text_for_log(ProxyError::no_available_provider().to_string())},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(summarize_proxy_error(c.error), c.expected);
  }
}

TEST(Diagnostics, ExtractErrorMessage) {
  // No body means nothing to match against, even though the error still has a status.
  EXPECT_EQ(extract_error_message(ProxyError::upstream(400, std::nullopt)), std::nullopt);
  EXPECT_EQ(extract_error_message(ProxyError::upstream(400, "raw body")), "raw body");
  auto timeout = ProxyError::timeout("slow");
  // For other kinds the full display text is expected, not the bare text() that the log summaries
  // use.
  EXPECT_EQ(extract_error_message(timeout), timeout.to_string());
  EXPECT_NE(timeout.to_string(), "slow");  // the display text, with its prefix
}

TEST(Diagnostics, FailureLogs) {
  auto error = ProxyError::timeout("slow");
  // Both records share one error, so the only cause of the different code and wording is `total`:
  // 3 gives FWD-001, 1 gives FWD-003.
  EXPECT_EQ(build_retryable_failure_log("Relay", 2, 3, error),
            (FailureLog{"FWD-001", "Provider Relay 失败，继续尝试下一个 (2/3): 请求超时: slow"}));
  EXPECT_EQ(build_retryable_failure_log("Relay", 1, 1, error),
            (FailureLog{"FWD-003", "Provider Relay 请求失败: 请求超时: slow"}));
  EXPECT_EQ(build_terminal_failure_log(1, 1, &error), std::nullopt);
  // An empty chain with no last error must return before the null pointer is looked at.
  EXPECT_EQ(build_terminal_failure_log(0, 0, nullptr), std::nullopt);
  // With several providers a null last error is allowed and reads as an unknown error.
  EXPECT_EQ(build_terminal_failure_log(3, 3, nullptr),
            (FailureLog{"FWD-002", "已尝试 3/3 个 Provider，均失败。最后错误: 未知错误"}));
  // The record does not require that the whole chain was tried: 2 of 3 still gives FWD-002.
  EXPECT_EQ(build_terminal_failure_log(2, 3, &error),
            (FailureLog{"FWD-002", "已尝试 2/3 个 Provider，均失败。最后错误: 请求超时: slow"}));
}

TEST(Diagnostics, MapSendError) {
  // The query holds a marker word that the final check looks for, so a leak of any part containing
  // it is caught even if the rest of the URL was changed.
  const std::string url = "https://api.example.com/v1/messages?key=secret";
  struct Case {
    const char* name;
    bool timeout;
    bool connect;
    ProxyError expected;
  };
  // Text and sources are the same in each row, so the two flags alone must pick the kind and
  // prefix.
  const Case cases[] = {
      {"timeout and connect: timeout first", true, true,
       ProxyError::timeout("上游请求超时: Timeout was reached: connect timed out")},
      {"connection failure", false, true,
       ProxyError::forward_failed("上游连接失败: Timeout was reached: connect timed out")},
      {"neither", false, false, ProxyError::forward_failed("上游请求发送失败: Timeout was reached: connect timed out")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    http_client::SendError e;
    e.timeout = c.timeout;
    e.connect = c.connect;
    e.text = "Timeout was reached for url (" + url + ")";
    // The URL appears in two places, inside the text and as a whole source. The expected "Timeout
    // was reached: connect timed out" needs the "for url" part removed and the source that is only
    // the URL left out.
    e.sources = {"connect timed out", url};
    e.url = url;
    ProxyError mapped = map_send_error(e);
    EXPECT_EQ(mapped, c.expected);
    EXPECT_EQ(mapped.text().find("secret"), std::string::npos);
  }
}

TEST(Diagnostics, PromptCacheTraceText) {
  Provider provider;
  provider.id = "p-1";
  // The key is a number here, so it must read as "absent", while the empty "tools" array is
  // present and must still get a hash.
  bj::value body = parse(R"({"model":"m","prompt_cache_key":7,"stream":true,"input":[{"b":1,"a":2}],
                             "tools":[],"system":[{"cache_control":{"ttl":"1h"}}]})");
  // The members are in the opposite order to those in the body, so equal hashes prove that member
  // order does not count.
  bj::value input = parse(R"([{"a":2,"b":1}])");
  bj::value tools = parse("[]");
  bj::value system = parse(R"([{"cache_control":{"ttl":"1h"}}])");
  std::string text = prompt_cache_trace_text(AppType::Codex, provider,
                                             "https://user:pw@api.example.com/v1/responses?key=abc", std::nullopt,
                                             body, false);
  // The expected endpoint has lost both its user info and its query.
  EXPECT_EQ(text, "[CacheTrace] app=codex, provider=p-1, endpoint=https://api.example.com/v1/responses, "
                  "api_format=native, session_client_provided=false, prompt_cache_key=absent, store=absent, "
                  "stream=true, instructions_hash=absent, system_hash=" +
                      json_canonical::short_value_hash(&system) +
                      ", tools_hash=" + json_canonical::short_value_hash(&tools) +
                      ", input_hash=" + json_canonical::short_value_hash(&input) +
                      ", messages_hash=absent, include_hash=absent, cache_controls=count=1,ttls=1h, body_hash=" +
                      json_canonical::short_value_hash(&body));
  // Second half: a string key, a given api_format and a relative endpoint, with "stream" missing
  // so that it reads "absent" and not "false".
  bj::value keyed = parse(R"({"prompt_cache_key":"abcd","store":false})");
  std::string keyed_text =
      prompt_cache_trace_text(AppType::Claude, provider, "/v1/messages", std::string("openai_responses"), keyed, true);
  EXPECT_NE(keyed_text.find("api_format=openai_responses, session_client_provided=true, "
                            "prompt_cache_key=present(len=4), store=false, stream=absent"),
            std::string::npos);
  // The key may show its length, 4, but not its text.
  EXPECT_EQ(keyed_text.find("abcd"), std::string::npos);
}

TEST(Diagnostics, PromptCacheTraceLogsOnlyAtDebug) {
  testing::LogCapture logs;
  auto logger = log::get("proxy::forwarder");
  // The logger is shared by name with the code under test, so its level is saved here and restored
  // below for the other tests.
  const auto level = logger->level();
  Provider provider;
  provider.id = "p";
  bj::value body = parse(R"({"a":1})");
  // Built by the same function that the logging call uses, so this test checks only whether the
  // record is written.
  const std::string expected =
      prompt_cache_trace_text(AppType::Claude, provider, "/v1/messages", std::nullopt, body, false);
  logger->set_level(spdlog::level::info);
  log_prompt_cache_trace(AppType::Claude, provider, "/v1/messages", std::nullopt, body, false);
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::debug, expected), 0);
  logger->set_level(spdlog::level::debug);
  log_prompt_cache_trace(AppType::Claude, provider, "/v1/messages", std::nullopt, body, false);
  // Restored before the last check, so the level is back whatever that check finds.
  logger->set_level(level);
  EXPECT_EQ(logs.count("proxy::forwarder", spdlog::level::debug, expected), 1);
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
