// Anthropic Messages answers turned into Responses answers for Codex.
//
//   build/release/bench/codex_anthropic_answer_bench
//
// Reported (microseconds per answer):
//   - StreamText/200: a streamed answer of 200 text deltas of ~100 bytes, each upstream event fed
//     as its own read, through to "response.completed";
//   - StreamThinkingAndTools/1000 and /4000: a signed thinking block of 200 deltas (4 KB
//     signature) and 5 function calls whose input arrives in 1,000 (or 4,000) fragments of ~100
//     bytes; `per_fragment` (seconds per fragment) stays flat when the text gathered grows fourfold;
//   - Replay/100KB: a parsed whole message of ~100 KB (thinking, text, 20 calls) replayed as the
//     frames of a stream;
//   - WholeAnswer/100KB: the same parsed message converted into a Responses object (taken over;
//     the copy it is taken from is made outside the timing);
//   - Fold/200KB: an event-stream body of ~200 KB folded into one message.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <boost/json/value.hpp>
#include <string>
#include <vector>

#include "engine/formats/json/reader.h"
#include "engine/proxy/codex_anthropic/fold.h"
#include "engine/proxy/codex_anthropic/response.h"
#include "engine/proxy/codex_anthropic/stream.h"
#include "engine/proxy/codex_chat/tool_context.h"

namespace {

using namespace vevodaz;
using namespace vevodaz::proxy::providers;

// The context is built on the first call and then shared by reference, so later calls cost no
// parsing. Its one tool is named "shell", and the tool_use blocks built below use that same name.
const codex::CodexToolContext& tools() {
  static const codex::CodexToolContext context = codex::build_codex_tool_context_from_request(
      formats::json::parse(R"({"tools":[{"type":"function","name":"shell","parameters":{}}]})").value());
  return context;
}

// The trailing blank line is what ends an event in an event stream, and `data` must stay on one
// line because a line break inside it would start a new field.
std::string event(std::string_view name, const std::string& data) {
  return fmt::format("event: {}\ndata: {}\n\n", name, data);
}

// ~100 bytes of plain text (no characters JSON escapes).
std::string filler(int i) {
  // The four-digit padding keeps each piece at 91 bytes for any `i` from 0 to 9999, so sizes
  // depend only on how many pieces are sent. Callers splice the result into JSON strings
  // unescaped, so a quote, backslash or line break added here would break their payloads.
  return fmt::format("part {:04d} of the gathered text, with a few more plain words in it to fill the line to 100. ", i);
}

const std::string kStart = event(
    "message_start",
    R"({"type":"message_start","message":{"id":"msg_bench","model":"claude-x","content":[],"usage":{"input_tokens":9,"output_tokens":1}}})");

// The stop reason travels in message_delta, so that event has to come before message_stop. Callers
// pass "end_turn" for plain text and "tool_use" when the answer ends in calls. Only the first
// payload goes through fmt, which is why only its braces are doubled.
std::vector<std::string> ending(std::string_view stop) {
  return {event("message_delta", fmt::format(R"({{"type":"message_delta","delta":{{"stop_reason":"{}"}},"usage":{{"output_tokens":200}}}})", stop)),
          event("message_stop", R"({"type":"message_stop"})")};
}

void run_stream(benchmark::State& state, const std::vector<std::string>& reads) {
  std::size_t frames = 0;
  for (auto _ : state) {
    // The converter carries state from one read to the next, so each iteration needs a new one;
    // building it is part of the measured time.
    streaming_codex_anthropic::AnthropicToResponsesState converter(tools(), std::string("resp_bench"));
    // The reads must go in stream order, with finish() after the last. Summing the frame counts
    // gives DoNotOptimize a value that depends on every call.
    for (const std::string& read : reads) frames += converter.feed(read).size();
    frames += converter.finish().size();
    benchmark::DoNotOptimize(frames);
  }
}

void StreamText(benchmark::State& state) {
  std::vector<std::string> reads{kStart, event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})")};
  for (int i = 0; i < 200; ++i) {
    reads.push_back(event("content_block_delta",
                          fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})", filler(i))));
  }
  reads.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  for (auto& e : ending("end_turn")) reads.push_back(std::move(e));
  run_stream(state, reads);
}
// The argument only supplies the "/200" in the reported name. StreamText never reads it, so the
// loop bound there has to be changed along with it.
BENCHMARK(StreamText)->Arg(200)->Unit(benchmark::kMicrosecond);

