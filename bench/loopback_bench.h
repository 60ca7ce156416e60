// What the loopback proxy benches share: a private temporary home, a loopback HTTP/1.1 server loop
// and an upstream with canned answers on it, io_context thread pools, a kept-alive HTTP/1.1 client that times the first body byte and the whole body, and the
// sequential run that compares a proxied path with a direct one.
//
//   BenchHome home("vevodaz-codex-responses");  // HOME, VEVODAZ_TEST_HOME and XDG_* point inside
//   Pool clients(2);
//   Sequential s = run_sequential(clients.io(), port, "/v1/responses", body, "", 400,
//                                 [](const Exchange& e) { return e.status == 200; });
//
// Only bench programs include this (it pulls in Beast and Asio).
#pragma once

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <string_view>
#include <mutex>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/write.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/as_tuple.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "engine/proxy/server/connection_threads.h"

namespace vevodaz::bench {

// A private temporary home, removed at the end: a bench never touches the user's own files.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name) {
    std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
    if (!::mkdtemp(pattern.data())) std::abort();
    root_ = pattern;
    for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, root_.c_str(), 1);
    for (auto [var, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
                            std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
      ::setenv(var, (root_ / sub).c_str(), 1);
    }
  }
  ~BenchHome() {
    std::error_code ec;
    std::filesystem::remove_all(root_, ec);
  }
  BenchHome(const BenchHome&) = delete;
  BenchHome& operator=(const BenchHome&) = delete;
  const std::filesystem::path& path() const { return root_; }

 private:
  std::filesystem::path root_;
};

// A loopback HTTP/1.1 server on 127.0.0.1 at a port of the system's choosing. Each connection is
// served on a strand of its own (with TCP_NODELAY), one request after another while it stays open:
// `serve` answers each request on the socket and returns false to drop the connection (a write
// failed). Request bodies have no size limit. `serve` may run on several connections at once.
class LoopbackServer {
 public:
  using Request = boost::beast::http::request<boost::beast::http::string_body>;
  using Serve = std::function<boost::asio::awaitable<bool>(const Request&, boost::asio::ip::tcp::socket&)>;

  LoopbackServer(boost::asio::io_context& io, Serve serve)
      : acceptor_(io, boost::asio::ip::tcp::endpoint(boost::asio::ip::make_address("127.0.0.1"), 0)),
        serve_(std::move(serve)) {
    boost::asio::co_spawn(acceptor_.get_executor(), accept(), boost::asio::detached);
  }
  std::uint16_t port() const { return acceptor_.local_endpoint().port(); }
  std::string base() const { return fmt::format("http://127.0.0.1:{}", port()); }

 private:
  boost::asio::awaitable<void> accept() {
    for (;;) {
      auto [ec, socket] = co_await acceptor_.async_accept(boost::asio::make_strand(acceptor_.get_executor()),
                                                          boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      auto ex = socket.get_executor();
      boost::asio::co_spawn(ex, session(std::move(socket)), boost::asio::detached);
    }
  }
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket) {
    socket.set_option(boost::asio::ip::tcp::no_delay(true));
    boost::beast::flat_buffer buffer;
    for (;;) {
      boost::beast::http::request_parser<boost::beast::http::string_body> parser;
      parser.body_limit(boost::none);
      auto [ec, n] = co_await boost::beast::http::async_read(socket, buffer, parser,
                                                             boost::asio::as_tuple(boost::asio::use_awaitable));
      if (ec) co_return;
      const Request req = parser.release();
      if (!co_await serve_(req, socket)) co_return;
    }
  }

  boost::asio::ip::tcp::acceptor acceptor_;
  const Serve serve_;
};

// Answers `req` on `socket` with `status` and the JSON `body`, kept alive as the request asked;
// false when the write fails. `body` must view a named string or a literal, never a temporary
// string made in the `co_await` expression (g++ 12 copies temporaries passed to a coroutine
// bytewise).
inline boost::asio::awaitable<bool> write_json(boost::asio::ip::tcp::socket& socket, const LoopbackServer::Request& req,
                                               boost::beast::http::status status, std::string_view body) {
  boost::beast::http::response<boost::beast::http::string_body> res{status, req.version()};
  res.set(boost::beast::http::field::content_type, "application/json");
  res.body() = std::string(body);
  res.keep_alive(req.keep_alive());
  res.prepare_payload();
  auto [ec, n] = co_await boost::beast::http::async_write(socket, res, boost::asio::as_tuple(boost::asio::use_awaitable));
  co_return !ec;
}

