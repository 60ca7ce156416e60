// The JSON layer against Boost.JSON on a request body of the size the proxy handles: an Anthropic
// Messages request of about 400 KB (long system prompt, ~300 messages with tool_use and
// tool_result blocks, 20 tools with input schemas).
//
//   build/<dir>/bench/json_bench --benchmark_filter=Parse
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "bench/anthropic_request.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace {

namespace bj = boost::json;
namespace vj = vevodaz::formats::json;

bj::value make_request() { return vevodaz::bench::anthropic_request(); }

const std::string& request_text() {
  static const std::string text = vj::write_compact(make_request()).value();
  return text;
}

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    auto v = vj::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
  state.counters["body_bytes"] = static_cast<double>(text.size());
}
BENCHMARK(BM_ParseOurs);

void BM_ParseBoost(benchmark::State& state) {
  const std::string& text = request_text();
  for (auto _ : state) {
    auto v = bj::parse(text);
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_ParseBoost);

void BM_WriteCompactOurs(benchmark::State& state) {
  const bj::value v = vj::parse(request_text()).value();
  for (auto _ : state) {
    auto out = vj::write_compact(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request_text().size()));
}
BENCHMARK(BM_WriteCompactOurs);

void BM_SerializeBoost(benchmark::State& state) {
  const bj::value v = vj::parse(request_text()).value();
  for (auto _ : state) {
    auto out = bj::serialize(v);
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * request_text().size()));
}
BENCHMARK(BM_SerializeBoost);

}  // namespace
