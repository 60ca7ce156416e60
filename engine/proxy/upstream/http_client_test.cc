#include "engine/proxy/upstream/http_client.h"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <fmt/format.h>
#include <thread>
#include <gtest/gtest.h>

#include "engine/platform/platform_proxy.h"
#include "engine/proxy/upstream/proxy_resolver.h"
#include "testing/fake_http_server.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/streaming_upstream.h"
#include "testing/temp_home.h"
#include "testing/test_pki.h"

namespace vevodaz::proxy::http_client {
namespace {

namespace asio = boost::asio;
using testing::FakeHttpServer;
using testing::StreamingUpstream;

using SendResult = std::expected<ProxyResponse, SendError>;

class HttpClientTest : public ::testing::Test {
 protected:
  HttpClientTest() {
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy",
                             "NO_PROXY", "no_proxy", "SSL_CERT_FILE", "SSL_CERT_DIR"}) {
      home_.unset_env(name);
    }
  }

  SendResult send(Client client, Request request) {
    // The future needs a default-constructible value.
    return *io_.run([](Client c, Request r) -> asio::awaitable<std::optional<SendResult>> {
      co_return co_await c.send(std::move(r));
    }(std::move(client), std::move(request)));
  }

  std::expected<std::string, ProxyError> whole(ProxyResponse response, std::size_t limit = 1 << 20) {
    return *io_.run([](ProxyResponse r, std::size_t limit)
                        -> asio::awaitable<std::optional<std::expected<std::string, ProxyError>>> {
      co_return co_await std::move(r).bytes_with_limit(limit);
    }(std::move(response), limit));
  }

  BodyRead next(const std::shared_ptr<BodyStream>& stream) {
    return io_.run([](std::shared_ptr<BodyStream> s) -> asio::awaitable<BodyRead> { co_return co_await s->next(); }(
        stream));
  }

  testing::TempHome home_;
  testing::IoRunner io_{2};
};

Request get_request(std::string url) {
  Request r;
  r.url = std::move(url);
  return r;
}

TEST_F(HttpClientTest, SendsOnlyWhatTheCallerGave) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "ok"}; });
  struct Case {
    const char* method;
    std::string body;
    std::vector<std::pair<std::string, std::string>> headers;
  };
  const std::vector<Case> cases = {
      {"GET", "", {}},
      {"POST", std::string(2 << 20, 'x'), {{"x-api-key", "sk-1"}}},  // large: curl would add Expect
      {"PUT", "{}", {{"content-type", "application/json"}, {"accept", "text/event-stream"}}},
      {"DELETE", "", {{"content-length", "999"}}},  // a stale length is never sent
  };
  for (const auto& c : cases) {
    Request r = get_request(upstream.base_url() + "/v1/x?q=1");
    r.method = c.method;
    r.body = c.body;
    for (const auto& [n, v] : c.headers) r.headers.append(n, v);
    auto answer = send(direct(), std::move(r));
    ASSERT_TRUE(answer) << answer.error().describe();
    EXPECT_EQ(answer->status(), 200);
    EXPECT_EQ(whole(std::move(*answer)), std::string("ok"));
    const auto seen = upstream.requests().back();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.target, "/v1/x?q=1");
    EXPECT_EQ(seen.body, c.body);
    EXPECT_FALSE(seen.header("expect")) << c.method;
    EXPECT_FALSE(seen.header("user-agent")) << c.method;
    EXPECT_FALSE(seen.header("accept-encoding")) << c.method;
    bool caller_type = false, caller_accept = false;
    for (const auto& [n, v] : c.headers) {
      caller_type |= n == "content-type";
      caller_accept |= n == "accept";
      if (n != "content-length") {
        EXPECT_EQ(seen.header(n), v) << n;
      }
    }
    if (!caller_type) {
      EXPECT_FALSE(seen.header("content-type")) << c.method;
    }
    EXPECT_EQ(seen.header("accept"), caller_accept ? "text/event-stream" : "*/*");
    if (!c.body.empty()) {
      EXPECT_EQ(seen.header("content-length"), std::to_string(c.body.size()));
    }
  }
}

