// The answer filters of GitHub Copilot streams and compaction turns on native Responses upstreams,
// per event, and the compaction rewrite of a Codex request.
//
//   build/release/bench/codex_native_filters_bench
//
// Reported:
//   - Stream/StableItemIds, Stream/Compaction: a ~1 MB Copilot-style answer of ~4,000 events
//     (reasoning summary deltas, text deltas, function calls whose arguments arrive as deltas, every
//     event with its "output_index", the deltas naming their item by an id other than the one the
//     item was announced with, "response.completed" with the whole output), fed in 4 KiB chunks
//     through the filter's push core; "us_per_event" is the time per upstream event;
//   - Stream/CopilotChain: the chain a Copilot "grok-" answer passes (stable ids, late arguments,
//     the xAI rewrite), each stage fed what the one before gave; Stream/CopilotCompaction: the
//     chain of a Copilot compaction turn (stable ids, then the compaction filter). Each stream row
//     checks once, before timing, what the filter did;
//   - Request/CompactionRewrite: the ~400 KB request of bench/codex_request.h with one of our own
//     compaction items and a trigger, rewritten for a native upstream (the body is copied outside
//     the timed part); Request/CompactionNone: the same request without either, where the rewrite
//     finds nothing; "bytes_allocated" is what the timed part allocated.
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
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_native/compaction.h"
#include "engine/proxy/codex_native/copilot_item_ids.h"
#include "engine/proxy/codex_native/late_arguments.h"
#include "engine/proxy/codex_native/namespace_tools.h"
#include "engine/proxy/codex_native/xai_sanitize.h"

// Every heap allocation of the process is counted, so a row can say what its timed part allocated.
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
namespace compaction = vevodaz::proxy::providers::codex_compaction;
namespace copilot = vevodaz::proxy::providers::copilot_responses;
namespace late = vevodaz::proxy::providers::responses_late_arguments;
namespace xai = vevodaz::proxy::providers::transform_codex_responses_xai_sanitize;

std::string frame(std::string_view event, const bj::object& data) {
  return fmt::format("event: {}\ndata: {}\n\n", event, json_text::write_compact(data).value());
}

struct CopilotStream {
  std::string text;
  std::size_t events = 0;
};

// ~1 MB, ~4,000 events in rounds of three output items (reasoning, message, a call of the
// namespace tool of bench/codex_request.h whose arguments come only as deltas).
CopilotStream copilot_stream() {
  CopilotStream s;
  auto add = [&](std::string_view event, const bj::object& data) {
    s.text += frame(event, data);
    ++s.events;
  };
  add("response.created", bj::object{{"type", "response.created"}, {"response", bj::object{{"id", "resp_1"}}}});
  bj::array output;
  const std::string words = "The handler reads the request body once and keeps the parsed value for the rest ";
  std::uint64_t index = 0;
  for (int round = 0; s.text.size() < 1'000'000; ++round) {
    const std::string reasoning = fmt::format("rs_{}", round);
    add("response.output_item.added",
        bj::object{{"type", "response.output_item.added"}, {"output_index", index},
                   {"item", bj::object{{"type", "reasoning"}, {"id", reasoning}, {"summary", bj::array()}}}});
    for (int d = 0; d < 8; ++d) {
      add("response.reasoning_summary_text.delta",
          bj::object{{"type", "response.reasoning_summary_text.delta"}, {"output_index", index},
                     {"item_id", reasoning + "_x"}, {"delta", words}});
    }
    ++index;
    const std::string message = fmt::format("msg_{}", round);
    add("response.output_item.added",
        bj::object{{"type", "response.output_item.added"}, {"output_index", index},
                   {"item", bj::object{{"type", "message"}, {"id", message}, {"content", bj::array()}}}});
    for (int d = 0; d < 20; ++d) {
      add("response.output_text.delta", bj::object{{"type", "response.output_text.delta"}, {"output_index", index},
                                                   {"item_id", message + "_x"}, {"delta", words + words}});
    }
    bj::object done_message{{"type", "message"}, {"id", message + "_y"}, {"role", "assistant"},
                            {"content", bj::array{bj::object{{"type", "output_text"}, {"text", words}}}}};
    add("response.output_item.done",
        bj::object{{"type", "response.output_item.done"}, {"output_index", index}, {"item", done_message}});
    output.push_back(done_message);
    ++index;
    const std::string call = fmt::format("fc_{}", round);
    const std::string arguments = fmt::format(R"({{"q":"handler {}","limit":20.0,"page":1.0}})", round);
    bj::object item{{"type", "function_call"}, {"id", call}, {"call_id", "call_" + call},
                    {"name", "mcp__github__tool_1"}, {"arguments", ""}};
    add("response.output_item.added",
        bj::object{{"type", "response.output_item.added"}, {"output_index", index}, {"item", item}});
    for (std::size_t at = 0; at < arguments.size(); at += 12) {
      add("response.function_call_arguments.delta",
          bj::object{{"type", "response.function_call_arguments.delta"}, {"output_index", index},
                     {"item_id", call + "_x"}, {"delta", arguments.substr(at, 12)}});
    }
    item["id"] = call + "_y";
    add("response.output_item.done",
        bj::object{{"type", "response.output_item.done"}, {"output_index", index}, {"item", item}});
    item["arguments"] = arguments;
    output.push_back(item);
    ++index;
  }
  add("response.completed",
      bj::object{{"type", "response.completed"},
                 {"response", bj::object{{"id", "resp_1"}, {"status", "completed"}, {"output", std::move(output)},
                                         {"usage", bj::object{{"input_tokens", 900}, {"output_tokens", 4000}}}}}});
  return s;
}

