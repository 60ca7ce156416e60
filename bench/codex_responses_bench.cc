// Codex's Responses requests through the local proxy to a native Responses upstream, beside a direct
// client that sends the same bytes to the same upstream; and the Codex error envelope.
//
//   build/release/bench/codex_responses_bench
//
// BM_CodexThroughResponses: one run, in one process: a loopback Responses upstream (kept-alive
// connections), the proxy server with the production route handlers and provider adapters over a
// temporary home whose current Codex provider is that upstream, and the clients. The Codex requests
// of bench/codex_request.h (~1 KB and ~400 KB), answered whole and streamed (200
// "response.output_text.delta" events between "response.created" and "response.completed"). The
// direct client sends, to the same upstream path and with the same key, the exact bytes the proxy
// sent for the same request (captured once), so the difference is what the proxy adds: read,
// parse, route, forward, deliver.
//
// Reported (microseconds unless noted):
//   - added p50 at concurrency 1, whole and streamed (to the end of the body), per size;
//   - streamed: added p50 of the first body byte;
//   - CPU per request: the process's CPU time over the proxied run less that over the direct run,
//     divided by the request count (upstream and clients run in both);
//   - answers: every proxied answer must carry the upstream's whole text (whole: the output
//     message's text; streamed: the deltas in order, "response.completed" last); the count of those
//     that do not, or are not 200, is printed and must be 0.
//
// BM_CodexErrorEnvelope4KB: the envelope of a failed forward whose upstream answered 502 with a
// 4 KB JSON error (read as the cause, cut to the envelope's message limit), per call.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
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

#include "bench/codex_request.h"
#include "bench/app_proxy_bench.h"
#include "bench/loopback_bench.h"
#include "engine/core/provider.h"
#include "engine/database/database.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/error.h"
#include "engine/proxy/handler_context.h"
#include "engine/proxy/handlers/codex_error.h"
#include "engine/proxy/providers/install.h"

namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace bj = boost::json;
namespace vb = vevodaz::bench;
using tcp = asio::ip::tcp;

constexpr int kDeltas = 200;
constexpr std::string_view kUsageJson =
    R"({"input_tokens":1500,"input_tokens_details":{"cached_tokens":300},"output_tokens":200,)"
    R"("output_tokens_details":{"reasoning_tokens":0},"total_tokens":1700})";

std::string request_text(vb::CodexRequestSize size, bool stream) {
  bj::object req = vb::codex_request(size);
  req["stream"] = stream;
  return vevodaz::formats::json::write_compact(bj::value(std::move(req))).value();
}

// ---- the upstream -----------------------------------------------------------------------------

std::string delta_text(int i) { return fmt::format("word{} ", i); }

std::string expected_text() {
  std::string text;
  for (int i = 0; i < kDeltas; ++i) text += delta_text(i);
  return text;
}

std::string whole_answer() {
  return R"({"id":"resp_bench","object":"response","created_at":1,"status":"completed","model":"gpt-5-codex",)"
         R"("output":[{"type":"message","id":"msg_bench","status":"completed","role":"assistant","content":[)"
         R"({"type":"output_text","annotations":[],"text":")" +
         expected_text() + R"("}]}],"usage":)" + std::string(kUsageJson) + "}";
}

std::string event(std::string_view type, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", type, data);
}

// The event stream in three writes: "response.created" at once, the deltas, then the end.
std::vector<std::string> streamed_answer() {
  std::vector<std::string> parts(3);
  parts[0] = event("response.created",
                   R"({"type":"response.created","sequence_number":0,"response":{"id":"resp_bench","object":"response",)"
                   R"("created_at":1,"status":"in_progress","model":"gpt-5-codex","output":[]}})");
  for (int i = 0; i < kDeltas; ++i) {
    parts[1] += event("response.output_text.delta",
                      fmt::format(R"({{"type":"response.output_text.delta","sequence_number":{},"item_id":"msg_bench",)"
                                  R"("output_index":0,"content_index":0,"delta":"{}"}})",
                                  i + 1, delta_text(i)));
  }
  parts[2] = event("response.completed",
                   fmt::format(R"({{"type":"response.completed","sequence_number":{},"response":{{"id":"resp_bench",)"
                               R"("object":"response","created_at":1,"status":"completed","model":"gpt-5-codex",)"
                               R"("output":[],"usage":{}}}}})",
                               kDeltas + 1, kUsageJson));
  return parts;
}


// ---- checking the answers -----------------------------------------------------------------------

const std::string kResponses = "/v1/responses";
// What Codex sends in proxy mode; the proxy puts the provider's key in its place.
const std::string kPlaceholder = "Bearer PROXY_MANAGED";

