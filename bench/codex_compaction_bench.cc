// The history clean-up and the compaction carrier of Codex requests bound for upstreams other
// than the official one.
//
//   build/release/bench/codex_compaction_bench
//
// Reported (microseconds per call):
//   - PreserveInvalidToolCalls/500: a Chat message list of 500 messages as the Codex translation
//     makes it (user turns, assistant messages with two shell calls each, their tool results), one
//     call in 25 with cut-off arguments; every argument string is read once. The list is copied
//     (and the last run's freed) outside the timed part, since the function rewrites it;
//   - CompactionCarrier/Encode and /Decode: the carrier of a 64 KB summary (mixed ASCII and
//     non-ASCII text), written and read back (Base64 and the UTF-8 check).
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <fmt/format.h>

#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"
#include "engine/proxy/codex_chat/tool_history.h"
#include "engine/proxy/codex_native/compaction.h"

namespace {

namespace bj = boost::json;
namespace history = vevodaz::proxy::providers::codex_chat_tool_history;
namespace compaction = vevodaz::proxy::providers::codex_compaction;

bj::object shell_call(int n, bool cut_off) {
  std::string arguments = fmt::format(
      R"({{"command":["bash","-lc","rg -n \"fn handle_{}\" src/ --glob '*.rs' | head -n 40"],)"
      R"("workdir":"/home/dev/projects/service","timeout_ms":120000,"justification":"look up step {}"}})",
      n, n);
  if (cut_off) arguments.resize(arguments.size() / 2);
  return bj::object{{"id", fmt::format("call_{:04}", n)},
                    {"type", "function"},
                    {"function", bj::object{{"name", "shell"}, {"arguments", std::move(arguments)}}}};
}

// 500 messages: repeating user, assistant (two calls), tool, tool, assistant text.
bj::array message_list() {
  bj::array messages;
  int call = 0;
  for (int turn = 0; messages.size() < 500; ++turn) {
    messages.push_back(bj::object{{"role", "user"}, {"content", fmt::format("Step {}: continue with the plan.", turn)}});
    bj::array calls;
    for (int i = 0; i < 2; ++i, ++call) calls.push_back(shell_call(call, call % 25 == 24));
    messages.push_back(bj::object{{"role", "assistant"}, {"content", nullptr}, {"tool_calls", std::move(calls)}});
    for (int i = 2; i > 0; --i) {
      messages.push_back(bj::object{{"role", "tool"},
                                    {"tool_call_id", fmt::format("call_{:04}", call - i)},
                                    {"content", std::string(400, 'o')}});
    }
    messages.push_back(bj::object{{"role", "assistant"}, {"content", "Found it; next I will edit the handler."}});
  }
  messages.resize(500);
  // As the proxy holds it: read from bytes by the strict reader.
  return vevodaz::formats::json::parse(vevodaz::formats::json::write_compact(messages).value()).value().as_array();
}

void BM_PreserveInvalidToolCalls(benchmark::State& state) {
  const bj::array messages = message_list();
  std::size_t converted = 0;
  bj::array copy;
  for (auto _ : state) {
    state.PauseTiming();
    copy = messages;  // the last run's list is freed here too, untimed
    state.ResumeTiming();
    converted = history::preserve_invalid_tool_calls_as_text(copy);
    benchmark::DoNotOptimize(copy);
  }
  state.counters["messages"] = static_cast<double>(messages.size());
  state.counters["converted"] = static_cast<double>(converted);
}
BENCHMARK(BM_PreserveInvalidToolCalls)->Name("PreserveInvalidToolCalls/500")->Unit(benchmark::kMicrosecond);

const std::string& summary_64k() {
  static const std::string summary = [] {
    std::string s;
    for (int i = 0; s.size() < 64 * 1024; ++i) {
      s += fmt::format("- Step {}: moved the retry loop into the client; Résumé notes 密钥 rotated ✓\n", i);
    }
    s.resize(64 * 1024);
    while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();  // whole characters
    if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
    return s;
  }();
  return summary;
}

void BM_CarrierEncode(benchmark::State& state) {
  const std::string& summary = summary_64k();
  for (auto _ : state) {
    std::string carrier = compaction::encode_compaction_summary(summary);
    benchmark::DoNotOptimize(carrier);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * summary.size()));
}
BENCHMARK(BM_CarrierEncode)->Name("CompactionCarrier/Encode")->Unit(benchmark::kMicrosecond);

void BM_CarrierDecode(benchmark::State& state) {
  const std::string carrier = compaction::encode_compaction_summary(summary_64k());
  bool ok = true;
  for (auto _ : state) {
    auto summary = compaction::decode_compaction_summary(carrier);
    ok = ok && summary.has_value();
    benchmark::DoNotOptimize(summary);
  }
  if (!ok) state.SkipWithError("the carrier did not decode");
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * carrier.size()));
}
BENCHMARK(BM_CarrierDecode)->Name("CompactionCarrier/Decode")->Unit(benchmark::kMicrosecond);

}  // namespace
