/*
 * Runs a small HTTP server on a loopback port for as long as the object lives. The constructor
 * binds and starts one thread for the io_context; listen() accepts connections and spawns a
 * session for each, which reads a request, records it, asks the handler and writes the reply, over
 * and over while the connection is kept alive. Handlers run on that one thread, so a slow one
 * holds up every connection.
 */
#include "testing/fake_http_server.h"

#include <mutex>
#include <thread>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "testing/http_headers.h"

namespace vevodaz::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;

constexpr std::size_t kBodyLimit = 64 * 1024 * 1024;

}  // namespace

std::optional<std::string> FakeHttpServer::Request::header(std::string_view name) const {
  return find_header(headers, name);
}

struct FakeHttpServer::Impl {
  Handler handler;
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  std::uint16_t port = 0;
  mutable std::mutex mutex;
  std::vector<Request> requests;  // guarded by mutex
  std::thread thread;

  // Turns a throwing handler into a 500 reply; an exception leaving the session would drop the
  // connection without an answer.
  Response answer(const Request& request) {
    try {
      return handler(request);
    } catch (const std::exception& e) {
      return Response{500, {{"Content-Type", "text/plain"}}, std::string("handler failed: ") + e.what()};
    } catch (...) {
      return Response{500, {{"Content-Type", "text/plain"}}, "handler failed"};
    }
  }

  // A plain socket: the fake sets no timeouts, and Beast's timed stream would only add its weight.
  asio::awaitable<void> session(tcp::socket stream) {
    // Lives outside the loop because a read may already hold the start of the next request.
    beast::flat_buffer buffer;
    for (;;) {
      // A parser handles one message, so each request needs a new one.
      http::request_parser<http::string_body> parser;
      parser.body_limit(kBodyLimit);
      auto [read_ec, read_n] = co_await http::async_read(stream, buffer, parser, asio::as_tuple(asio::use_awaitable));
      if (read_ec) co_return;
      auto& msg = parser.get();
      Request request;
      request.method = std::string(msg.method_string());
      request.target = std::string(msg.target());
      for (const auto& field : msg) request.headers.emplace_back(std::string(field.name_string()), std::string(field.value()));
      request.body = msg.body();
      {
        // Recorded before the handler runs, so a client holding the reply can already find its
        // request. The lock ends with this block, letting a handler call requests() without
        // deadlock.
        std::lock_guard lock(mutex);
        requests.push_back(request);
      }
      Response reply = answer(request);
      http::response<http::string_body> res{static_cast<http::status>(reply.status), msg.version()};
      for (const auto& [k, v] : reply.headers) res.insert(k, v);
      res.body() = std::move(reply.body);
      res.keep_alive(msg.keep_alive());
      // Sets Content-Length from the body, so it must come after the body is in place.
      res.prepare_payload();
      auto [write_ec, write_n] = co_await http::async_write(stream, res, asio::as_tuple(asio::use_awaitable));
      if (write_ec || !res.keep_alive()) break;
    }
    beast::error_code ec;
    stream.shutdown(tcp::socket::shutdown_send, ec);
  }

  asio::awaitable<void> listen() {
    for (;;) {
      auto [ec, socket] = co_await acceptor.async_accept(asio::as_tuple(asio::use_awaitable));
      if (ec) co_return;
      asio::co_spawn(io, session(std::move(socket)), asio::detached);
    }
  }
};

FakeHttpServer::FakeHttpServer(Handler handler) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  // Port 0 lets the system pick a free one, read back after bind.
  tcp::endpoint endpoint(asio::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(endpoint.protocol());
  impl_->acceptor.set_option(asio::socket_base::reuse_address(true));
  impl_->acceptor.bind(endpoint);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  // Spawned before the thread starts, since run() returns at once when there is no work.
  asio::co_spawn(impl_->io, impl_->listen(), asio::detached);
  impl_->thread = std::thread([impl = impl_.get()] { impl->io.run(); });
}

FakeHttpServer::~FakeHttpServer() {
  // Ends run() without waiting for open connections; the join then keeps Impl alive until the
  // thread is done with it.
  impl_->io.stop();
  if (impl_->thread.joinable()) impl_->thread.join();
}

std::uint16_t FakeHttpServer::port() const { return impl_->port; }

std::string FakeHttpServer::base_url() const { return "http://127.0.0.1:" + std::to_string(impl_->port); }

std::vector<FakeHttpServer::Request> FakeHttpServer::requests() const {
  std::lock_guard lock(impl_->mutex);
  return impl_->requests;
}

}  // namespace vevodaz::testing