TEST_F(HttpClientTest, HeaderInjectionIsNeverSent) {
  FakeHttpServer upstream([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, ""}; });
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"x bad", "sk-9f8e"}, {"x:y", "sk-9f8e"}, {"", "sk-9f8e"}, {"x-ok", "a\r\nInjected: 1"}, {"x-ok", "a\nb"},
      {"x-ok", std::string("a\0b", 3)}, {"x-ok", "a\rb"},
  };
  for (const auto& [name, value] : cases) {
    Request r = get_request(upstream.base_url() + "/");
    r.headers.append("x-fine", "1");
    r.headers.append(name, value);
    auto answer = send(direct(), std::move(r));
    ASSERT_FALSE(answer) << name;
    EXPECT_FALSE(answer.error().timeout);
    EXPECT_FALSE(answer.error().connect);
    EXPECT_EQ(answer.error().describe().find(value), std::string::npos);
  }
  Request bad_method = get_request(upstream.base_url() + "/");
  bad_method.method = "GET /evil HTTP/1.1\r\n";
  EXPECT_FALSE(send(direct(), std::move(bad_method)));
  EXPECT_TRUE(upstream.requests().empty());
}

TEST_F(HttpClientTest, HeadArrivesBeforeTheBodyAndEventsArriveOneByOne) {
  StreamingUpstream upstream;
  // The request runs while the test thread plays the upstream.
  std::promise<SendResult> head;
  auto head_future = head.get_future();
  io_.spawn([](std::string url, std::promise<SendResult>& out) -> asio::awaitable<void> {
    Request r;
    r.method = "POST";
    r.url = url;
    r.body = R"({"stream":true})";
    Client client = direct();
    out.set_value(co_await client.send(std::move(r)));
  }(upstream.base_url() + "/v1/messages", head));
  auto exchange = upstream.next_exchange();
  EXPECT_EQ(exchange->request.body, R"({"stream":true})");
  exchange->write("HTTP/1.1 100 Continue\r\n\r\n");
  exchange->write_head(200, {{"Content-Type", "text/event-stream"}, {"X-Trace", "a"}, {"x-trace", "b"}});
  SendResult answer = head_future.get();  // no body byte written yet
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(answer->status(), 200);
  EXPECT_TRUE(answer->is_sse());
  EXPECT_EQ(answer->headers().get_all("x-trace"), (std::vector<std::string_view>{"a", "b"}));
  auto stream = std::move(*answer).bytes_stream();
  for (std::string event : {"event: a\ndata: {}\n\n", "data: 2\n\n", "data: [DONE]\n\n"}) {
    exchange->write_chunk(event);
    auto read = next(stream);
    ASSERT_TRUE(read && read->has_value());
    EXPECT_EQ(**read, event);
  }
  exchange->end_chunks();
  auto end = next(stream);
  ASSERT_TRUE(end);
  EXPECT_FALSE(end->has_value());
}

TEST_F(HttpClientTest, AReaderSlowerThanTheUpstreamGetsEveryByteInOrder) {
  // The upstream writes 8 MiB as fast as the socket takes it while the reader takes one chunk at a
  // time: the transfer pauses and resumes many times, and nothing is lost, repeated or reordered.
  StreamingUpstream upstream;
  std::string expected;
  for (int i = 0; expected.size() < (8u << 20); ++i) expected += fmt::format("{:08d}|", i);
  auto out = std::make_shared<std::promise<SendResult>>();
  auto head = out->get_future();
  io_.spawn([](std::string url, std::shared_ptr<std::promise<SendResult>> out) -> asio::awaitable<void> {
    Client client = direct();
    Request r;
    r.url = url;
    out->set_value(co_await client.send(std::move(r)));
  }(upstream.base_url() + "/big", out));
  auto exchange = upstream.next_exchange();
  exchange->write_head(200, {});
  std::thread writer([&] {
    for (std::size_t at = 0; at < expected.size(); at += 65536) exchange->write_chunk(expected.substr(at, 65536));
    exchange->end_chunks();
  });
  SendResult answer = head.get();
  ASSERT_TRUE(answer) << answer.error().describe();
  auto stream = std::move(*answer).bytes_stream();
  std::string got;
  std::size_t reads = 0;
  for (;;) {
    auto r = next(stream);
    ASSERT_TRUE(r) << r.error();
    if (!r->has_value()) break;
    got += **r;
    ++reads;
  }
  writer.join();
  EXPECT_EQ(got.size(), expected.size());
  EXPECT_TRUE(got == expected);
  EXPECT_GT(reads, 100u);
}

