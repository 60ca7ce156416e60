#include "engine/proxy/server/server.h"

#include <future>
#include <mutex>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/json/object.hpp>
#include <gtest/gtest.h>

#include "engine/formats/json/reader.h"
#include "engine/proxy/forwarder/proxy_port.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/server/connection_threads.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/server/router.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/raw_http_client.h"
#include "testing/recording_app_handle.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using testing::RawHttpClient;

// A body that hands out fixed chunks, then ends (or fails).
class ChunkStream : public BodyStream {
 public:
  ChunkStream(std::vector<std::string> chunks, bool fail_at_end = false)
      : chunks_(std::move(chunks)), fail_(fail_at_end) {}
  asio::awaitable<BodyRead> next() override {
    if (index_ < chunks_.size()) co_return BodyRead(chunks_[index_++]);
    if (fail_) co_return std::unexpected(std::string("upstream reset"));
    co_return BodyRead(std::nullopt);
  }

 private:
  std::vector<std::string> chunks_;
  std::size_t index_ = 0;
  bool fail_;
};

// Handlers that show what the connection gave them.
class EchoHandlers : public RouteHandlers {
 public:
  // POST /v1/messages: the header casings, method, body size.
  asio::awaitable<HandlerResult> messages_for_app(const ProxyState&, HttpRequest r, AppType, std::string_view,
                                                  std::string_view) override {
    messages_calls.fetch_add(1);
    {
      std::lock_guard lock(threads_mutex);
      message_threads.push_back(std::this_thread::get_id());
    }
    std::string cases;
    for (const auto& [lower, written] : r.header_cases.pairs) cases += written + ",";
    co_return HttpResponse::json(200, fmt::format(R"({{"cases":"{}","body":{}}})", cases, r.body.size()));
  }
  // Gemini paths: a streamed body ("fail" in the path: the stream fails after its chunks).
  asio::awaitable<HandlerResult> gemini(const ProxyState&, HttpRequest r) override {
    HttpResponse response;
    response.headers.append("content-type", "text/event-stream");
    const bool fail = r.path().find("fail") != std::string_view::npos;
    response.stream = std::make_shared<ChunkStream>(std::vector<std::string>{"data: 1\n\n", "", "data: 2\n\n"}, fail);
    co_return response;
  }
  // Chat Completions: waits until cancelled, reporting its start and its end.
  asio::awaitable<HandlerResult> chat_completions(const ProxyState&, HttpRequest) override {
    struct Ended {
      std::promise<void>* p;
      ~Ended() { p->set_value(); }
    } ended{&handler_ended};
    handler_started.set_value();
    asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
    co_await forever.async_wait(asio::use_awaitable);
    co_return HttpResponse::json(200, "{}");
  }

  // GET /v1/models?{status}[&stream]: that status with a body ("leaked"), whole or streamed.
  asio::awaitable<HttpResponse> models(const ProxyState&, const HttpRequest& r) override {
    const std::string_view query = r.query().value_or("");
    HttpResponse response;
    response.status = static_cast<std::uint16_t>(std::stoi(std::string(query.substr(0, 3))));
    if (query.ends_with("&stream")) {
      response.stream = std::make_shared<ChunkStream>(std::vector<std::string>{"leaked"});
    } else {
      response.body = "leaked";
    }
    co_return response;
  }

  std::atomic<int> messages_calls{0};
  std::mutex threads_mutex;
  std::vector<std::thread::id> message_threads;  // guarded by threads_mutex
  std::promise<void> handler_started;
  std::promise<void> handler_ended;
};

class ServerTest : public ::testing::Test {
 protected:
  ServerTest() : handlers_(std::make_shared<EchoHandlers>()) {}

  std::unique_ptr<ProxyServer> make(std::string address = "127.0.0.1", std::uint16_t port = 0,
                                    std::shared_ptr<ConnectionThreads> threads = nullptr,
                                    std::shared_ptr<AppHandle> app_handle = nullptr) {
    ProxyServerOptions options;
    options.connection_threads = std::move(threads);
    options.handlers = handlers_;
    options.clock = &clock_;
    options.client_host = [] { return std::optional<std::string>(); };
    return std::make_unique<ProxyServer>(ProxyConfig{std::move(address), port, true}, nullptr, std::move(app_handle),
                                         options);
  }
  std::uint16_t start(ProxyServer& server) {
    auto info = io_.run(server.start());
    EXPECT_TRUE(info) << info.error().to_string();
    return info ? info->port : 0;
  }

