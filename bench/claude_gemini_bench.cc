// The Claude-side Gemini request translation and its shadow store, without the network.
//
//   build/<release dir>/bench/claude_gemini_bench
//
//   - AnthropicToGemini400KB/0 and /64: the ~400 KB request of bench/anthropic_request.h (long
//     system prompt, ~300 messages with tool_use and tool_result blocks, 20 tools), as a Gemini 3
//     request, with no recorded turns and with a 64-turn session replayed. Each tool result here
//     answers the call of the message before it (the shared body numbers them apart, which Gemini
//     cannot name). Every iteration translates a fresh copy of the body; the copy and the
//     destruction of the previous result are not timed.
//   - GetSession64: get_session of a 64-turn session in a store of 200 sessions; also from 8
//     threads at once (each reading a session of its own).
//   - RecordTurn200: record_assistant_turn into a store holding 200 full sessions (each thread
//     cycles through its own 25), the session at its 64-turn limit so every recording also drops
//     a turn; building the one-call turn it records is timed with it.
//   - GeminiSchema20Tools: the 20 tool schemas of the body through build_gemini_function_declaration,
//     on fresh copies (the copies, and dropping the previous declarations, not timed).
//   - GeminiStream200Chunks: a Gemini event stream of 200 incremental text chunks (the last with a
//     call, the finish reason and usage) through the stream converter, fed whole, the shadow store
//     recording its turn.
//   - GeminiToAnthropic400KB: a ~400 KB whole answer (100 text parts of 4 KB, 20 calls without ids
//     whose arguments are repaired) to an Anthropic message, the turn recorded; parsing the body is
//     not timed.
// Logging is set to errors only, so console output is not timed.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <spdlog/spdlog.h>

#include "bench/anthropic_request.h"
#include "engine/proxy/providers/gemini_schema.h"
#include "engine/proxy/providers/gemini_shadow.h"
#include "engine/proxy/providers/streaming_gemini.h"
#include "engine/proxy/providers/transform_gemini.h"

