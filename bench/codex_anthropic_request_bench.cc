// Codex requests bound for Anthropic Messages upstreams: the whole translation of a long Codex
// session into an Anthropic body.
//
//   build/release/bench/codex_anthropic_request_bench
//
// Reported (microseconds per call):
//   - RequestToAnthropic/400KB: bench/codex_request.h's ~400 KB request for an adaptive-by-default
//     model, its 165 reasoning items each carrying a signed thinking block of about 2 KB (so every
//     thinking block is decoded, parsed and replayed);
//   - RequestToAnthropic/400KB+3images: the same with three of its tool outputs holding a 200 KB
//     PNG data URL each, as an image part, a bare string and JSON text, so each is found, taken
//     out of a copy and sent as a native image block.
// The body is read back by the strict reader first, as the proxy holds it; the copy each call
// consumes is made, and the result freed, outside the timing.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench/codex_request.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_anthropic/input.h"
#include "engine/proxy/codex_anthropic/transform.h"

namespace {

namespace bj = boost::json;
namespace vb = vevodaz::bench;
namespace anthropic = vevodaz::proxy::providers::transform_codex_anthropic;

bj::value read_back(const bj::value& value) {
  return vevodaz::formats::json::parse(vevodaz::formats::json::write_compact(value).value()).value();
}

// The large Codex request as an Anthropic-served session leaves it: signed thinking in every
// reasoning item, the model adaptive by default.
bj::object session_request() {
  bj::object request = vb::codex_request(vb::CodexRequestSize::kLarge);
  request["model"] = "claude-opus-5";
  int n = 0;
  for (bj::value& item : request["input"].as_array()) {
    bj::object& object = item.as_object();
    if (object.at("type") != "reasoning") continue;
    const bj::value block = bj::object{{"type", "thinking"},
                                       {"thinking", vb::paragraph(n, 14).substr(0, 1700)},
                                       {"signature", std::string(300, static_cast<char>('a' + n % 26))}};
    object["encrypted_content"] = *anthropic::encode_anthropic_thinking_block(block);
    ++n;
  }
  return request;
}

// Three tool outputs carrying a 200 KB PNG: as an image part, a bare data URL and JSON text.
bj::object session_request_with_images() {
  bj::object request = session_request();
  const std::string png = "data:image/png;base64," + std::string(200 * 1024, 'A');
  int placed = 0;
  for (bj::value& item : request["input"].as_array()) {
    bj::object& object = item.as_object();
    if (object.at("type") != "function_call_output" || placed == 3) continue;
    if (placed == 0) {
      object["output"] = bj::array{bj::object{{"type", "input_text"}, {"text", "screenshot:"}},
                                   bj::object{{"type", "input_image"}, {"image_url", png}}};
    } else if (placed == 1) {
      object["output"] = png;
    } else {
      object["output"] = R"([{"type":"input_image","image_url":")" + png + R"("}])";
    }
    ++placed;
  }
  return request;
}

void run_request_to_anthropic(benchmark::State& state, const bj::value& body) {
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bj::value request = body;
    state.ResumeTiming();
    auto result = anthropic::responses_request_to_anthropic(std::move(request), 32000);
    messages = result ? result->at("messages").as_array().size() : 0;
    benchmark::DoNotOptimize(result);
    state.PauseTiming();
    result = {};
    state.ResumeTiming();
  }
  state.counters["messages"] = static_cast<double>(messages);
  state.counters["request_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(body)->size());
}

void BM_RequestToAnthropic400KB(benchmark::State& state) {
  static const bj::value body = read_back(session_request());
  run_request_to_anthropic(state, body);
}
BENCHMARK(BM_RequestToAnthropic400KB)->Name("RequestToAnthropic/400KB")->Unit(benchmark::kMicrosecond);

void BM_RequestToAnthropic400KBImages(benchmark::State& state) {
  static const bj::value body = read_back(session_request_with_images());
  run_request_to_anthropic(state, body);
}
BENCHMARK(BM_RequestToAnthropic400KBImages)->Name("RequestToAnthropic/400KB+3images")->Unit(benchmark::kMicrosecond);

}  // namespace
