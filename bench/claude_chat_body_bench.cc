// The whole-body work of one ~400 KB Claude Code request on its way to a Chat Completions
// upstream, without the network: the passes claude_chat_bench's proxied requests make over the
// body, one after the other on one thread, so a change to any of them shows here without the
// noise of sockets and threads.
//
//   build/<release dir>/bench/claude_chat_body_bench
//
//   - BodyPath/1: the handler's parse (onto the request's arena), the attempt's copy, the model
//     stages, the reasoning-vendor normalisation, the default adaptive thinking, the translation to
//     Chat Completions, private members and key order, the serialisation, and the destruction of
//     everything at the end of the request. The body is the one of json_bench (long system prompt,
//     ~300 messages with tool_use and tool_result blocks, 20 tools), ending with the user's turn.
//     BodyPath/0 is the same with the client's body on the default storage.
//   - BodyStep/N: the same passes timed one at a time (0 parse, 1 copy, 2 model stages,
//     3 normalisation, 4 translation, 5 private members and key order, 6 serialisation, 7 the
//     destruction of the client's body, the translated body and the bytes); the other passes run
//     untimed on every iteration.
// Logging is set to errors only, so console output is not timed.
#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "bench/anthropic_request.h"
#include "engine/core/provider.h"
#include "engine/core/provider_meta.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/claude_chat/request.h"
#include "engine/proxy/forwarder/request_body.h"
#include "engine/proxy/handlers/common_steps.h"
#include "engine/proxy/model_mapper/model_mapper.h"
#include "engine/proxy/providers/claude.h"
#include "engine/proxy/providers/claude_reasoning.h"

namespace {

namespace bj = boost::json;
using namespace vevodaz;
using namespace vevodaz::proxy;

constexpr std::string_view kFormat = "openai_chat";

const std::string& request_text() {
  static const std::string text = [] {
    bj::object req = bench::anthropic_request(/*stream=*/false);
    req["messages"].as_array().push_back(bj::object{{"role", "user"}, {"content", "Go on."}});
    return formats::json::write_compact(bj::value(std::move(req))).value();
  }();
  return text;
}

const Provider& provider() {
  static const Provider p = [] {
    Provider out;
    out.id = "bench-chat";
    out.name = "Bench Chat";
    out.settings_config = bj::object{{"env", bj::object{{"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/v1"},
                                                        {"ANTHROPIC_AUTH_TOKEN", "sk-bench-chat-0123456789"},
                                                        {"ANTHROPIC_MODEL", "glm-bench"}}}};
    out.meta.emplace();
    out.meta->api_format = std::string(kFormat);
    return out;
  }();
  return p;
}

// The values of one request: the client's body, the attempt's body, the bytes sent.
struct Run {
  std::optional<bj::value> client;
  std::optional<bj::value> body;
  std::string bytes;
};

void run_passes(benchmark::State& state, Run& run, int timed, bool arena = true) {
  auto step = [&](int index, auto&& pass) {
    const bool pause = timed >= 0 && index != timed;
    if (pause) state.PauseTiming();
    pass();
    if (pause) state.ResumeTiming();
  };
  step(0, [&] {
    run.client.emplace(arena ? handlers::parse_request_body_on_arena(request_text()).value()
                             : handlers::parse_request_body(request_text()).value());
  });
  // As the forwarder does: the copy keeps the client's storage, each pass's result is taken whole.
  step(1, [&] { run.body.emplace(*run.client); });
  step(2, [&] {
    run.body.emplace(model_mapper::apply_model_mapping(std::move(*run.body), provider()).body);
    run.body.emplace(model_mapper::strip_one_m_suffix_for_upstream_from_body(std::move(*run.body)));
  });
  step(3, [&] {
    providers::claude::normalize_anthropic_messages_for_provider(*run.body, provider(), kFormat);
    providers::transform::make_default_adaptive_thinking_explicit(*run.body, "claude-sonnet-4-5");
  });
  step(4, [&] {
    run.body.emplace(providers::claude::transform_claude_request_for_api_format(std::move(*run.body), provider(),
                                                                                kFormat, std::nullopt, nullptr)
                         .value());
  });
  step(5, [&] { run.body.emplace(forwarder::prepare_upstream_request_body(std::move(*run.body))); });
  step(6, [&] { run.bytes = formats::json::write_compact(*run.body).value(); });
  benchmark::DoNotOptimize(run.bytes);
  step(7, [&] {
    run.client.reset();
    run.body.reset();
    std::string().swap(run.bytes);
  });
}

void BM_BodyPath(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  for (auto _ : state) {
    Run run;
    run_passes(state, run, -1, state.range(0) != 0);
  }
  state.counters["request_bytes"] = static_cast<double>(request_text().size());
}
BENCHMARK(BM_BodyPath)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

void BM_BodyStep(benchmark::State& state) {
  spdlog::set_level(spdlog::level::err);
  for (auto _ : state) {
    Run run;
    run_passes(state, run, static_cast<int>(state.range(0)));
  }
}
BENCHMARK(BM_BodyStep)->DenseRange(0, 7)->Iterations(100)->Unit(benchmark::kMicrosecond);

}  // namespace
