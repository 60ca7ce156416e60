/*
 * Runs both ends of a benchmark over real loopback sockets and measures what passes between them.
 * A server coroutine accepts connections and hands each parsed request to a callback, which for
 * the canned upstream picks a fixed answer and writes it whole or in chunks. On the other side, a
 * client posts over a connection it keeps between calls, and the sequential runner blocks on one
 * post after another, then reduces the timings to medians and CPU per request. CPU and memory
 * figures are for the whole process, so client, upstream and any server running in it are counted
 * together.
 */
#include "bench/loopback_bench.h"

#include <stdio.h>
#include <stdlib.h>
#include <sys/resource.h>

#include <algorithm>
#include <cstdlib>

#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

namespace vevodaz::bench {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Changes the environment of the whole process, so construct it before other threads start or
// anything reads these variables. mkdtemp replaces the X's in place, hence the mutable string. The
// XDG subdirectories are only named here, not created.
BenchHome::BenchHome(const std::string& name) {
  std::string pattern = (std::filesystem::temp_directory_path() / (name + "-XXXXXX")).string();
  if (!::mkdtemp(pattern.data())) std::abort();
  root_ = pattern;
  for (const char* var : {"VEVODAZ_TEST_HOME", "HOME"}) ::setenv(var, root_.c_str(), 1);
  for (auto [var, sub] : {std::pair{"XDG_CONFIG_HOME", ".config"}, std::pair{"XDG_DATA_HOME", ".local/share"},
                          std::pair{"XDG_CACHE_HOME", ".cache"}, std::pair{"XDG_STATE_HOME", ".local/state"}}) {
    ::setenv(var, (root_ / sub).c_str(), 1);
  }
}

BenchHome::~BenchHome() {
  // The error_code overload keeps a failed removal from throwing out of the destructor. The
  // environment variables still name the removed directory afterwards.
  std::error_code ec;
  std::filesystem::remove_all(root_, ec);
}

LoopbackServer::LoopbackServer(asio::io_context& io, Serve serve)
    : acceptor_(io, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)), serve_(std::move(serve)) {
  // The detached coroutine uses this object's members, so the server must outlive the running of
  // its io_context.
  asio::co_spawn(acceptor_.get_executor(), accept(), asio::detached);
}

std::uint16_t LoopbackServer::port() const { return acceptor_.local_endpoint().port(); }

std::string LoopbackServer::base() const { return fmt::format("http://127.0.0.1:{}", port()); }

