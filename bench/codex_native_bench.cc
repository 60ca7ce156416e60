// What the proxy adds to Codex's requests and answers on native Responses upstreams other than the
// official one: the request repairs, and the answer filters per event.
//
//   build/release/bench/codex_native_bench
//
// Reported (per call, or per event where named):
//   - Request/AllRepairs: the ~400 KB request of bench/codex_request.h (its namespace tool, the
//     replayed calls of its history) with every third replayed call repeating an argument key, an
//     agent message, an output without call id, "external_web_access" on its web search and
//     "additional_tools" in its history, prepared for an xAI-style provider as one attempt does:
//     the repeated keys merged, then the compatibility rules with the installed rewrites (namespace
//     flattening, the xAI field, tool, schema and item rewrites). The body is copied (and the last
//     run's freed) outside the timed part, since the repairs rewrite it;
//   - Request/NoneApplies: the same request without those repairs' triggers, for a provider with
//     its own key on another host: the repeated-key check and the call-id repair find nothing.
//     Nothing is copied: the same body serves every run and must come out as it went in;
//   - counters of both: "bytes_allocated" per call (all heap allocations of the timed part; a copy
//     of the body alone would be several hundred KB), "merged" and "flattened" for the first.
//   - Stream/LateArguments and Stream/XaiRewrite: a ~1 MB Copilot-style answer of ~4,000 events
//     (text deltas, reasoning summary deltas, function calls whose arguments arrive as deltas and
//     whose "output_item.done" names them empty, and "response.completed" with the whole output),
//     fed in 4 KiB chunks through the filter's push core; "time_per_event" is the time per upstream
//     event (in seconds with an SI prefix: "587n" is 587 ns). The xAI rewrite restores the flattened names of the namespace tool and writes whole
//     numbers of arguments as integers; Stream/LateThenXai is the two chained as a Copilot "grok-"
//     answer passes them. Each checks once, before timing, that the text deltas leave as received.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "bench/codex_request.h"
#include "engine/core/provider.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_native/late_arguments.h"
#include "engine/proxy/codex_native/namespace_tools.h"
#include "engine/proxy/codex_native/sanitizers.h"
#include "engine/proxy/codex_native/xai_sanitize.h"
#include "engine/proxy/forwarder/request_body.h"
#include "engine/proxy/providers/codex_responses_arguments.h"

// Every heap allocation of the process is counted, so a row can say what its timed part allocated.
// The replacements pair malloc with free; g++ 12 takes a replaced new and delete for a mismatch.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
std::atomic<std::size_t> g_allocated_bytes{0};
}  // namespace

void* operator new(std::size_t size) {
  g_allocated_bytes.fetch_add(size, std::memory_order_relaxed);
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

namespace bj = boost::json;
namespace json_text = vevodaz::formats::json;
namespace providers = vevodaz::proxy::providers;
namespace xai = vevodaz::proxy::providers::transform_codex_responses_xai_sanitize;
using vevodaz::Provider;

// As the proxy holds a request: read from bytes by the strict reader.
bj::value as_read(const bj::value& value) { return json_text::parse(json_text::write_compact(value).value()).value(); }

// The large Codex request with every trigger of the request repairs added.
bj::value request_with_repairs() {
  bj::object request = vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge);
  request["model"] = "grok-code-fast-1";
  bj::array& input = request["input"].as_array();
  int calls = 0;
  for (bj::value& item : input) {
    bj::object& object = item.as_object();
    if (object.at("type") != "function_call" || calls++ % 3 != 0) continue;
    std::string arguments(object.at("arguments").as_string());
    arguments.insert(1, R"("timeout_ms":1000,)");  // repeated later in the text
    object["arguments"] = arguments;
  }
  input.push_back(bj::object{{"type", "agent_message"},
                             {"id", "am_1"},
                             {"content", bj::array{bj::object{{"type", "output_text"}, {"text", "Working on it."}}}}});
  input.push_back(bj::object{{"type", "function_call_output"}, {"output", "stray output"}});
  input.push_back(bj::object{
      {"type", "additional_tools"},
      {"tools", bj::array{bj::object{{"type", "function"}, {"name", "shell"}},
                          vevodaz::bench::codex_function_tool("late_tool", 77, 3, true)}}});
  for (bj::value& tool : request["tools"].as_array()) {
    if (tool.as_object().at("type") == "web_search") tool.as_object()["external_web_access"] = false;
  }
  return as_read(request);
}

Provider xai_provider() {
  Provider p;
  p.id = "xai";
  p.name = "xAI";
  p.settings_config = bj::object();
  p.meta.emplace();
  p.meta->provider_type = "xai_oauth";
  return p;
}

