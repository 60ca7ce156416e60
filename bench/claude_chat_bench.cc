// Claude Code's Messages requests through the local proxy to a Chat Completions upstream, beside
// a direct client that sends the already translated bytes to the same upstream.
//
//   build/<release dir>/bench/claude_chat_bench
//
// One run, in one process: a loopback Chat Completions upstream (kept-alive connections), the proxy
// server with the production route handlers and provider translations over a temporary home whose
// current Claude provider has the API format "openai_chat", and the clients. Anthropic requests of
// 1 KB and of ~400 KB (the body of json_bench: long system prompt, ~300 messages with tool_use and
// tool_result blocks, 20 tools), answered whole and streamed (200 text deltas, then the finish
// reason, the usage, "[DONE]"). The direct client sends, to the same upstream path, the exact
// bytes the proxy sent for the same request (captured once), so the difference is what the proxy
// adds: parse, translate, forward, convert back.
//
// Reported (microseconds unless noted):
//   - added p50 at concurrency 1, whole and streamed (to the end of the body), per size;
//   - streamed: added p50 of the first body byte;
//   - CPU per request: the process's CPU time over the proxied run less that over the direct
//     run, divided by the request count (upstream and clients run in both);
//   - requests per second at concurrency 64, 1 KB whole, proxied and direct, with the core count;
//   - resident memory of the whole process (MB): idle once the server is up, the peak under the
//     concurrency-64 run, the peak with ~400 KB requests 64 at a time, right after the ~400 KB
//     runs, and once the proxy has been quiet long enough to give its free heap back;
//   - usage: every streamed answer's "message_delta" and every whole answer's "usage" must carry
//     the upstream's final counts exactly (input = prompt less cached, output = completion,
//     cache reads); the count of answers that do not is printed and must be 0.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/use_future.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "bench/anthropic_request.h"
#include "bench/app_proxy_bench.h"
#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/core/work_counters.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/install.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;
using vevodaz::bench::BenchHome;
using vevodaz::bench::CannedUpstream;
using vevodaz::bench::Connection;
using vevodaz::bench::Exchange;
using vevodaz::bench::Pool;
using vevodaz::bench::Sequential;

constexpr int kDeltas = 200;
// Twice the proxy's quiet period before it trims its heap, and a little more.
constexpr std::chrono::seconds kQuietWait{11};
// The upstream's final usage and what an Anthropic answer must carry for it.
constexpr int kPromptTokens = 1500;
constexpr int kCachedTokens = 300;
constexpr int kCompletionTokens = 200;
constexpr std::string_view kUsageJson =
    R"({"prompt_tokens":1500,"completion_tokens":200,"total_tokens":1700,"prompt_tokens_details":{"cached_tokens":300}})";

// ---- the requests -----------------------------------------------------------------------------

// The ~400 KB body of json_bench, ending with the user's turn.
bj::object large_request() {
  bj::object req = vevodaz::bench::anthropic_request(/*stream=*/false);
  req["messages"].as_array().push_back(bj::object{{"role", "user"}, {"content", "Go on."}});
  return req;
}

// A Claude Code turn of 1 KB.
bj::object small_request() {
  bj::object req;
  req["model"] = "claude-sonnet-4-5";
  req["max_tokens"] = 1024;
  req["messages"] = bj::array{bj::object{{"role", "user"}, {"content", std::string(1024 - 110, 'x')}}};
  return req;
}

std::string request_text(bj::object req, bool stream) {
  if (stream) req["stream"] = true;
  return vevodaz::formats::json::write_compact(bj::value(std::move(req))).value();
}

// ---- the upstream -----------------------------------------------------------------------------

std::string delta_text(int i) { return fmt::format("word{} ", i); }

std::string whole_answer() {
  std::string text;
  for (int i = 0; i < kDeltas; ++i) text += delta_text(i);
  return R"({"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"glm-bench","choices":[{"index":0,)"
         R"("message":{"role":"assistant","content":")" +
         text + R"("},"finish_reason":"stop"}],"usage":)" + std::string(kUsageJson) + "}";
}

