// The upstream clients of the forwarder against a loopback upstream, beside a direct client.
//
// One run, sequential requests (concurrency 1), bodies of 1 KB and 400 KB, whole and streamed:
//   - whole: time from sending the request to holding the whole body;
//   - streamed: time to the first body chunk (the upstream writes a small first event at once, then
//     the rest in 16 KB chunks), and to the end.
// Clients: "direct" (plain Beast, one kept-alive connection; the baseline of the pooled client),
// "direct-fresh" (plain Beast, a new connection per request; the baseline of the raw client, which
// opens one per request by design), "pooled" (http_client, curl) and "raw" (the raw HTTP/1.1
// client) and "forwarder" (the whole `RequestForwarder::forward_with_retry` path for an Anthropic
// key provider through a test adapter, filters off, a new forwarder per request as the handlers
// build one). Reported: p50 and the added p50 against the baseline, in microseconds; the forwarder
// also against the client it chose. Logging is set to errors only, so console output is not timed.
// Memory: 32 streams of 8 MB each are opened and read up to their first chunk, then left unread;
// the process's resident memory growth per stream is reported (a reader that stops must stop the
// transfer, so this stays near the clients' fixed buffers whatever the body size).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <memory>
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
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/loopback_bench.h"
#include "engine/proxy/forwarder/forwarder.h"
#include "engine/proxy/state.h"

#include "engine/proxy/upstream/http_client.h"
#include "engine/proxy/upstream/hyper_client.h"
#include "engine/proxy/upstream/raw_client.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using namespace vevodaz::proxy;

constexpr std::size_t kChunk = 16 * 1024;

using vevodaz::bench::p50;
using vevodaz::bench::Pool;
using vevodaz::bench::us_since;

// Answers "/whole/{n}" with n bytes of JSON (Content-Length) and "/stream/{n}" with an event
// stream of n bytes: a small first event at once, then 16 KB chunks. Keeps connections alive.
class Upstream {
 public:
  explicit Upstream(asio::io_context& io)
      : server_(io, [this](const vevodaz::bench::LoopbackServer::Request& req, tcp::socket& socket) {
          return serve(req, socket);
        }) {}
  std::string base() const { return server_.base(); }
  std::uint64_t streamed_bytes() const { return streamed_.load(); }

 private:
  asio::awaitable<bool> serve(const vevodaz::bench::LoopbackServer::Request& req, tcp::socket& socket) {
    std::string_view target = req.target();
    const bool stream = target.starts_with("/stream/");
    const std::size_t size = std::stoul(std::string(target.substr(target.rfind('/') + 1)));
    if (!stream) {
      const std::string body(size, 'y');
      co_return co_await vevodaz::bench::write_json(socket, req, http::status::ok, body);
    }
    std::string out = "HTTP/1.1 200 OK\r\nContent-Type: text/event-stream\r\nTransfer-Encoding: chunked\r\n\r\n";
    const std::string first = "data: first\n\n";
    out += fmt::format("{:x}\r\n{}\r\n", first.size(), first);
    auto [hec, hn] = co_await asio::async_write(socket, asio::buffer(out), asio::as_tuple(asio::use_awaitable));
    if (hec) co_return false;
    std::size_t sent = first.size();
    const std::string piece(kChunk, 'z');
    while (sent < size) {
      std::size_t len = std::min(kChunk, size - sent);
      std::string frame = fmt::format("{:x}\r\n", len) + piece.substr(0, len) + "\r\n";
      auto [wec, wn] = co_await asio::async_write(socket, asio::buffer(frame), asio::as_tuple(asio::use_awaitable));
      if (wec) co_return false;
      sent += len;
      streamed_ += len;
    }
    auto [eec, en] = co_await asio::async_write(socket, asio::buffer(std::string("0\r\n\r\n")),
                                                asio::as_tuple(asio::use_awaitable));
    co_return !eec;
  }

  std::atomic<std::uint64_t> streamed_{0};
  vevodaz::bench::LoopbackServer server_;  // last: it serves from the members above
};

const std::string kBody = R"({"model":"m","messages":[{"role":"user","content":"hi"}]})";