TEST_F(HttpClientTest, ClientsOfOneSettingShareKeptAliveConnections) {
  StreamingUpstream upstream;
  for (int i = 0; i < 3; ++i) {
    auto out = std::make_shared<std::promise<std::optional<std::expected<std::string, ProxyError>>>>();
    auto done = out->get_future();
    // A fresh handle each time, as callers of get() and get_for_url() hold them.
    io_.spawn([](std::string url, auto out) -> asio::awaitable<void> {
      Client client = get_for_url(url);
      Request r;
      r.url = url;
      auto answer = co_await client.send(std::move(r));
      if (!answer) {
        out->set_value(std::nullopt);
        co_return;
      }
      out->set_value(co_await std::move(*answer).bytes_with_limit(100));
    }(upstream.base_url() + "/keep", out));
    auto exchange = upstream.next_exchange();
    exchange->write_head(200, {{"Content-Length", "2"}});
    exchange->write("ok");
    exchange->finish();
    auto body = done.get();
    ASSERT_TRUE(body && *body);
    EXPECT_EQ(**body, "ok");
  }
  EXPECT_EQ(upstream.connections(), 1);
}

TEST_F(HttpClientTest, BrokenBodiesAreErrorsNeverWholeBodies) {
  StreamingUpstream upstream;
  struct Case {
    const char* name;
    std::function<void(StreamingUpstream::Exchange&)> play;
    std::size_t limit;
    ProxyError::Kind kind;
  };
  const std::vector<Case> cases = {
      {"short body then close",
       [](auto& e) {
         e.write_head(200, {{"Content-Length", "100"}});
         e.write(std::string(50, 'x'));
         e.close();
       },
       1 << 20, ProxyError::Kind::ForwardFailed},
      {"reset after a chunk",
       [](auto& e) {
         e.write_head(200, {});
         e.write_chunk(std::string(100, 'x'));
         e.reset();
       },
       1 << 20, ProxyError::Kind::ForwardFailed},
      {"broken chunk framing",
       [](auto& e) {
         e.write_head(200, {});
         e.write("zz\r\nxx\r\n");
         e.close();
       },
       1 << 20, ProxyError::Kind::ForwardFailed},
      {"over the limit",
       [](auto& e) {
         e.write_head(200, {{"Content-Length", "409600"}});
         e.write(std::string(409600, 'y'));
         e.finish();
       },
       1000, ProxyError::Kind::UpstreamBodyTooLarge},
  };
  for (const auto& c : cases) {
    std::promise<std::expected<std::string, ProxyError>> out;
    auto future = out.get_future();
    io_.spawn([](std::string url, std::size_t limit, std::promise<std::expected<std::string, ProxyError>>& out)
                  -> asio::awaitable<void> {
      Request r;
      r.url = url;
      Client client = direct();
      auto answer = co_await client.send(std::move(r));
      if (!answer) {
        out.set_value(std::unexpected(ProxyError::forward_failed("no head: " + answer.error().describe())));
        co_return;
      }
      out.set_value(co_await std::move(*answer).bytes_with_limit(limit));
    }(upstream.base_url() + "/", c.limit, out));
    auto exchange = upstream.next_exchange();
    c.play(*exchange);
    auto got = future.get();
    ASSERT_FALSE(got) << c.name;
    EXPECT_EQ(got.error().kind(), c.kind) << c.name << ": " << got.error().to_string();
    if (c.kind == ProxyError::Kind::ForwardFailed) {
      EXPECT_TRUE(got.error().text().starts_with("Failed to read response body: ")) << got.error().text();
    }
  }
}

