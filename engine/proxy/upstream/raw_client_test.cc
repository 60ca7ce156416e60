#include "engine/proxy/upstream/raw_client.h"

#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <gtest/gtest.h>

#include "engine/proxy/upstream/raw_response_parser.h"
#include "testing/io_runner.h"
#include "testing/log_capture.h"
#include "testing/raw_tcp_fake.h"
#include "testing/temp_home.h"
#include "testing/test_pki.h"

namespace vevodaz::proxy::hyper_client {
namespace {

using forwarder::OriginalHeaderCases;
using vevodaz::testing::http_answer;
using vevodaz::testing::IoRunner;
using vevodaz::testing::RawTcpFake;

OriginalHeaderCases cases_of(std::vector<std::pair<std::string, std::string>> pairs) {
  OriginalHeaderCases c;
  c.pairs = std::move(pairs);
  return c;
}

HeaderMap map_of(std::vector<std::pair<std::string, std::string>> entries) {
  HeaderMap m;
  for (auto& [n, v] : entries) m.append(n, std::move(v));
  return m;
}

// ---------------------------------------------------------------------------------------------
// The request writer

struct WriterCase {
  const char* name;
  std::string method;
  std::string target;
  OriginalHeaderCases cases;
  HeaderMap headers;
  std::string body;
  std::string expected;
};

class RawRequestWriter : public ::testing::TestWithParam<WriterCase> {};

TEST_P(RawRequestWriter, WritesTheToolsCaseAndOrder) {
  const auto& c = GetParam();
  EXPECT_EQ(build_raw_request(c.method, c.target, c.headers, c.cases, c.body), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, RawRequestWriter,
    ::testing::Values(
        WriterCase{"tool_case_then_ours_then_length", "POST", "/v1/messages",
                   cases_of({{"x-api-key", "X-Api-Key"}, {"anthropic-version", "Anthropic-Version"}}),
                   map_of({{"anthropic-version", "2023-06-01"}, {"x-api-key", "sk-new"}, {"authorization", "Bearer t"}}),
                   "{}",
                   "POST /v1/messages HTTP/1.1\r\nX-Api-Key: sk-new\r\nAnthropic-Version: 2023-06-01\r\n"
                   "authorization: Bearer t\r\nContent-Length: 2\r\n\r\n{}"},
        WriterCase{"repeated_name_two_values", "GET", "/", cases_of({{"accept", "Accept"}, {"accept", "ACCEPT"}}),
                   map_of({{"accept", "a/1"}, {"accept", "b/2"}}), "",
                   "GET / HTTP/1.1\r\nAccept: a/1\r\nACCEPT: b/2\r\nContent-Length: 0\r\n\r\n"},
        WriterCase{"repeated_name_three_values_writes_two", "GET", "/",
                   cases_of({{"accept", "Accept"}, {"accept", "Accept"}}),
                   map_of({{"accept", "a"}, {"accept", "b"}, {"accept", "c"}}), "",
                   "GET / HTTP/1.1\r\nAccept: a\r\nAccept: b\r\nContent-Length: 0\r\n\r\n"},
        WriterCase{"removed_header_not_written", "POST", "/x", cases_of({{"cookie", "Cookie"}, {"x-a", "X-A"}}),
                   map_of({{"x-a", "1"}}), "b", "POST /x HTTP/1.1\r\nX-A: 1\r\nContent-Length: 1\r\n\r\nb"},
        WriterCase{"content_length_kept_once", "POST", "/x", cases_of({{"content-length", "Content-Length"}}),
                   map_of({{"content-length", "3"}}), "abc", "POST /x HTTP/1.1\r\nContent-Length: 3\r\n\r\nabc"},
        WriterCase{"invalid_name_in_cases_skipped", "PATCH", "/p?q=1", cases_of({{"bad name", "Bad Name"}}),
                   map_of({{"host", "h"}}), "", "PATCH /p?q=1 HTTP/1.1\r\nhost: h\r\nContent-Length: 0\r\n\r\n"},
        WriterCase{"values_as_given", "PROPFIND", "/", cases_of({}), map_of({{"x-v", "  spaced\tvalue "}}), "",
                   "PROPFIND / HTTP/1.1\r\nx-v:   spaced\tvalue \r\nContent-Length: 0\r\n\r\n"}),
    [](const auto& info) { return std::string(info.param.name); });

// ---------------------------------------------------------------------------------------------
// Exchanges against the capture server

struct Outcome {
  std::uint16_t status = 0;
  HeaderMap headers;
  std::string body;
  std::optional<ProxyError> error;
};

Outcome collect(IoRunner& io, const std::string& url, const std::string& method, const HeaderMap& headers,
                const OriginalHeaderCases& cases, const std::string& body) {
  return io.run([](std::string url, std::string method, HeaderMap headers, OriginalHeaderCases cases,
                   std::string body) -> boost::asio::awaitable<Outcome> {
    Outcome out;
    auto r = co_await send_raw_request(url, method, headers, cases, body);
    if (!r) {
      out.error = r.error();
      co_return out;
    }
    out.status = r->status();
    out.headers = r->headers();
    auto whole = co_await std::move(*r).bytes_with_limit(kMaxUpstreamBody);
    if (!whole) {
      out.error = whole.error();
    } else {
      out.body = std::move(*whole);
    }
    co_return out;
  }(url, method, headers, cases, body));
}

TEST(RawClient, TheCaptureServerSeesTheExactBytes) {
  RawTcpFake fake([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(200, "{}")}; });
  IoRunner io;
  auto cases = cases_of({{"x-api-key", "X-Api-Key"}, {"content-type", "Content-Type"}});
  auto headers = map_of({{"content-type", "application/json"}, {"x-api-key", "k"}, {"host", "up.example"}});
  const std::string body = R"({"model":"m"})";
  auto out = collect(io, fake.base_url() + "/v1/messages?beta=true", "POST", headers, cases, body);
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(out.status, 200);
  EXPECT_EQ(out.body, "{}");
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0].bytes,
            "POST /v1/messages?beta=true HTTP/1.1\r\nX-Api-Key: k\r\nContent-Type: application/json\r\n"
            "host: up.example\r\nContent-Length: 13\r\n\r\n" + body);

