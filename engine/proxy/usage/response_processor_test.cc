#include "engine/proxy/usage/response_processor.h"

#include <functional>
#include <future>
#include <utility>

#include <gtest/gtest.h>

#include <boost/asio/async_result.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/io_context.hpp>

#include "engine/core/async_deliver.h"
#include "engine/core/async_mutex.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/request_log_fake_test_support.h"
#include "engine/proxy/upstream/compress_test_support.h"
#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/raw_client.h"
#include "engine/proxy/usage/deaf_stream_test_support.h"
#include "testing/fault_upstream.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_timer.h"

namespace vevodaz::proxy::response_processor {
namespace {

using namespace std::chrono_literals;
using handler_config::CLAUDE_PARSER_CONFIG;
using handler_config::CODEX_PARSER_CONFIG;
using handler_config::GEMINI_PARSER_CONFIG;
using handler_config::OPENAI_PARSER_CONFIG;
using testing::FaultUpstream;

HeaderMap headers_of(std::initializer_list<std::pair<std::string_view, std::string_view>> list) {
  HeaderMap h;
  for (auto [name, value] : list) h.append(name, std::string(value));
  return h;
}

std::vector<std::string> names_of(const HeaderMap& h) {
  std::vector<std::string> out;
  for (const auto& e : h.entries()) out.push_back(e.name + "=" + e.value);
  return out;
}

// Chunks handed out in order, then the end; counts how many were taken.
class RepeatStream final : public BodyStream {
 public:
  RepeatStream(std::string chunk, std::size_t times) : chunk_(std::move(chunk)), left_(times) {}
  boost::asio::awaitable<BodyRead> next() override {
    if (left_ == 0) co_return BodyRead(std::nullopt);
    --left_;
    co_return BodyRead(chunk_);
  }

 private:
  std::string chunk_;
  std::size_t left_;
};

TEST(ResponseHeadersTest, HopByHopHeadersAndTheOnesTheConnectionHeaderNamesAreRemoved) {
  struct Case {
    const char* name;
    HeaderMap in;
    std::vector<std::string> out;
  };
  const Case cases[] = {
      {"connection lists x-foo and keep-alive",
       headers_of({{"connection", "x-foo, keep-alive"}, {"x-foo", "1"}, {"keep-alive", "timeout=5"},
                   {"content-type", "application/json"}, {"x-bar", "2"}}),
       {"content-type=application/json", "x-bar=2"}},
      {"every fixed hop-by-hop name, all values",
       headers_of({{"te", "trailers"}, {"trailer", "x"}, {"trailers", "x"}, {"transfer-encoding", "chunked"},
                   {"upgrade", "h2c"}, {"proxy-authenticate", "Basic"}, {"proxy-authorization", "a"},
                   {"proxy-connection", "keep-alive"}, {"upgrade", "websocket"}, {"x-request-id", "r"}}),
       {"x-request-id=r"}},
      {"two connection headers, blanks and an invalid name are ignored",
       headers_of({{"connection", " x-a ,, "}, {"connection", "x-b, bad name"}, {"x-a", "1"}, {"x-b", "2"},
                   {"x-c", "3"}}),
       {"x-c=3"}},
      {"a connection value that is not plain text names nothing",
       headers_of({{"connection", "x-a\x01"}, {"x-a", "1"}}),
       {"x-a=1"}},
  };
  for (const Case& c : cases) {
    HeaderMap h = c.in;
    strip_hop_by_hop_response_headers(h);
    EXPECT_EQ(names_of(h), c.out) << c.name;
  }
  HeaderMap entity = headers_of({{"content-encoding", "gzip"}, {"content-length", "9"}, {"transfer-encoding", "x"},
                                 {"content-type", "text/plain"}});
  strip_entity_headers_for_rebuilt_body(entity);
  EXPECT_EQ(names_of(entity), std::vector<std::string>{"content-type=text/plain"});
}

TEST(ResponseHeadersTest, DiagnosticsShowOnlySafeValues) {
  for (std::string_view safe : {"cf-ray", "request-id", "x-request-id", "retry-after", "content-type",
                                "content-length", "content-encoding", "x-correlation-id", "x-ratelimit-remaining",
                                "ratelimit-reset"}) {
    EXPECT_TRUE(is_safe_diagnostic_header(safe)) << safe;
  }
  for (std::string_view unsafe : {"authorization", "set-cookie", "x-api-key", "x-ratelimit", "cookie"}) {
    EXPECT_FALSE(is_safe_diagnostic_header(unsafe)) << unsafe;
  }
  struct Case {
    HeaderMap in;
    std::string out;
  };
  const std::string long_value(170, 'a');
  const Case cases[] = {
      {headers_of({{"x-request-id", "abc"}, {"set-cookie", "s"}, {"x-ratelimit-remaining", "5"}}),
       "[set-cookie, x-ratelimit-remaining=5, x-request-id=abc]"},
      {headers_of({{"x-request-id", "a"}, {"content-type", "j"}, {"x-request-id", "b"}}),
       "[content-type=j, x-request-id=a|b]"},
      {headers_of({{"x-request-id", long_value}}), "[x-request-id=" + std::string(160, 'a') + "…]"},
      {headers_of({{"x-request-id", "bad\x01"}, {"retry-after", "\x7f"}, {"retry-after", "3"}}),
       "[retry-after=3, x-request-id]"},
      {HeaderMap{}, "[]"},
  };
  for (const Case& c : cases) EXPECT_EQ(format_headers(c.in), c.out);
}

class ResponseProcessorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    state_ = ProxyState::create(ProxyConfig{}, nullptr, nullptr, &timer_.clock());
    state_.request_log = log_;
    context_.app_name = "claude";
    context_.label = "Claude";
    context_.request_model = "asked";
    context_.provider.id = "p1";
    context_.session_id = "s1";
    context_.start_time = timer_.clock().steady_now();
    context_.config.auto_failover_enabled = true;
    context_.config.non_streaming_timeout = 30;
  }

