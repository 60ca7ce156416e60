// Codex requests bound for Chat Completions upstreams: the tool context (Chat function names, Chat
// tools and the maps back), the parameter schema repairs, the tool-call history cache and the
// request translation.
//
//   build/release/bench/codex_chat_bench --benchmark_filter=ToolContext
//
// Reported (microseconds per call):
//   - ToolContext/1KB and ToolContext/400KB: the context of bench/codex_request.h's two Codex
//     requests (the whole "input" walked for tools declared there);
//   - ToolContext200Tools: 200 tools, 60 top-level functions, 20 namespaces of 6 children and the
//     rest custom tools and the tool search, with top-level names equal to flattened names and
//     namespaces whose children flatten to the same name, so the disambiguation runs;
//   - NormalizeParameters20KB: one ~20 KB parameter schema (nested properties, "$defs", "anyOf",
//     "items", closed objects), copied and repaired onto the default memory resource;
//     NormalizeParameters20KB/monotonic: the same onto a fresh resource that frees nothing one by
//     one, as the tool context builds its Chat tools;
//   - HistoryEnrich/400KB: the tool-call history cache holding 512 answers (the request's own 165
//     calls among them), the 400 KB request whose previous answer's two calls are missing: the
//     lookup plus the rewrite of "input" (the body copy per run not counted). `history_bytes` is
//     the heap the 512 answers take;
//   - HistoryLookup/400KB: the lookup of that request's 165 call ids (the previous answer and 163
//     fallback calls). Its shared lock covers only the hash look-ups and handle copies at its
//     start (about 11 us of a 25 us lookup when that section was timed on its own); the copies are
//     arranged by call id after the lock is released;
//   - HistoryRecord/filling and HistoryRecord/evicting: one answer of a message and two calls
//     recorded, into a cache still filling and into a full one (the oldest answer evicted);
//   - StreamEvents/bare and StreamEvents/recorded: 1000 small text-delta events read through a
//     stream, directly and through the history recorder (`per_event`: seconds per event);
//   - RequestToChat/1KB and RequestToChat/400KB: the whole Chat Completions body of the two Codex
//     requests, under DeepSeek's reasoning settings (the history merge runs too); the copy of the
//     request that each call consumes is made outside the timing.
#include <benchmark/benchmark.h>

#include <malloc.h>

#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench/codex_request.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/history.h"
#include "engine/proxy/codex_chat/request.h"
#include "engine/proxy/codex_chat/schema.h"
#include "engine/proxy/codex_chat/tool_context.h"
#include "engine/proxy/http_message.h"
#include "engine/proxy/providers/codex_responses_sse.h"

namespace {

namespace bj = boost::json;
namespace vb = vevodaz::bench;
namespace codex = vevodaz::proxy::providers::codex;
namespace tcc = vevodaz::proxy::providers::transform_codex_chat;
namespace history = vevodaz::proxy::providers::codex_chat_history;

// The body as the proxy holds it: read from its bytes by the strict reader.
bj::value read_back(const bj::value& value) {
  return vevodaz::formats::json::parse(vevodaz::formats::json::write_compact(value).value()).value();
}

void run_tool_context(benchmark::State& state, const bj::value& body) {
  std::size_t tools = 0;
  for (auto _ : state) {
    codex::CodexToolContext context = codex::build_codex_tool_context_from_request(body);
    tools = context.chat_tools.size();
    benchmark::DoNotOptimize(context);
  }
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(body).value().size());
  state.counters["chat_tools"] = static_cast<double>(tools);
}

void BM_ToolContext1KB(benchmark::State& state) {
  static const bj::value body = read_back(vb::codex_request(vb::CodexRequestSize::kSmall));
  run_tool_context(state, body);
}
BENCHMARK(BM_ToolContext1KB)->Name("ToolContext/1KB")->Unit(benchmark::kMicrosecond);

void BM_ToolContext400KB(benchmark::State& state) {
  static const bj::value body = read_back(vb::codex_request(vb::CodexRequestSize::kLarge));
  run_tool_context(state, body);
}
BENCHMARK(BM_ToolContext400KB)->Name("ToolContext/400KB")->Unit(benchmark::kMicrosecond);

