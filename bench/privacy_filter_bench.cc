// The privacy filter: building the shared filter, redacting clean prose and secret-dense source,
// and the "client" stage's walk over the shared Anthropic request body.
#include <atomic>
#include <cstdlib>
#include <new>
#include <random>
#include <string>

#include <benchmark/benchmark.h>
#include <boost/json/value.hpp>

#include "bench/anthropic_request.h"
#include "engine/proxy/privacy_filter/filter.h"
#include "engine/proxy/privacy_filter/gitleaks_rules.h"
#include "engine/proxy/privacy_filter/walk.h"

namespace {

// Atomic because any thread may allocate. It is zero before dynamic initialization starts, so
// allocations made by other static objects can already use it. The namespace closes below because
// replacement operators must be declared at global scope.
std::atomic<std::size_t> g_allocations{0};

}  // namespace

// Counts every allocation of the process, so the clean-text case can show it makes none.
void* operator new(std::size_t size) {
  // Relaxed order is enough: only the total matters, and no other data is published through it.
  g_allocations.fetch_add(1, std::memory_order_relaxed);
  // malloc(0) may return null, but operator new has to return a usable pointer, so a request for 0
  // bytes becomes 1.
  if (void* p = std::malloc(size == 0 ? 1 : size)) return p;
  throw std::bad_alloc();
}
// Memory from the operator above comes from malloc, so both forms of delete must hand it to free.
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using vevodaz::proxy::privacy_filter::Filter;
using vevodaz::proxy::privacy_filter::RedactionLabels;

// About 100 KB of prose: no "@", no digit, no rule keyword (no "s." either: a keyword of the rules).
std::string prose() {
  static const char* kWords[] = {"the", "quiet", "river", "bends", "under", "morning", "light", "while",
                                 "small", "birds", "rest", "near", "old", "stone", "walls", "and", "green",
                                 "fields", "where", "nothing", "moves", "quickly"};
  std::string out;
  // The fixed seed, with plain remainders instead of a library distribution, gives the same text
  // in each run and on each platform.
  std::mt19937 rng(7);
  // The size is tested before a word is added, so the text passes 102,400 bytes by at most 7: the
  // longest words have 7 letters, plus one separator.
  while (out.size() < 100 * 1024) {
    out += kWords[rng() % (sizeof kWords / sizeof *kWords)];
    out += (rng() % 11 == 0) ? "\n" : " ";
  }
  return out;
}

// About 100 KB of configuration-like source, one credential assignment per line.
std::string dense_source() {
  static const char* kNames[] = {"api_key", "auth_token", "password", "client_secret", "access_token"};
  static const char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
  std::mt19937 rng(11);
  std::string out;
  while (out.size() < 100 * 1024) {
    std::string value;
    // The array's size counts the terminating zero, so one is taken off: 63 - 1 = 62 characters to
    // draw from.
    for (int i = 0; i < 32; ++i) value += kAlphabet[rng() % (sizeof kAlphabet - 1)];
    out += "    ";
    out += kNames[rng() % 5];
    // A line has 43 characters besides the name: 50 with "api_key", 56 with "client_secret". The
    // text therefore has between 1,829 and 2,048 assignments.
    out += " = \"" + value + "\";\n";
  }
  return out;
}

void BM_BuildFilter(benchmark::State& state) {
  for (auto _ : state) {
    // Builds from the rule text every time; shared_filter() would hand back one existing filter.
    Filter filter = Filter::build(vevodaz::proxy::privacy_filter::kGitleaksRulesToml);
    benchmark::DoNotOptimize(filter);
  }
}
BENCHMARK(BM_BuildFilter)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_RedactCowProse(benchmark::State& state) {
  const Filter& filter = vevodaz::proxy::privacy_filter::shared_filter();
  const std::string text = prose();
  const auto& labels = RedactionLabels::for_language("en");
  benchmark::DoNotOptimize(filter.redact_cow(text, labels));  // warm the per-thread scratch
  // Read after the text, the labels and the warm-up call, so that their allocations stay out of
  // the figure.
  const std::size_t before = g_allocations.load();
  for (auto _ : state) {
    auto r = filter.redact_cow(text, labels);
    // A finding would mean that the text no longer exercises the clean path, and the allocation
    // figure would describe something else.
    if (r.count != 0) state.SkipWithError("clean prose was redacted");
    benchmark::DoNotOptimize(r);
  }
  // Divided by hand because a plain Counter is reported as given: 50 allocations over 200
  // iterations would show as 0.25.
  state.counters["allocs_per_op"] =
      benchmark::Counter(static_cast<double>(g_allocations.load() - before) / static_cast<double>(state.iterations()));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_RedactCowProse)->Unit(benchmark::kMillisecond);

void BM_RedactCowDenseSecrets(benchmark::State& state) {
  const Filter& filter = vevodaz::proxy::privacy_filter::shared_filter();
  const std::string text = dense_source();
  const auto& labels = RedactionLabels::for_language("en");
  std::size_t findings = 0;
  for (auto _ : state) {
    auto r = filter.redact_cow(text, labels);
    // The text never changes, so the last iteration's count stands for all of them.
    findings = r.count;
    benchmark::DoNotOptimize(r);
  }
  state.counters["findings"] = static_cast<double>(findings);
}
BENCHMARK(BM_RedactCowDenseSecrets)->Unit(benchmark::kMillisecond);

void BM_ClientStage(benchmark::State& state) {
  const bool tool_results = state.range(0) != 0;
  const boost::json::value request = vevodaz::bench::anthropic_request();
  const vevodaz::proxy::privacy_filter::RedactContext context{vevodaz::proxy::privacy_filter::shared_filter(),
                                                              RedactionLabels::for_language("en"), tool_results,
                                                              nullptr};
  for (auto _ : state) {
    state.PauseTiming();
    // Each iteration starts from an unredacted copy, since a body that was already redacted would
    // give the walk different work. The clock is stopped for the copy, but it runs again when
    // `body` is destroyed.
    boost::json::value body = request;
    state.ResumeTiming();
    benchmark::DoNotOptimize(vevodaz::proxy::privacy_filter::redact_body(context, body));
  }
}
// Two runs: first with tool results filtered (1), then without (0).
BENCHMARK(BM_ClientStage)->Arg(1)->Arg(0)->ArgName("filterToolResults")->Unit(benchmark::kMillisecond);

}  // namespace
