// Claude Desktop's per-request model mapping on the gateway path: a parsed Messages body of about
// 1 MB (long system prompt, ~300 turns, assistant turns with thinking and tool use) for a provider
// with 200 model routes and a MiMo upstream, so the routes are resolved and every tool turn is
// normalised. The body is moved in and out, as the forwarder does; the copy that gives each
// iteration a fresh body is outside the timing.
//
//   build/<release dir>/bench/claude_desktop_bench
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/tools/claude_desktop_config.h"

namespace {

namespace json = boost::json;
namespace cdc = vevodaz::claude_desktop_config;

std::string filler(int seed, std::size_t bytes) {
  static constexpr std::string_view kWords[] = {"the", "request", "proxy", "tool", "model", "stream", "模型", "token"};
  std::string out;
  out.reserve(bytes + 16);
  for (int i = 0; out.size() < bytes; ++i) {
    out += kWords[static_cast<std::size_t>(seed * 7 + i * 5) % std::size(kWords)];
    out += ' ';
  }
  return out;
}

json::value make_body(std::string_view model) {
  json::object body;
  body["model"] = model;
  body["max_tokens"] = 8192;
  body["stream"] = true;
  body["system"] = filler(1, 200 * 1024);
  json::array messages;
  for (int i = 0; i < 300; ++i) {
    if (i % 2 == 0) {
      json::array content{json::object{{"type", "tool_result"}, {"tool_use_id", fmt::format("t{}", i)},
                                       {"content", filler(i, 4300)}}};
      messages.push_back(json::object{{"role", "user"}, {"content", std::move(content)}});
    } else {
      json::array content;
      if (i % 3 == 0) content.push_back(json::object{{"type", "thinking"}, {"thinking", filler(i, 200)}, {"signature", "sig"}});
      content.push_back(json::object{{"type", "text"}, {"text", filler(i, 900)}});
      content.push_back(json::object{{"type", "tool_use"}, {"id", fmt::format("t{}", i + 1)}, {"name", "Read"},
                                     {"input", json::object{{"path", "/src/main.cc"}}}});
      messages.push_back(json::object{{"role", "assistant"}, {"content", std::move(content)}});
    }
  }
  body["messages"] = std::move(messages);
  return body;
}

vevodaz::Provider make_provider() {
  vevodaz::Provider p;
  p.id = "mimo";
  p.name = "MiMo";
  p.settings_config =
      vevodaz::formats::json::parse(R"({"env":{"ANTHROPIC_BASE_URL":"https://api.xiaomimimo.com/anthropic","ANTHROPIC_AUTH_TOKEN":"k"}})")
          .value();
  vevodaz::ProviderMeta meta;
  for (int i = 0; i < 200; ++i) {
    meta.claude_desktop_model_routes[fmt::format("mimo-route-{:03}", i)] = {fmt::format("mimo-v2-{:03}", i), {}, {}};
  }
  p.meta = std::move(meta);
  return p;
}

void BM_MapRequest(benchmark::State& state, std::string model) {
  const vevodaz::Provider provider = make_provider();
  const json::value source = make_body(model);
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(source).value().size());
  for (auto _ : state) {
    state.PauseTiming();
    json::value body = source;
    state.ResumeTiming();
    auto mapped = cdc::map_proxy_request_model(std::move(body), provider);
    if (!mapped) state.SkipWithError("mapping failed");
    benchmark::DoNotOptimize(mapped);
    state.PauseTiming();
    mapped = json::value();  // freeing the body is the caller's work, not the mapping's
    state.ResumeTiming();
  }
}

// The last route in listing order (an exact desktop id), and a family fallback.
BENCHMARK_CAPTURE(BM_MapRequest, exact_id, std::string("claude-haiku-4-5"))->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_MapRequest, family_fallback, std::string("claude-opus-4-1"))->Unit(benchmark::kMicrosecond);

void BM_ModelRoutes(benchmark::State& state) {
  const vevodaz::Provider provider = make_provider();
  for (auto _ : state) {
    auto routes = cdc::proxy_model_routes(provider);
    benchmark::DoNotOptimize(routes);
  }
}
BENCHMARK(BM_ModelRoutes)->Unit(benchmark::kMicrosecond);

}  // namespace