TEST_F(HttpClientTest, CancellingTheAwaitEndsTheTransfer) {
  using namespace asio::experimental::awaitable_operators;
  StreamingUpstream upstream;  // never answers
  std::promise<std::size_t> winner;
  auto future = winner.get_future();
  io_.spawn([](std::string url, std::promise<std::size_t>& out) -> asio::awaitable<void> {
    Request r;
    r.url = url;
    Client client = direct();
    // The timer stands for a first-byte limit that has run out.
    asio::steady_timer limit(co_await asio::this_coro::executor);
    limit.expires_after(std::chrono::seconds(0));
    auto result = co_await (client.send(std::move(r)) || limit.async_wait(asio::as_tuple(asio::use_awaitable)));
    out.set_value(result.index());
  }(upstream.base_url() + "/never", winner));
  EXPECT_EQ(future.get(), 1u);
  // The abandoned transfer leaves no waiter and no handle behind (ASan and LSan check at exit).
}

TEST_F(HttpClientTest, RedirectRules) {
  set_proxy_port(15721);
  FakeHttpServer other([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{200, {}, "other"}; });
  std::string other_url = other.base_url();
  FakeHttpServer origin([&](const FakeHttpServer::Request& req) -> FakeHttpServer::Response {
    auto to = [](std::string where, unsigned status) {
      return FakeHttpServer::Response{status, {{"Location", where}}, "moved"};
    };
    if (req.target == "/same/302") return to("/final", 302);
    if (req.target == "/same/303") return to("final", 303);
    if (req.target == "/same/307") return to("/final", 307);
    if (req.target == "/same/308") return to("/final", 308);
    if (req.target == "/cross/307") return to(other_url + "/x", 307);
    if (req.target == "/cross/301") return to(other_url + "/x", 301);
    if (req.target == "/ftp") return to("ftp://127.0.0.1/x", 302);
    if (req.target == "/own-port") return to("http://localhost:15721/loop", 302);
    if (req.target == "/no-location") return FakeHttpServer::Response{302, {}, "stay"};
    if (req.target.starts_with("/chain/")) {
      int n = std::stoi(req.target.substr(7));
      return n == 0 ? FakeHttpServer::Response{200, {}, "end"} : to(fmt::format("/chain/{}", n - 1), 302);
    }
    return FakeHttpServer::Response{200, {}, "final"};
  });

  struct Case {
    std::string path;
    std::optional<std::string> error;  // the failure text, or success
    std::uint16_t status = 200;
    std::string body;
    std::string seen_method;           // at the last hop
    bool body_kept = false;
    bool secrets_kept = false;
    const FakeHttpServer* last = nullptr;
  };
  const std::vector<Case> cases = {
      {"/same/302", {}, 200, "final", "GET", false, true, &origin},
      {"/same/303", {}, 200, "final", "GET", false, true, &origin},
      {"/same/307", {}, 200, "final", "POST", true, true, &origin},
      {"/same/308", {}, 200, "final", "POST", true, true, &origin},
      {"/cross/307", {}, 200, "other", "POST", true, false, &other},
      {"/cross/301", {}, 200, "other", "GET", false, false, &other},
      {"/ftp", "redirect to a URL that is not http(s)", 0, "", "", false, false, nullptr},
      {"/own-port", "redirect to the local proxy's own port refused", 0, "", "", false, false, nullptr},
      {"/no-location", {}, 302, "stay", "POST", true, true, &origin},
      {"/chain/10", {}, 200, "end", "GET", false, true, &origin},
      {"/chain/11", "too many redirects", 0, "", "", false, false, nullptr},
  };
  for (const auto& c : cases) {
    Request r = get_request(origin.base_url() + c.path);
    r.method = "POST";
    r.body = "payload";
    r.headers.append("content-type", "application/json");
    for (auto name : {"authorization", "x-api-key", "x-goog-api-key", "cookie", "proxy-authorization"}) {
      r.headers.append(name, "secret");
    }
    r.headers.append("anthropic-version", "2023-06-01");
    auto answer = send(direct(), std::move(r));
    if (c.error) {
      ASSERT_FALSE(answer) << c.path;
      EXPECT_EQ(answer.error().text, *c.error) << c.path;
      continue;
    }
    ASSERT_TRUE(answer) << c.path << ": " << answer.error().describe();
    EXPECT_EQ(answer->status(), c.status) << c.path;
    EXPECT_EQ(whole(std::move(*answer)), c.body) << c.path;
    const auto seen = c.last->requests().back();
    EXPECT_EQ(seen.method, c.seen_method) << c.path;
    EXPECT_EQ(seen.body, c.body_kept ? "payload" : "") << c.path;
    EXPECT_EQ(seen.header("content-type").has_value(), c.body_kept) << c.path;
    EXPECT_EQ(seen.header("anthropic-version"), "2023-06-01") << c.path;
    for (auto name : {"authorization", "x-api-key", "x-goog-api-key", "cookie", "proxy-authorization"}) {
      EXPECT_EQ(seen.header(name).has_value(), c.secrets_kept) << c.path << " " << name;
    }
  }
}

