#include "engine/proxy/server/connection.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <ctime>
#include <limits>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/proxy/server/memory_trim.h"

namespace vevodaz::proxy {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::as_tuple;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

constexpr std::size_t kPeekBytes = 8192;
// Ready frames joined into one write up to about this size.
constexpr std::size_t kCoalescedWriteBytes = 64 * 1024;
// The read buffer a connection keeps between requests; a larger one (grown by a large request) is
// given back once its body is read. Beast reads as much as the buffer has room for, and at least
// 512 bytes: a buffer that is drained after every read never grows by itself, so without this room
// a 1 KB request would take three reads and a 400 KB body eight hundred.
constexpr std::size_t kKeptReadBuffer = 16 * 1024;
// Room made for a body whose declared length is larger than what the kept buffer holds.
constexpr std::size_t kBodyReadBuffer = 256 * 1024;

const std::shared_ptr<spdlog::logger>& logger() {
  static const auto l = log::get("proxy::server");
  return l;
}

// The Date header value of the current second ("Sun, 06 Nov 1994 08:49:37 GMT"), computed once
// per second per thread.
const std::string& http_date_now() {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  thread_local std::time_t cached = -1;
  thread_local std::string text;
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  if (now != cached) {
    std::tm tm{};
    gmtime_r(&now, &tm);
    text = fmt::format("{}, {:02} {} {:04} {:02}:{:02}:{:02} GMT", kDays[tm.tm_wday], tm.tm_mday, kMonths[tm.tm_mon],
                       tm.tm_year + 1900, tm.tm_hour, tm.tm_min, tm.tm_sec);
    cached = now;
  }
  return text;
}

bool status_has_body(std::uint16_t status) { return !(status < 200 || status == 204 || status == 304); }

std::string status_line(std::uint16_t status) {
  const auto reason = http::obsolete_reason(static_cast<http::status>(status));
  if (reason == "<unknown-status>") return fmt::format("HTTP/1.1 {} \r\n", status);
  return fmt::format("HTTP/1.1 {} {}\r\n", status, std::string_view(reason.data(), reason.size()));
}

// A parse failure of the request head or body framing (as opposed to a socket failure).
bool is_parse_error(const boost::system::error_code& ec) { return ec.category() == http::make_error_code(http::error::bad_method).category(); }

// Waits until the client closes its side (or the connection fails). Pipelined bytes mean the
// client is still there: then it waits until cancelled.
asio::awaitable<void> watch_client_close(tcp::socket& socket) {
  for (;;) {
    auto [ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    if (ec) co_return;
    char probe = 0;
    boost::system::error_code peek_ec;
    const std::size_t n = socket.receive(asio::buffer(&probe, 1), tcp::socket::message_peek, peek_ec);
    // Readiness can be stale (bytes already taken by an earlier read): wait again.
    if (peek_ec == asio::error::would_block) continue;
    if (peek_ec || n == 0) co_return;
    break;
  }
  asio::steady_timer forever(co_await asio::this_coro::executor, asio::steady_timer::time_point::max());
  co_await forever.async_wait(as_tuple(use_awaitable));
}

// Closes after a response sent without reading the whole request: the send side first, then what
// the client still sends is read and dropped for a moment, so the kernel does not answer unread
// bytes with a reset that would destroy the response in flight.
asio::awaitable<void> linger_close(tcp::socket& socket) {
  boost::system::error_code ec;
  socket.shutdown(tcp::socket::shutdown_send, ec);
  if (ec) co_return;
  auto drain = [&socket]() -> asio::awaitable<void> {
    std::array<char, 16 * 1024> sink;
    std::size_t total = 0;
    for (;;) {
      auto [read_ec, n] = co_await socket.async_read_some(asio::buffer(sink), as_tuple(use_awaitable));
      total += n;
      if (read_ec || total > 4 * 1024 * 1024) co_return;
    }
  };
  asio::steady_timer deadline(co_await asio::this_coro::executor, std::chrono::seconds(1));
  co_await (drain() || deadline.async_wait(use_awaitable));
}

struct Framing {
  bool head_only = false;   // HEAD: the head announces the body but none is sent
  unsigned version = 11;
  bool close_after = false;  // in/out: the connection ends after this response
};

std::string response_head(const HttpResponse& response, Framing& framing, bool streamed) {
  std::string head;
  head.reserve(256);
  head += status_line(response.status);
  bool has_date = false;
  std::optional<std::string_view> declared_length;
  for (const auto& h : response.headers.entries()) {
    // Framing is the connection's business.
    if (h.name == "transfer-encoding" || h.name == "connection" || h.name == "keep-alive") continue;
    if (h.name == "content-length") {
      declared_length = h.value;
      continue;
    }
    if (h.name == "date") has_date = true;
    head += h.name;
    head += ": ";
    head += h.value;
    head += "\r\n";
  }
  if (status_has_body(response.status)) {
    if (!streamed) {
      head += fmt::format("content-length: {}\r\n", response.body.size());
    } else if (declared_length) {
      head += fmt::format("content-length: {}\r\n", *declared_length);
    } else if (framing.version >= 11) {
      head += "transfer-encoding: chunked\r\n";
    } else {
      // HTTP/1.0 has no chunks: the end of the body is the end of the connection.
      framing.close_after = true;
    }
  }
  if (framing.close_after) {
    if (framing.version >= 11) head += "connection: close\r\n";
  } else if (framing.version < 11) {
    head += "connection: keep-alive\r\n";
  }
  if (!has_date) {
    head += "date: ";
    head += http_date_now();
    head += "\r\n";
  }
  head += "\r\n";
  return head;
}

// Writes a whole response; false when the connection failed.
asio::awaitable<bool> write_whole(tcp::socket& socket, const HttpResponse& response, Framing& framing) {
  const std::string head = response_head(response, framing, false);
  const bool send_body = !framing.head_only && status_has_body(response.status) && !response.body.empty();
  std::array<asio::const_buffer, 2> buffers{asio::buffer(head),
                                            send_body ? asio::buffer(response.body) : asio::const_buffer()};
  // Most answers fit in the socket's send buffer: written at once on this thread (the socket does
  // not block), with no completion queued for another thread to pick up. What does not fit is
  // written by the wait-and-write below.
  boost::system::error_code now_ec;
  const std::size_t now = socket.write_some(buffers, now_ec);
  if (!now_ec && now == head.size() + buffers[1].size()) co_return true;
  if (now_ec && now_ec != asio::error::would_block && now_ec != asio::error::try_again) co_return false;
  if (!now_ec) {
    if (now < head.size()) {
      buffers[0] += now;
    } else {
      buffers[1] += now - head.size();
      buffers[0] = asio::const_buffer();
    }
  }
  auto [ec, n] = co_await asio::async_write(socket, buffers, as_tuple(use_awaitable));
  co_return !ec;
}

// Writes a streamed response chunk by chunk; false when the connection failed or the body ended
// in an error (the connection is then closed without a proper end, so the client sees a cut).
asio::awaitable<bool> write_streamed(tcp::socket& socket, HttpResponse& response, Framing& framing) {
  const std::string head = response_head(response, framing, true);
  const bool chunked = head.find("transfer-encoding: chunked\r\n") != std::string::npos;
  {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer(head), as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  if (framing.head_only || !status_has_body(response.status)) co_return true;
  for (;;) {
    BodyRead read = co_await response.stream->next();
    if (!read) {
      logger()->debug("[ProxyServer] response body failed: {}", read.error());
      framing.close_after = true;
      co_return false;
    }
    if (!read->has_value()) break;
    if ((**read).empty()) continue;  // an empty chunk would end a chunked body
    // Frames the stream has already produced go out with this one: one write instead of one per
    // frame, and none of them waits for anything that is not there yet.
    std::string batch;
    while ((batch.empty() ? (**read).size() : batch.size()) < kCoalescedWriteBytes) {
      std::optional<std::string> ready = response.stream->take_ready();
      if (!ready) break;
      if (batch.empty()) batch = std::move(**read);
      batch += *ready;
    }
    const std::string& data = batch.empty() ? **read : batch;
    if (chunked) {
      const std::string size_line = fmt::format("{:x}\r\n", data.size());
      std::array<asio::const_buffer, 3> buffers{asio::buffer(size_line), asio::buffer(data), asio::buffer("\r\n", 2)};
      auto [ec, n] = co_await asio::async_write(socket, buffers, as_tuple(use_awaitable));
      if (ec) co_return false;
    } else {
      auto [ec, n] = co_await asio::async_write(socket, asio::buffer(data), as_tuple(use_awaitable));
      if (ec) co_return false;
    }
  }
  if (chunked) {
    auto [ec, n] = co_await asio::async_write(socket, asio::buffer("0\r\n\r\n", 5), as_tuple(use_awaitable));
    if (ec) co_return false;
  }
  co_return true;
}

asio::awaitable<void> write_simple_error(tcp::socket& socket, std::uint16_t status) {
  const std::string text = fmt::format("{}content-length: 0\r\nconnection: close\r\ndate: {}\r\n\r\n",
                                       status_line(status), http_date_now());
  co_await asio::async_write(socket, asio::buffer(text), as_tuple(use_awaitable));
}

bool expects_continue(const HttpRequest& request) {
  for (auto value : request.headers.get_all("expect")) {
    if (iequals_ascii(value, "100-continue")) return true;
  }
  return false;
}

// Whether a route function runs a handler (and so may take long enough to be worth watching the
// client for).
bool runs_handler(RouteFunction f) {
  return f != RouteFunction::HealthCheck && f != RouteFunction::GetStatus &&
         f != RouteFunction::HandleResponsesWebsocket;
}

asio::awaitable<forwarder::OriginalHeaderCases> peek_header_cases(tcp::socket& socket) {
  forwarder::OriginalHeaderCases cases;
  boost::system::error_code ec;
  std::size_t n = 0;
  std::vector<char> buffer(kPeekBytes, 0);
  for (;;) {
    auto [wait_ec] = co_await socket.async_wait(tcp::socket::wait_read, as_tuple(use_awaitable));
    ec = wait_ec;
    if (ec) break;
    n = socket.receive(asio::buffer(buffer), tcp::socket::message_peek, ec);
    if (ec == asio::error::would_block) continue;  // stale readiness: wait again
    if (ec == asio::error::eof) {
      ec = {};
      n = 0;
    }
    break;
  }
  if (!ec) cases = forwarder::OriginalHeaderCases::from_raw_bytes(std::string_view(buffer.data(), n));
  if (ec) {
    logger()->debug("[ProxyServer] peek failed (non-fatal): {}", ec.message());
  } else {
    logger()->debug("[ProxyServer] Peeked {} bytes, captured {} header casings", n, cases.pairs.size());
  }
  co_return cases;
}

asio::awaitable<void> serve(tcp::socket& socket, const Router& router, TrimActivity* activity) {
  const forwarder::OriginalHeaderCases cases = co_await peek_header_cases(socket);
  beast::flat_buffer buffer;
  buffer.reserve(kKeptReadBuffer);
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.header_limit(kRequestHeadLimit);
    // The declared length is judged after the guard and the route, not while the head is parsed.
    parser.body_limit(std::numeric_limits<std::uint64_t>::max());
    auto [head_ec, head_n] = co_await http::async_read_header(socket, buffer, parser, as_tuple(use_awaitable));
    if (head_ec) {
      if (head_ec == http::error::end_of_stream) co_return;  // closed between requests
      logger()->debug("[{}] connection error: {}", "SRV-006", head_ec.message());
      if (is_parse_error(head_ec) && head_ec != http::error::partial_message) {
        co_await write_simple_error(socket, head_ec == http::error::header_limit ? 431 : 400);
        co_await linger_close(socket);
      }
      co_return;
    }

    if (activity) activity->note();
    const auto& head = parser.get();
    HttpRequest request;
    request.method = std::string(head.method_string());
    request.target = std::string(head.target());
    request.version = head.version();
    request.headers.reserve(static_cast<std::size_t>(std::distance(head.begin(), head.end())));
    for (const auto& field : head) request.headers.append(field.name_string(), std::string(field.value()));
    request.header_cases = cases;
    Framing framing;
    framing.version = request.version;
    framing.head_only = request.method == "HEAD";
    framing.close_after = !head.keep_alive();

    std::optional<HttpResponse> answer = router.guard(request);
    std::optional<RouteFunction> route;
    if (!answer) {
      auto matched = router.match(request);
      if (auto* none = std::get_if<NoRoute>(&matched)) {
        answer = std::move(none->response);
      } else {
        route = std::get<RouteFunction>(matched);
      }
    }
    if (route && route_takes_body(*route)) {
      const auto declared = parser.content_length();
      if (declared && *declared > kRequestBodyLimit) {
        // Refused from the declared length: not one body byte is read.
        answer = ProxyError::request_body_too_large(kRequestBodyLimit).into_response();
      } else {
        if (!parser.is_done() && request.version >= 11 && expects_continue(request)) {
          auto [ec, n] = co_await asio::async_write(socket, asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25),
                                                    as_tuple(use_awaitable));
          if (ec) co_return;
        }
        parser.body_limit(kRequestBodyLimit);
        if (declared && *declared > buffer.capacity() - buffer.size()) {
          buffer.reserve(static_cast<std::size_t>(std::min<std::uint64_t>(buffer.size() + *declared, kBodyReadBuffer)));
        }
        auto [body_ec, body_n] = co_await http::async_read(socket, buffer, parser, as_tuple(use_awaitable));
        if (body_ec == http::error::body_limit) {
          answer = ProxyError::request_body_too_large(kRequestBodyLimit).into_response();
        } else if (body_ec) {
          logger()->debug("[{}] connection error: {}", "SRV-006", body_ec.message());
          if (is_parse_error(body_ec) && body_ec != http::error::partial_message) {
            co_await write_simple_error(socket, 400);
            co_await linger_close(socket);
          }
          co_return;
        } else {
          request.body = std::move(parser.get().body());
        }
        // The room the body needed is not kept while its request runs (pipelined bytes stay).
        if (buffer.capacity() > kKeptReadBuffer) {
          buffer.shrink_to_fit();
          buffer.reserve(kKeptReadBuffer);
        }
      }
    }
    const bool body_left = !parser.is_done();
    if (body_left) framing.close_after = true;

    HttpResponse response;
    if (answer) {
      response = std::move(*answer);
    } else if (runs_handler(*route)) {
      auto outcome = co_await (router.call(*route, std::move(request)) || watch_client_close(socket));
      if (outcome.index() == 1) {
        logger()->debug("[ProxyServer] client closed the connection; request cancelled");
        co_return;
      }
      response = std::move(std::get<0>(outcome));
    } else {
      response = co_await router.call(*route, std::move(request));
    }

    bool written = false;
    if (response.stream) {
      auto outcome = co_await (write_streamed(socket, response, framing) || watch_client_close(socket));
      written = outcome.index() == 0 && std::get<0>(outcome);
    } else {
      written = co_await write_whole(socket, response, framing);
    }
    if (activity) activity->note();
    if (!written) co_return;
    // Pipelined bytes stay; the room a large request needed does not.
    if (buffer.capacity() > kKeptReadBuffer) {
      buffer.shrink_to_fit();
      buffer.reserve(kKeptReadBuffer);
    }
    if (framing.close_after) {
      if (body_left) {
        co_await linger_close(socket);
      } else {
        boost::system::error_code ec;
        socket.shutdown(tcp::socket::shutdown_send, ec);
      }
      co_return;
    }
  }
}

}  // namespace

asio::awaitable<void> handle_client_connection(tcp::socket socket, std::shared_ptr<const Router> router,
                                               std::shared_ptr<TrimActivity> activity) {
  boost::system::error_code ec;
  socket.set_option(tcp::no_delay(true), ec);
  // The peeks are synchronous calls after a readiness wait: they must never block the thread.
  socket.non_blocking(true, ec);
  try {
    co_await serve(socket, *router, activity.get());
  } catch (const std::exception& e) {
    logger()->debug("[{}] connection error: {}", "SRV-006", e.what());
  }
  socket.close(ec);
}

}  // namespace vevodaz::proxy
