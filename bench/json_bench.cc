// The JSON layer against Boost.JSON on a request body of the size the proxy handles: an Anthropic
// Messages request of about 400 KB (long system prompt, ~300 messages with tool_use and
// tool_result blocks, 20 tools with input schemas).
//
//   build/<dir>/bench/json_bench --benchmark_filter=Parse
#include <benchmark/benchmark.h>

#include <boost/json/parse.hpp>
#include <boost/json/serialize.hpp>
#include <string>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace {

namespace bj = boost::json;
namespace vj = vevodaz::formats::json;

std::string paragraph(int seed, int sentences) {
  static const char* kWords[] = {"the",   "request", "proxy",  "tool",    "model",  "stream",
                                 "token", "upstream", "config", "provider", "cache", "schema",
                                 "réponse", "模型", "\"quoted\"", "path\\to", "line\nbreak", "tab\t"};
  std::string out;
  for (int s = 0; s < sentences; ++s) {
    for (int w = 0; w < 12; ++w) {
      out += kWords[(seed * 7 + s * 13 + w * 5) % (sizeof kWords / sizeof *kWords)];
      out += ' ';
    }
    out += ". ";
  }
  return out;
}

bj::value make_request() {
  bj::object req;
  req["model"] = "claude-sonnet-4-5";
  req["max_tokens"] = 8192;
  req["stream"] = true;
  req["temperature"] = 0.7;
  req["system"] = bj::array{bj::object{{"type", "text"},
                                       {"text", paragraph(1, 260)},
                                       {"cache_control", bj::object{{"type", "ephemeral"}}}}};
  bj::array tools;
  for (int t = 0; t < 20; ++t) {
    bj::object props;
    for (int p = 0; p < 6; ++p) {
      props["param_" + std::to_string(p)] =
          bj::object{{"type", p % 3 == 0 ? "string" : p % 3 == 1 ? "integer" : "number"},
                     {"description", paragraph(t * 10 + p, 1)}};
    }
    tools.push_back(bj::object{
        {"name", "tool_" + std::to_string(t)},
        {"description", paragraph(t, 3)},
        {"input_schema", bj::object{{"type", "object"},
                                    {"properties", std::move(props)},
                                    {"required", bj::array{"param_0", "param_1"}}}}});
  }
  req["tools"] = std::move(tools);
  bj::array messages;
  for (int m = 0; m < 300; ++m) {
    std::string id = "toolu_01" + std::to_string(100000 + m);
    if (m % 2 == 1) {
      messages.push_back(bj::object{
          {"role", "assistant"},
          {"content",
           bj::array{bj::object{{"type", "text"}, {"text", paragraph(m, 4)}},
                     bj::object{{"type", "tool_use"},
                                {"id", id},
                                {"name", "tool_" + std::to_string(m % 20)},
                                {"input", bj::object{{"path", "/src/module_" + std::to_string(m) + ".cc"},
                                                     {"line", m * 17},
                                                     {"ratio", m / 7.0},
                                                     {"recursive", m % 3 == 0}}}}}}});
    } else {
      messages.push_back(bj::object{
          {"role", "user"},
          {"content", bj::array{bj::object{{"type", "tool_result"},
                                           {"tool_use_id", id},
                                           {"content", paragraph(m, 18)},
                                           {"is_error", false}}}}});
    }
  }
  req["messages"] = std::move(messages);
  return req;
}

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