  // No path: the request line names "/".
  auto bare = collect(io, fake.base_url(), "GET", HeaderMap{}, cases, "");
  ASSERT_FALSE(bare.error) << bare.error->to_string();
  EXPECT_EQ(fake.requests().at(1).bytes, "GET / HTTP/1.1\r\nContent-Length: 0\r\n\r\n");
}

struct AnswerCase {
  const char* name;
  std::string method;
  RawTcpFake::Reply reply;
  std::uint16_t status;  // 0: the send itself fails
  std::string body;
  std::optional<std::string> error;  // the display text
};

class RawClientAnswers : public ::testing::TestWithParam<AnswerCase> {};

TEST_P(RawClientAnswers, ReadOrRefused) {
  const auto& c = GetParam();
  RawTcpFake fake([&](const RawTcpFake::Request&) { return c.reply; });
  IoRunner io;
  auto out = collect(io, fake.base_url() + "/x", c.method, HeaderMap{}, cases_of({}), "");
  if (c.error) {
    ASSERT_TRUE(out.error) << c.name << " read " << out.body.size() << " bytes";
    EXPECT_EQ(out.error->to_string(), *c.error) << c.name;
    EXPECT_EQ(out.error->kind(), ProxyError::Kind::ForwardFailed);
  } else {
    ASSERT_FALSE(out.error) << c.name << ": " << out.error->to_string();
    EXPECT_EQ(out.status, c.status);
    EXPECT_EQ(out.body, c.body);
  }
}

const std::string kBigHead = "HTTP/1.1 200 OK\r\nX-Fill: " + std::string(kMaxRawHead, 'h') + "\r\n\r\n";