// A whole answer: the output message's text is the upstream's. A streamed one: the deltas carry the
// whole text in order and "response.completed" comes last.
bool answer_is_right(const vb::Exchange& e, bool stream) {
  if (e.status != 200) return false;
  const std::string expected = expected_text();
  if (!stream) {
    auto v = vevodaz::formats::json::parse(e.body);
    if (!v || !v->is_object()) return false;
    const bj::value* output = v->as_object().if_contains("output");
    if (!output || !output->is_array() || output->as_array().empty()) return false;
    const bj::value* content = output->as_array().front().as_object().if_contains("content");
    if (!content || !content->is_array() || content->as_array().empty()) return false;
    const bj::value* text = content->as_array().front().as_object().if_contains("text");
    return text && text->is_string() && text->as_string() == expected;
  }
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
    if (last_type == "response.output_text.delta") text += o.at("delta").as_string();
  }
  return text == expected && last_type == "response.completed";
}

void BM_CodexThroughResponses(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  vb::BenchHome home("vevodaz-codex-responses");
  vb::Pool upstream_pool(2);
  vb::CannedUpstream upstream(upstream_pool.io(), "/responses", whole_answer(), streamed_answer());

  auto db = vevodaz::database::Database::init();
  if (!db) return state.SkipWithError(db.error().to_string().c_str());
  vevodaz::Provider provider;
  provider.id = "bench-responses";
  provider.name = "Bench Responses";
  provider.settings_config = bj::object{{"auth", bj::object{{"OPENAI_API_KEY", "sk-bench-codex-0123456789"}}},
                                        {"base_url", upstream.base() + "/v1"}};
  if (!vevodaz::bench::store_current_provider(**db, vevodaz::AppType::Codex, provider)) {
    return state.SkipWithError("the provider could not be stored");
  }
  vevodaz::proxy::providers::install_forwarder_seams();

  vevodaz::bench::AppProxy proxy(*db);
  const auto port = proxy.start();
  if (!port) return state.SkipWithError(port.error().c_str());

  vb::Pool client_pool(2);
  std::vector<std::string> lines;
  int wrong_answers = 0;
  for (auto _ : state) {
    for (bool large : {false, true}) {
      for (bool stream : {false, true}) {
        const std::string body =
            request_text(large ? vb::CodexRequestSize::kLarge : vb::CodexRequestSize::kSmall, stream);
        const std::size_t kb = (body.size() + 512) / 1024;
        const std::string what = fmt::format("{:>4} KB {}", kb, stream ? "streamed" : "whole");
        // One request through the proxy shows what it sends upstream.
        upstream.capture = true;
        vb::Connection probe(*port);
        vb::Exchange first =
            asio::co_spawn(client_pool.io(), probe.post(kResponses, body, kPlaceholder), asio::use_future).get();
        upstream.capture = false;
        if (!answer_is_right(first, stream)) {
          fmt::print("{}: the proxy answered {} with:\n{}\n", what, first.status, first.body.substr(0, 2000));
          return state.SkipWithError("the proxied answer is wrong");
        }
        const vb::CannedUpstream::Seen sent = upstream.seen(stream);
        const int runs = large ? 60 : 400;
        const vb::Sequential direct =
            vb::run_sequential(client_pool.io(), upstream.port(), sent.target, sent.body, sent.authorization, runs,
                               [stream](const vb::Exchange& e) { return answer_is_right(e, stream); });
        const vb::Sequential proxied =
            vb::run_sequential(client_pool.io(), *port, kResponses, body, kPlaceholder, runs,
                               [stream](const vb::Exchange& e) { return answer_is_right(e, stream); });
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
      }
    }
  }
  state.counters["wrong_answers"] = wrong_answers;
  lines.push_back(fmt::format("answers without the upstream's text, or not 200: {}", wrong_answers));
  lines.push_back(fmt::format("cores: {} (server 4 threads, upstream 2, clients 2)", std::thread::hardware_concurrency()));
  proxy.stop();
  for (const auto& l : lines) fmt::print("{}\n", l);
}

BENCHMARK(BM_CodexThroughResponses)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

// ---- the error envelope -------------------------------------------------------------------------

void BM_CodexErrorEnvelope4KB(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  vevodaz::proxy::RequestContext context;
  context.provider.id = "p3";
  context.provider.name = "Relay Three";
  context.request_model = "gpt-5-codex";
  context.label = "Codex";
  context.app_name = "codex";
  context.app_type = vevodaz::AppType::Codex;
  std::string message;
  for (int i = 0; message.size() < 4000; ++i) message += fmt::format("upstream overloaded, shard {} busy; ", i);
  const std::string upstream_body =
      vevodaz::formats::json::write_compact(
          bj::value(bj::object{{"error", bj::object{{"message", message},
                                                    {"type", "server_error"},
                                                    {"code", "overloaded"},
                                                    {"param", nullptr}}}}))
          .value();
  const vevodaz::proxy::ProxyError error = vevodaz::proxy::ProxyError::upstream(502, upstream_body);
  for (auto _ : state) {
    auto answer = vevodaz::proxy::handlers::build_codex_proxy_error_response(context, "/responses", error, false);
    benchmark::DoNotOptimize(answer);
  }
  state.counters["upstream_body_bytes"] = static_cast<double>(upstream_body.size());
}

BENCHMARK(BM_CodexErrorEnvelope4KB)->Unit(benchmark::kMicrosecond);

}  // namespace