struct Timing {
  double first_us = 0;  // streamed: first chunk
  double total_us = 0;
};

// The direct client: one Beast connection, kept alive unless `fresh`.
class Direct {
 public:
  Direct(std::uint16_t port, bool fresh) : port_(port), fresh_(fresh) {}
  asio::awaitable<Timing> run(std::string target, bool stream) {
    auto t0 = Clock::now();
    if (!stream_ || fresh_) {
      stream_ = std::make_unique<beast::tcp_stream>(co_await asio::this_coro::executor);
      co_await stream_->async_connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port_), asio::use_awaitable);
      stream_->socket().set_option(tcp::no_delay(true));
    }
    http::request<http::string_body> req{http::verb::post, target, 11};
    req.set(http::field::host, "127.0.0.1");
    req.set(http::field::content_type, "application/json");
    req.body() = kBody;
    req.prepare_payload();
    co_await http::async_write(*stream_, req, asio::use_awaitable);
    beast::flat_buffer buffer;
    http::response_parser<http::string_body> parser;
    parser.body_limit(boost::none);
    co_await http::async_read_header(*stream_, buffer, parser, asio::use_awaitable);
    Timing t;
    while (!parser.is_done() && parser.get().body().empty()) {
      co_await http::async_read_some(*stream_, buffer, parser, asio::use_awaitable);
    }
    t.first_us = us_since(t0);
    while (!parser.is_done()) co_await http::async_read_some(*stream_, buffer, parser, asio::use_awaitable);
    t.total_us = us_since(t0);
    co_return t;
  }

 private:
  std::uint16_t port_;
  bool fresh_;
  std::unique_ptr<beast::tcp_stream> stream_;
};

HeaderMap request_headers() {
  HeaderMap h;
  h.append("host", "127.0.0.1");
  h.append("content-type", "application/json");
  return h;
}

// Reads a response body: time to its first chunk and to its end.
asio::awaitable<Timing> drain(ProxyResponse answer, Clock::time_point t0) {
  auto body = std::move(answer).bytes_stream();
  Timing t;
  bool first = true;
  for (;;) {
    auto item = co_await body->next();
    if (!item || !*item) break;
    if (first) t.first_us = us_since(t0);
    first = false;
  }
  t.total_us = us_since(t0);
  co_return t;
}

asio::awaitable<Timing> pooled(std::string url) {
  auto t0 = Clock::now();
  http_client::Request req;
  req.method = "POST";
  req.url = std::move(url);
  req.headers = request_headers();
  req.body = kBody;
  const http_client::Client client = http_client::get_for_url(req.url);
  auto answer = co_await client.send(std::move(req));
  if (!answer) throw std::runtime_error(answer.error().describe());
  co_return co_await drain(std::move(*answer), t0);
}

asio::awaitable<Timing> raw(std::string url) {
  auto t0 = Clock::now();
  const HeaderMap headers = request_headers();
  const forwarder::OriginalHeaderCases cases;
  auto answer = co_await hyper_client::send_raw_request(url, "POST", headers, cases, kBody);
  if (!answer) throw std::runtime_error(answer.error().to_string());
  co_return co_await drain(std::move(*answer), t0);
}

// An Anthropic key provider family: the provider's settings "base_url", an "x-api-key" header.
class BenchAdapter final : public forwarder::ProviderAdapter {
 public:
  std::string_view name() const override { return "Claude"; }
  std::expected<std::string, ProxyError> extract_base_url(const vevodaz::Provider& provider) const override {
    return std::string(provider.settings_config.at("base_url").as_string());
  }
  std::optional<forwarder::AuthInfo> extract_auth(const vevodaz::Provider&) const override {
    return forwarder::AuthInfo{"sk-bench-key-0123456789", std::nullopt, forwarder::AuthStrategy::Anthropic};
  }
  std::string build_url(std::string_view base, std::string_view endpoint) const override {
    return std::string(base) + std::string(endpoint);
  }
  std::expected<forwarder::AuthHeaders, ProxyError> get_auth_headers(const forwarder::AuthInfo& auth) const override {
    return forwarder::AuthHeaders{{"x-api-key", auth.api_key}};
  }
  std::optional<forwarder::ClaudeProviderType> provider_type(const vevodaz::Provider&) const override {
    return forwarder::ClaudeProviderType::Claude;
  }
};