// The text in `chunks` of 4 KiB through `filter`; its frames joined.
template <class Filter>
std::vector<std::string> run_filter(Filter& filter, std::string_view text) {
  std::vector<std::string> out;
  for (std::size_t at = 0; at < text.size(); at += 4096) {
    for (std::string& f : filter.feed(text.substr(at, 4096))) out.push_back(std::move(f));
  }
  for (std::string& f : filter.finish()) out.push_back(std::move(f));
  return out;
}

// Frames of one stage fed to the next, frame by frame, as the pulled streams hand them on.
template <class Filter>
std::vector<std::string> run_stage(Filter& filter, const std::vector<std::string>& frames) {
  std::vector<std::string> out;
  for (const std::string& f : frames) {
    for (std::string& g : filter.feed(f)) out.push_back(std::move(g));
  }
  for (std::string& g : filter.finish()) out.push_back(std::move(g));
  return out;
}

std::string joined(const std::vector<std::string>& frames) {
  std::string all;
  for (const std::string& f : frames) all += f;
  return all;
}

providers::codex::NamespaceRestoreMap restore_map() {
  return providers::transform_codex_responses_namespace::namespace_restore_map(
      bj::value(vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge)));
}

void report(benchmark::State& state, const CopilotStream& s) {
  state.counters["events"] = static_cast<double>(s.events);
  state.counters["bytes"] = static_cast<double>(s.text.size());
  state.counters["us_per_event"] = benchmark::Counter(static_cast<double>(s.events) / 1e6,
                                                      benchmark::Counter::kIsIterationInvariantRate |
                                                          benchmark::Counter::kInvert);
}

void BM_StreamStableItemIds(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  {
    copilot::StableItemIdFilter check;
    const std::string out = joined(run_filter(check, s.text));
    if (out.find(R"("item_id":"msg_0_x")") != std::string::npos || out.find(R"("item_id":"msg_0")") == std::string::npos) {
      state.SkipWithError("the item ids are not the first ones");
    }
  }
  for (auto _ : state) {
    copilot::StableItemIdFilter filter;
    benchmark::DoNotOptimize(run_filter(filter, s.text));
  }
  report(state, s);
}
BENCHMARK(BM_StreamStableItemIds)->Name("Stream/StableItemIds")->Unit(benchmark::kMillisecond);

void BM_StreamCompaction(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  {
    compaction::NativeCompactionFilter check;
    const std::string out = joined(run_filter(check, s.text));
    if (out.find(R"("type":"compaction","id":"cmp_)") == std::string::npos || !out.starts_with(s.text.substr(0, 4096))) {
      state.SkipWithError("the compaction item is missing");
    }
  }
  for (auto _ : state) {
    compaction::NativeCompactionFilter filter;
    benchmark::DoNotOptimize(run_filter(filter, s.text));
  }
  report(state, s);
}
BENCHMARK(BM_StreamCompaction)->Name("Stream/Compaction")->Unit(benchmark::kMillisecond);