  std::expected<HttpResponse, ProxyError> process(ProxyResponse response, bool stream_requested,
                                                  const handler_config::UsageParserConfig& config = CLAUDE_PARSER_CONFIG,
                                                  std::optional<ActiveConnectionGuard> guard = std::nullopt) {
    return io_.run(process_response(std::move(response), context_, state_, config, std::move(guard), stream_requested,
                                    timer_));
  }

  // The answer's head through the raw client, or through the pooled one.
  static boost::asio::awaitable<std::optional<ProxyResponse>> fetch(std::string url, bool pooled) {
    if (pooled) {
      http_client::Request request;
      request.method = "POST";
      request.url = std::move(url);
      request.body = "{}";
      auto answer = co_await http_client::direct().send(std::move(request));
      if (!answer) co_return std::nullopt;
      co_return std::move(*answer);
    }
    const HeaderMap headers;
    const forwarder::OriginalHeaderCases cases;
    auto answer = co_await hyper_client::send_raw_request(url, "POST", headers, cases, "{}");
    if (!answer) co_return std::nullopt;
    co_return std::move(*answer);
  }
  ProxyResponse from_upstream(FaultUpstream& upstream, bool pooled = false) {
    auto answer = io_.run(fetch(upstream.base_url() + "/v1/messages", pooled));
    EXPECT_TRUE(answer.has_value());
    return std::move(*answer);
  }

  static boost::asio::awaitable<std::string> read_all(std::shared_ptr<BodyStream> stream) {
    std::string out;
    for (;;) {
      BodyRead r = co_await stream->next();
      if (!r || !*r) break;
      out += **r;
    }
    co_return out;
  }

  testing::IoRunner io_{2};
  testing::ManualTimer timer_;
  std::shared_ptr<handlers::test::FakeRequestLog> log_ = std::make_shared<handlers::test::FakeRequestLog>();
  ProxyState state_;
  RequestContext context_;
};

