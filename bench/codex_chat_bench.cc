// The tool side of Codex requests bound for Chat Completions upstreams: the tool context (Chat
// function names, Chat tools and the maps back) and the parameter schema repairs.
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
//     one, as the tool context builds its Chat tools.
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/monotonic_resource.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "bench/codex_request.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/providers/codex_tool_context.h"
#include "engine/proxy/providers/transform_codex_chat_schema.h"

namespace {

namespace bj = boost::json;
namespace vb = vevodaz::bench;
namespace codex = vevodaz::proxy::providers::codex;
namespace tcc = vevodaz::proxy::providers::transform_codex_chat;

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

}  // namespace