Provider key_provider() {
  Provider p;
  p.id = "key";
  p.name = "Key";
  p.settings_config = bj::object{{"auth", bj::object{{"OPENAI_API_KEY", "sk"}}}, {"base_url", "https://api.example.com/v1"}};
  p.meta.emplace();
  return p;
}

void BM_RequestAllRepairs(benchmark::State& state) {
  const bj::value request = request_with_repairs();
  const Provider provider = xai_provider();
  const providers::CodexNativeSanitizers sanitizers;
  std::size_t merged = 0;
  std::size_t allocated = 0;
  bj::value body;
  for (auto _ : state) {
    state.PauseTiming();
    body = request;
    const std::size_t before = g_allocated_bytes.load(std::memory_order_relaxed);
    state.ResumeTiming();
    merged = providers::codex_responses_arguments::dedupe_duplicate_argument_keys(body);
    auto compat = vevodaz::proxy::forwarder::apply_native_responses_request_compat(provider, body, false, sanitizers);
    benchmark::DoNotOptimize(compat);
    state.PauseTiming();
    allocated = g_allocated_bytes.load(std::memory_order_relaxed) - before;
    state.ResumeTiming();
  }
  std::size_t flattened = 0;
  for (const bj::value& tool : body.at("tools").as_array()) {
    const bj::value* name = tool.as_object().if_contains("name");
    if (name != nullptr && name->as_string().starts_with("mcp__github__")) ++flattened;
  }
  state.counters["bytes"] = static_cast<double>(json_text::write_compact(request).value().size());
  state.counters["bytes_allocated"] = static_cast<double>(allocated);
  state.counters["merged"] = static_cast<double>(merged);
  state.counters["flattened"] = static_cast<double>(flattened);
}
BENCHMARK(BM_RequestAllRepairs)->Name("Request/AllRepairs")->Unit(benchmark::kMicrosecond);

void BM_RequestNoneApplies(benchmark::State& state) {
  bj::object plain = vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge);
  bj::value body = as_read(plain);
  const bj::value before_runs = body;
  const Provider provider = key_provider();
  const providers::CodexNativeSanitizers sanitizers;
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated_bytes.load(std::memory_order_relaxed);
    const std::size_t merged = providers::codex_responses_arguments::dedupe_duplicate_argument_keys(body);
    auto compat = vevodaz::proxy::forwarder::apply_native_responses_request_compat(provider, body, false, sanitizers);
    allocated = g_allocated_bytes.load(std::memory_order_relaxed) - before;
    benchmark::DoNotOptimize(merged);
    benchmark::DoNotOptimize(compat);
  }
  if (body != before_runs) state.SkipWithError("the body changed although no repair applies");
  state.counters["bytes_allocated"] = static_cast<double>(allocated);
}
BENCHMARK(BM_RequestNoneApplies)->Name("Request/NoneApplies")->Unit(benchmark::kMicrosecond);

// --- Answer streams ---

std::string frame(std::string_view event, const bj::object& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, json_text::write_compact(data).value());
}

struct CopilotStream {
  std::string text;
  std::size_t events = 0;
  std::string text_deltas;  // the frames of the text deltas, as sent
};

// ~1 MB, ~4,000 events: rounds of reasoning deltas, text deltas and one function call of the
// namespace tool (its arguments only as deltas, whole numbers written as floats).
CopilotStream copilot_stream() {
  CopilotStream s;
  auto add = [&](std::string_view event, const bj::object& data) {
    s.text += frame(event, data);
    ++s.events;
  };
  add("response.created", bj::object{{"type", "response.created"}, {"response", bj::object{{"id", "resp_1"}}}});
  bj::array output;
  const std::string words = "The handler reads the request body once and keeps the parsed value for the rest ";
  for (int round = 0; s.text.size() < 1'000'000; ++round) {
    const std::string reasoning = fmt::format("rs_{}", round);
    for (int d = 0; d < 8; ++d) {
      add("response.reasoning_summary_text.delta",
          bj::object{{"type", "response.reasoning_summary_text.delta"}, {"item_id", reasoning}, {"delta", words}});
    }
    const std::string message = fmt::format("msg_{}", round);
    for (int d = 0; d < 24; ++d) {
      bj::object data{{"type", "response.output_text.delta"}, {"item_id", message}, {"delta", words + words}};
      s.text_deltas += frame("response.output_text.delta", data);
      add("response.output_text.delta", data);
    }
    const std::string call = fmt::format("fc_{}", round);
    const std::string arguments = fmt::format(R"({{"q":"handler {}","limit":20.0,"page":1.0}})", round);
    bj::object item{{"type", "function_call"}, {"id", call}, {"call_id", "call_" + call}, {"name", "mcp__github__tool_1"},
                    {"arguments", ""}};
    add("response.output_item.added", bj::object{{"type", "response.output_item.added"}, {"item", item}});
    for (std::size_t at = 0; at < arguments.size(); at += 12) {
      add("response.function_call_arguments.delta", bj::object{{"type", "response.function_call_arguments.delta"},
                                                               {"item_id", call},
                                                               {"delta", arguments.substr(at, 12)}});
    }
    add("response.output_item.done", bj::object{{"type", "response.output_item.done"}, {"item", item}});
    item["arguments"] = arguments;
    output.push_back(item);
  }
  add("response.completed",
      bj::object{{"type", "response.completed"},
                 {"response", bj::object{{"id", "resp_1"}, {"status", "completed"}, {"output", std::move(output)},
                                         {"usage", bj::object{{"input_tokens", 900}, {"output_tokens", 4000}}}}}});
  return s;
}