namespace {

namespace bj = boost::json;
using vevodaz::proxy::providers::GeminiShadowStore;
using vevodaz::proxy::providers::GeminiToolCallMeta;
namespace gemini_schema = vevodaz::proxy::providers::gemini_schema;
namespace transform_gemini = vevodaz::proxy::providers::transform_gemini;

void quiet() { spdlog::set_level(spdlog::level::err); }

// The shared body as a Gemini 3 request whose tool results answer the calls before them.
bj::value gemini_request() {
  bj::object request = vevodaz::bench::anthropic_request();
  request["model"] = "gemini-3-pro-preview";
  bj::array& messages = request["messages"].as_array();
  for (std::size_t i = 0; i < messages.size(); ++i) {
    bj::object& message = messages[i].as_object();
    if (message["role"] != "user") continue;
    bj::object& result = message["content"].as_array()[0].as_object();
    if (i == 0) {
      message["content"] = result["content"];
      continue;
    }
    result["tool_use_id"] = messages[i - 1].as_object()["content"].as_array()[1].as_object()["id"];
  }
  return request;
}

// The recorded turn of one assistant message: its text and its call, each with a signature.
bj::value recorded_content(const bj::object& assistant) {
  const bj::array& blocks = assistant.at("content").as_array();
  const bj::object& call = blocks[1].as_object();
  return bj::object{{"role", "model"},
                    {"parts", bj::array{bj::object{{"text", blocks[0].at("text")}, {"thoughtSignature", "CiQB-text"}},
                                        bj::object{{"functionCall", bj::object{{"name", call.at("name")},
                                                                               {"args", call.at("input")},
                                                                               {"id", call.at("id")}}},
                                                   {"thoughtSignature", "CiQB-call-signature-0123456789"}}}}};
}

std::vector<GeminiToolCallMeta> recorded_calls(const bj::object& assistant) {
  const bj::object& call = assistant.at("content").as_array()[1].as_object();
  std::vector<GeminiToolCallMeta> calls;
  calls.emplace_back(std::string(call.at("id").as_string()), call.at("name").as_string(), call.at("input"),
                     "CiQB-call-signature-0123456789");
  return calls;
}

void BM_AnthropicToGemini400KB(benchmark::State& state) {
  quiet();
  const bj::value base = gemini_request();
  GeminiShadowStore store;
  const int turns = static_cast<int>(state.range(0));
  const bj::array& messages = base.at("messages").as_array();
  // The last `turns` assistant messages, oldest first.
  std::vector<const bj::object*> assistants;
  for (const bj::value& message : messages) {
    if (message.at("role") == "assistant") assistants.push_back(&message.as_object());
  }
  for (std::size_t i = assistants.size() - static_cast<std::size_t>(turns); i < assistants.size(); ++i) {
    store.record_assistant_turn("prov", "session", recorded_content(*assistants[i]), recorded_calls(*assistants[i]));
  }
  bj::value out;
  for (auto _ : state) {
    state.PauseTiming();
    out = bj::value();
    bj::value body = base;
    state.ResumeTiming();
    auto translated = transform_gemini::anthropic_to_gemini_with_shadow(std::move(body), &store, "prov", "session");
    if (!translated) {
      state.SkipWithError("translation failed");
      break;
    }
    out = std::move(*translated);
  }
  benchmark::DoNotOptimize(out);
}
BENCHMARK(BM_AnthropicToGemini400KB)->Arg(0)->Arg(64)->Unit(benchmark::kMillisecond);

// A store of 200 sessions of 64 one-call turns each ("s0" ... "s199").
std::shared_ptr<GeminiShadowStore> full_store() {
  auto store = std::make_shared<GeminiShadowStore>();
  for (int s = 0; s < 200; ++s) {
    for (int t = 0; t < 64; ++t) {
      std::vector<GeminiToolCallMeta> calls;
      calls.emplace_back("call_" + std::to_string(t), "Read", bj::object{{"file_path", "/src/a.cc"}}, "sig");
      store->record_assistant_turn("prov", "s" + std::to_string(s),
                                   bj::object{{"parts", bj::array{bj::object{{"text", "turn"}}}}}, std::move(calls));
    }
  }
  return store;
}

std::shared_ptr<GeminiShadowStore>& shared_store() {
  static std::shared_ptr<GeminiShadowStore> store = full_store();
  return store;
}

void BM_GetSession64(benchmark::State& state) {
  quiet();
  GeminiShadowStore& store = *shared_store();
  const std::string session = "s" + std::to_string(state.thread_index());
  for (auto _ : state) {
    auto snapshot = store.get_session("prov", session);
    benchmark::DoNotOptimize(snapshot);
  }
}
BENCHMARK(BM_GetSession64)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_RecordTurn200(benchmark::State& state) {
  quiet();
  GeminiShadowStore& store = *shared_store();
  int next = 0;
  std::vector<std::string> sessions;
  for (int s = 0; s < 25; ++s) sessions.push_back("s" + std::to_string(state.thread_index() * 25 + s));
  for (auto _ : state) {
    std::vector<GeminiToolCallMeta> calls;
    calls.emplace_back(std::string("call_x"), "Read", bj::object{{"file_path", "/src/b.cc"}}, "sig");
    auto snapshot = store.record_assistant_turn(
        "prov", sessions[static_cast<std::size_t>(next++ % 25)],
        bj::object{{"parts", bj::array{bj::object{{"functionCall", bj::object{{"name", "Read"}}}}}}}, std::move(calls));
    benchmark::DoNotOptimize(snapshot);
  }
  state.counters["sessions"] = benchmark::Counter(static_cast<double>(store.session_count()),
                                                  benchmark::Counter::kAvgThreads);
}
BENCHMARK(BM_RecordTurn200)->Unit(benchmark::kMicrosecond)->Threads(1)->Threads(8)->UseRealTime();

void BM_GeminiSchema20Tools(benchmark::State& state) {
  quiet();
  const bj::value base = gemini_request();
  const bj::array& tools = base.at("tools").as_array();
  std::vector<bj::object> declarations;
  declarations.reserve(tools.size());
  for (auto _ : state) {
    state.PauseTiming();
    std::vector<bj::value> schemas;
    schemas.reserve(tools.size());
    for (const bj::value& tool : tools) schemas.push_back(tool.at("input_schema"));
    declarations.clear();
    state.ResumeTiming();
    for (std::size_t i = 0; i < tools.size(); ++i) {
      declarations.push_back(gemini_schema::build_gemini_function_declaration(
          tools[i].at("name").as_string(), tools[i].at("description").as_string(), std::move(schemas[i])));
    }
  }
  benchmark::DoNotOptimize(declarations);
}
BENCHMARK(BM_GeminiSchema20Tools)->Unit(benchmark::kMicrosecond);

std::string gemini_stream_200() {
  std::string out;
  for (int i = 0; i < 199; ++i) {
    out += R"(data: {"candidates":[{"content":{"role":"model","parts":[{"text":"word )" + std::to_string(i) +
           R"( and some more text of a usual chunk"}]}}],"responseId":"r","modelVersion":"gemini-2.5-pro"})" "\r\n\r\n";
  }
  out += R"(data: {"candidates":[{"content":{"parts":[{"functionCall":{"name":"Read","args":{"file_path":"/a"}},)"
         R"("thoughtSignature":"sig"}]},"finishReason":"STOP"}],"usageMetadata":{"promptTokenCount":100,"totalTokenCount":900}})"
         "\r\n\r\n";
  return out;
}

