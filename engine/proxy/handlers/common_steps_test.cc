/*
 * Checks the shared handler steps mostly through tables of inputs and expected results, comparing
 * whole ProxyError values so that kind and message are both pinned. Coroutines run to completion
 * on an IoRunner, streamed bodies come from a scripted queue, and failed-forward rows land in a
 * fake log that the test reads back. A manual clock makes the recorded latency exact.
 */
#include "engine/proxy/handlers/common_steps.h"

#include <gtest/gtest.h>

#include <deque>

#include "engine/proxy/error_mapper.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "engine/proxy/upstream/compress_test_support.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"

namespace vevodaz::proxy::handlers {
namespace {

using namespace std::chrono_literals;
using ::vevodaz::proxy::test::gzip;

// A body read from a list of prepared reads.
class ScriptedBody final : public BodyStream {
 public:
  explicit ScriptedBody(std::deque<BodyRead> reads) : reads_(std::move(reads)) {}
  boost::asio::awaitable<BodyRead> next() override {
    // Once the prepared reads are used up, an empty optional signals the end of the body, so a
    // script lists only its chunks and failures.
    if (reads_.empty()) co_return BodyRead(std::nullopt);
    // Moved out before pop_front(), which destroys the element.
    BodyRead r = std::move(reads_.front());
    reads_.pop_front();
    co_return r;
  }