bj::value many_tools_request() {
  bj::array tools;
  // Top-level functions; every fifth takes the flattened name of a namespace child below.
  for (int t = 0; t < 60; ++t) {
    const std::string name = t % 5 == 0 ? "ns_" + std::to_string(t / 5) + "__child_0" : "function_" + std::to_string(t);
    tools.push_back(vb::codex_function_tool(name, t, 4, true));
  }
  // 20 namespaces of 6 children; "ns_k" child "a__child_1" and "ns_k__a" child "child_1" collide.
  for (int n = 0; n < 20; ++n) {
    bj::array children;
    for (int c = 0; c < 6; ++c) {
      const std::string name = c == 5 && n % 2 == 1 ? "a__child_1" : "child_" + std::to_string(c);
      children.push_back(vb::codex_function_tool(name, n * 6 + c, 3, true));
    }
    const std::string ns = n % 2 == 0 ? "ns_" + std::to_string(n / 2) + "__a" : "ns_" + std::to_string(n / 2);
    tools.push_back(bj::object{{"type", "namespace"}, {"name", ns}, {"tools", std::move(children)}});
  }
  for (int c = 0; c < 19; ++c) {
    tools.push_back(bj::object{{"type", "custom"},
                               {"name", "custom_" + std::to_string(c)},
                               {"format", bj::object{{"type", "text"}}}});
  }
  tools.push_back(bj::object{{"type", "tool_search"}});
  return read_back(bj::object{{"model", "gpt-5-codex"}, {"tools", std::move(tools)}, {"input", "hi"}});
}

void BM_ToolContext200Tools(benchmark::State& state) {
  static const bj::value body = many_tools_request();
  run_tool_context(state, body);
}
BENCHMARK(BM_ToolContext200Tools)->Name("ToolContext200Tools")->Unit(benchmark::kMicrosecond);

bj::object nested_schema(int seed, int depth) {
  bj::object props;
  for (int p = 0; p < 4; ++p) {
    const std::string name = "field_" + std::to_string(seed) + "_" + std::to_string(p);
    if (depth > 0 && p == 3) {
      props[name] = nested_schema(seed * 4 + p, depth - 1);
    } else if (p == 2) {
      props[name] = bj::object{{"type", "array"}, {"items", bj::object{{"anyOf", bj::array{
                                                                 bj::object{{"type", "string"}},
                                                                 bj::object{{"$ref", "#/$defs/Item"}}}}}}};
    } else {
      props[name] = bj::object{{"type", p == 0 ? "string" : "integer"}, {"description", vb::paragraph(seed + p, 1)}};
    }
  }
  return bj::object{{"type", "object"}, {"properties", std::move(props)}, {"additionalProperties", false}};
}

const bj::value& schema_20kb() {
  static const bj::value schema = [] {
    bj::object root = nested_schema(1, 4);
    bj::object defs;
    for (int d = 0; d < 18; ++d) defs["Item" + std::to_string(d)] = nested_schema(100 + d, 1);
    root["$defs"] = std::move(defs);
    root.erase("type");
    return read_back(root);
  }();
  return schema;
}