void StreamThinkingAndTools(benchmark::State& state) {
  // This is the total over all five calls: 1000 gives 200 fragments per call and 4000 gives 800.
  // Keep it a multiple of 5, or the division below sends fewer fragments than `per_fragment`
  // counts.
  const int fragments = static_cast<int>(state.range(0));
  std::vector<std::string> reads{kStart, event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"thinking","thinking":"","signature":""}})")};
  for (int i = 0; i < 200; ++i) {
    reads.push_back(event("content_block_delta",
                          fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"thinking_delta","thinking":"{}"}}}})", filler(i))));
  }
  reads.push_back(event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"signature_delta","signature":"{}"}}}})", std::string(4096, 'S'))));
  reads.push_back(event("content_block_stop", R"({"type":"content_block_stop","index":0})"));
  // Calls are numbered from 1 because the thinking block already holds content index 0.
  for (int call = 1; call <= 5; ++call) {
    reads.push_back(event("content_block_start", fmt::format(R"({{"type":"content_block_start","index":{},"content_block":{{"type":"tool_use","id":"toolu_{}","name":"shell","input":{{}}}}}})", call, call)));
    // The input is JSON cut into pieces. After fmt and JSON unescaping this delta carries
    // {"text":" and the closing one carries "}, so the pieces of a call join into {"text":"part
    // 0000 of ..."}.
    reads.push_back(event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{{\"text\":\""}}}})", call)));
    for (int i = 0; i < fragments / 5; ++i) {
      reads.push_back(event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"{}"}}}})", call, filler(i))));
    }
    reads.push_back(event("content_block_delta", fmt::format(R"({{"type":"content_block_delta","index":{},"delta":{{"type":"input_json_delta","partial_json":"\"}}"}}}})", call)));
    reads.push_back(event("content_block_stop", fmt::format(R"({{"type":"content_block_stop","index":{}}})", call)));
  }
  for (auto& e : ending("tool_use")) reads.push_back(std::move(e));
  run_stream(state, reads);
  // The two flags turn the count into time divided by (fragments times iterations): 1000 fragments
  // in a 2 ms iteration report 2 microseconds each. The thinking deltas and the opening and
  // closing input deltas are in the time but not in the count.
  state.counters["per_fragment"] = benchmark::Counter(
      static_cast<double>(fragments), benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
}
BENCHMARK(StreamThinkingAndTools)->Arg(1000)->Arg(4000)->Unit(benchmark::kMicrosecond);

// A whole message of ~100 KB: signed thinking, text, 20 calls.
boost::json::value message_100kb() {
  // The sizes add up from 91-byte pieces: 18,200 bytes of thinking, 36,400 of text and 36,400 of
  // call input, plus the 4,096-byte signature, make about 95 KB before the JSON around them.
  std::string thinking, text, calls;
  for (int i = 0; i < 200; ++i) thinking += filler(i);
  for (int i = 0; i < 400; ++i) text += filler(i);
  for (int c = 0; c < 20; ++c) {
    std::string args;
    for (int i = 0; i < 20; ++i) args += filler(i);
    // Each call brings its own leading comma, since the list is spliced in straight after the text
    // block.
    calls += fmt::format(R"(,{{"type":"tool_use","id":"toolu_{}","name":"shell","input":{{"b":1,"text":"{}"}}}})", c, args);
  }
  return formats::json::parse(fmt::format(
             R"({{"id":"msg_bench","model":"claude-x","content":[{{"type":"thinking","thinking":"{}","signature":"{}"}},)"
             R"({{"type":"text","text":"{}"}}{}],"stop_reason":"tool_use","usage":{{"input_tokens":9,"output_tokens":20}}}})",
             thinking, std::string(4096, 'S'), text, calls))
      .value();
}

void Replay(benchmark::State& state) {
  const boost::json::value message = message_100kb();
  std::size_t frames = 0;
  for (auto _ : state) {
    frames += streaming_codex_anthropic::responses_sse_events_from_anthropic_message(message, tools()).size();
    benchmark::DoNotOptimize(frames);
  }
}
BENCHMARK(Replay)->Name("Replay/100KB")->Unit(benchmark::kMicrosecond);

void WholeAnswer(benchmark::State& state) {
  const boost::json::value message = message_100kb();
  std::size_t items = 0;
  for (auto _ : state) {
    state.PauseTiming();
    // The conversion consumes its argument, so every iteration needs its own copy and `message`
    // stays intact for the next.
    boost::json::value copy = message;
    state.ResumeTiming();
    auto response = transform_codex_anthropic::anthropic_response_to_responses_with_context(std::move(copy), tools());
    items += response->at("output").as_array().size();
    benchmark::DoNotOptimize(items);
  }
}
BENCHMARK(WholeAnswer)->Name("WholeAnswer/100KB")->Unit(benchmark::kMicrosecond);

void Fold(benchmark::State& state) {
  std::string body = kStart + event("content_block_start", R"({"type":"content_block_start","index":0,"content_block":{"type":"text","text":""}})");
  // Each delta event is 206 bytes, 91 of text and 115 of framing, so 970 of them come to 199,820
  // bytes.
  for (int i = 0; i < 970; ++i) {
    body += event("content_block_delta",
                  fmt::format(R"({{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})", filler(i)));
  }
  body += event("content_block_stop", R"({"type":"content_block_stop","index":0})");
  for (auto& e : ending("end_turn")) body += e;
  std::size_t blocks = 0;
  for (auto _ : state) {
    auto message = transform_codex_anthropic::anthropic_sse_to_message_value(body);
    blocks += message->at("content").as_array().size();
    benchmark::DoNotOptimize(blocks);
  }
  // Reports the real body size, since the "200KB" in the benchmark's name is fixed text that does
  // not follow the loop count.
  state.counters["body_bytes"] = static_cast<double>(body.size());
}
BENCHMARK(Fold)->Name("Fold/200KB")->Unit(benchmark::kMicrosecond);

}  // namespace