// The event stream in three writes: the first event at once, the deltas, then the end.
std::vector<std::string> streamed_answer() {
  const std::string head = R"(data: {"id":"chatcmpl-bench","object":"chat.completion.chunk","created":1,"model":"glm-bench",)";
  std::vector<std::string> parts(3);
  parts[0] = head + R"("choices":[{"index":0,"delta":{"role":"assistant","content":""},"finish_reason":null}]})" "\n\n";
  for (int i = 0; i < kDeltas; ++i) {
    parts[1] += head + R"("choices":[{"index":0,"delta":{"content":")" + delta_text(i) +
                R"("},"finish_reason":null}]})" "\n\n";
  }
  parts[2] = head + R"("choices":[{"index":0,"delta":{},"finish_reason":"stop"}]})" "\n\n";
  parts[2] += head + R"("choices":[],"usage":)" + std::string(kUsageJson) + "}\n\ndata: [DONE]\n\n";
  return parts;
}


// ---- the clients ------------------------------------------------------------------------------

const std::string kMessages = "/v1/messages";
const std::string kNoAuthorization;

// ---- checking the answers -----------------------------------------------------------------------

bool usage_is_exact(const bj::value& usage) {
  const bj::object* o = usage.if_object();
  if (!o) return false;
  auto count = [&](std::string_view key) -> std::int64_t {
    const bj::value* v = o->if_contains(key);
    return v && v->is_int64() ? v->as_int64() : v && v->is_uint64() ? static_cast<std::int64_t>(v->as_uint64()) : -1;
  };
  return count("input_tokens") == kPromptTokens - kCachedTokens && count("output_tokens") == kCompletionTokens &&
         count("cache_read_input_tokens") == kCachedTokens;
}

// A whole answer: an Anthropic message whose text is the upstream's and whose usage is exact.
// A streamed answer: one "message_delta" with exact usage, the whole text in the deltas, and
// "message_stop" last.
bool answer_is_right(const Exchange& e, bool stream) {
  if (e.status != 200) return false;
  std::string expected_text;
  for (int i = 0; i < kDeltas; ++i) expected_text += delta_text(i);
  if (!stream) {
    auto v = vevodaz::formats::json::parse(e.body);
    if (!v || !v->is_object()) return false;
    const bj::object& o = v->as_object();
    const bj::value* usage = o.if_contains("usage");
    const bj::value* content = o.if_contains("content");
    if (!usage || !usage_is_exact(*usage) || !content || !content->is_array() || content->as_array().empty()) {
      return false;
    }
    const bj::value* text = content->as_array().front().as_object().if_contains("text");
    return text && text->is_string() && text->as_string() == expected_text;
  }
  int deltas_with_exact_usage = 0;
  int message_deltas = 0;
  std::string text;
  std::string last_type;
  std::size_t pos = 0;
  while ((pos = e.body.find("data: ", pos)) != std::string::npos) {
    const std::size_t end = e.body.find('\n', pos);
    auto v = vevodaz::formats::json::parse(std::string_view(e.body).substr(pos + 6, end - pos - 6));
    pos = end;
    if (!v || !v->is_object()) return false;
    const bj::object& o = v->as_object();
    last_type = std::string(o.at("type").as_string());
    if (last_type == "message_delta") {
      ++message_deltas;
      if (const bj::value* usage = o.if_contains("usage"); usage && usage_is_exact(*usage)) ++deltas_with_exact_usage;
    } else if (last_type == "content_block_delta") {
      const bj::value* t = o.at("delta").as_object().if_contains("text");
      if (t && t->is_string()) text += t->as_string();
    }
  }
  return message_deltas == 1 && deltas_with_exact_usage == 1 && text == expected_text && last_type == "message_stop";
}