void BM_StreamCopilotChain(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  const auto map = restore_map();
  const auto chain = [&] {
    copilot::StableItemIdFilter ids;
    late::LateArgumentsRepair repair;
    xai::XaiNativeStreamRewrite rewrite(map);
    return run_stage(rewrite, run_stage(repair, run_filter(ids, s.text)));
  };
  {
    const std::string out = joined(chain());
    if (out.find(R"("id":"fc_0","call_id":"call_fc_0","name":"tool_1","arguments":"{\"q\":\"handler 0\",\"limit\":20)") ==
        std::string::npos) {
      state.SkipWithError("the call does not reach Codex with a stable id, its arguments and its own name");
    }
  }
  for (auto _ : state) benchmark::DoNotOptimize(chain());
  report(state, s);
}
BENCHMARK(BM_StreamCopilotChain)->Name("Stream/CopilotChain")->Unit(benchmark::kMillisecond);

void BM_StreamCopilotCompaction(benchmark::State& state) {
  const CopilotStream s = copilot_stream();
  const auto chain = [&] {
    copilot::StableItemIdFilter ids;
    compaction::NativeCompactionFilter filter;
    return run_stage(filter, run_filter(ids, s.text));
  };
  if (joined(chain()).find(R"("type":"compaction","id":"cmp_)") == std::string::npos) {
    state.SkipWithError("the compaction item is missing");
  }
  for (auto _ : state) benchmark::DoNotOptimize(chain());
  report(state, s);
}
BENCHMARK(BM_StreamCopilotCompaction)->Name("Stream/CopilotCompaction")->Unit(benchmark::kMillisecond);

// --- The request rewrite ---

bj::value as_read(const bj::value& value) { return json_text::parse(json_text::write_compact(value).value()).value(); }

void BM_RequestCompactionRewrite(benchmark::State& state) {
  bj::object request = vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge);
  bj::array& input = request["input"].as_array();
  input.insert(input.begin(), compaction::compaction_output_item(std::string(8000, 's')));
  input.push_back(bj::object{{"type", "compaction_trigger"}});
  const bj::value sent = as_read(request);
  bj::value body;
  std::size_t allocated = 0;
  for (auto _ : state) {
    state.PauseTiming();
    body = sent;
    const std::size_t before = g_allocated_bytes.load(std::memory_order_relaxed);
    state.ResumeTiming();
    benchmark::DoNotOptimize(compaction::prepare_native_third_party_request(body));
    state.PauseTiming();
    allocated = g_allocated_bytes.load(std::memory_order_relaxed) - before;
    state.ResumeTiming();
  }
  if (body.at("tool_choice") != "none") state.SkipWithError("the trigger was not rewritten");
  state.counters["bytes"] = static_cast<double>(json_text::write_compact(sent).value().size());
  state.counters["bytes_allocated"] = static_cast<double>(allocated);
}
BENCHMARK(BM_RequestCompactionRewrite)->Name("Request/CompactionRewrite")->Unit(benchmark::kMicrosecond);

void BM_RequestCompactionNone(benchmark::State& state) {
  bj::value body = as_read(vevodaz::bench::codex_request(vevodaz::bench::CodexRequestSize::kLarge));
  const bj::value before_runs = body;
  std::size_t allocated = 0;
  for (auto _ : state) {
    const std::size_t before = g_allocated_bytes.load(std::memory_order_relaxed);
    benchmark::DoNotOptimize(compaction::prepare_native_third_party_request(body));
    allocated = g_allocated_bytes.load(std::memory_order_relaxed) - before;
  }
  if (body != before_runs) state.SkipWithError("the body changed although it holds no compaction item");
  state.counters["bytes_allocated"] = static_cast<double>(allocated);
}
BENCHMARK(BM_RequestCompactionNone)->Name("Request/CompactionNone")->Unit(benchmark::kMicrosecond);

}  // namespace