  testing::IoRunner io_{3};
  testing::ManualClock clock_;
  std::shared_ptr<EchoHandlers> handlers_;
};

std::string get(std::string_view path, std::string_view extra = "") {
  return fmt::format("GET {} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", path, extra);
}

TEST_F(ServerTest, StartStatusStop) {
  testing::LogCapture logs;
  auto server = make();
  auto info = io_.run(server->start());
  ASSERT_TRUE(info) << info.error().to_string();
  EXPECT_NE(info->port, 0);
  EXPECT_EQ(info->address, "127.0.0.1");
  EXPECT_EQ(info->started_at, "2024-01-01T00:00:00+00:00");
  EXPECT_EQ(http_client::proxy_port(), info->port) << "the bound port is handed to the HTTP clients";
  EXPECT_EQ(logs.count("proxy::server", spdlog::level::info,
                       fmt::format("[SRV-001] 代理服务器启动于 127.0.0.1:{}", info->port)),
            1);

  auto again = io_.run(server->start());
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().kind(), ProxyError::Kind::AlreadyRunning);

  clock_.advance(std::chrono::milliseconds(2900));
  RawHttpClient client(info->port);
  client.send(get("/status"));
  auto status = client.read_response();
  EXPECT_EQ(status.result_int(), 200);
  auto json = formats::json::parse(status.body()).value();
  EXPECT_EQ(json.at("running"), true);
  EXPECT_EQ(json.at("port"), info->port);
  EXPECT_EQ(json.at("uptime_seconds"), 2);

  auto stopped = io_.run(server->stop());
  ASSERT_TRUE(stopped) << stopped.error().to_string();
  EXPECT_EQ(logs.count("proxy::server", spdlog::level::info, "[SRV-002] 代理服务器已完全停止"), 1);
  ProxyStatus after = server->get_status();
  EXPECT_FALSE(after.running);
  EXPECT_EQ(after.port, info->port);
  EXPECT_EQ(after.address, "127.0.0.1");
  EXPECT_EQ(after.uptime_seconds, 0u);

  // The open connection is still answered; a new one is refused.
  client.send(get("/health"));
  EXPECT_EQ(client.read_response().result_int(), 200);
  EXPECT_THROW(RawHttpClient refused(info->port), boost::system::system_error);

  auto twice = io_.run(server->stop());
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().kind(), ProxyError::Kind::NotRunning);
  EXPECT_EQ(twice.error().to_string(), "服务器未运行");

  // A stopped server can run again; its counters stay.
  server->state().status->with([](ProxyStatus& s) { s.total_requests = 5; });
  const std::uint16_t port2 = start(*server);
  EXPECT_TRUE(server->get_status().running);
  EXPECT_EQ(server->get_status().port, port2);
  EXPECT_EQ(server->get_status().total_requests, 5u);
}

TEST_F(ServerTest, StopWithoutStartIsNotRunning) {
  auto server = make();
  auto r = io_.run(server->stop());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProxyError::Kind::NotRunning);
}

TEST_F(ServerTest, ListenAddressForms) {
  struct Case {
    const char* text;
    std::optional<std::string> bound;  // none: BindFailed
  };
  const Case cases[] = {
      {"localhost", "127.0.0.1:80"}, {"  LocalHost ", "127.0.0.1:80"}, {"[localhost]", "127.0.0.1:80"},
      {"::1", "[::1]:80"},           {"[::1]", "[::1]:80"},           {"0.0.0.0", "0.0.0.0:80"},
      {"::ffff:127.0.0.1", "[::ffff:127.0.0.1]:80"},
      {"", std::nullopt},            {"[", std::nullopt},             {"[::1", std::nullopt},
      {"127.1", std::nullopt},       {"localhost.localdomain", std::nullopt}, {"example.com", std::nullopt},
      {"fe80::1%lo", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = listen_socket_addr(c.text, 80);
    if (c.bound) {
      ASSERT_TRUE(r);
      EXPECT_EQ(r->to_string(), *c.bound);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().to_string(), "地址绑定失败: 无效的地址: invalid IP address syntax");
    }
  }
  auto server = make("localhost.localdomain");
  auto refused = io_.run(server->start());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().kind(), ProxyError::Kind::BindFailed);
  EXPECT_FALSE(server->get_status().running);
}