// `clients` connections, each sending `per_client` requests one after the other; requests/s.
double run_concurrent(asio::io_context& io, std::uint16_t port, const std::string& target, const std::string& body,
                      const std::string& authorization, int clients, int per_client, int& wrong) {
  std::atomic<int> bad{0};
  auto client = [&]() -> asio::awaitable<void> {
    Connection connection(port);
    for (int i = 0; i < per_client; ++i) {
      Exchange e = co_await connection.post(target, body, authorization);
      if (e.status != 200) ++bad;
    }
  };
  const auto t0 = Clock::now();
  std::vector<std::future<void>> running;
  for (int c = 0; c < clients; ++c) running.push_back(asio::co_spawn(asio::make_strand(io), client(), asio::use_future));
  for (auto& f : running) f.get();
  const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  wrong += bad.load();
  return static_cast<double>(clients) * per_client / seconds;
}

void BM_ClaudeThroughChat(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  BenchHome home("vevodaz-claude-chat");
  Pool upstream_pool(2);
  CannedUpstream upstream(upstream_pool.io(), "/chat/completions", whole_answer(), streamed_answer());

  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  vevodaz::Provider provider;
  provider.id = "bench-chat";
  provider.name = "Bench Chat";
  provider.settings_config = bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", upstream.base()},
                                                           {"ANTHROPIC_AUTH_TOKEN", "sk-bench-chat-0123456789"},
                                                           {"ANTHROPIC_MODEL", "glm-bench"}}}};
  provider.meta.emplace();
  provider.meta->api_format = "openai_chat";
  if (!vevodaz::bench::store_current_provider(**db, vevodaz::AppType::Claude, provider)) {
    return state.SkipWithError("the provider could not be stored");
  }
  vevodaz::proxy::providers::install_forwarder_seams();

  vevodaz::bench::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) return state.SkipWithError(port.error().c_str());

  Pool client_pool(2);
  std::vector<std::string> lines;
  int wrong_answers = 0;
  const double idle_mb = vevodaz::bench::resident_mb();
  double c64_peak_mb = 0;
  double after_large_mb = 0;
  double large_c64_peak_mb = 0;
  for (auto _ : state) {
    for (bool large : {false, true}) {
      for (bool stream : {false, true}) {
        const std::string body = request_text(large ? large_request() : small_request(), stream);
        const std::size_t kb = (body.size() + 512) / 1024;
        const std::string what = fmt::format("{:>4} KB {}", kb, stream ? "streamed" : "whole");
        // One request through the proxy shows what it sends upstream.
        upstream.capture = true;
        Connection probe(*port);
        Exchange first =
            asio::co_spawn(client_pool.io(), probe.post(kMessages, body, kNoAuthorization), asio::use_future).get();
        upstream.capture = false;
        if (!answer_is_right(first, stream)) {
          fmt::print("{}: the proxy answered {} with:\n{}\n", what, first.status, first.body.substr(0, 2000));
          return state.SkipWithError("the proxied answer is wrong");
        }
        const CannedUpstream::Seen sent = upstream.seen(stream);
        const int runs = large ? 60 : 400;
        const Sequential direct = vevodaz::bench::run_sequential(client_pool.io(), upstream.port(), sent.target,
                                                                 sent.body, sent.authorization, runs,
                                                                 [](const Exchange& e) { return e.status == 200; });
        const auto work_before = vevodaz::work_counters::snapshot();
        const Sequential proxied = vevodaz::bench::run_sequential(
            client_pool.io(), *port, kMessages, body, kNoAuthorization, runs,
            [stream](const Exchange& e) { return answer_is_right(e, stream); });
        const auto work = vevodaz::work_counters::snapshot() - work_before;
        wrong_answers += proxied.wrong + direct.wrong;
        const std::string key = fmt::format("{}k_{}_", kb, stream ? "stream" : "whole");
        state.counters[key + "added_p50_us"] = proxied.total_p50 - direct.total_p50;
        state.counters[key + "cpu_ms_per_req"] = proxied.cpu_ms_per_request - direct.cpu_ms_per_request;
        lines.push_back(fmt::format(
            "{:<16} request {:>7} B, upstream body {:>7} B: direct p50 {:>8.1f} us, proxied p50 {:>8.1f} us, added "
            "{:>7.1f} us; CPU added {:>6.3f} ms/request{}",
            what, body.size(), sent.body.size(), direct.total_p50, proxied.total_p50,
            proxied.total_p50 - direct.total_p50, proxied.cpu_ms_per_request - direct.cpu_ms_per_request,
            stream ? fmt::format("; first byte added {:>7.1f} us", proxied.first_p50 - direct.first_p50)
                   : std::string()));
        if (stream) state.counters[key + "added_first_byte_us"] = proxied.first_p50 - direct.first_p50;
        // Done on a request's behalf anywhere but in the background writer of its rows.
        const double trips = static_cast<double>(work.blocking_trips) / runs;
        const double steps = static_cast<double>(work.sqlite_steps) / runs;
        state.counters[key + "blocking_trips_per_req"] = trips;
        state.counters[key + "sqlite_steps_per_req"] = steps;
        lines.push_back(fmt::format("{:<16} per request: {:.2f} blocking-pool trips, {:.2f} SQLite statement steps",
                                    what, trips, steps));

        if (!large && !stream) {
          // Throughput at concurrency 64, after a warm-up of both paths.
          (void)run_concurrent(client_pool.io(), upstream.port(), sent.target, sent.body, sent.authorization, 8, 50,
                               wrong_answers);
          (void)run_concurrent(client_pool.io(), *port, kMessages, body, kNoAuthorization, 8, 50, wrong_answers);
          const double direct_rps = run_concurrent(client_pool.io(), upstream.port(), sent.target, sent.body,
                                                   sent.authorization, 64, 150, wrong_answers);
          vevodaz::bench::PeakResident peak;
          const double proxied_rps =
              run_concurrent(client_pool.io(), *port, kMessages, body, kNoAuthorization, 64, 150, wrong_answers);
          c64_peak_mb = peak.stop();
          state.counters["c64_1k_whole_proxied_rps"] = proxied_rps;
          state.counters["c64_1k_whole_direct_rps"] = direct_rps;
          lines.push_back(fmt::format("{:<16} concurrency 64: proxied {:>8.0f} req/s, direct {:>8.0f} req/s", what,
                                      proxied_rps, direct_rps));
        }
        if (large && !stream) {
          // Large bodies 64 at a time: the heap's high-water mark.
          vevodaz::bench::PeakResident peak;
          const double rps =
              run_concurrent(client_pool.io(), *port, kMessages, body, kNoAuthorization, 64, 3, wrong_answers);
          large_c64_peak_mb = peak.stop();
          state.counters["rss_c64_400k_peak_mb"] = large_c64_peak_mb;
          lines.push_back(fmt::format("{:<16} concurrency 64: proxied {:>8.0f} req/s, resident peak {:.1f} MB", what,
                                      rps, large_c64_peak_mb));
        }
        if (large) after_large_mb = std::max(after_large_mb, vevodaz::bench::resident_mb());
      }
    }
  }
  // Quiet for longer than the proxy waits before it gives its free heap back.
  std::this_thread::sleep_for(kQuietWait);
  const double quiet_mb = vevodaz::bench::resident_mb();
  state.counters["rss_idle_mb"] = idle_mb;
  state.counters["rss_c64_peak_mb"] = c64_peak_mb;
  state.counters["rss_after_400k_mb"] = after_large_mb;
  state.counters["rss_after_quiet_mb"] = quiet_mb;
  lines.push_back(fmt::format("resident MB: idle {:.1f}, concurrency-64 peak {:.1f}, right after the ~400 KB runs "
                              "{:.1f}, after {} s quiet {:.1f}",
                              idle_mb, c64_peak_mb, after_large_mb,
                              kQuietWait.count(), quiet_mb));
  state.counters["wrong_answers"] = wrong_answers;
  state.counters["cores"] = static_cast<double>(std::thread::hardware_concurrency());
  lines.push_back(fmt::format("answers without the upstream's text or exact usage, or not 200: {}", wrong_answers));
  lines.push_back(fmt::format("cores: {} (server: accept loop 4 threads, connections {} threads; upstream 2, clients 2)",
                              std::thread::hardware_concurrency(), vevodaz::bench::connection_threads()->size()));
  proxy.stop();
  for (const auto& l : lines) fmt::print("{}\n", l);
}

BENCHMARK(BM_ClaudeThroughChat)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
