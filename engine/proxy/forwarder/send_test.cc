#include "engine/proxy/forwarder/send.h"

#include <future>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <gtest/gtest.h>
#include <zlib.h>

#include "engine/core/async_mutex.h"
#include "engine/proxy/upstream/http_client.h"
#include "testing/fault_upstream.h"
#include "testing/io_runner.h"
#include "testing/manual_timer.h"
#include "testing/raw_tcp_fake.h"

namespace vevodaz::proxy {
[[maybe_unused]] static void PrintTo(const ProxyError& e, std::ostream* os) {
  *os << kind_name(e.kind()) << ": " << e.to_string();
}
}  // namespace vevodaz::proxy

namespace vevodaz::proxy::forwarder {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Result = std::expected<ProxyResponse, ProxyError>;

std::string gzip(std::string_view text) {
  z_stream zs{};
  deflateInit2(&zs, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 31, 8, Z_DEFAULT_STRATEGY);
  std::string out(deflateBound(&zs, text.size()) + 32, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(text.data()));
  zs.avail_in = static_cast<uInt>(text.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  deflate(&zs, Z_FINISH);
  out.resize(zs.total_out);
  deflateEnd(&zs);
  return out;
}

// Clients that record what they were asked and answer with a scripted response.
class FakeClients final : public UpstreamClients {
 public:
  struct RawCall {
    std::string url;
    std::optional<std::string> proxy_url;
    std::chrono::milliseconds timeout;
    bool had_cases;
  };
  struct PooledCall {
    std::string method;
    std::string url;
    std::optional<std::chrono::milliseconds> timeout;
    std::vector<std::string> header_names;
    std::string body;
  };

  std::optional<std::string> proxy;
  std::uint16_t status = 200;
  HeaderMap answer_headers;
  std::string answer_body = "{}";
  std::optional<http_client::SendError> send_error;
  bool never_answer = false;

  std::optional<std::string> current_proxy_url() const override { return proxy; }

  asio::awaitable<std::expected<ProxyResponse, ProxyError>> send_raw(
      std::string_view url, std::string_view method, const HeaderMap& headers, std::string_view body,
      const std::optional<OriginalHeaderCases>& cases, const std::optional<std::string>& proxy_url,
      std::chrono::milliseconds timeout) const override {
    {
      std::lock_guard lock(mutex_);
      raw_calls.push_back({std::string(url), proxy_url, timeout, cases.has_value()});
    }
    co_return ProxyResponse::buffered(status, answer_headers, answer_body);
  }

  asio::awaitable<std::expected<ProxyResponse, http_client::SendError>> send_pooled(
      http_client::Request request) const override {
    {
      std::lock_guard lock(mutex_);
      PooledCall call{request.method, request.url, request.timeout, {}, request.body};
      for (const auto& e : request.headers.entries()) call.header_names.push_back(e.name);
      pooled_calls.push_back(std::move(call));
    }
    if (never_answer) {
      asio::steady_timer forever(co_await asio::this_coro::executor, std::chrono::steady_clock::time_point::max());
      co_await forever.async_wait(asio::use_awaitable);  // ends only when cancelled
    }
    if (send_error) co_return std::unexpected(*send_error);
    co_return ProxyResponse::buffered(status, answer_headers, answer_body);
  }

  mutable std::mutex mutex_;
  mutable std::vector<RawCall> raw_calls;
  mutable std::vector<PooledCall> pooled_calls;
};

class RecordingHooks final : public RectifierHooks {
 public:
  void observe_response(std::string_view token, const HeaderMap& client, const HeaderMap& answer,
                        std::int64_t) const override {
    observed.emplace_back(std::string(token) + "|" + std::string(client.get("x-client").value_or("")) + "|" +
                          std::string(answer.get("x-codex-primary-used-percent").value_or("")));
  }
  mutable std::vector<std::string> observed;
};

class SendTest : public ::testing::Test {
 protected:
  SendTest() {
    settings.timer = &timer;
    headers.append("content-type", "application/json");
    headers.append("x-api-key", "k");
    request.method = "POST";
    request.upstream_url = "https://api.example.com/v1/messages";
    request.log_url = "https://api.example.com";
    request.headers = &headers;
    request.body = R"({"model":"m"})";
  }

  static asio::awaitable<std::optional<Result>> run_send(const AttemptSend& r, const SuccessCheckSettings& s,
                                                         const UpstreamClients& c) {
    co_return co_await send_attempt(r, s, c);
  }
  std::future<std::optional<Result>> start(const UpstreamClients& c) {
    return asio::co_spawn(io.context(), run_send(request, settings, c), asio::use_future);
  }
  Result send(const UpstreamClients& c) { return std::move(*start(c).get()); }

  testing::IoRunner io{2};
  testing::ManualTimer timer;
  SuccessCheckSettings settings;
  HeaderMap headers;
  AttemptSend request;
};

TEST_F(SendTest, ClientChoiceAndProxy) {
  struct Case {
    const char* name;
    bool preserve;
    std::optional<std::string> proxy;
    std::string url;
    bool raw;
    std::optional<std::string> raw_proxy;
  };
  const Case cases[] = {
      {"exact case: raw", true, std::nullopt, "https://api.example.com/v1/messages", true, std::nullopt},
      {"no exact case: pooled", false, std::nullopt, "https://api.example.com/v1/messages", false, std::nullopt},
      {"SOCKS5 proxy forces pooled", true, "socks5://127.0.0.1:1080", "https://api.example.com/v1/messages", false,
       std::nullopt},
      {"HTTP proxy handed to the raw client", true, "http://proxy.local:3128", "https://api.example.com/v1/messages",
       true, "http://proxy.local:3128"},
      {"loopback upstream: never a proxy", true, "http://proxy.local:3128", "http://127.0.0.1:9/v1/messages", true,
       std::nullopt},
      {"loopback upstream with a SOCKS proxy stays raw", true, "socks5://127.0.0.1:1080", "http://localhost:9/x", true,
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClients clients;
    clients.proxy = c.proxy;
    request.preserve_exact_header_case = c.preserve;
    request.upstream_url = c.url;
    ASSERT_TRUE(send(clients).has_value());
    ASSERT_EQ(clients.raw_calls.size(), c.raw ? 1u : 0u);
    ASSERT_EQ(clients.pooled_calls.size(), c.raw ? 0u : 1u);
    if (c.raw) EXPECT_EQ(clients.raw_calls[0].proxy_url, c.raw_proxy);
  }
}

TEST_F(SendTest, TimeLimits) {
  struct Case {
    const char* name;
    std::chrono::seconds non_streaming;
    std::chrono::seconds first_byte;
    bool streaming;
    std::chrono::milliseconds raw;
    std::optional<std::chrono::milliseconds> pooled;
  };
  const Case cases[] = {
      {"failover off, whole", 0s, 0s, false, 600s, std::nullopt},
      {"failover off, stream", 0s, 0s, true, 600s, 86'400s},
      {"whole", 60s, 30s, false, 60s, 60s},
      {"stream: first byte", 60s, 30s, true, 30s, 86'400s},
      {"stream without a first-byte limit", 60s, 0s, true, 60s, 86'400s},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    settings.non_streaming_timeout = c.non_streaming;
    settings.streaming_first_byte_timeout = c.first_byte;
    request.is_streaming = c.streaming;
    FakeClients clients;
    request.preserve_exact_header_case = true;
    ASSERT_TRUE(send(clients).has_value());
    request.preserve_exact_header_case = false;
    ASSERT_TRUE(send(clients).has_value());
    ASSERT_EQ(clients.raw_calls.size(), 1u);
    ASSERT_EQ(clients.pooled_calls.size(), 1u);
    EXPECT_EQ(clients.raw_calls[0].timeout, c.raw);
    EXPECT_EQ(clients.pooled_calls[0].timeout, c.pooled);
  }
}

TEST_F(SendTest, PooledRequestCarriesTheHeadersAndBodyAsGiven) {
  FakeClients clients;
  ASSERT_TRUE(send(clients).has_value());
  ASSERT_EQ(clients.pooled_calls.size(), 1u);
  EXPECT_EQ(clients.pooled_calls[0].method, "POST");
  EXPECT_EQ(clients.pooled_calls[0].url, "https://api.example.com/v1/messages");
  EXPECT_EQ(clients.pooled_calls[0].header_names, (std::vector<std::string>{"content-type", "x-api-key"}));
  EXPECT_EQ(clients.pooled_calls[0].body, R"({"model":"m"})");
}

TEST_F(SendTest, PooledStreamWithoutAHead) {
  settings.streaming_first_byte_timeout = 30s;
  request.is_streaming = true;
  FakeClients clients;
  clients.never_answer = true;
  auto result = start(clients);
  timer.wait_for_pending();
  timer.advance(29s);
  EXPECT_EQ(timer.pending(), 1u);
  timer.advance(1s);
  EXPECT_EQ(result.get()->error(), ProxyError::timeout("流式响应首包超时: 30s（上游未返回响应头）"));
}

TEST_F(SendTest, AHeadThatNeverComesOverTheRealPooledClientEndsAtTheLimit) {
  testing::FaultUpstream upstream;
  AsyncEvent gate;
  upstream.set_script(testing::FaultUpstream::Script::sse({"data: a\n\n"}).hold_head(gate));
  settings.streaming_first_byte_timeout = 30s;
  request.is_streaming = true;
  const std::string url = upstream.base_url() + "/v1/messages";
  request.upstream_url = url;
  auto result = start(UpstreamClients::real());
  upstream.wait_for_requests(1);
  timer.wait_for_pending();
  timer.advance(29s);
  EXPECT_EQ(timer.pending(), 1u);
  timer.advance(1s);
  EXPECT_EQ(result.get()->error(), ProxyError::timeout("流式响应首包超时: 30s（上游未返回响应头）"));
  gate.set();
}

TEST_F(SendTest, SendErrorsAndBadUrls) {
  FakeClients clients;
  http_client::SendError e;
  e.connect = true;
  e.text = "Couldn't connect to server";
  e.url = std::string(request.upstream_url);
  clients.send_error = e;
  EXPECT_EQ(send(clients).error(), ProxyError::forward_failed("上游连接失败: Couldn't connect to server"));

  request.preserve_exact_header_case = true;
  request.upstream_url = "not a url";
  request.log_url = "[masked]";
  auto bad = send(clients);
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().kind(), ProxyError::Kind::ForwardFailed);
  EXPECT_TRUE(bad.error().text().starts_with("Invalid upstream URL ([masked]): ")) << bad.error().text();
  EXPECT_TRUE(clients.raw_calls.empty());
}

TEST_F(SendTest, OnlyTwoHundredsAreSuccesses) {
  const std::string json = R"({"error":{"message":"no such model"}})";
  struct Case {
    const char* name;
    std::uint16_t status;
    std::string encoding;
    std::string body;
    std::optional<std::string> expected_text;
  };
  const Case cases[] = {
      {"404 gzip JSON: decoded", 404, "gzip", gzip(json), json},
      {"claims gzip but is not: raw bytes", 404, "gzip", "plain text", "plain text"},
      {"502 not UTF-8: no text", 502, "", "\xff\xfe bytes", std::nullopt},
      {"1xx", 101, "", "", ""},
      {"3xx", 302, "", "moved", "moved"},
      {"5xx", 503, "", "busy", "busy"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeClients clients;
    clients.status = c.status;
    if (!c.encoding.empty()) clients.answer_headers.append("content-encoding", c.encoding);
    clients.answer_body = c.body;
    EXPECT_EQ(send(clients).error(), ProxyError::upstream(c.status, c.expected_text));
  }
}

// What tells a client when to try again stays with the error, on both clients; nothing else does.
TEST_F(SendTest, AnErrorAnswerKeepsItsRetryHeaders) {
  for (const bool raw : {false, true}) {
    SCOPED_TRACE(raw ? "raw" : "pooled");
    request.preserve_exact_header_case = raw;
    FakeClients clients;
    clients.status = 429;
    clients.answer_headers.append("content-type", "application/json");
    clients.answer_headers.append("retry-after", "1");
    clients.answer_headers.append("set-cookie", "s=1");
    clients.answer_headers.append("x-ratelimit-reset-tokens", "6m0s");
    clients.answer_body = "{}";
    EXPECT_EQ(send(clients).error(),
              ProxyError::upstream(429, "{}", {{"retry-after", "1"}, {"x-ratelimit-reset-tokens", "6m0s"}}));
    EXPECT_EQ(clients.raw_calls.size(), raw ? 1u : 0u);
  }
}

TEST_F(SendTest, SuccessesAreCheckedAndQuotaObservedWhateverTheStatus) {
  RecordingHooks hooks;
  settings.hooks = &hooks;
  HeaderMap client;
  client.append("x-client", "codex");
  request.quota_token = "tok";
  request.client_headers = &client;
  request.api_format = "openai_responses";
  for (std::uint16_t status : {200, 429}) {
    FakeClients clients;
    clients.status = status;
    clients.answer_headers.append("content-type", "application/json");
    clients.answer_headers.append("x-codex-primary-used-percent", "42");
    clients.answer_body = R"({"status":"failed","error":{"code":"server_error","message":"down"}})";
    auto result = send(clients);
    ASSERT_FALSE(result.has_value());
    if (status == 200) {
      EXPECT_EQ(result.error(),
                ProxyError::transform("Responses upstream returned a 2xx failure: server_error: down"));
    } else {
      EXPECT_EQ(result.error().kind(), ProxyError::Kind::UpstreamError);
    }
  }
  EXPECT_EQ(hooks.observed, (std::vector<std::string>{"tok|codex|42", "tok|codex|42"}));
}

TEST_F(SendTest, ErrorAnswerOverTheRealPooledClient) {
  const std::string json = R"({"error":{"message":"bad key"}})";
  const std::string packed = gzip(json);
  testing::RawTcpFake upstream([&](const testing::RawTcpFake::Request&) {
    return testing::RawTcpFake::Reply{"HTTP/1.1 401 Unauthorized\r\nContent-Type: application/json\r\n"
                                      "Retry-After: 7\r\nContent-Encoding: gzip\r\nContent-Length: " +
                                      std::to_string(packed.size()) + "\r\n\r\n" + packed};
  });
  const std::string url = upstream.base_url() + "/v1/messages";
  request.upstream_url = url;
  EXPECT_EQ(send(UpstreamClients::real()).error(), ProxyError::upstream(401, json, {{"retry-after", "7"}}));
  ASSERT_EQ(upstream.requests().size(), 1u);
  EXPECT_EQ(upstream.requests()[0].body, R"({"model":"m"})");
}

}  // namespace
}  // namespace vevodaz::proxy::forwarder