 private:
  std::deque<BodyRead> reads_;
};

HeaderMap headers(std::initializer_list<std::pair<std::string_view, std::string>> list) {
  HeaderMap map;
  for (const auto& [name, value] : list) map.append(name, value);
  return map;
}

TEST(CommonSteps, LimitsTheRequestBody) {
  testing::IoRunner io(1);
  // One byte over the limit, the smallest body that must be refused.
  auto too_large = read_request_body_limited(std::string(kRequestBodyMaxBytes + 1, 'x'), kRequestBodyMaxBytes);
  ASSERT_FALSE(too_large.has_value());
  // The number is written out instead of using the constant, so a change to kRequestBodyMaxBytes
  // (200 * 1024 * 1024) shows up here.
  EXPECT_EQ(too_large.error(), ProxyError::request_body_too_large(209715200));
  EXPECT_EQ(read_request_body_limited(std::string(10, 'y'), 10).value(), std::string(10, 'y'));

  // 3 + 2 bytes meet the limit of 5 exactly and pass; the next script reaches 3 + 3 = 6 and fails
  // on its second chunk.
  ScriptedBody fits({BodyRead(std::string("abc")), BodyRead(std::string("de"))});
  EXPECT_EQ(io.run(read_request_body_limited(fits, 5)).value(), "abcde");
  ScriptedBody crosses({BodyRead(std::string("abc")), BodyRead(std::string("def"))});
  EXPECT_EQ(io.run(read_request_body_limited(crosses, 5)).error(), ProxyError::request_body_too_large(5));
  // The chunk that arrived before the failure is dropped: the caller gets the error alone.
  ScriptedBody broken({BodyRead(std::string("a")), BodyRead(std::unexpected(std::string("connection reset")))});
  EXPECT_EQ(io.run(read_request_body_limited(broken, 5)).error(),
            ProxyError::internal("Failed to read request body: connection reset"));
}

TEST(CommonSteps, DecodesCodexRequestBodies) {
  const std::string json = R"({"model":"gpt-5","input":"hi"})";
  struct Case {
    const char* name;
    std::string coding;
    std::string body;
    std::expected<std::string, ProxyError> expected;
    bool headers_removed;
  };
  // An empty coding stands for a request with no headers at all. The "gzip, compress" body is
  // valid gzip, so its error can only come from the check of the list. "incorrect header check" is
  // zlib's own wording, so that row depends on the library's message.
  const Case cases[] = {
      {"gzip decoded", "gzip", gzip(json), json, true},
      {"identity unchanged", "identity", json, json, false},
      {"absent unchanged", "", json, json, false},
      {"unsupported in the list", "gzip, compress", gzip(json),
       std::unexpected(ProxyError::invalid_request("Unsupported request content-encoding: gzip, compress")), false},
      {"corrupt gzip", "gzip", "not gzip",
       std::unexpected(ProxyError::invalid_request("Failed to decompress request body (gzip): incorrect header check")),
       false},
  };
  for (const Case& c : cases) {
    HeaderMap h = c.coding.empty() ? HeaderMap{}
                                   : headers({{"content-encoding", c.coding},
                                              {"content-length", std::to_string(c.body.size())},
                                              {"transfer-encoding", "chunked"},
                                              {"x-other", "kept"}});
    auto got = decode_codex_request_body(h, c.body);
    EXPECT_EQ(got, c.expected) << c.name << ": " << (got ? "" : got.error().to_string());
    // The left side is true when none of the three headers is present. That also holds for the
    // case that never had them, hence the extra condition on the right.
    EXPECT_EQ(!h.contains("content-length") && !h.contains("content-encoding") && !h.contains("transfer-encoding"),
              c.headers_removed || c.coding.empty())
        << c.name;
    // An unrelated header shows that decoding removes only the ones describing the encoded body.
    if (!c.coding.empty()) EXPECT_TRUE(h.contains("x-other"));
  }
}

TEST(CommonSteps, StopsACompressedRequestBodyAtTheLimit) {
  // 201 MiB of zeros in a body of a few KiB.
  const std::string bomb = ::vevodaz::proxy::test::zstd(std::string(201u << 20, '\0'));
  // Makes sure the compressed input is itself far below the limit, so the refusal must come from
  // counting the output.
  ASSERT_LT(bomb.size(), 1u << 20);
  HeaderMap h = headers({{"content-encoding", "zstd"}});
  auto got = decode_codex_request_body(h, bomb);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error(), ProxyError::request_body_too_large(209715200));
  // A failed decode leaves the headers alone.
  EXPECT_TRUE(h.contains("content-encoding"));
}

TEST(CommonSteps, KeepsTheClientsQuery) {
  EXPECT_EQ(endpoint_with_query("/v1/responses?a=1", "/v1/responses"), "/v1/responses?a=1");
  EXPECT_EQ(endpoint_with_query("/v1/responses?", "/v1/responses"), "/v1/responses?");
  EXPECT_EQ(endpoint_with_query("/v1/responses", "/v1/responses"), "/v1/responses");
  // Only the query comes from the client's target; its path, here with a "/codex/v1" prefix, is
  // replaced by the endpoint.
  EXPECT_EQ(endpoint_with_query("/codex/v1/responses?x=1&y=2", "/responses"), "/responses?x=1&y=2");
}

TEST(CommonSteps, RecordsEachKindWithItsStatus) {
  struct Case {
    ProxyError error;
    std::uint16_t status;
  };
  // Upstream statuses are expected unchanged, even 1000, which is no valid HTTP status. The rows
  // from request_body_too_large onwards have no case of their own in the switch and check its
  // default of 500.
  const Case cases[] = {
      {ProxyError::already_running(), 409},          {ProxyError::not_running(), 503},
      {ProxyError::no_available_provider(), 503},    {ProxyError::all_providers_circuit_open(), 503},
      {ProxyError::no_providers_configured(), 503},  {ProxyError::max_retries_exceeded(), 503},
      {ProxyError::forward_failed("x"), 502},        {ProxyError::upstream(429, "slow down"), 429},
      {ProxyError::upstream(1000, std::nullopt), 1000}, {ProxyError::config("x"), 400},
      {ProxyError::invalid_request("x"), 400},       {ProxyError::transform("x"), 422},
      {ProxyError::timeout("x"), 504},               {ProxyError::auth("x"), 401},
      {ProxyError::codex_quota_protected("x"), 403}, {ProxyError::codex_official_login_paused(), 403},
      {ProxyError::request_body_too_large(1), 500},  {ProxyError::upstream_body_too_large(1), 500},
      {ProxyError::bind_failed("x"), 500},           {ProxyError::stop_timeout(), 500},
      {ProxyError::stop_failed("x"), 500},           {ProxyError::database("x"), 500},
      {ProxyError::internal("x"), 500},
  };
  for (const Case& c : cases) EXPECT_EQ(forward_error_status(c.error), c.status) << c.error.to_string();
}

TEST(CommonSteps, WritesOneRowPerFailedForward) {
  // Declared before the state, which keeps a pointer to it.
  testing::ManualClock clock;
  testing::IoRunner io(1);
  auto log = std::make_shared<test::FakeRequestLog>();
  ProxyState state = ProxyState::create(ProxyConfig{}, nullptr, nullptr, &clock);
  state.request_log = log;
  RequestContext context;
  context.provider.id = "last-tried";
  context.app_name = "codex";
  context.request_model = "A";
  // Differs from request_model so that the row shows which of the two was used for `model`.
  context.upstream_model = "B";
  context.session_id = "s9";
  // Taken before the clock advances, so the latency must come out as exactly 1500 ms.
  context.start_time = clock.steady_now();
  clock.advance(1500ms);

  const ProxyError error = ProxyError::upstream(429, "slow down");
  io.run(log_forward_error(state, context, error, true));
  const auto rows = log->error_rows();
  ASSERT_EQ(rows.size(), 1u);
  // The text form of a UUID: 32 hexadecimal digits and 4 hyphens.
  EXPECT_EQ(rows[0].request_id.size(), 36u);
  EXPECT_EQ(rows[0].provider_id, "last-tried");
  EXPECT_EQ(rows[0].app_type, "codex");
  EXPECT_EQ(rows[0].model, "B");
  EXPECT_EQ(rows[0].request_model, "A");
  EXPECT_EQ(rows[0].status_code, 429);
  EXPECT_EQ(rows[0].error_message, get_error_message(error));
  EXPECT_EQ(rows[0].latency_ms, 1500u);
  EXPECT_TRUE(rows[0].is_streaming);
  EXPECT_EQ(rows[0].session_id, "s9");
  // log_forward_error does not fill this field.
  EXPECT_FALSE(rows[0].provider_type.has_value());

  // With no upstream model, `model` falls back to the requested one, "A".
  context.upstream_model.reset();
  io.run(log_forward_error(state, context, ProxyError::timeout("t"), false));
  EXPECT_EQ(log->error_rows().at(1).model, "A");
  EXPECT_EQ(log->error_rows().at(1).status_code, 504);

  testing::LogCapture logs;
  // Makes the fake refuse the write. The run must still finish normally, with the failure visible
  // only as one warning. That warning belongs to the branch that writes on the blocking pool, so
  // this relies on the fake offering no batch writer.
  log->fail_with = "locked";
  io.run(log_forward_error(state, context, error, false));
  EXPECT_EQ(logs.count("proxy::handlers", spdlog::level::warn, "记录失败请求日志失败: 数据库错误: locked"), 1);
}

TEST(CommonSteps, DescribesUnusableBodiesWithoutQuotingThem) {
  struct Case {
    std::string_view body;
    std::string_view kind;
  };
  // Several rows fit more than one kind and so pin the order of the tests, such as the "{" body
  // with a NUL that must not be json-like. That row gives its length of 7 because a view built
  // from the bare literal would stop at the NUL. The gzip-like row does stop there, but its first
  // byte, 0x1F, is already a control character.
  const Case cases[] = {
      {"\xEF\xBB\xBF  \xEF\xBB\xBF\n ", "empty"},
      {"", "empty"},
      {"\n\nevent: ping\n", "sse"},
      {"\xEF\xBB\xBF data: {}", "sse"},
      {": comment", "sse"},
      {"<!DOCTYPE HTML><html></html>", "html"},
      {"  <HTML lang=en>", "html"},
      {std::string_view("{\"a\":\0}", 7), "binary-or-encoded"},
      {"\x1F\x8B\x08\x00", "binary-or-encoded"},
      {"abc\xC2\x85", "binary-or-encoded"},  // U+0085
      {"text \xEF\xBF\xBD here", "binary-or-encoded"},
      {"[1,2]", "json-like"},
      {"{\"error\":1}", "json-like"},
      {"Bad Gateway", "text"},
      {"line\r\n\ttabbed", "text"},
  };
  for (const Case& c : cases) {
    // The semicolon in the searched text closes the kind, so a longer name that merely begins the
    // same way would not match.
    const std::string suffix = body_diagnostics_suffix(HeaderMap{}, c.body);
    EXPECT_NE(suffix.find(fmt::format("body-kind: {};", c.kind)), std::string::npos) << c.body << " -> " << suffix;
  }
  // A NUL past the first 4,096 characters is not looked at.
  std::string late(5000, 'a');
  late[4500] = '\0';
  EXPECT_NE(body_diagnostics_suffix({}, late).find("body-kind: text;"), std::string::npos);

  EXPECT_EQ(body_diagnostics_suffix({}, R"({"error":"x"})"),
            "(content-type: <none>; content-encoding: <none>; body-bytes: 13; body-kind: json-like; content omitted)");
  // The trailing space is counted: 11 bytes of JSON and 1 of white space.
  EXPECT_EQ(body_diagnostics_suffix({}, "{\"e\":\"xyz\"} "),
            "(content-type: <none>; content-encoding: <none>; body-bytes: 12; body-kind: json-like; content omitted)");
  EXPECT_EQ(body_diagnostics_suffix(headers({{"content-type", "text/html; charset=utf-8"}, {"content-encoding", "g\xC3\xA9"}}),
                                    "secret token"),
            "(content-type: text/html; charset=utf-8; content-encoding: <none>; body-bytes: 12; body-kind: text; "
            "content omitted)");
}

TEST(CommonSteps, BuildsTransformErrorsWithTheSuffix) {
  // 11 is the length of "Bad Gateway", the body used in each check below.
  const std::string suffix =
      "(content-type: <none>; content-encoding: <none>; body-bytes: 11; body-kind: text; content omitted)";
  EXPECT_EQ(upstream_body_parse_error("Failed to parse upstream response", "expected value", {}, "Bad Gateway"),
            ProxyError::transform("Failed to parse upstream response: expected value " + suffix));
  EXPECT_EQ(aggregate_fallback_error(ProxyError::transform("no final event"), {}, "Bad Gateway"),
            ProxyError::transform("no final event " + suffix));
  // An error of another kind keeps its display text, while the TransformError above adds only its
  // payload.
  const ProxyError other = ProxyError::forward_failed("reset");
  EXPECT_EQ(aggregate_fallback_error(other, {}, "Bad Gateway"), ProxyError::transform(other.to_string() + " " + suffix));
}

TEST(CommonSteps, RecognisesEventStreamText) {
  // The last entry has two BOMs before the white space, so removing just one would not be enough.
  for (std::string_view yes : {"data: x", "event:", "id:1", "retry: 5", ":", "\xEF\xBB\xBF\xEF\xBB\xBF  data:"}) {
    EXPECT_TRUE(body_looks_like_sse(yes)) << yes;
  }
  // "Data: x" fails because case matters, and "x data:" because the field name must come first.
  for (std::string_view no : {"", "   ", "{\"data\":1}", "Data: x", "x data:"}) EXPECT_FALSE(body_looks_like_sse(no)) << no;
}

}  // namespace
}  // namespace vevodaz::proxy::handlers