// A loopback upstream with canned answers: every POST whose path ends in `path_suffix` gets
// `whole` (JSON), or `streamed` as chunked event-stream parts when its body has "stream":true;
// anything else 404. An upstream that names the streamed method in the path (Gemini) passes
// `stream_suffix`: a POST whose target ends in it is streamed, one ending in `path_suffix` is
// answered whole, whatever the body says. While `capture` is set it keeps the path, body and
// Authorization of the last request of each kind.
class CannedUpstream {
 public:
  CannedUpstream(boost::asio::io_context& io, std::string path_suffix, std::string whole,
                 std::vector<std::string> streamed, std::string stream_suffix = {})
      : path_suffix_(std::move(path_suffix)),
        stream_suffix_(std::move(stream_suffix)),
        whole_(std::move(whole)),
        streamed_(std::move(streamed)),
        server_(io, [this](const LoopbackServer::Request& req, boost::asio::ip::tcp::socket& socket) {
          return serve(req, socket);
        }) {}
  std::string base() const { return server_.base(); }
  std::uint16_t port() const { return server_.port(); }
  std::atomic<bool> capture{false};
  struct Seen {
    std::string target;
    std::string body;
    std::string authorization;
  };
  Seen seen(bool stream) {
    std::lock_guard lock(mutex_);
    return stream ? streamed_seen_ : whole_seen_;
  }
  std::uint64_t requests() const { return requests_.load(); }

 private:
  boost::asio::awaitable<bool> serve(const LoopbackServer::Request& req, boost::asio::ip::tcp::socket& socket) {
    ++requests_;
    const std::string_view target = req.target();
    const bool by_path = !stream_suffix_.empty();
    const bool known = req.method() == boost::beast::http::verb::post &&
                       (target.ends_with(path_suffix_) || (by_path && target.ends_with(stream_suffix_)));
    const bool stream = by_path ? target.ends_with(stream_suffix_)
                                : req.body().find(R"("stream":true)") != std::string::npos;
    if (known && capture) {
      std::lock_guard lock(mutex_);
      (stream ? streamed_seen_ : whole_seen_) =
          Seen{std::string(target), req.body(), std::string(req[boost::beast::http::field::authorization])};
    }
    if (!known || !stream) {
      const std::string_view body = known ? std::string_view(whole_) : std::string_view(R"({"error":{"message":"no"}})");
      co_return co_await write_json(
          socket, req, known ? boost::beast::http::status::ok : boost::beast::http::status::not_found, body);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
                      "Transfer-Encoding: chunked\r\n\r\n";
    for (const std::string& part : streamed_) {
      out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
      auto [wec, wn] = co_await boost::asio::async_write(socket, boost::asio::buffer(out), boost::asio::as_tuple(boost::asio::use_awaitable));
      if (wec) co_return false;
      out.clear();
    }
    auto [eec, en] = co_await boost::asio::async_write(socket, boost::asio::buffer(std::string_view("0\r\n\r\n")),
                                                       boost::asio::as_tuple(boost::asio::use_awaitable));
    co_return !eec;
  }

  const std::string path_suffix_;
  const std::string stream_suffix_;
  const std::string whole_;
  const std::vector<std::string> streamed_;
  std::mutex mutex_;
  Seen whole_seen_;
  Seen streamed_seen_;
  std::atomic<std::uint64_t> requests_{0};
  LoopbackServer server_;  // last: it serves from the members above
};

// The threads the app's proxy serves its connections on (a server's `connection_threads`), so a
// bench's server runs as the app's does. A machine that refuses the threads ends the bench.
inline std::shared_ptr<vevodaz::proxy::ConnectionThreads> connection_threads() {
  auto threads = vevodaz::proxy::ConnectionThreads::shared();
  if (!threads) {
    fmt::print(stderr, "connection threads: {}\n", threads.error());
    std::abort();
  }
  return *threads;
}

// An io_context served by `n` threads until destroyed.
class Pool {
 public:
  explicit Pool(int n) : work_(boost::asio::make_work_guard(io_)) {
    for (int i = 0; i < n; ++i) threads_.emplace_back([this] { io_.run(); });
  }
  ~Pool() {
    work_.reset();
    io_.stop();
    for (auto& t : threads_) t.join();
  }
  boost::asio::io_context& io() { return io_; }