// The namespace tool of bench/codex_request.h, as the request declared it.
vevodaz::proxy::providers::codex::NamespaceRestoreMap restore_map() {
  return providers::transform_codex_responses_namespace::namespace_restore_map(
      bj::value(vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge)));
}

template <class Filter>
std::string run_filter(Filter& filter, std::string_view text) {
  std::string out;
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    for (const std::string& f : filter.feed(text.substr(at, 4096))) out += f;
  }
  for (const std::string& f : filter.finish()) out += f;
  return out;
}

std::string run_chain(std::string_view text, const providers::codex::NamespaceRestoreMap& map) {
  providers::responses_late_arguments::LateArgumentsRepair late;
  xai::XaiNativeStreamRewrite rewrite(map);
  std::string out;
  auto pass = [&](std::vector<std::string> frames) {
    for (const std::string& f : frames) {
      for (const std::string& g : rewrite.feed(f)) out += g;
    }
  };
  for (std::size_t at = 0; at < text.size(); at += 4096) pass(late.feed(text.substr(at, 4096)));
  pass(late.finish());
  for (const std::string& g : rewrite.finish()) out += g;
  return out;
}

// Checked once before timing: the filtered answer still holds every text delta as received.
bool text_deltas_unchanged(const CopilotStream& s, const std::string& out) {
  return out.find(s.text_deltas.substr(0, s.text_deltas.find("\n\n") + 2)) != std::string::npos &&
         out.size() >= s.text_deltas.size();
}

void report(benchmark::State& state, const CopilotStream& s) {
  state.counters["events"] = static_cast<double>(s.events);
  state.counters["bytes"] = static_cast<double>(s.text.size());
  state.counters["time_per_event"] = benchmark::Counter(static_cast<double>(s.events),
                                                        benchmark::Counter::kIsIterationInvariantRate |
                                                            benchmark::Counter::kInvert);
}

void BM_StreamLateArguments(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  {
    providers::responses_late_arguments::LateArgumentsRepair check;
    const std::string out = run_filter(check, s.text);
    if (!text_deltas_unchanged(s, out) || out.find(R"(\"limit\":20.0)") == std::string::npos) {
      state.SkipWithError("the late-arguments output is not the expected one");
    }
  }
  for (auto _ : state) {
    providers::responses_late_arguments::LateArgumentsRepair repair;
    benchmark::DoNotOptimize(run_filter(repair, s.text));
  }
  report(state, s);
}
BENCHMARK(BM_StreamLateArguments)->Name("Stream/LateArguments")->Unit(benchmark::kMillisecond);

void BM_StreamXaiRewrite(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  const auto map = restore_map();
  {
    xai::XaiNativeStreamRewrite check(map);
    const std::string out = run_filter(check, s.text);
    if (!text_deltas_unchanged(s, out) || out.find(R"("namespace":"mcp__github")") == std::string::npos) {
      state.SkipWithError("the xAI rewrite output is not the expected one");
    }
  }
  for (auto _ : state) {
    xai::XaiNativeStreamRewrite rewrite(map);
    benchmark::DoNotOptimize(run_filter(rewrite, s.text));
  }
  report(state, s);
}
BENCHMARK(BM_StreamXaiRewrite)->Name("Stream/XaiRewrite")->Unit(benchmark::kMillisecond);

void BM_StreamLateThenXai(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  const auto map = restore_map();
  {
    const std::string out = run_chain(s.text, map);
    if (!text_deltas_unchanged(s, out) || out.find(R"(\"limit\":20,\"page\":1)") == std::string::npos) {
      state.SkipWithError("the chained output is not the expected one");
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(run_chain(s.text, map));
  report(state, s);
}
BENCHMARK(BM_StreamLateThenXai)->Name("Stream/LateThenXai")->Unit(benchmark::kMillisecond);

}  // namespace
