// The local proxy's server path under load, and the event-stream splitter by chunk size.
//
// The load run serves POST "/v1/messages" with a 1 KB body against a loopback upstream that
// answers 1 KB of JSON, once directly and once through the proxy server, side by side in one
// process: the added latency (p50, p99 at concurrency 1) and the throughput at concurrency 64.
// Until the forwarder exists, the proxy's messages route relays over a pool of kept-alive
// upstream connections, which is the server-side cost the forwarder will sit on. The idle
// resident memory is read after the server started and before any request.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>

#include "bench/loopback_bench.h"
#include "engine/proxy/server/route_handlers.h"
#include "engine/proxy/server/server.h"
#include "engine/proxy/sse.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using namespace vevodaz::proxy;

// The fixed text around the filler is 67 bytes before and 4 after, so the body is 67 + 944 + 4 =
// 1015 bytes, just under 1 KB.
const std::string kRequestBody = R"({"model":"m","max_tokens":16,"messages":[{"role":"user","content":")" +
                                 std::string(1024 - 80, 'x') + R"("}]})";
// Comes to 63 + 944 + 4 = 1011 bytes. The load clients compare the size of each answer with this
// string, so the relay has to pass the body on unchanged.
const std::string kResponseBody = R"({"id":"msg","type":"message","content":[{"type":"text","text":")" +
                                  std::string(1024 - 80, 'y') + R"("}]})";

using vevodaz::bench::Pool;

// The upstream: answers every request with 1 KB of JSON on kept-alive connections.
class Upstream {
 public:
  explicit Upstream(asio::io_context& io)
      : server_(io, [](const vevodaz::bench::LoopbackServer::Request& req, tcp::socket& socket) {
          return vevodaz::bench::write_json(socket, req, http::status::ok, kResponseBody);
        }) {}
  std::uint16_t port() const { return server_.port(); }

 private:
  vevodaz::bench::LoopbackServer server_;
};

// The bench-only relay of the messages route: each call borrows a kept-alive upstream
// connection from a pool, sends the body on, and answers with the upstream's body.
class RelayHandlers : public RouteHandlers {
 public:
  explicit RelayHandlers(std::uint16_t upstream_port) : port_(upstream_port) {}

  // Each failure returns before give_back, so the unique_ptr closes the connection and a broken
  // stream never gets back into the pool.
  asio::awaitable<HandlerResult> messages_for_app(const ProxyState&, HttpRequest request, vevodaz::AppType,
                                                  std::string_view, std::string_view) override {
    auto ex = co_await asio::this_coro::executor;
    std::unique_ptr<beast::tcp_stream> stream = take();
    // A connection is opened only when none is idle, so the pool grows to the largest number of
    // calls that overlapped and is never trimmed.
    if (!stream) {
      stream = std::make_unique<beast::tcp_stream>(ex);
      // as_tuple hands the error back as a value, which lets a failed connect become a ProxyError
      // instead of an exception.
      auto [ec] = co_await stream->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_),
                                                 asio::as_tuple(asio::use_awaitable));
      if (ec) co_return std::unexpected(ProxyError::forward_failed(ec.message()));
      stream->socket().set_option(tcp::no_delay(true));
    }
    http::request<http::string_body> up{http::verb::post, "/v1/messages", 11};
    up.set(http::field::host, "127.0.0.1");
    up.set(http::field::content_type, "application/json");
    up.body() = std::move(request.body);
    // Sets Content-Length from the body, so it has to come after the body is assigned.
    up.prepare_payload();
    auto [wec, wn] = co_await http::async_write(*stream, up, asio::as_tuple(asio::use_awaitable));
    if (wec) co_return std::unexpected(ProxyError::forward_failed(wec.message()));
    beast::flat_buffer buffer;
    http::response<http::string_body> res;
    auto [rec, rn] = co_await http::async_read(*stream, buffer, res, asio::as_tuple(asio::use_awaitable));
    if (rec) co_return std::unexpected(ProxyError::forward_failed(rec.message()));
    // Returned only once the whole response has been read. A stream given back earlier would let
    // the next borrower read the rest of this answer as its own.
    give_back(std::move(stream));
    // Only the status and the body are passed on; the upstream's headers are dropped.
    HttpResponse answer = HttpResponse::json(static_cast<std::uint16_t>(res.result_int()), std::move(res.body()));
    co_return answer;
  }

 private:
  // Takes the most recently returned stream, or null when none is idle, which tells the caller to
  // connect. The lock covers just the vector operation and is never held across a co_await.
  std::unique_ptr<beast::tcp_stream> take() {
    std::lock_guard lock(mutex_);
    if (idle_.empty()) return nullptr;
    auto s = std::move(idle_.back());
    idle_.pop_back();
    return s;
  }
  void give_back(std::unique_ptr<beast::tcp_stream> s) {
    std::lock_guard lock(mutex_);
    idle_.push_back(std::move(s));
  }
  std::uint16_t port_;
  // Guards idle_, since one handler object serves all connections and their calls may run on
  // different threads.
  std::mutex mutex_;
  std::vector<std::unique_ptr<beast::tcp_stream>> idle_;
};

