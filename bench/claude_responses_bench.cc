// Claude requests bound for OpenAI Responses upstreams: the request translation, the tool-result
// media pass and the reasoning bridge.
//
//   build/release/bench/claude_responses_bench
//
// Reported (microseconds per call):
//   - RequestToResponses/400KB and RequestToResponses/1KB: `anthropic_to_responses` of
//     bench/anthropic_request.h's request and of a 1 KB one (system, three messages, one tool),
//     the body taken over as the dispatcher hands it (its copy per run not counted);
//   - ToolResultMedia/150: the media pass (`alternate_image_tool_result_to_responses`) over the 150
//     tool results of the 400 KB request;
//   - ReasoningBridge/64KB: one reasoning item with 64 KB of encrypted content encoded into a
//     thinking signature and decoded back.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench/anthropic_request.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/reasoning_bridge.h"
#include "engine/proxy/providers/transform_responses.h"
#include "engine/proxy/providers/transform_responses_input.h"

namespace {

namespace bj = boost::json;
namespace tr = vevodaz::proxy::providers::transform_responses;
namespace rb = vevodaz::proxy::providers::reasoning_bridge;

bj::value small_request() {
  bj::object req;
  req["model"] = "gpt-5.1-codex";
  req["max_tokens"] = 4096;
  req["stream"] = true;
  req["system"] = bj::array{bj::object{{"type", "text"}, {"text", vevodaz::bench::paragraph(1, 2)}}};
  req["tools"] = bj::array{bj::object{
      {"name", "Read"},
      {"description", "Read a file."},
      {"input_schema", bj::object{{"type", "object"},
                                  {"properties", bj::object{{"file_path", bj::object{{"type", "string"}}}}},
                                  {"required", bj::array{"file_path"}}}}}};
  req["messages"] = bj::array{
      bj::object{{"role", "user"}, {"content", "Read the config file and summarise it."}},
      bj::object{{"role", "assistant"},
                 {"content", bj::array{bj::object{{"type", "tool_use"},
                                                  {"id", "toolu_1"},
                                                  {"name", "Read"},
                                                  {"input", bj::object{{"file_path", "/src/config.toml"}}}}}}},
      bj::object{{"role", "user"},
                 {"content", bj::array{bj::object{{"type", "tool_result"},
                                                  {"tool_use_id", "toolu_1"},
                                                  {"content", vevodaz::bench::paragraph(3, 2)}}}}}};
  return req;
}

void translate(benchmark::State& state, const bj::value& request) {
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bj::value body = request;
    state.ResumeTiming();
    auto out = tr::anthropic_to_responses(std::move(body), std::string("session"), false, false);
    benchmark::DoNotOptimize(out);
    items = out ? out->at("input").as_array().size() : 0;
    state.PauseTiming();
    out = {};  // freed outside the timing
    state.ResumeTiming();
  }
  state.counters["input_items"] = static_cast<double>(items);
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(request).value().size());
}

void BM_RequestToResponses400KB(benchmark::State& state) {
  static const bj::value request(vevodaz::bench::anthropic_request());
  translate(state, request);
}
BENCHMARK(BM_RequestToResponses400KB)->Name("RequestToResponses/400KB")->Unit(benchmark::kMicrosecond);

void BM_RequestToResponses1KB(benchmark::State& state) {
  static const bj::value request = small_request();
  translate(state, request);
}
BENCHMARK(BM_RequestToResponses1KB)->Name("RequestToResponses/1KB")->Unit(benchmark::kMicrosecond);

void BM_ToolResultMedia(benchmark::State& state) {
  static const bj::object request = vevodaz::bench::anthropic_request();
  std::vector<const bj::value*> results;
  for (const bj::value& message : request.at("messages").as_array()) {
    const bj::value& content = message.at("content");
    for (const bj::value& block : content.as_array()) {
      if (block.at("type") == "tool_result") results.push_back(&block.at("content"));
    }
  }
  std::size_t with_media = 0;
  for (auto _ : state) {
    with_media = 0;
    for (const bj::value* content : results) {
      auto parts = tr::alternate_image_tool_result_to_responses(*content);
      with_media += parts.has_value() ? 1 : 0;
      benchmark::DoNotOptimize(parts);
    }
  }
  state.counters["tool_results"] = static_cast<double>(results.size());
  state.counters["with_media"] = static_cast<double>(with_media);
}
BENCHMARK(BM_ToolResultMedia)->Name("ToolResultMedia/150")->Unit(benchmark::kMicrosecond);

void BM_ReasoningBridge(benchmark::State& state) {
  std::string encrypted;
  for (int i = 0; encrypted.size() < 64 * 1024; ++i) encrypted += "gAAAAABo" + std::to_string(i * 7919);
  encrypted.resize(64 * 1024);
  const bj::value item = bj::object{
      {"type", "reasoning"},
      {"id", "rs_0123456789"},
      {"summary", bj::array{bj::object{{"type", "summary_text"}, {"text", vevodaz::bench::paragraph(5, 3)}}}},
      {"encrypted_content", encrypted},
      {"status", "completed"}};
  for (auto _ : state) {
    auto signature = rb::encode_openai_reasoning_item(item);
    auto back = rb::decode_openai_reasoning_item(*signature);
    benchmark::DoNotOptimize(back);
    if (!back) state.SkipWithError("the signature did not decode");
  }
}
BENCHMARK(BM_ReasoningBridge)->Name("ReasoningBridge/64KB")->Unit(benchmark::kMicrosecond);

}  // namespace