TEST_F(ResponseProcessorTest, TheRoadFollowsTheContentTypeTheStatusAndTheClientsWish) {
  struct Case {
    const char* name;
    std::uint16_t status;
    std::optional<std::string_view> content_type;
    bool stream_requested;
    bool streamed;
  };
  const Case cases[] = {
      {"event stream to a whole request", 200, "text/event-stream", false, true},
      {"event stream with parameters", 200, "text/event-stream; charset=utf-8", true, true},
      {"stream request, 200, no content type", 200, std::nullopt, true, true},
      {"stream request, 200, unreadable content type", 200, "text/\x01", true, true},
      {"stream request, 200, JSON", 200, "application/json", true, false},
      {"whole request, 200, no content type", 200, std::nullopt, false, false},
      {"stream request, 500, no content type", 500, std::nullopt, true, false},
      {"stream request, 429, event stream type", 429, "text/event-stream", true, true},
  };
  for (const Case& c : cases) {
    HeaderMap h;
    if (c.content_type) h.append("content-type", std::string(*c.content_type));
    auto answer = process(ProxyResponse::streamed(c.status, h, {"data: {}\n\n"}), c.stream_requested);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->stream != nullptr, c.streamed) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    if (answer->stream) {
      EXPECT_EQ(io_.run(read_all(answer->stream)), "data: {}\n\n") << c.name;
    } else {
      EXPECT_EQ(answer->body, "data: {}\n\n") << c.name;
    }
  }
  log_->wait_for_writes(std::size(cases));  // one row per answer, whichever road
}

TEST_F(ResponseProcessorTest, AWholeBodyIsDecodedOrRelayedAsReceived) {
  testing::LogCapture logs;
  const std::string json = R"({"id":"msg_1","model":"m","usage":{"input_tokens":1,"output_tokens":2}})";
  struct Case {
    const char* name;
    std::string encoding;
    std::string body;
    std::string expect_body;
    std::vector<std::string> expect_headers;
    int warnings;
  };
  const Case cases[] = {
      {"gzip is decoded and its entity headers go", "gzip", test::gzip(json), json, {"content-type=application/json"},
       0},
      {"stacked codings", "gzip, br", test::brotli(test::gzip(json)), json, {"content-type=application/json"}, 0},
      {"identity is no coding", "identity", json, json,
       {"content-type=application/json", "content-encoding=identity", "content-length=X"}, 0},
      {"a coding we cannot undo is relayed as received", "compress", "raw-bytes", "raw-bytes",
       {"content-type=application/json", "content-encoding=compress", "content-length=X"}, 0},
      {"a corrupt body is relayed as received", "gzip", "not gzip", "not gzip",
       {"content-type=application/json", "content-encoding=gzip", "content-length=X"}, 1},
  };
  for (const Case& c : cases) {
    HeaderMap h = headers_of({{"content-type", "application/json"}, {"content-encoding", c.encoding},
                              {"content-length", "X"}, {"connection", "close"}});
    auto answer = process(ProxyResponse::buffered(200, h, c.body), false);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->body, c.expect_body) << c.name;
    EXPECT_EQ(names_of(answer->headers), c.expect_headers) << c.name;
  }
  log_->wait_for_writes(std::size(cases));
  const auto records = logs.records();
  EXPECT_EQ(std::count_if(records.begin(), records.end(),
                          [](const testing::LogRecord& r) {
                            return r.level == spdlog::level::warn && r.message.starts_with("[Claude] 解压失败 (gzip): ") &&
                                   r.message.ends_with("，使用原始数据");
                          }),
            1);
}