struct LoadResult {
  // In microseconds, one entry per request. run_load sorts them ascending before it returns, and
  // percentile relies on that order.
  std::vector<double> latencies_us;
  double seconds = 0;
};

// `clients` connections, each sending `per_client` requests one after the other.
LoadResult run_load(std::uint16_t port, int clients, int per_client) {
  Pool pool(2);
  // Built once before the clock starts and shared read-only by the clients, so building the
  // request is not part of any latency.
  const std::string request = "POST /v1/messages HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/json\r\n"
                              "Content-Length: " + std::to_string(kRequestBody.size()) + "\r\n\r\n" + kRequestBody;
  std::mutex mutex;
  LoadResult result;
  // The coroutine reaches its captures through this lambda object, so the lambda and the locals it
  // refers to must outlive every client. Waiting on all the futures below ensures that.
  auto client = [&]() -> asio::awaitable<void> {
    tcp::socket socket(co_await asio::this_coro::executor);
    co_await socket.async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), asio::use_awaitable);
    socket.set_option(tcp::no_delay(true));
    beast::flat_buffer buffer;
    // Each client collects its own samples and takes the mutex once at the end, so the clients do
    // not contend for it while measuring.
    std::vector<double> mine;
    mine.reserve(per_client);
    for (int i = 0; i < per_client; ++i) {
      const auto t0 = std::chrono::steady_clock::now();
      co_await asio::async_write(socket, asio::buffer(request), asio::use_awaitable);
      http::response<http::string_body> res;
      co_await http::async_read(socket, buffer, res, asio::use_awaitable);
      // A wrong answer ends the process, because a fast error response would otherwise count as a
      // good latency.
      if (res.result_int() != 200 || res.body().size() != kResponseBody.size()) std::abort();
      mine.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
    }
    std::lock_guard lock(mutex);
    result.latencies_us.insert(result.latencies_us.end(), mine.begin(), mine.end());
  };
  // Started before the clients connect, so the throughput includes connection setup.
  const auto start = std::chrono::steady_clock::now();
  std::vector<std::future<void>> running;
  for (int c = 0; c < clients; ++c) {
    running.push_back(asio::co_spawn(asio::make_strand(pool.io()), client(), asio::use_future));
  }
  // get() rethrows what a client threw. After the last one no client touches the result, so it can
  // be read without the mutex.
  for (auto& f : running) f.get();
  result.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  std::sort(result.latencies_us.begin(), result.latencies_us.end());
  return result;
}

// Rounds the rank down without interpolating: for 5000 samples, p99 is index 0.99 * 4999 =
// 4949.01, so 4949. An empty input gives 0.
double percentile(const std::vector<double>& sorted, double p) {
  if (sorted.empty()) return 0;
  const auto i = static_cast<std::size_t>(p * static_cast<double>(sorted.size() - 1));
  return sorted[i];
}

double rss_mb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    // The line gives the value in kB after a six-character label; stod skips the blanks and stops
    // at the unit, so 20480 kB gives 20 MB.
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