INSTANTIATE_TEST_SUITE_P(
    Cases, RawClientAnswers,
    ::testing::Values(
        AnswerCase{"content_length", "GET", {"HTTP/1.1 201 Created\r\nContent-Length: 3\r\n\r\nabc"}, 201, "abc", {}},
        AnswerCase{"chunked", "GET",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n2;x=y\r\nde\r\n0\r\nT: 1\r\n\r\n"},
                   200, "abcde", {}},
        AnswerCase{"until_close", "GET", {"HTTP/1.1 200 OK\r\n\r\nwhole"}, 200, "whole", {}},
        AnswerCase{"interim_answer_passed_over", "GET",
                   {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 1\r\n\r\nz"}, 200,
                   "z", {}},
        AnswerCase{"head_request_reads_no_body", "HEAD", {"HTTP/1.1 200 OK\r\nContent-Length: 50\r\n\r\n", true}, 200,
                   "", {}},
        AnswerCase{"nothing_then_close", "GET", {""}, 0, "",
                   "请求转发失败: Response parse failed: connection closed before message completed"},
        AnswerCase{"garbage_status_line", "GET", {"HTTP/1.1 OK\r\n\r\n"}, 0, "",
                   "请求转发失败: Response parse failed: bad status"},
        AnswerCase{"head_cut_off", "GET", {"HTTP/1.1 200 OK\r\nContent-Le"}, 0, "",
                   "请求转发失败: Response parse failed: connection closed before message completed"},
        AnswerCase{"oversized_head", "GET", {kBigHead}, 0, "",
                   "请求转发失败: Response parse failed: header limit exceeded"},
        AnswerCase{"short_body", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc"}, 0, "",
                   "请求转发失败: Failed to read response body: error reading a body from connection: partial message"},
        AnswerCase{"reset_midway", "GET", {"HTTP/1.1 200 OK\r\nContent-Length: 200\r\n\r\n" + std::string(100, 'r'),
                                           false, nullptr, true},
                   0, "",
                   "请求转发失败: Failed to read response body: error reading a body from connection: "
                   "Connection reset by peer"},
        AnswerCase{"corrupt_chunk", "GET",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\nabc\r\n0\r\n\r\n"}, 0, "",
                   "请求转发失败: Failed to read response body: error reading a body from connection: bad chunk"},
        AnswerCase{"chunk_without_crlf", "GET",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabcXY0\r\n\r\n"}, 0, "",
                   "请求转发失败: Failed to read response body: error reading a body from connection: bad chunk"},
        AnswerCase{"chunked_stream_ends_early", "GET",
                   {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nab"}, 0, "",
                   "请求转发失败: Failed to read response body: error reading a body from connection: partial message"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RawClient, AnUrlWithoutHostIsRefused) {
  IoRunner io;
  auto out = collect(io, "mailto:someone", "GET", HeaderMap{}, cases_of({}), "");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->to_string(), "请求转发失败: URI has no host");
}

TEST(RawClient, NobodyListeningIsATcpConnectFailure) {
  std::uint16_t port;
  {
    RawTcpFake gone([](const RawTcpFake::Request&) { return RawTcpFake::Reply{}; });
    port = gone.port();
  }
  IoRunner io;
  auto out = collect(io, "http://127.0.0.1:" + std::to_string(port) + "/", "GET", HeaderMap{}, cases_of({}), "");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->to_string(), "请求转发失败: TCP connect failed: tcp connect error: Connection refused");
}

// Each delta reaches the reader as the upstream wrote it: the second event is not even written
// before the reader holds the first.
TEST(RawClient, StreamedChunksReachTheReaderOneByOne) {
  std::mutex mutex;
  std::condition_variable cv;
  bool first_read = false;  // guarded by mutex
  const std::string head = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
  const std::string first = "9\r\ndata: a\n\n\r\n";
  const std::string rest = "9\r\ndata: b\n\n\r\n0\r\n\r\n";
  RawTcpFake fake([&](const RawTcpFake::Request&) {
    RawTcpFake::Reply reply{head + first + rest};
    auto sent = std::make_shared<std::size_t>(0);
    reply.after_each_byte = [&, sent] {
      if (++*sent != head.size() + first.size()) return;
      std::unique_lock lock(mutex);
      cv.wait(lock, [&] { return first_read; });
    };
    return reply;
  });
  IoRunner io;
  auto chunks = io.run([](std::string url, std::mutex& mutex, std::condition_variable& cv,
                          bool& first_read) -> boost::asio::awaitable<std::vector<std::string>> {
    std::vector<std::string> got;
    auto r = co_await send_raw_request(url, "POST", HeaderMap{}, OriginalHeaderCases{}, "{}");
    if (!r) co_return got;
    EXPECT_TRUE(r->is_sse());
    auto stream = std::move(*r).bytes_stream();
    std::string joined;
    while (true) {
      auto chunk = co_await stream->next();
      if (!chunk || !*chunk) break;
      joined += **chunk;
      got.push_back(**chunk);
      if (joined == "data: a\n\n") {
        std::lock_guard lock(mutex);
        first_read = true;
        cv.notify_all();
      }
    }
    co_return got;
  }(fake.base_url() + "/v1/responses", mutex, cv, first_read));
  std::string joined;
  for (const auto& c : chunks) joined += c;
  EXPECT_EQ(joined, "data: a\n\ndata: b\n\n");
  EXPECT_TRUE(first_read);
}

// A caller's own deadline (a first-byte timer raced against the read) ends a read in flight.
TEST(RawClient, AReadInFlightEndsWhenItsAwaitIsCancelled) {
  RawTcpFake fake([](const RawTcpFake::Request&) {
    return RawTcpFake::Reply{"HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nab", true};
  });
  IoRunner io;
  auto winner = io.run([](std::string url) -> boost::asio::awaitable<std::size_t> {
    using namespace boost::asio::experimental::awaitable_operators;
    auto r = co_await send_raw_request(url, "GET", HeaderMap{}, OriginalHeaderCases{}, "");
    if (!r) co_return 99;
    auto stream = std::move(*r).bytes_stream();
    auto first = co_await stream->next();
    if (!first || !*first || **first != "ab") co_return 98;
    boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, std::chrono::milliseconds(50));
    auto raced = co_await (stream->next() || timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable)));
    co_return raced.index();
  }(fake.base_url()));
  EXPECT_EQ(winner, 1u);
}