void BM_GeminiStream200Chunks(benchmark::State& state) {
  quiet();
  const std::string stream = gemini_stream_200();
  auto store = std::make_shared<GeminiShadowStore>();
  namespace sg = vevodaz::proxy::providers::streaming_gemini;
  std::size_t frames = 0;
  for (auto _ : state) {
    sg::GeminiToAnthropicConverter converter(store, std::string("p"), std::string("s"), std::nullopt);
    frames += converter.feed(stream).size();
    frames += converter.finish().size();
  }
  benchmark::DoNotOptimize(frames);
}
BENCHMARK(BM_GeminiStream200Chunks)->Unit(benchmark::kMillisecond);

bj::value gemini_answer_400kb() {
  bj::array parts;
  const std::string text(4000, 'x');
  for (int i = 0; i < 100; ++i) parts.push_back(bj::object{{"text", text}});
  for (int i = 0; i < 20; ++i) {
    parts.push_back(bj::object{{"functionCall", bj::object{{"name", "Read"}, {"args", bj::object{{"path", "/a"}}}}},
                               {"thoughtSignature", "sig"}});
  }
  bj::object candidate{{"content", bj::object{{"role", "model"}, {"parts", std::move(parts)}}}, {"finishReason", "STOP"}};
  return bj::object{{"candidates", bj::array{std::move(candidate)}},
                    {"usageMetadata", bj::object{{"promptTokenCount", 10}, {"totalTokenCount", 20}}}};
}

void BM_GeminiToAnthropic400KB(benchmark::State& state) {
  quiet();
  const bj::value body = gemini_answer_400kb();
  vevodaz::proxy::providers::transform::ToolSchemaHints hints;
  hints["Read"] = {{"file_path"}, {"file_path"}};
  GeminiShadowStore store;
  for (auto _ : state) {
    auto message = transform_gemini::gemini_to_anthropic_with_shadow_and_hints(body, &store, "p", "s", &hints);
    benchmark::DoNotOptimize(message);
  }
}
BENCHMARK(BM_GeminiToAnthropic400KB)->Unit(benchmark::kMillisecond);

}  // namespace