void BM_NormalizeParameters20KB(benchmark::State& state) {
  const bj::value& schema = schema_20kb();
  for (auto _ : state) {
    bj::object normalized = tcc::normalize_function_parameters(&schema);
    benchmark::DoNotOptimize(normalized);
  }
  state.counters["schema_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(schema).value().size());
}
BENCHMARK(BM_NormalizeParameters20KB)->Name("NormalizeParameters20KB")->Unit(benchmark::kMicrosecond);

void BM_NormalizeParameters20KBMonotonic(benchmark::State& state) {
  const bj::value& schema = schema_20kb();
  for (auto _ : state) {
    bj::object normalized =
        tcc::normalize_function_parameters(&schema, bj::make_shared_resource<bj::monotonic_resource>());
    benchmark::DoNotOptimize(normalized);
  }
  state.counters["schema_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(schema).value().size());
}
BENCHMARK(BM_NormalizeParameters20KBMonotonic)
    ->Name("NormalizeParameters20KB/monotonic")
    ->Unit(benchmark::kMicrosecond);

// --- The tool-call history cache ---

bj::object history_call(const std::string& call_id, int seed) {
  return bj::object{{"id", "fc_" + call_id},
                    {"type", "function_call"},
                    {"status", "completed"},
                    {"call_id", call_id},
                    {"name", "shell"},
                    {"arguments", "{\"command\":[\"bash\",\"-lc\",\"rg -n test src/module_" + std::to_string(seed) +
                                      "\"],\"workdir\":\"/work/repo\",\"timeout_ms\":120000}"}};
}

// A Chat-served answer: a short message and two calls.
bj::value history_answer(const std::string& id, const std::string& first_call, const std::string& second_call,
                         int seed) {
  bj::array output;
  output.push_back(bj::object{{"id", "msg_" + id},
                              {"type", "message"},
                              {"status", "completed"},
                              {"role", "assistant"},
                              {"content", bj::array{bj::object{{"type", "output_text"}, {"text", vb::paragraph(seed, 1)}}}}});
  output.push_back(history_call(first_call, seed));
  output.push_back(history_call(second_call, seed + 1));
  return read_back(bj::object{{"id", id}, {"object", "response"}, {"status", "completed"}, {"output", std::move(output)}});
}

std::size_t heap_in_use() { return mallinfo2().uordblks; }

// 512 answers holding every call of the 400 KB request (165 turns): answers 0 to 80 two each,
// answer 81 one, and the last answer, "resp_last", the request's last two; the rest other calls.
struct HistoryFixture {
  history::CodexChatHistoryStore store;
  std::size_t bytes = 0;
  bj::value request;
  history::CallIdSet ids;

  HistoryFixture() {
    const std::size_t before = heap_in_use();
    for (int k = 0; k < 512; ++k) {
      int first = k <= 80 ? 700000 + 2 * k : 900000 + 2 * k;
      int second = first + 1;
      if (k == 81) first = 700162;
      if (k == 511) first = 700163, second = 700164;
      const std::string id = k == 511 ? std::string("resp_last") : "resp_" + std::to_string(k);
      store.record_response("", history_answer(id, "call_" + std::to_string(first), "call_" + std::to_string(second), k));
    }
    bytes = heap_in_use() - before;
    bj::object body = vb::codex_request(vb::CodexRequestSize::kLarge);
    body["previous_response_id"] = "resp_last";
    bj::array& input = body["input"].as_array();
    // The previous answer's two calls are missing: only their outputs came back.
    bj::array kept;
    for (auto& item : input) {
      const auto& obj = item.as_object();
      const bj::value* call_id = obj.if_contains("call_id");
      const bool call = obj.at("type") == "function_call" || obj.at("type") == "custom_tool_call";
      if (call && (*call_id == "call_700163" || *call_id == "call_700164")) continue;
      if (call_id) ids.insert(std::string(call_id->as_string()));
      kept.push_back(std::move(item));
    }
    input = std::move(kept);
    request = read_back(body);
  }
};

HistoryFixture& history_fixture() {
  static HistoryFixture fixture;
  return fixture;
}

void BM_HistoryEnrich400KB(benchmark::State& state) {
  HistoryFixture& f = history_fixture();
  std::size_t restored = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bj::value body = f.request;
    state.ResumeTiming();
    restored = f.store.enrich_request(body, "");
    benchmark::DoNotOptimize(body);
    state.PauseTiming();
    body = nullptr;  // the copy is freed outside the measurement
    state.ResumeTiming();
  }
  state.counters["restored"] = static_cast<double>(restored);
  state.counters["history_bytes"] = static_cast<double>(f.bytes);
}
BENCHMARK(BM_HistoryEnrich400KB)->Name("HistoryEnrich/400KB")->Unit(benchmark::kMicrosecond);

void BM_HistoryLookup400KB(benchmark::State& state) {
  HistoryFixture& f = history_fixture();
  std::size_t fallback = 0;
  for (auto _ : state) {
    history::CachedLookup found = f.store.lookup("resp_last", "", f.ids);
    fallback = found.fallback_calls.call_order.size();
    benchmark::DoNotOptimize(found);
  }
  state.counters["ids"] = static_cast<double>(f.ids.size());
  state.counters["fallback_calls"] = static_cast<double>(fallback);
}
BENCHMARK(BM_HistoryLookup400KB)->Name("HistoryLookup/400KB")->Unit(benchmark::kMicrosecond);

void run_history_record(benchmark::State& state, bool evicting) {
  std::vector<bj::value> answers;
  for (int k = 0; k < 4096; ++k) {
    answers.push_back(history_answer("resp_r" + std::to_string(k), "call_r" + std::to_string(2 * k),
                                     "call_r" + std::to_string(2 * k + 1), k));
  }
  auto store = std::make_unique<history::CodexChatHistoryStore>();
  std::size_t next = 0;
  const auto fill = [&] {
    for (std::size_t k = 0; k < history::CodexChatHistoryStore::kMaxResponses; ++k) {
      store->record_response("", answers[next++ % answers.size()]);
    }
  };
  if (evicting) fill();
  std::size_t since_reset = 0;
  for (auto _ : state) {
    if (!evicting && ++since_reset == history::CodexChatHistoryStore::kMaxResponses) {
      state.PauseTiming();
      store = std::make_unique<history::CodexChatHistoryStore>();
      since_reset = 0;
      state.ResumeTiming();
    }
    store->record_response("", answers[next++ % answers.size()]);
  }
  state.counters["answers"] = static_cast<double>(store->size());
}

void BM_HistoryRecordFilling(benchmark::State& state) { run_history_record(state, false); }
BENCHMARK(BM_HistoryRecordFilling)->Name("HistoryRecord/filling")->Unit(benchmark::kMicrosecond);

void BM_HistoryRecordEvicting(benchmark::State& state) { run_history_record(state, true); }
BENCHMARK(BM_HistoryRecordEvicting)->Name("HistoryRecord/evicting")->Unit(benchmark::kMicrosecond);

// Serves its frames one read at a time, then the end.
class FramesStream final : public vevodaz::proxy::BodyStream {
 public:
  explicit FramesStream(const std::vector<std::string>& frames) : frames_(frames.begin(), frames.end()) {}
  boost::asio::awaitable<vevodaz::proxy::BodyRead> next() override {
    if (frames_.empty()) co_return vevodaz::proxy::BodyRead(std::nullopt);
    std::string frame = std::move(frames_.front());
    frames_.pop_front();
    co_return vevodaz::proxy::BodyRead(std::optional<std::string>(std::move(frame)));
  }

 private:
  std::deque<std::string> frames_;
};

boost::asio::awaitable<void> read_all(std::shared_ptr<vevodaz::proxy::BodyStream> stream, std::size_t& bytes) {
  for (;;) {
    auto read = co_await stream->next();
    if (!read || !*read) co_return;
    bytes += (*read)->size();
  }
}

void run_stream_events(benchmark::State& state, bool recorded) {
  namespace sse = vevodaz::proxy::providers::codex_responses_sse;
  constexpr int kEvents = 1000;
  std::vector<std::string> frames;
  frames.push_back(sse::response_created(bj::object{{"id", "resp_bench"}, {"object", "response"},
                                                    {"status", "in_progress"}, {"output", bj::array{}}}));
  for (int e = 1; e < kEvents; ++e) frames.push_back(sse::output_text_delta(0, "msg_bench", "word " + std::to_string(e)));
  auto store = std::make_shared<history::CodexChatHistoryStore>();
  boost::asio::io_context io;
  std::size_t bytes = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::shared_ptr<vevodaz::proxy::BodyStream> stream = std::make_shared<FramesStream>(frames);
    if (recorded) stream = history::record_responses_sse_stream(std::move(stream), store, "");
    state.ResumeTiming();
    boost::asio::co_spawn(io, read_all(std::move(stream), bytes), boost::asio::detached);
    io.run();
    io.restart();
  }
  state.counters["per_event"] = benchmark::Counter(
      kEvents, benchmark::Counter::kIsIterationInvariantRate | benchmark::Counter::kInvert);
  benchmark::DoNotOptimize(bytes);
}