// ---------------------------------------------------------------------------------------------
// TLS

class RawClientTls : public vevodaz::testing::TempHomeTest {};

TEST_F(RawClientTls, PrivateCaAcceptedWrongNameRefused) {
  auto pki = vevodaz::testing::TestPki::create();
  pki.write_ca(home_.path() / "ca.pem");
  home_.set_env("SSL_CERT_FILE", (home_.path() / "ca.pem").string());
  home_.unset_env("SSL_CERT_DIR");
  auto answer = [](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(200, "{\"ok\":1}")}; };
  struct Case {
    const char* name;
    std::vector<std::string> dns;
    std::vector<std::string> ips;
    std::string host;  // what the URL names
    std::optional<std::string> error_start;
  };
  const std::vector<Case> cases = {
      {"name_matches", {"localhost"}, {}, "localhost", std::nullopt},
      {"ip_matches", {}, {"127.0.0.1"}, "127.0.0.1", std::nullopt},
      {"wrong_name", {"wrong.example"}, {}, "localhost",
       "请求转发失败: TLS handshake failed: certificate verify failed"},
      {"wrong_ip", {"localhost"}, {"127.0.0.2"}, "127.0.0.1",
       "请求转发失败: TLS handshake failed: certificate verify failed"},
  };
  IoRunner io;
  for (const auto& c : cases) {
    RawTcpFake fake(answer, pki.issue(c.dns, c.ips));
    auto out = collect(io, "https://" + c.host + ":" + std::to_string(fake.port()) + "/v1/x", "POST", HeaderMap{},
                       cases_of({}), "{}");
    if (!c.error_start) {
      ASSERT_FALSE(out.error) << c.name << ": " << out.error->to_string();
      EXPECT_EQ(out.body, "{\"ok\":1}") << c.name;
      EXPECT_EQ(fake.requests().at(0).bytes, "POST /v1/x HTTP/1.1\r\nContent-Length: 2\r\n\r\n{}") << c.name;
    } else {
      ASSERT_TRUE(out.error) << c.name;
      EXPECT_EQ(out.error->to_string().rfind(*c.error_start, 0), 0u) << c.name << ": " << out.error->to_string();
      EXPECT_NE(out.error->to_string().find("mismatch"), std::string::npos) << out.error->to_string();
      for (const auto& r : fake.requests()) EXPECT_FALSE(r.complete) << c.name;
    }
  }

  // Without the private CA in the trust settings the same certificate is not trusted.
  home_.unset_env("SSL_CERT_FILE");
  RawTcpFake fake(answer, pki.issue({"localhost"}, {}));
  auto out = collect(io, "https://localhost:" + std::to_string(fake.port()) + "/", "GET", HeaderMap{}, cases_of({}), "");
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->to_string().rfind("请求转发失败: TLS handshake failed: certificate verify failed", 0), 0u)
      << out.error->to_string();
}