TEST_F(HttpClientTest, EnvironmentProxyCarriesNonLoopbackTargets) {
  testing::RecordingProxy proxy;
  FakeHttpServer upstream([](const FakeHttpServer::Request& req) {
    return FakeHttpServer::Response{200, {}, "via " + req.target};
  });
  home_.set_env("HTTP_PROXY", proxy.url());
  const std::string target = fmt::format("http://upstream.test:{}/v1/models", upstream.port());

  auto answer = send(get(), get_request(target));
  ASSERT_TRUE(answer) << answer.error().describe();
  EXPECT_EQ(whole(std::move(*answer)), std::string("via /v1/models"));
  ASSERT_EQ(proxy.request_lines().size(), 1u);
  EXPECT_EQ(proxy.request_lines()[0], fmt::format("GET {} HTTP/1.1", target));

  // Loopback targets never take the proxy; NO_PROXY names reach their hosts directly.
  ASSERT_TRUE(send(get_for_url(upstream.base_url()), get_request(upstream.base_url() + "/direct")));
  ASSERT_TRUE(send(get(), get_request(upstream.base_url() + "/direct")));
  EXPECT_EQ(proxy.request_lines().size(), 1u);
  home_.set_env("NO_PROXY", "example.com,.test");
  EXPECT_EQ(get().proxy_for(target), "");
  EXPECT_EQ(get().proxy_for("http://api.example.com/v1"), "");
  EXPECT_EQ(get().proxy_for("http://example.org/v1"), proxy.url() + "/");
}

// Every pooled request asks for the client: the fallback notice is a warning once per process,
// then a debug line, never a warning per request.
TEST_F(HttpClientTest, TheFallbackClientIsAWarningOncePerProcess) {
  constexpr std::string_view kNotice = "[GlobalProxy] [GP-004] Client not initialized, using fallback";
  testing::LogCapture logs;
  for (int i = 0; i < 3; ++i) (void)get();
  // Another test in this process may have had the one warning already.
  EXPECT_LE(logs.count("proxy::http_client", spdlog::level::warn, kNotice), 1);
  EXPECT_GE(logs.count("proxy::http_client", spdlog::level::debug, kNotice), 2);
  EXPECT_EQ(logs.count("proxy::http_client", spdlog::level::warn, kNotice) +
                logs.count("proxy::http_client", spdlog::level::debug, kNotice),
            3);
}

