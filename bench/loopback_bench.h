// What the loopback proxy benches share: a private temporary home, a loopback HTTP/1.1 server loop
// and an upstream with canned answers on it, io_context thread pools, a kept-alive HTTP/1.1 client that times the first body byte and the whole body, and the
// sequential run that compares a proxied path with a direct one.
//
//   BenchHome home("vevodaz-codex-responses");  // HOME, VEVODAZ_TEST_HOME and XDG_* point inside
//   Pool clients(2);
//   Sequential s = run_sequential(clients.io(), port, "/v1/responses", body, "", 400,
//                                 [](const Exchange& e) { return e.status == 200; });
//
// Only bench programs include this. Its code is compiled once, in loopback_bench.cc (the bench
// support library): the Beast reads and writes behind it are heavy to instantiate in every bench.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include "engine/proxy/server/connection_threads.h"

namespace vevodaz::bench {

// A private temporary home, removed at the end: a bench never touches the user's own files.
class BenchHome {
 public:
  explicit BenchHome(const std::string& name);
  ~BenchHome();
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

  LoopbackServer(boost::asio::io_context& io, Serve serve);
  std::uint16_t port() const;
  std::string base() const;

 private:
  boost::asio::awaitable<void> accept();
  boost::asio::awaitable<void> session(boost::asio::ip::tcp::socket socket);

  boost::asio::ip::tcp::acceptor acceptor_;
  const Serve serve_;
};

// Answers `req` on `socket` with `status` and the JSON `body`, kept alive as the request asked;
// false when the write fails. `body` must view a named string or a literal, never a temporary
// string made in the `co_await` expression (g++ 12 copies temporaries passed to a coroutine
// bytewise).
boost::asio::awaitable<bool> write_json(boost::asio::ip::tcp::socket& socket, const LoopbackServer::Request& req,
                                        boost::beast::http::status status, std::string_view body);

// A loopback upstream with canned answers: every POST whose path ends in `path_suffix` gets
// `whole` (JSON), or `streamed` as chunked event-stream parts when its body has "stream":true;
// anything else 404. An upstream that names the streamed method in the path (Gemini) passes
// `stream_suffix`: a POST whose target ends in it is streamed, one ending in `path_suffix` is
// answered whole, whatever the body says. Each streamed part is an HTTP chunk of its own, and
// `parts_per_write` chunks go out in one socket write (1: a write per part; more: the events of a
// busy upstream, several to a read). While `capture` is set it keeps the path, body and
// Authorization of the last request of each kind.
class CannedUpstream {
 public:
  CannedUpstream(boost::asio::io_context& io, std::string path_suffix, std::string whole,
                 std::vector<std::string> streamed, std::string stream_suffix = {}, std::size_t parts_per_write = 1);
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
  boost::asio::awaitable<bool> serve(const LoopbackServer::Request& req, boost::asio::ip::tcp::socket& socket);

  const std::string path_suffix_;
  const std::string stream_suffix_;
  const std::string whole_;
  const std::vector<std::string> streamed_;
  const std::size_t parts_per_write_;
  std::mutex mutex_;
  Seen whole_seen_;
  Seen streamed_seen_;
  std::atomic<std::uint64_t> requests_{0};
  LoopbackServer server_;  // last: it serves from the members above
};

// The threads the app's proxy serves its connections on (a server's `connection_threads`), so a
// bench's server runs as the app's does. A machine that refuses the threads ends the bench.
std::shared_ptr<vevodaz::proxy::ConnectionThreads> connection_threads();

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
double p50(std::vector<double> v);

// The process's user and system CPU time so far.
double cpu_seconds();

// The process's resident set (VmRSS) in MB; 0 when /proc cannot tell.
double resident_mb();

// The highest resident set seen while it lives, read every 5 ms on a thread of its own.
class PeakResident {
 public:
  PeakResident();
  ~PeakResident() { stop(); }
  // Stops sampling; the peak.
  double stop();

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
  explicit Connection(std::uint16_t port);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  // POSTs `body` as JSON (with `authorization` unless empty) and reads the whole answer. The texts
  // must outlive the await (g++ 12 copies temporaries passed to a coroutine bytewise).
  boost::asio::awaitable<Exchange> post(const std::string& target, const std::string& body,
                                        const std::string& authorization);

 private:
  struct State;
  std::uint16_t port_;
  std::unique_ptr<State> state_;
};

struct Sequential {
  double first_p50 = 0;
  double total_p50 = 0;
  double cpu_ms_per_request = 0;
  int wrong = 0;  // answers `right` refused
};

// `runs` requests one after the other on one connection, after five warm-up requests. Each answer
// is judged by `right` after the clock stopped, so the check's own parsing is not counted.
Sequential run_sequential(boost::asio::io_context& io, std::uint16_t port, const std::string& target,
                          const std::string& body, const std::string& authorization, int runs,
                          const std::function<bool(const Exchange&)>& right);

}  // namespace vevodaz::bench