TEST_F(ResponseProcessorTest, BodiesPastTheCapFailAsReceivedAndAsDecoded) {
  // Received: 129 chunks of 1 MiB, read under the body deadline (failover on) and without one. The
  // stream makes the chunks one at a time: only the reader holds what it has read.
  for (const bool failover : {true, false}) {
    SCOPED_TRACE(failover ? "with a deadline" : "without a deadline");
    context_.config.auto_failover_enabled = failover;
    auto big = ProxyResponse::pooled(200, headers_of({{"content-type", "application/json"}}),
                                     std::make_shared<RepeatStream>(std::string(1 << 20, 'a'), 129));
    auto received = process(std::move(big), false);
    ASSERT_FALSE(received.has_value());
    EXPECT_EQ(received.error().kind(), ProxyError::Kind::UpstreamBodyTooLarge);
  }
  context_.config.auto_failover_enabled = true;

  // Decoded: a small gzip body that expands past 128 MiB.
  const std::string bomb = test::gzip(std::string(kMaxWholeBody + 1, '\0'));
  ASSERT_LT(bomb.size(), 1u << 20);
  auto decoded = process(
      ProxyResponse::buffered(200, headers_of({{"content-type", "application/json"}, {"content-encoding", "gzip"}}),
                              bomb),
      false);
  ASSERT_FALSE(decoded.has_value());
  EXPECT_EQ(decoded.error(), ProxyError::upstream_body_too_large(kMaxWholeBody));
  EXPECT_TRUE(log_->usage_rows().empty());
}

TEST_F(ResponseProcessorTest, ASlowWholeBodyTimesOutOnlyWithFailoverOn) {
  for (auto [failover, pooled] : {std::pair{true, false}, std::pair{false, false}, std::pair{true, true}}) {
    SCOPED_TRACE(pooled ? "pooled client" : "raw client");
    FaultUpstream upstream;
    AsyncEvent gate;
    upstream.set_script(FaultUpstream::Script::json(200, R"({"model":"m"})").split_at(3).stall_after_chunks(1, gate));
    context_.config.auto_failover_enabled = failover;
    auto response = from_upstream(upstream, pooled);
    auto guard = ActiveConnectionGuard::begin(state_.status, "now");
    auto pending = std::async(std::launch::async, [&] { return process(std::move(response), false, CLAUDE_PARSER_CONFIG, std::move(guard)); });
    if (failover) {
      timer_.wait_for_pending();
      timer_.advance(29s);
      EXPECT_EQ(pending.wait_for(0s), std::future_status::timeout);
      timer_.advance(1s);
      auto answer = pending.get();
      ASSERT_FALSE(answer.has_value());
      EXPECT_EQ(answer.error(), ProxyError::timeout("响应体读取超时: 30s（上游发完响应头后 body 未到达）"));
      gate.set();
    } else {
      upstream.wait_for_requests(1);
      EXPECT_EQ(timer_.pending(), 0u) << "no deadline without failover";
      gate.set();
      auto answer = pending.get();
      ASSERT_TRUE(answer.has_value());
      EXPECT_EQ(answer->body, R"({"model":"m"})");
      log_->wait_for_writes(1);
    }
    EXPECT_EQ(state_.status->get().active_connections, 0u) << "the guard goes with the whole body, failed or not";
  }
}

// The deadline ends a whole-body read even when the read heeds no cancellation: it lets go of the
// upstream itself. One thread drives everything, so "nothing more can happen" is a fact, not a wait.
TEST_F(ResponseProcessorTest, TheBodyDeadlineEndsAReadThatIgnoresCancellation) {
  boost::asio::io_context io;
  auto stream = std::make_shared<DeafStream>();
  std::optional<std::expected<DecodedBody, ProxyError>> result;
  boost::asio::co_spawn(io, read_decoded_body(ProxyResponse::pooled(200, HeaderMap(), stream), 30, "Claude", timer_),
                        [&](std::exception_ptr e, std::expected<DecodedBody, ProxyError> r) {
                          ASSERT_FALSE(e);
                          result = std::move(r);
                        });
  io.poll();
  ASSERT_EQ(timer_.pending(), 1u);
  timer_.advance(30s);
  io.poll();
  const bool ended = result.has_value();
  const bool aborted = stream->aborted();
  stream->abort();  // lets a stuck read end, so the context ends clean whatever happened
  io.poll();
  EXPECT_TRUE(aborted);
  ASSERT_TRUE(ended) << "the read that lost the race still holds the answer";
  ASSERT_FALSE(result->has_value());
  EXPECT_EQ(result->error(), ProxyError::timeout("响应体读取超时: 30s（上游发完响应头后 body 未到达）"));
}