TEST_F(HttpClientTest, SettingsNamingOurListenerTurnEveryProxyOff) {
  set_proxy_port(42123);
  auto platform = std::make_shared<platform::FakePlatformProxySource>();
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    std::optional<platform::PlatformProxyEntries> entries;
    bool bypass;
  };
  const std::vector<Case> cases = {
      {"http url", {{"HTTP_PROXY", "http://127.0.0.1:42123"}, {"HTTPS_PROXY", "http://10.1.1.1:3128"}}, {}, true},
      {"no scheme", {{"http_proxy", "127.0.0.1:42123"}}, {}, true},
      {"later variable", {{"HTTP_PROXY", "http://10.1.1.1:3128"}, {"all_proxy", "socks5://localhost:42123"}}, {}, true},
      {"localhost word without scheme", {{"HTTP_PROXY", "localhost:42123"}}, {}, false},
      {"no explicit port", {{"HTTP_PROXY", "http://localhost"}}, {}, false},
      {"another port", {{"HTTP_PROXY", "http://127.0.0.1:15721"}}, {}, false},
      {"platform http entry", {}, platform::PlatformProxyEntries{.http_proxy = "http://[::1]:42123", .https_proxy = {}, .exceptions = {}}, true},
      {"platform https entry", {}, platform::PlatformProxyEntries{.http_proxy = {}, .https_proxy = "http://LOCALHOST.:42123", .exceptions = {}}, true},
      {"platform elsewhere", {}, platform::PlatformProxyEntries{.http_proxy = {}, .https_proxy = "http://10.0.0.2:42123", .exceptions = {}}, false},
  };
  for (const auto& c : cases) {
    testing::TempHome home;
    for (const char* name : {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "ALL_PROXY", "all_proxy"}) {
      home.unset_env(name);
    }
    for (const auto& [n, v] : c.env) home.set_env(n, v);
    platform->set(c.entries);
    testing::LogCapture logs;
    Client client = get(platform);
    EXPECT_EQ(client.no_proxy(), c.bypass) << c.name;
    EXPECT_EQ(logs.count("proxy::http_client", spdlog::level::warn,
                         "[GlobalProxy] System proxy points to localhost, bypassing to avoid recursion"),
              c.bypass ? 1 : 0)
        << c.name;
    EXPECT_EQ(logs.count("proxy::http_client", spdlog::level::warn,
                         "[GlobalProxy] [GP-004] Client not initialized, using fallback") +
                  logs.count("proxy::http_client", spdlog::level::debug,
                             "[GlobalProxy] [GP-004] Client not initialized, using fallback"),
              1);
    if (c.bypass) {
      EXPECT_EQ(client.proxy_for("https://api.example.com/"), "") << c.name;
    }
  }
  // The platform's entries apply when the environment names no proxy, under its own exceptions.
  platform->set(platform::PlatformProxyEntries{.http_proxy = "http://10.0.0.2:3128",
                                               .https_proxy = "http://10.0.0.3:3128",
                                               .exceptions = {"*.internal"}});
  Client client = get(platform);
  EXPECT_EQ(client.proxy_for("https://api.example.com/"), "http://10.0.0.3:3128/");
  EXPECT_EQ(client.proxy_for("http://api.example.com/"), "http://10.0.0.2:3128/");
  EXPECT_EQ(client.proxy_for("https://git.internal/"), "");
  EXPECT_EQ(client.proxy_for("https://localhost/"), "");
  set_proxy_port(15721);
}

TEST_F(HttpClientTest, TrustsSslCertFileAndChecksTheName) {
  auto pki = testing::TestPki::create();
  const auto ca = home_.path() / "private-ca.pem";
  pki.write_ca(ca);
  auto good = pki.issue({"localhost", "upstream.test"}, {"127.0.0.1"});
  auto wrong = pki.issue({"wrong.example"}, {});
  StreamingUpstream right_name(StreamingUpstream::Tls{good.cert_pem, good.key_pem});
  StreamingUpstream wrong_name(StreamingUpstream::Tls{wrong.cert_pem, wrong.key_pem});
  StreamingUpstream untrusted(StreamingUpstream::Tls{good.cert_pem, good.key_pem});
  // The upstreams a client must refuse answer on their own: a client that skips a check then gets
  // an answer and the case fails at once, instead of waiting for an answer nobody writes.
  wrong_name.answer_every_request(200, "ok");
  untrusted.answer_every_request(200, "ok");

  auto fetch = [&](StreamingUpstream& upstream, std::string url, Client client) {
    auto out = std::make_shared<std::promise<SendResult>>();
    auto future = out->get_future();
    io_.spawn([](Client c, std::string url, std::shared_ptr<std::promise<SendResult>> out) -> asio::awaitable<void> {
      Request r;
      r.url = url;
      out->set_value(co_await c.send(std::move(r)));
    }(client, url, out));
    return std::make_pair(std::move(future), &upstream);
  };

  struct Case {
    const char* name;
    StreamingUpstream* upstream;
    std::string url;
    bool trusted_ca;
    bool via_proxy;
    bool ok;
  };
  testing::RecordingProxy proxy;
  const std::vector<Case> cases = {
      {"private CA, right name", &right_name, right_name.base_url() + "/v1", true, false, true},
      {"private CA, right name by DNS", &right_name, fmt::format("https://localhost:{}/v1", right_name.port()), true,
       false, true},
      {"private CA, wrong name", &wrong_name, wrong_name.base_url() + "/v1", true, false, false},
      {"CA not trusted", &untrusted, untrusted.base_url() + "/v1", false, false, false},
      {"through a CONNECT tunnel", &right_name, fmt::format("https://upstream.test:{}/v1", right_name.port()), true,
       true, true},
  };
  for (const auto& c : cases) {
    if (c.trusted_ca) {
      home_.set_env("SSL_CERT_FILE", ca.string());
    } else {
      home_.unset_env("SSL_CERT_FILE");
    }
    if (c.via_proxy) {
      home_.set_env("HTTPS_PROXY", proxy.url());
    } else {
      home_.unset_env("HTTPS_PROXY");
    }
    auto [future, upstream] = fetch(*c.upstream, c.url, c.via_proxy ? get() : get_for_url(c.url));
    // A refused handshake never yields a request; an accepted one is answered.
    if (c.ok) {
      auto exchange = upstream->next_exchange();
      exchange->write_head(200, {{"Content-Length", "2"}});
      exchange->write("ok");
      exchange->finish();
    }
    SendResult answer = future.get();
    ASSERT_EQ(answer.has_value(), c.ok) << c.name << ": " << (answer ? "" : answer.error().describe());
    if (c.ok) {
      EXPECT_EQ(whole(std::move(*answer)), std::string("ok")) << c.name;
    } else {
      EXPECT_TRUE(answer.error().connect) << c.name << ": " << answer.error().describe();
      EXPECT_EQ(upstream->answered_at_once(), 0) << c.name;
    }
  }
  EXPECT_EQ(proxy.request_lines(),
            std::vector<std::string>{fmt::format("CONNECT upstream.test:{} HTTP/1.1", right_name.port())});
}