// ---------------------------------------------------------------------------------------------
// send_request: the raw path, its fallback and its log line

Outcome send(IoRunner& io, const std::string& url, const HeaderMap& headers,
             const std::optional<OriginalHeaderCases>& cases, std::chrono::milliseconds timeout) {
  return io.run([](std::string url, HeaderMap headers, std::optional<OriginalHeaderCases> cases,
                   std::chrono::milliseconds timeout) -> boost::asio::awaitable<Outcome> {
    Outcome out;
    const std::optional<std::string> no_proxy;
    auto r = co_await send_request(url, "POST", headers, "{}", cases, no_proxy, timeout);
    if (!r) {
      out.error = r.error();
      co_return out;
    }
    out.status = r->status();
    auto whole = co_await std::move(*r).bytes_with_limit(kMaxUpstreamBody);
    if (whole) out.body = *whole;
    if (!whole) out.error = whole.error();
    co_return out;
  }(url, headers, cases, timeout));
}

TEST(RawClientSend, OneResendAfterResponseParseFailed) {
  int served = 0;
  RawTcpFake fake([&](const RawTcpFake::Request&) {
    return ++served == 1 ? RawTcpFake::Reply{"NOT HTTP\r\n\r\n"} : RawTcpFake::Reply{http_answer(200, "{\"n\":2}")};
  });
  vevodaz::testing::LogCapture logs;
  IoRunner io;
  auto out = send(io, fake.base_url() + "/v1/messages", map_of({{"x-api-key", "k"}}),
                  cases_of({{"x-api-key", "X-Api-Key"}}), std::chrono::seconds(30));
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(out.body, "{\"n\":2}");
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_NE(requests[0].head.find("\r\nX-Api-Key: k\r\n"), std::string::npos);
  EXPECT_NE(requests[1].head.find("\r\nx-api-key: k\r\n"), std::string::npos);  // the plain client's case
  EXPECT_EQ(requests[1].body, "{}");
  int warned = 0;
  for (const auto& r : logs.records()) {
    warned += r.level == spdlog::level::warn && r.message.find("Response parse failed") != std::string::npos;
  }
  EXPECT_EQ(warned, 1);
}

TEST(RawClientSend, WithoutCasingTheRequestGoesStraightToThePlainClient) {
  RawTcpFake fake([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(200, "{}")}; });
  IoRunner io;
  for (const auto& cases : {std::optional<OriginalHeaderCases>(), std::optional<OriginalHeaderCases>(OriginalHeaderCases{})}) {
    auto out = send(io, fake.base_url() + "/v1/messages", map_of({{"x-api-key", "k"}}), cases, std::chrono::seconds(30));
    ASSERT_FALSE(out.error) << out.error->to_string();
  }
  auto requests = fake.requests();
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) EXPECT_NE(r.head.find("\r\nx-api-key: k\r\n"), std::string::npos) << r.head;
}