// What every forwarded request of the bench shares: the proxy state, the seams, one provider.
struct ForwardingSetup {
  explicit ForwardingSetup(const std::string& base) {
    settings.state = ProxyState::create(ProxyConfig{}, nullptr, nullptr);
    settings.current_provider_id = "p";
    settings.auto_failover_enabled = true;
    settings.max_provider_attempts = 1;
    seams = forwarder::ForwarderSeams::interim();
    seams.claude_adapter = std::make_shared<BenchAdapter>();
    vevodaz::Provider p;
    p.id = "p";
    p.name = "Bench";
    p.settings_config = boost::json::object{{"base_url", base}};
    chain.push_back(std::move(p));
    whole_body = boost::json::object{
        {"model", "m"}, {"messages", boost::json::array{boost::json::object{{"role", "user"}, {"content", "hi"}}}}};
    stream_body = whole_body;
    stream_body.as_object()["stream"] = true;
    headers = request_headers();
  }
  forwarder::ForwarderSettings settings;
  forwarder::ForwarderSeams seams;
  std::vector<vevodaz::Provider> chain;
  boost::json::value whole_body;
  boost::json::value stream_body;
  HeaderMap headers;
};

asio::awaitable<std::shared_ptr<BodyStream>> forward_open(const ForwardingSetup* setup, std::string endpoint,
                                                          bool stream) {
  forwarder::RequestForwarder f(setup->settings, setup->seams);
  auto outcome = co_await f.forward_with_retry("POST", endpoint, stream ? setup->stream_body : setup->whole_body,
                                               setup->headers, {}, vevodaz::AppType::Claude, setup->chain);
  if (!outcome) throw std::runtime_error(outcome.error().error.to_string());
  co_return std::move(outcome->response).bytes_stream();
}

asio::awaitable<Timing> forwarded(const ForwardingSetup* setup, std::string endpoint, bool stream) {
  auto t0 = Clock::now();
  forwarder::RequestForwarder f(setup->settings, setup->seams);
  auto outcome = co_await f.forward_with_retry("POST", endpoint, stream ? setup->stream_body : setup->whole_body,
                                               setup->headers, {}, vevodaz::AppType::Claude, setup->chain);
  if (!outcome) throw std::runtime_error(outcome.error().error.to_string());
  co_return co_await drain(std::move(outcome->response), t0);
}

long rss_kb() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return 0;
}

struct Row {
  std::string name;
  double first_p50;
  double total_p50;
};

template <class F>
Row measure(Pool& pool, std::string name, int runs, F make) {
  std::vector<double> first, total;
  for (int i = 0; i < runs + 5; ++i) {
    Timing t = asio::co_spawn(pool.io(), make(), asio::use_future).get();
    if (i < 5) continue;  // warm-up: connections, pools, caches
    first.push_back(t.first_us);
    total.push_back(t.total_us);
  }
  return {std::move(name), p50(first), p50(total)};
}