TEST_F(ServerTest, APortInUseFailsToBindUntilItIsFree) {
  asio::io_context other;
  auto holder = std::make_unique<tcp::acceptor>(other, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0));
  const std::uint16_t taken = holder->local_endpoint().port();
  auto server = make("127.0.0.1", taken);
  auto r = io_.run(server->start());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), ProxyError::Kind::BindFailed);
  EXPECT_TRUE(r.error().to_string().starts_with("地址绑定失败: ")) << r.error().to_string();
  EXPECT_FALSE(server->get_status().running);
  holder.reset();
  EXPECT_EQ(start(*server), taken);
}

TEST_F(ServerTest, HeaderCasingsComeFromTheFirstPeekOfTheConnection) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Api-Key: k\r\nContent-Length: 2\r\n\r\nhi");
  auto first = client.read_response();
  EXPECT_EQ(first.body(), R"({"cases":"Host,X-Api-Key,Content-Length,","body":2})");
  // A second request on the same connection keeps the casings of the first.
  client.send("POST /v1/messages HTTP/1.1\r\nHOST: 127.0.0.1\r\nx-api-key: k\r\ncontent-length: 0\r\n\r\n");
  EXPECT_EQ(client.read_response().body(), R"({"cases":"Host,X-Api-Key,Content-Length,","body":0})");
}

TEST_F(ServerTest, AHeadSentInTwoSegmentsGetsTheCasingsOfTheFirst) {
  testing::LogCapture logs;
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\n");
  // Wait for the peek (a condition, not a timed pause).
  auto peeked = [&] {
    for (const auto& r : logs.records()) {
      if (r.message.starts_with("[ProxyServer] Peeked ")) return true;
    }
    return false;
  };
  while (!peeked()) std::this_thread::yield();
  client.send("X-Late: 1\r\nContent-Length: 0\r\n\r\n");
  EXPECT_EQ(client.read_response().body(), R"({"cases":"Host,","body":0})");
}

TEST_F(ServerTest, LongHeadsAreServedAndOnlyThePeekedCasingsKept) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  const std::string big(20000, 'a');
  client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " + big +
              "\r\nX-After: 1\r\nContent-Length: 0\r\n\r\n");
  auto r = client.read_response();
  EXPECT_EQ(r.result_int(), 200);
  EXPECT_EQ(r.body(), R"({"cases":"Host,","body":0})");
}

TEST_F(ServerTest, ResponsesCarryLowerCaseNamesAndADate) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  client.send(get("/health", "X-Vevodaz-Loopback-Probe: t1\r\n"));
  const std::string head = client.read_head_raw();
  EXPECT_TRUE(head.starts_with("HTTP/1.1 200 OK\r\n")) << head;
  EXPECT_NE(head.find("\r\ncontent-type: application/json\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\nx-vevodaz-loopback-probe: t1\r\n"), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ncontent-length: "), std::string::npos) << head;
  EXPECT_NE(head.find("\r\ndate: "), std::string::npos) << head;
  EXPECT_EQ(head.find("Content-"), std::string::npos) << head;
}