asio::awaitable<void> LoopbackServer::accept() {
  for (;;) {
    auto [ec, socket] =
        co_await acceptor_.async_accept(asio::make_strand(acceptor_.get_executor()), asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    auto ex = socket.get_executor();
    asio::co_spawn(ex, session(std::move(socket)), asio::detached);
  }
}

asio::awaitable<void> LoopbackServer::session(tcp::socket socket) {
  socket.set_option(tcp::no_delay(true));
  // Lives outside the loop because a read may take in bytes of the next request, which the next
  // parser must find here. The parser is made anew each time, since one parser handles one
  // message.
  boost::beast::flat_buffer buffer;
  for (;;) {
    http::request_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    auto [ec, n] = co_await http::async_read(socket, buffer, parser, asio::as_tuple(asio::use_awaitable));
    if (ec) co_return;
    // Held in the coroutine frame, so the reference passed to the callback stays valid until its
    // answer is finished.
    const Request req = parser.release();
    if (!co_await serve_(req, socket)) co_return;
  }
}

asio::awaitable<bool> write_json(tcp::socket& socket, const LoopbackServer::Request& req, http::status status,
                                 std::string_view body) {
  http::response<http::string_body> res{status, req.version()};
  res.set(http::field::content_type, "application/json");
  res.body() = std::string(body);
  res.keep_alive(req.keep_alive());
  // Sets Content-Length from the body, so it has to follow the assignment of the body.
  res.prepare_payload();
  auto [ec, n] = co_await http::async_write(socket, res, asio::as_tuple(asio::use_awaitable));
  co_return !ec;
}

CannedUpstream::CannedUpstream(asio::io_context& io, std::string path_suffix, std::string whole,
                               std::vector<std::string> streamed, std::string stream_suffix,
                               std::size_t parts_per_write)
    : path_suffix_(std::move(path_suffix)),
      stream_suffix_(std::move(stream_suffix)),
      whole_(std::move(whole)),
      streamed_(std::move(streamed)),
      parts_per_write_(std::max<std::size_t>(parts_per_write, 1)),
      server_(io, [this](const LoopbackServer::Request& req, tcp::socket& socket) { return serve(req, socket); }) {}

asio::awaitable<bool> CannedUpstream::serve(const LoopbackServer::Request& req, tcp::socket& socket) {
  ++requests_;
  const std::string_view target = req.target();
  const bool by_path = !stream_suffix_.empty();
  const bool known =
      req.method() == http::verb::post && (target.ends_with(path_suffix_) || (by_path && target.ends_with(stream_suffix_)));
  // Without a stream suffix the choice rests on the exact bytes "stream":true, with no space after
  // the colon.
  const bool stream =
      by_path ? target.ends_with(stream_suffix_) : req.body().find(R"("stream":true)") != std::string::npos;
  if (known && capture) {
    // Connections may be served on several threads, so the lock guards the stored request against
    // seen(). It is released before the first co_await.
    std::lock_guard lock(mutex_);
    (stream ? streamed_seen_ : whole_seen_) =
        Seen{std::string(target), req.body(), std::string(req[http::field::authorization])};
  }
  if (!known || !stream) {
    const std::string_view body = known ? std::string_view(whole_) : std::string_view(R"({"error":{"message":"no"}})");
    co_return co_await write_json(socket, req, known ? http::status::ok : http::status::not_found, body);
  }
  std::string out =
      "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nCache-Control: no-cache\r\n"
      "Transfer-Encoding: chunked\r\n\r\n";
  // Parts gather in `out` until a batch is full or the last part is reached: 5 parts at 2 per
  // write go out after indexes 1, 3 and 4. The response head travels with the first batch. Sizes
  // are in hex, so a 26-byte part starts with 1a.
  for (std::size_t i = 0; i < streamed_.size(); ++i) {
    const std::string& part = streamed_[i];
    out += fmt::format("{:x}\r\n", part.size()) + part + "\r\n";
    if ((i + 1) % parts_per_write_ != 0 && i + 1 != streamed_.size()) continue;
    auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (wec) co_return false;
    out.clear();
  }
  // The zero-size chunk ends the body, which lets the client reuse the connection for its next
  // request.
  auto [eec, en] =
      co_await asio::async_write(socket, asio::buffer(std::string_view("0\r\n\r\n")), asio::as_tuple(asio::use_awaitable));
  co_return !eec;
}

std::shared_ptr<proxy::ConnectionThreads> connection_threads() {
  auto threads = proxy::ConnectionThreads::shared();
  if (!threads) {
    fmt::print(stderr, "connection threads: {}\n", threads.error());
    std::abort();
  }
  return *threads;
}

// Takes a copy because sorting reorders it. For 4, 1, 3, 2 the sorted index 4 / 2 = 2 gives 3.
double p50(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double cpu_seconds() {
  rusage usage{};
  ::getrusage(RUSAGE_SELF, &usage);
  auto seconds = [](const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

double resident_mb() {
  std::FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  double kb = 0;
  while (std::fgets(line, sizeof line, f)) {
    if (std::string_view(line).starts_with("VmRSS:")) {
      // Skips the six characters of "VmRSS:"; strtod passes over the blanks and stops before the
      // unit. 2048 kB comes back as 2.
      kb = std::strtod(line + 6, nullptr);
      break;
    }
  }
  std::fclose(f);
  return kb / 1024.0;
}

PeakResident::PeakResident()
    : thread_([this] {
        while (!done_) {
          double now = resident_mb();
          double peak = peak_.load();
          // A failed exchange reloads `peak`, so the loop ends once the stored value is at least
          // `now`.
          while (now > peak && !peak_.compare_exchange_weak(peak, now)) {
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
      }) {}

// Can be called again, as the destructor does, because join is guarded by joinable(). The wait may
// last for the rest of a 5 ms sleep. One more reading at the end catches growth since the last
// sample.
double PeakResident::stop() {
  done_ = true;
  if (thread_.joinable()) thread_.join();
  return std::max(peak_.load(), resident_mb());
}

// Survives between posts: a null stream means not connected, and the buffer keeps bytes read ahead
// of the parser.
struct Connection::State {
  std::unique_ptr<boost::beast::tcp_stream> stream;
  boost::beast::flat_buffer buffer;
};

Connection::Connection(std::uint16_t port) : port_(port), state_(std::make_unique<State>()) {}

// Defined here, where State is complete, as unique_ptr needs that to delete it.
Connection::~Connection() = default;

asio::awaitable<Exchange> Connection::post(const std::string& target, const std::string& body,
                                           const std::string& authorization) {
  auto& stream = state_->stream;
  // Connects on first use or after the peer closed. The clock starts later, so connecting is not
  // part of either time. Network errors in this method are thrown.
  if (!stream) {
    stream = std::make_unique<boost::beast::tcp_stream>(co_await asio::this_coro::executor);
    co_await stream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
    stream->socket().set_option(tcp::no_delay(true));
  }
  const auto t0 = BenchClock::now();
  http::request<http::string_body> req{http::verb::post, target, 11};
  req.set(http::field::host, "127.0.0.1");
  req.set(http::field::content_type, "application/json");
  if (!authorization.empty()) req.set(http::field::authorization, authorization);
  req.body() = body;
  req.prepare_payload();
  co_await http::async_write(*stream, req, asio::use_awaitable);
  http::response_parser<http::string_body> parser;
  parser.body_limit(boost::none);
  co_await http::async_read_header(*stream, state_->buffer, parser, asio::use_awaitable);
  Exchange out;
  // Reads piecewise until some body bytes have arrived. An answer with an empty body leaves
  // through is_done(), and its first-byte time is then the end of the message.
  while (!parser.is_done() && parser.get().body().empty()) {
    co_await http::async_read_some(*stream, state_->buffer, parser, asio::use_awaitable);
  }
  out.first_us = us_since(t0);
  while (!parser.is_done()) co_await http::async_read_some(*stream, state_->buffer, parser, asio::use_awaitable);
  out.total_us = us_since(t0);
  out.status = parser.get().result_int();
  // If the answer rules out keep-alive, dropping the stream makes the next post connect again.
  if (!parser.get().keep_alive()) stream.reset();
  out.body = std::move(parser.get().body());
  co_return out;
}

// Blocks the calling thread on each future, so other threads must be running `io`. `runs` must be
// positive, as it is a divisor. An exception from a post is rethrown here by get().
Sequential run_sequential(asio::io_context& io, std::uint16_t port, const std::string& target, const std::string& body,
                          const std::string& authorization, int runs, const std::function<bool(const Exchange&)>& right) {
  Connection connection(port);
  auto one = [&] { return asio::co_spawn(io, connection.post(target, body, authorization), asio::use_future).get(); };
  // The first of these opens the connection, and their results are discarded before the CPU
  // reading starts.
  for (int i = 0; i < 5; ++i) (void)one();
  std::vector<double> first;
  std::vector<double> total;
  Sequential out;
  std::vector<Exchange> answers;
  // Reserved up front so that storing answers does not reallocate the vector while CPU time is
  // being counted.
  answers.reserve(static_cast<std::size_t>(runs));
  const double cpu0 = cpu_seconds();
  for (int i = 0; i < runs; ++i) {
    answers.push_back(one());
    first.push_back(answers.back().first_us);
    total.push_back(answers.back().total_us);
  }
  // Taken before the answers are judged. For example, 0.8 s of CPU over 400 runs gives 2 ms per
  // request.
  out.cpu_ms_per_request = (cpu_seconds() - cpu0) * 1000.0 / runs;
  for (const Exchange& e : answers) {
    if (!right(e)) ++out.wrong;
  }
  out.first_p50 = p50(std::move(first));
  out.total_p50 = p50(std::move(total));
  return out;
}

}  // namespace vevodaz::bench
