/*
 * Drives the server over real loopback sockets with a blocking Boost.Beast client. The first test
 * sends three requests down one connection and checks both ends: what the client reads back and
 * what the server recorded. The second lets the server go out of scope while a client is still
 * connected.
 */
#include "testing/fake_http_server.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <gtest/gtest.h>

namespace vevodaz::testing {
namespace {

namespace http = boost::beast::http;
using tcp = boost::asio::ip::tcp;

TEST(FakeHttpServerTest, AnswersAndRecordsRequestsOnOneConnection) {
  FakeHttpServer server([](const FakeHttpServer::Request& req) -> FakeHttpServer::Response {
    if (req.target == "/boom") throw std::runtime_error("bad handler");
    return {201, {{"X-Echo-Method", req.method}, {"Content-Type", "text/plain"}}, req.target + "|" + req.body};
  });
  ASSERT_NE(server.port(), 0);
  EXPECT_EQ(server.base_url(), "http://127.0.0.1:" + std::to_string(server.port()));

  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  // Shared by the whole loop because a read may take in bytes beyond its own response, and the
  // next read must find them here.
  boost::beast::flat_buffer buffer;
  struct Case {
    http::verb method;
    std::string target;
    std::string body;
    unsigned status;
    std::string reply_prefix;
  };
  // The checks after the loop index the record in this order.
  const std::vector<Case> cases = {
      {http::verb::post, "/v1/messages?beta=true", R"({"model":"m"})", 201, R"(/v1/messages?beta=true|{"model":"m"})"},
      {http::verb::get, "/v1/models", "", 201, "/v1/models|"},
      {http::verb::post, "/boom", "x", 500, "handler failed: bad handler"},
  };
  for (const auto& c : cases) {
    // 11 is Beast's number for HTTP/1.1, where a connection persists unless a header says
    // otherwise.
    http::request<http::string_body> req{c.method, c.target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set("x-api-key", "sk-test");
    req.body() = c.body;
    req.prepare_payload();
    http::write(stream, req);
    http::response<http::string_body> res;
    http::read(stream, buffer, res);
    EXPECT_EQ(res.result_int(), c.status) << c.target;
    EXPECT_EQ(res.body(), c.reply_prefix) << c.target;
    // Checked for the 500 answer as well: a handler that throws must not cost the client its
    // connection.
    EXPECT_TRUE(res.keep_alive());
  }
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0].method, "POST");
  EXPECT_EQ(requests[0].target, "/v1/messages?beta=true");
  EXPECT_EQ(requests[0].body, R"({"model":"m"})");
  EXPECT_EQ(requests[0].header("X-API-KEY"), "sk-test");
  EXPECT_EQ(requests[1].method, "GET");
  EXPECT_EQ(requests[1].header("missing"), std::nullopt);
}

TEST(FakeHttpServerTest, StopsWithOpenConnections) {
  boost::asio::io_context io;
  boost::beast::tcp_stream stream(io);
  {
    FakeHttpServer server([](const FakeHttpServer::Request&) { return FakeHttpServer::Response{}; });
    // No request is sent, and the stream outlives the server, so the client end is still open when
    // the destructor runs.
    stream.connect(tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), server.port()));
  }  // the destructor must not hang on the idle keep-alive connection
  SUCCEED();
}

}  // namespace
}  // namespace vevodaz::testing