// Bodies of every size against the connection's read buffer (smaller than it, larger than it,
// larger than the room made for one body), each sent in one write with a pipelined request behind
// it: every body arrives whole and the pipelined bytes are kept when the buffer is given back.
TEST_F(ServerTest, BodiesOfAnySizeArriveWholeAndPipelinedRequestsBehindThemAreServed) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  for (const std::size_t size : {std::size_t{1'000}, std::size_t{20'000}, std::size_t{300'000}, std::size_t{10}}) {
    const std::string body(size, 'b');
    client.send(fmt::format("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: {}\r\n\r\n{}{}",
                            size, body, get("/health")));
    auto posted = client.read_response();
    EXPECT_EQ(posted.result_int(), 200) << size;
    auto answer = formats::json::parse(posted.body());
    ASSERT_TRUE(answer && answer->is_object()) << size << ": " << posted.body();
    EXPECT_EQ(answer->as_object().at("body").to_number<std::size_t>(), size);
    EXPECT_EQ(client.read_response().result_int(), 200) << size << ": the pipelined request";
  }
  EXPECT_EQ(handlers_->messages_calls.load(), 4);
}

TEST_F(ServerTest, ABodyOverTheLimitIsRefusedFromItsDeclaredLength) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  // No body byte follows, and the client's side ends with the head: a server that tried to read
  // the body meets the end of the stream and closes without an answer, which fails the read below.
  client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 209715201\r\n\r\n");
  client.shutdown_send();
  auto r = client.read_response();
  EXPECT_EQ(r.result_int(), 413);
  EXPECT_EQ(r.body(), R"({"error":{"message":"请求体超过大小上限: 209715200 字节","type":"proxy_error"}})");
  EXPECT_TRUE(client.closed_by_peer());
  EXPECT_EQ(handlers_->messages_calls.load(), 0);
}