TEST(ProxyResolver, NoProxyRules) {
  struct Case {
    std::string host;
    std::vector<std::string> list;
    bool excluded;
  };
  const std::vector<Case> cases = {
      {"api.example.com", {"example.com"}, true},
      {"api.example.com", {".example.com"}, true},
      {"api.example.com", {"*.example.com"}, true},
      {"example.com", {".example.com"}, true},
      {"badexample.com", {"example.com"}, false},
      {"API.Example.COM.", {"example.com"}, true},
      {"anything", {"*"}, true},
      {"10.1.2.3", {"10.0.0.0/8"}, true},
      {"11.1.2.3", {"10.0.0.0/8"}, false},
      {"10.1.2.3", {"10.1.2.3"}, true},
      {"[::1]", {"::1"}, true},
      {"[2001:db8::5]", {"2001:db8::/32"}, true},
      {"example.org", {"", " example.com "}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(host_excluded(c.host, c.list), c.excluded) << c.host;
}

TEST(HttpClientUrls, LoopbackTable) {
  const std::vector<std::pair<std::string, bool>> urls = {
      {"http://127.0.0.1:15721/v1", true},    {"http://127.9.8.7/", true},
      {"http://[::1]:8080/", true},           {"http://[::ffff:127.0.0.1]/", true},
      {"http://LocalHost./x", true},          {"http://api.localhost/", true},
      {"http://10.0.0.1/", false},            {"http://localhost.example.com/", false},
      {"not a url", false},                   {" http://127.0.0.1 ", true},
  };
  for (const auto& [url, loopback] : urls) EXPECT_EQ(is_loopback_url(url), loopback) << url;
  const std::vector<std::pair<std::string, bool>> hosts = {
      {"[::1]", true}, {"::ffff:127.0.0.1", false}, {"localhost..", true}, {"x.LOCALHOST", true},
      {".localhost", true}, {"localhost.com", false}, {"127.0.0.1", true}, {"128.0.0.1", false},
  };
  for (const auto& [host, loopback] : hosts) EXPECT_EQ(host_is_loopback(host), loopback) << host;
}

TEST(HttpClientUrls, MaskTable) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"http://user:pass@example.com:8080/path?key=secret#f", "http://example.com:8080"},
      {"https://api.example.com:443/v1", "https://api.example.com"},
      {"https://[::1]:9/x", "https://[::1]:9"},
      {"mailto:someone", "mailto://?"},
      {"12345678901234567890", "12345678901234567890"},
      {"123456789012345678901", "12345678901234567890..."},
      {"1234567890123456789\xc3\xa9xyz", "1234567890123456789..."},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(mask_url(in), out) << in;
  EXPECT_EQ(get_current_proxy_url(), std::nullopt);
}

}  // namespace
}  // namespace vevodaz::proxy::http_client