TEST_F(ResponseProcessorTest, EveryWholeAnswerGetsOneRowWithTheBestModelKnown) {
  struct Case {
    const char* name;
    const handler_config::UsageParserConfig* config;
    std::uint16_t status;
    std::string body;
    std::optional<std::string> upstream_model;
    std::string model;
    std::uint32_t input, output;
  };
  const Case cases[] = {
      {"claude usage with its model", &CLAUDE_PARSER_CONFIG, 200,
       R"({"id":"msg_1","model":"answered","usage":{"input_tokens":3,"output_tokens":4}})", "up", "answered", 3, 4},
      {"openai usage without model takes the body's", &OPENAI_PARSER_CONFIG, 200,
       R"({"id":"c1","model":"gpt-body","usage":{"prompt_tokens":5,"completion_tokens":6}})", "up", "gpt-body", 5, 6},
      {"usage, no model anywhere: upstream model", &GEMINI_PARSER_CONFIG, 200,
       R"({"usageMetadata":{"promptTokenCount":7,"totalTokenCount":15}})", "up", "up", 7, 8},
      {"usage, no model anywhere, no upstream model: request model", &GEMINI_PARSER_CONFIG, 200,
       R"({"usageMetadata":{"promptTokenCount":7,"totalTokenCount":15}})", std::nullopt, "asked", 7, 8},
      {"no usage: the body's model and zero counts", &CODEX_PARSER_CONFIG, 200, R"({"model":"body-model"})", "up",
       "body-model", 0, 0},
      {"a 429 error body: zero counts", &CLAUDE_PARSER_CONFIG, 429,
       R"({"type":"error","error":{"type":"rate_limit_error","message":"slow down"}})", "up", "up", 0, 0},
      {"not JSON: upstream model, zero counts", &CLAUDE_PARSER_CONFIG, 502, "<html>bad gateway</html>", "up", "up", 0,
       0},
  };
  for (const Case& c : cases) {
    auto log = std::make_shared<handlers::test::FakeRequestLog>();
    state_.request_log = log;
    context_.upstream_model = c.upstream_model;
    auto answer = process(
        ProxyResponse::buffered(c.status, headers_of({{"content-type", "application/json"}}), c.body), false, *c.config);
    ASSERT_TRUE(answer.has_value()) << c.name;
    EXPECT_EQ(answer->status, c.status) << c.name;
    EXPECT_EQ(answer->body, c.body) << c.name << ": relayed unchanged";
    log->first_write().wait();
    const auto rows = log->usage_rows();
    ASSERT_EQ(rows.size(), 1u) << c.name;
    EXPECT_EQ(rows[0].model, c.model) << c.name;
    EXPECT_EQ(rows[0].request_model, "asked") << c.name;
    EXPECT_EQ(rows[0].usage.input_tokens, c.input) << c.name;
    EXPECT_EQ(rows[0].usage.output_tokens, c.output) << c.name;
    EXPECT_EQ(rows[0].status_code, c.status) << c.name;
    EXPECT_FALSE(rows[0].is_streaming) << c.name;
    EXPECT_FALSE(rows[0].first_token_ms.has_value()) << c.name;
  }
}