TEST_F(ServerTest, AChunkedBodyOverTheLimitIsRefusedAndNeverReachesItsHandler) {
  auto server = make();
  const auto port = start(*server);
  constexpr std::size_t kChunk = 1 << 20;
  const std::string chunk = fmt::format("{:x}\r\n", kChunk) + std::string(kChunk, 'a') + "\r\n";
  struct Case {
    const char* name;
    std::size_t chunks;       // 1 MiB chunks sent before the last one
    std::string last_header;  // the chunk header that crosses the limit
  };
  const Case cases[] = {
      {"one chunk declares more than the limit", 0, fmt::format("{:x}\r\n", kRequestBodyLimit + 1)},
      {"1 MiB chunks add up past the limit", kRequestBodyLimit / kChunk, fmt::format("{:x}\r\n", kChunk)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RawHttpClient client(port);
    client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked\r\n\r\n");
    for (std::size_t i = 0; i < c.chunks; ++i) client.send(chunk);  // one buffer, sent again and again
    client.send(c.last_header);
    // Nothing more comes: a server that waited for the crossing chunk's bytes would close unanswered.
    client.shutdown_send();
    auto r = client.read_response();
    EXPECT_EQ(r.result_int(), 413);
    EXPECT_EQ(r.body(), R"({"error":{"message":"请求体超过大小上限: 209715200 字节","type":"proxy_error"}})");
    EXPECT_TRUE(client.closed_by_peer());
  }
  EXPECT_EQ(handlers_->messages_calls.load(), 0) << "nothing of the body is forwarded";
}

TEST_F(ServerTest, ContinueGoesOutOnlyOnceTheRequestIsAdmitted) {
  auto server = make();
  const auto port = start(*server);
  {
    RawHttpClient client(port);
    client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nOrigin: https://evil.example\r\n"
                "Expect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    const std::string head = client.read_head_raw();
    EXPECT_TRUE(head.starts_with("HTTP/1.1 403 Forbidden\r\n")) << head;
  }
  {
    RawHttpClient client(port);
    client.send("POST /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_TRUE(client.read_head_raw().starts_with("HTTP/1.1 404 Not Found\r\n"));
  }
  {
    RawHttpClient client(port);
    client.send("POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n");
    EXPECT_EQ(client.read_head_raw(), "HTTP/1.1 100 Continue\r\n\r\n");
    client.send("hello");
    auto r = client.read_response();
    EXPECT_EQ(r.result_int(), 200);
    EXPECT_NE(r.body().find(R"("body":5)"), std::string::npos);
  }
}

TEST_F(ServerTest, StreamedBodiesAreChunkedForHttp11AndCloseDelimitedForHttp10) {
  auto server = make();
  const auto port = start(*server);
  {
    RawHttpClient client(port);
    client.send("POST /v1beta/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    const std::string head = client.read_head_raw();
    EXPECT_NE(head.find("\r\ntransfer-encoding: chunked\r\n"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
  }
  {
    RawHttpClient client(port);
    client.send("POST /v1beta/stream HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    auto r = client.read_response();
    EXPECT_EQ(r.body(), "data: 1\n\ndata: 2\n\n");
    client.send(get("/health"));
    EXPECT_EQ(client.read_response().result_int(), 200) << "the connection stays open after a chunked body";
  }
  {
    RawHttpClient client(port);
    client.send("POST /v1beta/stream HTTP/1.0\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\nContent-Length: 0\r\n\r\n");
    const std::string all = client.read_until_close();
    const auto end = all.find("\r\n\r\n");
    ASSERT_NE(end, std::string::npos);
    const std::string head = all.substr(0, end);
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_EQ(all.substr(end + 4), "data: 1\n\ndata: 2\n\n");
  }
  {
    RawHttpClient client(port);
    client.send("POST /v1beta/fail HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n");
    const std::string all = client.read_until_close();
    EXPECT_NE(all.find("data: 2\n\n"), std::string::npos);
    EXPECT_EQ(all.find("0\r\n\r\n"), std::string::npos) << "a failed stream is cut, never ended properly";
  }
}

TEST_F(ServerTest, NoContentAndNotModifiedGoOutWithoutABody) {
  auto server = make();
  const auto port = start(*server);
  for (const char* query : {"204", "304", "204&stream", "304&stream"}) {
    SCOPED_TRACE(query);
    RawHttpClient client(port);
    client.send(get(fmt::format("/v1/models?{}", query)));
    const std::string head = client.read_head_raw();
    EXPECT_TRUE(head.starts_with(fmt::format("HTTP/1.1 {} ", std::string_view(query).substr(0, 3)))) << head;
    EXPECT_EQ(head.find("content-length"), std::string::npos) << head;
    EXPECT_EQ(head.find("transfer-encoding"), std::string::npos) << head;
    // A body byte sent after the head would stand in front of the next answer.
    client.send(get("/health"));
    const std::string next = client.read_head_raw();
    EXPECT_TRUE(next.starts_with("HTTP/1.1 200 OK\r\n")) << next;
  }
}

TEST_F(ServerTest, Http10KeepsAliveOnlyWhenAsked) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient plain(port);
  plain.send("GET /health HTTP/1.0\r\n\r\n");
  EXPECT_EQ(plain.read_response().result_int(), 200);
  EXPECT_TRUE(plain.closed_by_peer());
  RawHttpClient kept(port);
  kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  auto r = kept.read_response();
  EXPECT_EQ(r[boost::beast::http::field::connection], "keep-alive");
  kept.send("GET /health HTTP/1.0\r\nConnection: keep-alive\r\n\r\n");
  EXPECT_EQ(kept.read_response().result_int(), 200);
}

TEST_F(ServerTest, MalformedRequestsCloseOnlyTheirConnection) {
  auto server = make();
  const auto port = start(*server);
  RawHttpClient good(port);
  const char* bad_requests[] = {"NOT HTTP AT ALL\r\n\r\n", "GET /health HTTP/1.1\r\nBad Header\r\n\r\n",
                                "POST /v1/messages HTTP/1.1\r\nContent-Length: x\r\n\r\n"};
  for (const char* bad : bad_requests) {
    SCOPED_TRACE(bad);
    RawHttpClient client(port);
    client.send(bad);
    auto r = client.read_response();
    EXPECT_EQ(r.result_int(), 400);
    EXPECT_TRUE(client.closed_by_peer());
  }
  good.send(get("/health"));
  EXPECT_EQ(good.read_response().result_int(), 200);
  EXPECT_TRUE(server->get_status().running);
}

TEST_F(ServerTest, AClientClosingItsSideCancelsItsHandler) {
  auto server = make();
  const auto port = start(*server);
  auto started = handlers_->handler_started.get_future();
  auto ended = handlers_->handler_ended.get_future();
  {
    RawHttpClient client(port);
    client.send("POST /v1/chat/completions HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\n{}");
    started.get();
  }  // the client goes away while the handler waits
  ended.get();  // returns only because the handler was cancelled
  RawHttpClient next(port);
  next.send(get("/health"));
  EXPECT_EQ(next.read_response().result_int(), 200);
}

TEST_F(ServerTest, AWildcardListenerAdmitsAnyHostButNoOrigin) {
  auto server = make("0.0.0.0");
  const auto port = start(*server);
  RawHttpClient client(port);
  client.send("GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(client.read_response().result_int(), 200);
  client.send("GET /health HTTP/1.1\r\nHost: evil.example\r\nOrigin: null\r\n\r\n");
  auto r = client.read_response();
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(r.body(), R"({"error":{"type":"forbidden","message":"Vevodaz local proxy: requests from web pages are not accepted"}})");
}

TEST_F(ServerTest, WhichListenAddressesOnlyThisMachineReaches) {
  for (const char* loopback : {"127.0.0.1", "127.5.6.7", "::1", "::ffff:127.0.0.1"}) {
    EXPECT_TRUE(is_loopback_listen_address(asio::ip::make_address(loopback))) << loopback;
  }
  for (const char* exposed : {"0.0.0.0", "::", "192.168.1.10", "10.0.0.1", "::ffff:10.0.0.1", "fe80::1", "2001:db8::1"}) {
    EXPECT_FALSE(is_loopback_listen_address(asio::ip::make_address(exposed))) << exposed;
  }
}

// A listener other machines reach spends the user's keys for any of them: the start warns in the
// log and the front end, and /status says so; a loopback listener does none of it.
TEST_F(ServerTest, AListenerReachableFromOtherMachinesIsAnnounced) {
  struct Case {
    const char* address;
    bool exposed;
  };
  for (const Case& c : {Case{"0.0.0.0", true}, Case{"127.0.0.1", false}, Case{"localhost", false}}) {
    SCOPED_TRACE(c.address);
    testing::LogCapture logs;
    auto handle = std::make_shared<testing::RecordingAppHandle>();
    auto server = make(c.address, 0, nullptr, handle);
    const std::uint16_t port = start(*server);
    const std::string warning = fmt::format(
        "[SRV-007] 代理服务器监听于非本机回环地址 0.0.0.0:{}：网络中的任何设备都能不经认证通过它使用你的供应商密钥", port);
    EXPECT_EQ(logs.count("proxy::server", spdlog::level::warn, warning), c.exposed ? 1 : 0);
    const auto events = handle->events();
    if (c.exposed) {
      ASSERT_EQ(events.size(), 1u);
      EXPECT_EQ(events[0].first, "proxy-listen-exposed");
      EXPECT_EQ(events[0].second, (boost::json::object{{"address", "0.0.0.0"}, {"port", port}}));
    } else {
      EXPECT_TRUE(events.empty());
    }
    EXPECT_EQ(server->get_status().exposed_to_network, c.exposed);
    RawHttpClient client(port);
    client.send(get("/status"));
    auto json = formats::json::parse(client.read_response().body()).value();
    EXPECT_EQ(json.at("exposed_to_network"), c.exposed);
    ASSERT_TRUE(io_.run(server->stop()));
  }
}

TEST_F(ServerTest, ALoopbackListenerRefusesForeignHosts) {
  testing::LogCapture logs;
  auto server = make();
  const auto port = start(*server);
  RawHttpClient client(port);
  client.send("POST /v1/messages HTTP/1.1\r\nHost: evil.example:8080\r\nContent-Length: 0\r\n\r\n");
  auto r = client.read_response();
  EXPECT_EQ(r.result_int(), 403);
  EXPECT_EQ(r.body(), R"({"error":{"type":"forbidden","message":"Vevodaz local proxy: unexpected Host header"}})");
  EXPECT_EQ(logs.count("vevodaz_lib::proxy::browser_guard", spdlog::level::warn,
                       "[ProxyServer] rejected POST /v1/messages: unexpected Host header"),
            1);
}

TEST_F(ServerTest, RuntimeConfigReachesTheGuardButNotTheListener) {
  auto server = make();
  const auto port = start(*server);
  server->apply_runtime_config(ProxyConfig{"0.0.0.0", 1, false});
  EXPECT_EQ(server->get_status().port, port);
  EXPECT_EQ(http_client::proxy_port(), port);
  RawHttpClient client(port);
  client.send("GET /health HTTP/1.1\r\nHost: evil.example\r\n\r\n");
  EXPECT_EQ(client.read_response().result_int(), 200) << "the guard sees the new address at once";
}

TEST_F(ServerTest, ActiveTargetsAreKeptPerTool) {
  auto server = make();
  server->set_active_target("claude", "p1", "One");
  server->set_active_target("claude", "p2", "Two");
  ProxyStatus s = server->get_status();
  EXPECT_EQ(s.active_targets, (std::vector<ActiveTarget>{{"claude", "Two", "p2"}}));
  EXPECT_FALSE(s.running);
}

TEST_F(ServerTest, ConnectionsOnConnectionThreadsAreSpreadAndEachKeepsToItsThread) {
  auto threads = ConnectionThreads::create(2);
  ASSERT_TRUE(threads) << threads.error();
  auto server = make("127.0.0.1", 0, *threads);
  const auto port = start(*server);
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi";
  {
    RawHttpClient first(port);
    RawHttpClient second(port);
    for (int round = 0; round < 3; ++round) {
      for (RawHttpClient* client : {&first, &second}) {
        client->send(request);
        EXPECT_EQ(client->read_response().result_int(), 200);
      }
    }
    EXPECT_EQ((*threads)->open_counts(), (std::vector<int>{1, 1}));
  }
  std::vector<std::thread::id> seen;
  {
    std::lock_guard lock(handlers_->threads_mutex);
    seen = handlers_->message_threads;
  }
  ASSERT_EQ(seen.size(), 6u);
  for (std::size_t i = 2; i < seen.size(); ++i) EXPECT_EQ(seen[i], seen[i % 2]) << i;
  EXPECT_NE(seen[0], seen[1]);
  // The accept loop stays on the caller's context; stopping it leaves the threads to their owner.
  EXPECT_TRUE(io_.run(server->stop()));
}

// A connection on a connection thread may stay open after its server and the context the server
// ran on are gone (the threads outlive both); it must not reach into what that context owned.
TEST_F(ServerTest, AConnectionOutlivingItsServerAndItsContextEndsCleanly) {
  auto threads = ConnectionThreads::create(1);
  ASSERT_TRUE(threads) << threads.error();
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 2\r\n\r\nhi";
  std::unique_ptr<RawHttpClient> client;
  {
    auto io = std::make_unique<testing::IoRunner>(2);
    ProxyServerOptions options;
    options.connection_threads = *threads;
    options.handlers = handlers_;
    options.clock = &clock_;
    options.client_host = [] { return std::optional<std::string>(); };
    auto server = std::make_unique<ProxyServer>(ProxyConfig{"127.0.0.1", 0, true}, nullptr, nullptr, options);
    auto info = io->run(server->start());
    ASSERT_TRUE(info) << info.error().to_string();
    client = std::make_unique<RawHttpClient>(info->port);
    client->send(request);
    EXPECT_EQ(client->read_response().result_int(), 200);
    EXPECT_TRUE(io->run(server->stop()));
    server.reset();
    io.reset();
  }
  // The kept-alive connection still answers on its thread, then ends when its client closes.
  client->send(request);
  EXPECT_EQ(client->read_response().result_int(), 200);
  client.reset();
  while ((*threads)->open_counts() != std::vector<int>{0}) std::this_thread::yield();
}

TEST_F(ServerTest, DroppingARunningServerEndsItsAcceptLoop) {
  auto server = make();
  const auto port = start(*server);
  auto state = server->state();
  server.reset();
  while (state.status->get().running) std::this_thread::yield();  // the loop publishes its end
  EXPECT_FALSE(state.start_time->get().has_value());
  EXPECT_THROW(RawHttpClient refused(port), boost::system::system_error);
}

}  // namespace
}  // namespace vevodaz::proxy