TEST(RawClientSend, TheTimeoutEndsTheRawAttemptWithoutFallback) {
  RawTcpFake fake([](const RawTcpFake::Request&) { return RawTcpFake::Reply{"", true}; });
  IoRunner io;
  auto out = send(io, fake.base_url() + "/x", HeaderMap{}, cases_of({{"a", "A"}}), std::chrono::milliseconds(200));
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->kind(), ProxyError::Kind::Timeout);
  EXPECT_EQ(out.error->to_string(), "超时: 请求超时: 0s");
  EXPECT_EQ(fake.connections(), 1u);
}

TEST(RawClientSend, TheLogNamesTheTargetMasked) {
  RawTcpFake fake([](const RawTcpFake::Request&) { return RawTcpFake::Reply{http_answer(200, "{}")}; });
  vevodaz::testing::LogCapture logs;
  IoRunner io;
  const std::string url = "http://user:secret@127.0.0.1:" + std::to_string(fake.port()) + "/v1/messages?key=sk-123";
  auto out = send(io, url, map_of({{"host", "x"}}), cases_of({{"host", "Host"}}), std::chrono::seconds(30));
  ASSERT_FALSE(out.error) << out.error->to_string();
  EXPECT_EQ(logs.count("proxy::hyper_client", spdlog::level::debug,
                       "[HyperClient] Sending request: target=http://127.0.0.1:" + std::to_string(fake.port()) +
                           ", header_count=1, has_host=true, has_original_cases=true, proxy=None"),
            1);
  for (const auto& r : logs.records()) {
    EXPECT_EQ(r.message.find("secret"), std::string::npos) << r.message;
    EXPECT_EQ(r.message.find("sk-123"), std::string::npos) << r.message;
  }
}

// ---------------------------------------------------------------------------------------------
// The parser alone: any split of the bytes gives the same answer.

TEST(ResponseParser, EverySplitReadsTheSameBody) {
  const std::string wire =
      "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\ndata\r\n1;e=1\r\n:\r\n3\r\n a\n\r\n0\r\n\r\n";
  for (std::size_t cut = 0; cut <= wire.size(); ++cut) {
    ResponseParser parser(false, ResponseLimits{});
    std::string pending, body;
    for (std::string_view piece : {std::string_view(wire).substr(0, cut), std::string_view(wire).substr(cut)}) {
      pending.append(piece);
      while (!pending.empty() && !parser.done()) {
        auto used = parser.feed(pending, body);
        ASSERT_TRUE(used.has_value()) << cut << ": " << used.error();
        pending.erase(0, *used);
        if (*used == 0) break;
      }
    }
    EXPECT_TRUE(parser.done()) << cut;
    EXPECT_EQ(body, "data: a\n") << cut;
    EXPECT_EQ(parser.status(), 200) << cut;
  }
}

// A body read stops with the last chunk's size line taken and its end still to come; the reader
// asks again before more bytes arrive. (Handing the parser the same bytes twice used to abort.)
TEST(ResponseParser, AskingAgainWithoutNewBytesWaits) {
  ResponseParser parser(false, ResponseLimits{});
  std::string pending = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n0\r\n";
  std::string body;
  for (int round = 0; round < 3; ++round) {
    auto used = parser.feed(pending, body);
    ASSERT_TRUE(used.has_value()) << used.error();
    pending.erase(0, *used);
  }
  EXPECT_EQ(body, "abc");
  EXPECT_FALSE(parser.done());
  pending += "\r\n";
  auto used = parser.feed(pending, body);
  ASSERT_TRUE(used.has_value()) << used.error();
  EXPECT_TRUE(parser.done());
  EXPECT_EQ(body, "abc");
}

}  // namespace
}  // namespace vevodaz::proxy::hyper_client
