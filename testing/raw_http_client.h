// RawHttpClient: a blocking client on one TCP connection, for tests that need to see exactly what
// a server wrote (header-name case, framing, interim responses, when it closes).
//
//   vevodaz::testing::RawHttpClient client(port);                 // 127.0.0.1
//   client.send("GET /health HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n");
//   auto response = client.read_response();                        // parsed: status, fields, body
//   EXPECT_EQ(response.result_int(), 200);
//   EXPECT_TRUE(client.closed_by_peer());                           // reads until EOF
//
// Runs on the calling thread; a failure to connect or read throws (the test fails).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/parser.hpp>

namespace vevodaz::testing {

class RawHttpClient {
 public:
  using Response = boost::beast::http::response<boost::beast::http::string_body>;

  explicit RawHttpClient(std::uint16_t port, std::string_view host = "127.0.0.1") : socket_(io_) {
    socket_.connect({boost::asio::ip::make_address(std::string(host)), port});
    socket_.set_option(boost::asio::ip::tcp::no_delay(true));
  }

  void send(std::string_view bytes) { boost::asio::write(socket_, boost::asio::buffer(bytes.data(), bytes.size())); }

  // One response, parsed (content-length, chunked or close-delimited). `head_request`: the
  // response to a HEAD request, whose body is announced but not sent.
  Response read_response(bool head_request = false) {
    boost::beast::http::response_parser<boost::beast::http::string_body> parser;
    parser.body_limit(std::uint64_t(1) << 32);
    parser.skip(head_request);
    boost::beast::http::read(socket_, buffer_, parser);
    return parser.release();
  }

  // Raw bytes up to and including the first "\r\n\r\n" (one head), left in the buffer otherwise.
  std::string read_head_raw() {
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (const auto end = seen.find("\r\n\r\n"); end != std::string_view::npos) {
        std::string head(seen.substr(0, end + 4));
        buffer_.consume(end + 4);
        return head;
      }
      read_more();
    }
  }

  // Raw bytes up to and including the first `marker` (for a stream read as it comes).
  std::string read_until(std::string_view marker) {
    for (;;) {
      const std::string_view seen(static_cast<const char*>(buffer_.data().data()), buffer_.size());
      if (const auto at = seen.find(marker); at != std::string_view::npos) {
        std::string bytes(seen.substr(0, at + marker.size()));
        buffer_.consume(at + marker.size());
        return bytes;
      }
      read_more();
    }
  }

  // Everything until the server closes the connection.
  std::string read_until_close() {
    boost::system::error_code ec;
    while (!ec) {
      auto space = buffer_.prepare(64 * 1024);
      buffer_.commit(socket_.read_some(space, ec));
    }
    std::string all(static_cast<const char*>(buffer_.data().data()), buffer_.size());
    buffer_.consume(buffer_.size());
    return all;
  }

  // True when the server has closed its side (and sent nothing more).
  bool closed_by_peer() {
    if (buffer_.size() > 0) return false;
    char byte;
    boost::system::error_code ec;
    const std::size_t n = socket_.read_some(boost::asio::buffer(&byte, 1), ec);
    return n == 0 && (ec == boost::asio::error::eof || ec == boost::asio::error::connection_reset);
  }

  void close() {
    boost::system::error_code ec;
    socket_.close(ec);
  }
  void shutdown_send() {
    boost::system::error_code ec;
    socket_.shutdown(boost::asio::ip::tcp::socket::shutdown_send, ec);
  }

 private:
  void read_more() {
    auto space = buffer_.prepare(64 * 1024);
    buffer_.commit(socket_.read_some(space));  // throws at EOF: the head never completed
  }

  boost::asio::io_context io_;
  boost::asio::ip::tcp::socket socket_;
  boost::beast::flat_buffer buffer_;
};

}  // namespace vevodaz::testing