void BM_StreamEventsBare(benchmark::State& state) { run_stream_events(state, false); }
BENCHMARK(BM_StreamEventsBare)->Name("StreamEvents/bare")->Unit(benchmark::kMicrosecond);

void BM_StreamEventsRecorded(benchmark::State& state) { run_stream_events(state, true); }
BENCHMARK(BM_StreamEventsRecorded)->Name("StreamEvents/recorded")->Unit(benchmark::kMicrosecond);

void run_request_to_chat(benchmark::State& state, const bj::value& body) {
  std::optional<vevodaz::CodexChatReasoningConfig> settings{std::in_place};
  settings->supports_thinking = true;
  settings->supports_effort = true;
  settings->thinking_param = "thinking";
  settings->effort_value_mode = "deepseek";
  std::size_t messages = 0;
  for (auto _ : state) {
    state.PauseTiming();
    bj::value request = body;
    state.ResumeTiming();
    auto chat = tcc::responses_to_chat_completions_with_reasoning(std::move(request), settings, true);
    messages = chat ? chat->at("messages").as_array().size() : 0;
    benchmark::DoNotOptimize(chat);
    state.PauseTiming();
    chat = {};
    state.ResumeTiming();
  }
  state.counters["body_bytes"] = static_cast<double>(vevodaz::formats::json::write_compact(body).value().size());
  state.counters["messages"] = static_cast<double>(messages);
}

void BM_RequestToChat1KB(benchmark::State& state) {
  static const bj::value body = read_back(vb::codex_request(vb::CodexRequestSize::kSmall));
  run_request_to_chat(state, body);
}
BENCHMARK(BM_RequestToChat1KB)->Name("RequestToChat/1KB")->Unit(benchmark::kMicrosecond);

void BM_RequestToChat400KB(benchmark::State& state) {
  static const bj::value body = read_back(vb::codex_request(vb::CodexRequestSize::kLarge));
  run_request_to_chat(state, body);
}
BENCHMARK(BM_RequestToChat400KB)->Name("RequestToChat/400KB")->Unit(benchmark::kMicrosecond);

}  // namespace
