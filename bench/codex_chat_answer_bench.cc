// Chat Completions answers turned into Responses answers for Codex.
//
//   build/release/bench/codex_chat_answer_bench
//
// Reported (microseconds per answer):
//   - StreamReasoning/200: a streamed answer of 200 deltas, 120 of reasoning then 80 of text, each
//     upstream event fed as its own read, through to "response.completed";
//   - StreamToolCalls/2000 and /8000: 20 function calls whose arguments arrive in 2,000 (about
//     200 KB) and 8,000 (about 800 KB) fragments of ~100 bytes, each call's fragments in turn;
//     `per_fragment` (seconds per fragment) stays flat when the text gathered grows fourfold;
//   - WholeAnswer/100KB: the text of a whole answer of ~100 KB (reasoning, text and 20 calls)
//     parsed, converted (the parsed body taken over) and the Responses answer written as text.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/response.h"
#include "engine/proxy/codex_chat/stream.h"
#include "engine/proxy/codex_chat/tool_context.h"

namespace {

using namespace vevodaz;
using namespace vevodaz::proxy::providers;

const codex::CodexToolContext& tools() {
  static const codex::CodexToolContext context = codex::build_codex_tool_context_from_request(
      formats::json::parse(R"({"tools":[{"type":"function","name":"shell","parameters":{}}]})").value());
  return context;
}

std::string event(const std::string& data) { return "data: " + data + "\n\n"; }

// ~100 bytes of plain text (no characters JSON escapes).
std::string filler(int i) {
  return fmt::format("part {:04d} of the gathered text, with a few more plain words in it to fill the line to 100. ", i);
}

void run_stream(benchmark::State& state, const std::vector<std::string>& reads) {
  std::size_t frames = 0;
  for (auto _ : state) {
    streaming_codex_chat::ChatToResponsesState converter(tools(), std::string("resp_bench"));
    for (const std::string& read : reads) frames += converter.feed(read).size();
    frames += converter.finish().size();
    benchmark::DoNotOptimize(frames);
  }
}

void StreamReasoning(benchmark::State& state) {
  std::vector<std::string> reads;
  const auto head = R"({"id":"chatcmpl-bench","model":"m","choices":[{"delta":{)";
  for (int i = 0; i < 120; ++i)
    reads.push_back(event(fmt::format(R"({}"reasoning_content":"{}"}}}}]}})", head, filler(i))));
  for (int i = 0; i < 80; ++i) reads.push_back(event(fmt::format(R"({}"content":"{}"}}}}]}})", head, filler(i))));
  reads.push_back(event(
      R"({"choices":[{"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":200}})"));
  reads.push_back(event("[DONE]"));
  run_stream(state, reads);
}
BENCHMARK(StreamReasoning)->Arg(200)->Unit(benchmark::kMicrosecond);

void StreamToolCalls(benchmark::State& state) {
  const int fragments = static_cast<int>(state.range(0));
  const int per_call = fragments / 20;
  std::vector<std::string> reads;
  for (int call = 0; call < 20; ++call) {
    reads.push_back(event(fmt::format(
        R"({{"id":"c","choices":[{{"delta":{{"tool_calls":[{{"index":{},"id":"call_{}","function":{{"name":"shell","arguments":"{{\"text\":\""}}}}]}}}}]}})",
        call, call)));
    for (int i = 1; i < per_call - 1; ++i) {
      reads.push_back(event(fmt::format(
          R"({{"id":"c","choices":[{{"delta":{{"tool_calls":[{{"index":{},"function":{{"arguments":"{}"}}}}]}}}}]}})",
          call, filler(i))));
    }
    reads.push_back(event(fmt::format(
        R"({{"id":"c","choices":[{{"delta":{{"tool_calls":[{{"index":{},"function":{{"arguments":"\"}}"}}}}]}}}}]}})",
        call)));
  }
  reads.push_back(event(R"({"choices":[{"delta":{},"finish_reason":"tool_calls"}]})"));
  reads.push_back(event("[DONE]"));
  run_stream(state, reads);
  state.counters["per_fragment"] = benchmark::Counter(
      static_cast<double>(fragments), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(StreamToolCalls)->Arg(2000)->Arg(8000)->Unit(benchmark::kMicrosecond);

void WholeAnswer(benchmark::State& state) {
  std::string reasoning;
  std::string text;
  for (int i = 0; i < 320; ++i) reasoning += filler(i);
  for (int i = 0; i < 320; ++i) text += filler(i);
  std::string calls;
  for (int c = 0; c < 20; ++c) {
    std::string args;
    for (int i = 0; i < 20; ++i) args += filler(i);
    calls += fmt::format(
        R"({}{{"id":"call_{}","type":"function","function":{{"name":"shell","arguments":"{{\"b\":1,\"text\":\"{}\"}}"}}}})",
        c == 0 ? "" : ",", c, args);
  }
  const std::string body = fmt::format(
      R"({{"id":"chatcmpl-bench","object":"chat.completion","created":1,"model":"m","choices":[{{"index":0,)"
      R"("message":{{"role":"assistant","content":"{}","reasoning_content":"{}","tool_calls":[{}]}},)"
      R"("finish_reason":"tool_calls"}}],"usage":{{"prompt_tokens":10,"completion_tokens":20}}}})",
      text, reasoning, calls);
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto parsed = formats::json::parse(body);
    auto response = transform_codex_chat::chat_completion_to_response_with_context(std::move(*parsed), tools());
    auto written = formats::json::write_compact(*response);
    bytes += written->size();
    benchmark::DoNotOptimize(bytes);
  }
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(WholeAnswer)->Name("WholeAnswer/100KB")->Unit(benchmark::kMicrosecond);

}  // namespace
