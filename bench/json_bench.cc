// The JSON layer against Boost.JSON on a request body of the size the proxy handles: an Anthropic
// Messages request of about 400 KB (long system prompt, ~300 messages with tool_use and
// tool_result blocks, 20 tools with input schemas). The */arena cases parse what the proxy parses
// on every request, about 1 KB each, onto a fresh monotonic arena as the handlers do: an OpenAI
// chat-completion answer and a short Anthropic request.
//
//   build/<dir>/bench/json_bench --benchmark_filter=Parse
#include <benchmark/benchmark.h>

#include <algorithm>
#include <boost/json/monotonic_resource.hpp>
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

std::string chat_answer_text() {
  std::string content;
  for (int i = 0; i < 200; ++i) content += "word" + std::to_string(i) + " ";
  return R"({"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"glm-bench",)"
         R"("choices":[{"index":0,"message":{"role":"assistant","content":")" +
         content +
         R"("},"finish_reason":"stop"}],"usage":{"prompt_tokens":1500,"completion_tokens":200,)"
         R"("total_tokens":1700,"prompt_tokens_details":{"cached_tokens":300}}})";
}

std::string short_request_text() {
  return R"({"model":"claude-sonnet-4-5","max_tokens":4096,"stream":false,"temperature":0.2,)"
         R"("system":[{"type":"text","text":"You are a careful coding assistant.",)"
         R"("cache_control":{"type":"ephemeral"}}],)"
         R"("metadata":{"user_id":"user_0123456789abcdef"},"messages":[)"
         R"({"role":"user","content":[{"type":"text","text":"Read src/main.cc and tell me what it does."}]},)"
         R"({"role":"assistant","content":[{"type":"text","text":"I will read the file."},)"
         R"({"type":"tool_use","id":"toolu_01","name":"read_file","input":{"path":"src/main.cc","line":1}}]},)"
         R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_01",)"
         R"("content":"int main() { return run(); }","is_error":false}]},)"
         R"({"role":"assistant","content":[{"type":"text","text":"It calls run() and returns its status."}]},)"
         R"({"role":"user","content":[{"type":"text","text":"Thanks. Now add a --help option."}]}],)"
         R"("tools":[{"name":"read_file","description":"Reads a file of the workspace.",)"
         R"("input_schema":{"type":"object",)"
         R"("properties":{"path":{"type":"string"},"line":{"type":"integer"}},)"
         R"("required":["path"]}}]})";
}

// As the handlers do it: a fresh arena whose first block holds `bytes_per_text_byte` times the
// text, 4 KiB at least (twice the text for an upstream answer, four times for a request body).
void parse_on_arena(benchmark::State& state, const std::string& text, std::size_t bytes_per_text_byte) {
  for (auto _ : state) {
    auto v = vj::parse(text, bj::make_shared_resource<bj::monotonic_resource>(
                                 std::max<std::size_t>(4096, text.size() * bytes_per_text_byte)));
    benchmark::DoNotOptimize(v);
  }
  state.counters["body_bytes"] = static_cast<double>(text.size());
}

void BM_ParseChatAnswer(benchmark::State& state) {
  static const std::string text = chat_answer_text();
  parse_on_arena(state, text, 2);
}
BENCHMARK(BM_ParseChatAnswer)->Name("ParseChatAnswer1KB/arena");

void BM_ParseShortRequest(benchmark::State& state) {
  static const std::string text = short_request_text();
  parse_on_arena(state, text, 4);
}
BENCHMARK(BM_ParseShortRequest)->Name("ParseShortRequest1KB/arena");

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