 private:
  boost::asio::io_context io_;
  boost::asio::executor_work_guard<boost::asio::io_context::executor_type> work_;
  std::vector<std::thread> threads_;
};

using BenchClock = std::chrono::steady_clock;

inline double us_since(BenchClock::time_point t0) {
  return std::chrono::duration<double, std::micro>(BenchClock::now() - t0).count();
}

// The median (the upper one of an even count); 0 for none.
inline double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// The process's user and system CPU time so far.
inline double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

// The process's resident set (VmRSS) in MB; 0 when /proc cannot tell.
inline double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with("VmRSS:")) {
      kb = std::strtod(line + 6, nullptr);
      break;
    }
  }
  std::fclose(f);
  return kb / 1024.0;
}

// The highest resident set seen while it lives, read every 5 ms on a thread of its own.
class PeakResident {
 public:
  PeakResident() : thread_([this] {
    while (!done_) {
      double now = resident_mb();
      double peak = peak_.load();
      while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }) {}
  ~PeakResident() { stop(); }
  // Stops sampling; the peak.
  double stop() {
    done_ = true;
    if (thread_.joinable()) thread_.join();
    return std::max(peak_.load(), resident_mb());
  }

 private:
  std::atomic<bool> done_{false};
  std::atomic<double> peak_{0};
  std::thread thread_;
};

struct Exchange {
  double first_us = 0;  // the first body byte
  double total_us = 0;  // the whole body
  unsigned status = 0;
  std::string body;
};

// One kept-alive connection to a port on the loopback interface.
class Connection {
 public:
  explicit Connection(std::uint16_t port) : port_(port) {}
  // POSTs `body` as JSON (with `authorization` unless empty) and reads the whole answer. The texts
  // must outlive the await (g++ 12 copies temporaries passed to a coroutine bytewise).
  boost::asio::awaitable<Exchange> post(const std::string& target, const std::string& body,
                                        const std::string& authorization) {
    namespace asio = boost::asio;
    namespace http = boost::beast::http;
    using tcp = asio::ip::tcp;
    if (!stream_) {
      stream_ = std::make_unique<boost::beast::tcp_stream>(co_await asio::this_coro::executor);
      co_await stream_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
      stream_->socket().set_option(tcp::no_delay(true));
    }
    const auto t0 = BenchClock::now();
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    if (!authorization.empty()) req.set(http::field::authorization, authorization);
    req.body() = body;
    req.prepare_payload();
    co_await http::async_write(*stream_, req, asio::use_awaitable);
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(*stream_, buffer_, parser, asio::use_awaitable);
    Exchange out;
    while (!parser.is_done() && parser.get().body().empty()) {
      co_await http::async_read_some(*stream_, buffer_, parser, asio::use_awaitable);
    }
    out.first_us = us_since(t0);
    while (!parser.is_done()) co_await http::async_read_some(*stream_, buffer_, parser, asio::use_awaitable);
    out.total_us = us_since(t0);
    out.status = parser.get().result_int();
    if (!parser.get().keep_alive()) stream_.reset();
    out.body = std::move(parser.get().body());
    co_return out;
  }

 private:
  std::uint16_t port_;
  std::unique_ptr<boost::beast::tcp_stream> stream_;
  boost::beast::flat_buffer buffer_;
};

struct Sequential {
  double first_p50 = 0;
  double total_p50 = 0;
  double cpu_ms_per_request = 0;
  int wrong = 0;  // answers `right` refused
};

// `runs` requests one after the other on one connection, after five warm-up requests. Each answer
// is judged by `right` after the clock stopped, so the check's own parsing is not counted.
inline Sequential run_sequential(boost::asio::io_context& io, std::uint16_t port, const std::string& target,
                                 const std::string& body, const std::string& authorization, int runs,
                                 const std::function<bool(const Exchange&)>& right) {
  Connection connection(port);
  auto one = [&] {
    return boost::asio::co_spawn(io, connection.post(target, body, authorization), boost::asio::use_future).get();
  };
  for (int i = 0; i < 5; ++i) (void)one();
  std::vector<double> first;
  std::vector<double> total;
  Sequential out;
  std::vector<Exchange> answers;
  answers.reserve(static_cast<std::size_t>(runs));
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < runs; ++i) {
    answers.push_back(one());
    first.push_back(answers.back().first_us);
    total.push_back(answers.back().total_us);
  }
  out.cpu_ms_per_request = (cpu_seconds() - cpu0) * 1000.0 / runs;
  for (const Exchange& e : answers) {
    if (!right(e)) ++out.wrong;
  }
  out.first_p50 = p50(std::move(first));
  out.total_p50 = p50(std::move(total));
  return out;
}

}  // namespace vevodaz::bench