void BM_ProxyServerLoad(benchmark::State& state) {
  const double rss_before = rss_mb();
  Pool upstream_pool(2);
  Upstream upstream(upstream_pool.io());
  Pool server_pool(4);
  ProxyServerOptions options;
  options.handlers = std::make_shared<RelayHandlers>(upstream.port());
  options.client_host = [] { return std::optional<std::string>(); };
  options.connection_threads = vevodaz::bench::connection_threads();
  // Port 0 lets the system pick a free port; the real one comes back in info->port.
  ProxyServer server(ProxyConfig{"127.0.0.1", 0, false}, nullptr, nullptr, options);
  auto info = asio::co_spawn(server_pool.io(), server.start(), asio::use_future).get();
  if (!info) {
    state.SkipWithError(info.error().to_string().c_str());
    return;
  }
  // The upstream is already running here, so the growth since rss_before covers it as well as the
  // proxy server.
  const double rss_idle = rss_mb();
  for (auto _ : state) {
    // Warm both paths (connections, pools) before measuring.
    run_load(upstream.port(), 4, 200);
    run_load(info->port, 4, 200);
    const auto direct1 = run_load(upstream.port(), 1, 5000);
    const auto proxied1 = run_load(info->port, 1, 5000);
    const auto direct64 = run_load(upstream.port(), 64, 300);
    // Warm-up used 4 clients, so the relay opens most of its connections for this load inside the
    // measured run. The sample count is 64 * 300 = 19200.
    const auto proxied64 = run_load(info->port, 64, 300);
    state.counters["c1_direct_p50_us"] = percentile(direct1.latencies_us, 0.5);
    state.counters["c1_proxy_p50_us"] = percentile(proxied1.latencies_us, 0.5);
    // A difference between two percentiles, not a percentile of per-request differences, so noise
    // can make it negative.
    state.counters["c1_added_p50_us"] =
        percentile(proxied1.latencies_us, 0.5) - percentile(direct1.latencies_us, 0.5);
    state.counters["c1_added_p99_us"] =
        percentile(proxied1.latencies_us, 0.99) - percentile(direct1.latencies_us, 0.99);
    state.counters["c64_direct_rps"] = static_cast<double>(direct64.latencies_us.size()) / direct64.seconds;
    state.counters["c64_proxy_rps"] = static_cast<double>(proxied64.latencies_us.size()) / proxied64.seconds;
    state.counters["c64_proxy_p50_us"] = percentile(proxied64.latencies_us, 0.5);
  }
  state.counters["rss_idle_server_mb"] = rss_idle;
  state.counters["rss_before_server_mb"] = rss_before;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  (void)asio::co_spawn(server_pool.io(), server.stop(), asio::use_future).get();
}
// One iteration is the whole measurement, and a second would overwrite the counters. Real time is
// used because the work happens on other threads.
BENCHMARK(BM_ProxyServerLoad)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// A realistic stream: 2000 events of ~120 bytes, many with multi-byte text.
const std::string& sse_stream() {
  static const std::string s = [] {
    std::string out;
    for (int i = 0; i < 2000; ++i) {
      out += "event: content_block_delta\ndata: {\"type\":\"content_block_delta\",\"index\":0,\"delta\":"
             "{\"type\":\"text_delta\",\"text\":\"chunk ";
      out += std::to_string(i);
      // Every third event carries three-byte UTF-8 characters, which small chunks cut in the
      // middle. The blank line ends the event.
      out += i % 3 == 0 ? " 价格 €\"}}\n\n" : " plain\"}}\n\n";
    }
    return out;
  }();
  return s;
}

void BM_SseBufferByChunkSize(benchmark::State& state) {
  const std::string& stream = sse_stream();
  const auto chunk = static_cast<std::size_t>(state.range(0));
  std::size_t blocks = 0;
  for (auto _ : state) {
    // A new buffer per iteration, so no state carries over from the previous pass.
    sse::SseBuffer buffer;
    for (std::size_t pos = 0; pos < stream.size(); pos += chunk) {
      buffer.push_bytes(std::string_view(stream).substr(pos, chunk));
      // Drained after every push, since a chunk may complete no event or many: one byte usually
      // completes none, while 4096 bytes hold about 30.
      while (auto block = buffer.next_block()) {
        benchmark::DoNotOptimize(block->data());
        ++blocks;
      }
    }
  }
  benchmark::DoNotOptimize(blocks);
  // Reported as bytes per second, which makes the chunk sizes comparable although they need very
  // different numbers of pushes.
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(stream.size()));
}
BENCHMARK(BM_SseBufferByChunkSize)->Arg(1)->Arg(7)->Arg(64)->Arg(512)->Arg(4096)->Arg(65536);

}  // namespace