TEST_F(ResponseProcessorTest, WithLoggingOffNeitherRoadWritesARow) {
  ProxyConfig off;
  off.enable_logging = false;
  state_.set_config(off);
  auto whole = process(ProxyResponse::buffered(200, headers_of({{"content-type", "application/json"}}),
                                               R"({"usage":{"input_tokens":1,"output_tokens":1}})"),
                       false);
  ASSERT_TRUE(whole.has_value());
  auto streamed = process(ProxyResponse::streamed(200, headers_of({{"content-type", "text/event-stream"}}),
                                                  {"data: {\"type\":\"message_start\"}\n\n"}),
                          true);
  ASSERT_TRUE(streamed.has_value() && streamed->stream);
  io_.run(read_all(streamed->stream));
  streamed->stream.reset();
  EXPECT_TRUE(log_->usage_rows().empty());
}

TEST_F(ResponseProcessorTest, AStreamIsRelayedThroughTheLoggedStreamWithOneRow) {
  FaultUpstream upstream;
  const std::vector<std::string> chunks = {
      "event: message_start\ndata: {\"type\":\"message_start\",\"message\":{\"id\":\"msg_5\",\"model\":\"claude-s\","
      "\"usage\":{\"input_tokens\":9}}}\n\n",
      "event: message_delta\ndata: {\"type\":\"message_delta\",\"usage\":{\"output_tokens\":12}}\n\n",
      "event: message_stop\ndata: {\"type\":\"message_stop\"}\n\n"};
  auto script = FaultUpstream::Script::sse(chunks);
  script.headers.emplace_back("x-request-id", "r1");
  script.headers.emplace_back("Connection", "x-secret");
  script.headers.emplace_back("x-secret", "1");
  upstream.set_script(script);
  auto guard = ActiveConnectionGuard::begin(state_.status, "now");
  auto answer = process(from_upstream(upstream), true, CLAUDE_PARSER_CONFIG, std::move(guard));
  ASSERT_TRUE(answer.has_value());
  ASSERT_TRUE(answer->stream);
  EXPECT_EQ(answer->status, 200);
  EXPECT_EQ(answer->headers.get("x-request-id"), std::optional<std::string_view>("r1"));
  EXPECT_FALSE(answer->headers.contains("x-secret"));
  EXPECT_FALSE(answer->headers.contains("transfer-encoding"));
  EXPECT_FALSE(answer->headers.contains("connection"));
  EXPECT_EQ(state_.status->get().active_connections, 1u) << "the stream holds the count";
  std::string all;
  for (const auto& c : chunks) all += c;
  EXPECT_EQ(io_.run(read_all(answer->stream)), all);
  EXPECT_EQ(state_.status->get().active_connections, 0u);
  answer->stream.reset();
  log_->first_write().wait();
  const auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].request_id, "session:msg_5");
  EXPECT_EQ(rows[0].model, "claude-s");
  EXPECT_EQ(rows[0].usage.input_tokens, 9u);
  EXPECT_EQ(rows[0].usage.output_tokens, 12u);
  EXPECT_TRUE(rows[0].is_streaming);
}

TEST_F(ResponseProcessorTest, ACompressedStreamIsRelayedCompressedWithAZeroRow) {
  testing::LogCapture logs;
  const std::string events =
      "data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":9}}}\n\n";
  const std::string packed = test::gzip(events);
  auto answer = process(ProxyResponse::streamed(200, headers_of({{"content-type", "text/event-stream"},
                                                                 {"content-encoding", "gzip"}}),
                                                {packed}),
                        true);
  ASSERT_TRUE(answer.has_value() && answer->stream);
  EXPECT_EQ(answer->headers.get("content-encoding"), std::optional<std::string_view>("gzip"));
  EXPECT_EQ(io_.run(read_all(answer->stream)), packed);
  answer->stream.reset();
  log_->first_write().wait();
  const auto rows = log_->usage_rows();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].usage.input_tokens, 0u);
  EXPECT_EQ(logs.count("proxy::response_processor", spdlog::level::warn,
                       "[Claude] 流式响应含 content-encoding=gzip，SSE 解析可能失败。上游在 accept-encoding "
                       "透传后压缩了 SSE 流。"),
            1);
}

}  // namespace
}  // namespace vevodaz::proxy::response_processor