void BM_Forwarding(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  Pool pool(2);
  Upstream upstream(pool.io());
  const ForwardingSetup setup(upstream.base());
  const std::uint16_t port = static_cast<std::uint16_t>(std::stoi(upstream.base().substr(upstream.base().rfind(':') + 1)));
  std::vector<std::string> lines;
  for (auto _ : state) {
    for (std::size_t size : {std::size_t{1024}, std::size_t{400 * 1024}}) {
      for (bool stream : {false, true}) {
        const std::string target = fmt::format("/{}/{}", stream ? "stream" : "whole", size);
        const std::string url = upstream.base() + target;
        const int runs = size > 1024 ? 60 : 300;
        Direct kept(port, false);
        Direct fresh(port, true);
        Row direct = measure(pool, "direct", runs, [&] { return kept.run(target, stream); });
        Row direct_fresh = measure(pool, "direct-fresh", runs, [&] { return fresh.run(target, stream); });
        Row pooled_row = measure(pool, "pooled", runs, [&] { return pooled(url); });
        Row raw_row = measure(pool, "raw", runs, [&] { return raw(url); });
        Row forwarder_row = measure(pool, "forwarder", runs, [&] { return forwarded(&setup, target, stream); });
        const std::string what = fmt::format("{} KB {}", size / 1024, stream ? "streamed" : "whole");
        auto report = [&](const Row& r, const Row& base) {
          lines.push_back(fmt::format("{:<16} {:<13} p50 {:>8.1f} us  added {:>7.1f} us vs {:<12}{}", what, r.name,
                                      r.total_p50, r.total_p50 - base.total_p50, base.name,
                                      stream ? fmt::format("  first chunk p50 {:>7.1f} us, added {:>7.1f} us",
                                                           r.first_p50, r.first_p50 - base.first_p50)
                                             : std::string()));
          const std::string key =
              fmt::format("{}_{}k_{}_vs_{}_", r.name, size / 1024, stream ? "stream" : "whole", base.name);
          state.counters[key + "added_p50_us"] = r.total_p50 - base.total_p50;
          if (stream) state.counters[key + "added_ttfb_us"] = r.first_p50 - base.first_p50;
        };
        report(direct, direct);
        report(direct_fresh, direct_fresh);
        report(pooled_row, direct);
        report(raw_row, direct_fresh);
        report(forwarder_row, direct);
        report(forwarder_row, pooled_row);
        report(forwarder_row, raw_row);
      }
    }

    // Stalled readers: 32 streams of 8 MB, each read up to its first chunk and then left alone.
    for (const char* client : {"pooled", "raw", "forwarder"}) {
      constexpr int kStreams = 32;
      const std::string url = upstream.base() + "/stream/" + std::to_string(8 << 20);
      const long before = rss_kb();
      const std::uint64_t streamed_before = upstream.streamed_bytes();
      std::vector<std::shared_ptr<BodyStream>> held;
      for (int i = 0; i < kStreams; ++i) {
        auto open = [&]() -> asio::awaitable<std::shared_ptr<BodyStream>> {
          if (std::string_view(client) == "forwarder") {
            auto body = co_await forward_open(&setup, "/stream/" + std::to_string(8 << 20), true);
            co_await body->next();
            co_return body;
          }
          std::optional<std::expected<ProxyResponse, ProxyError>> answer;
          if (std::string_view(client) == "pooled") {
            http_client::Request req;
            req.method = "POST";
            req.url = url;
            req.headers = request_headers();
            req.body = kBody;
            const http_client::Client c = http_client::get_for_url(req.url);
            auto sent = co_await c.send(std::move(req));
            if (!sent) throw std::runtime_error(sent.error().describe());
            answer.emplace(std::move(*sent));
          } else {
            const HeaderMap headers = request_headers();
            const forwarder::OriginalHeaderCases cases;
            answer.emplace(co_await hyper_client::send_raw_request(url, "POST", headers, cases, kBody));
          }
          if (!*answer) throw std::runtime_error((*answer).error().to_string());
          auto body = std::move(**answer).bytes_stream();
          co_await body->next();
          co_return body;
        };
        held.push_back(asio::co_spawn(pool.io(), open(), asio::use_future).get());
      }
      // Let the upstream push whatever the clients still accept (a bench may wait; tests never do).
      std::this_thread::sleep_for(std::chrono::milliseconds(800));
      const long after = rss_kb();
      const double per_stream_kb = static_cast<double>(after - before) / kStreams;
      const double pushed_kb = static_cast<double>(upstream.streamed_bytes() - streamed_before) / 1024.0 / kStreams;
      lines.push_back(fmt::format("stalled reader   {:<13} resident growth {:>7.1f} KB per stream; upstream got "
                                  "{:>7.1f} KB per stream out of 8192 KB before it stalled",
                                  client, per_stream_kb, pushed_kb));
      state.counters[std::string(client) + "_stalled_rss_kb_per_stream"] = per_stream_kb;
      state.counters[std::string(client) + "_stalled_upstream_kb_per_stream"] = pushed_kb;
      held.clear();
    }
  }
  for (const auto& l : lines) fmt::print("{}\n", l);
}

BENCHMARK(BM_Forwarding)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
