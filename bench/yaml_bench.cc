// The YAML layer on a hand-edited configuration of 1 MiB: an Oh My Pi models file with a few
// hundred providers, each with headers, a comment, a dozen models with limits, modalities and
// reasoning efforts, some quoted and some plain texts; the edits of that writer read it up to
// three times.
//
//   build/<dir>/bench/yaml_bench --benchmark_filter=Read
#include <benchmark/benchmark.h>

#include <string>

#include "engine/formats/yaml/emitter.h"
#include "engine/formats/yaml/reader.h"

namespace {

namespace yaml = vevodaz::formats::yaml;

constexpr std::size_t kTargetBytes = 1 << 20;

std::string provider_text(int p) {
  std::string id = "provider-" + std::to_string(p);
  std::string out = "  # " + id + ", added by hand\n  " + id + ":\n";
  out += "    baseUrl: https://gateway-" + std::to_string(p) + ".example.com/v1\n";
  out += "    api: openai-completions\n";
  out += "    apiKey: \"sk-" + std::to_string(p * 7919) + "-abcdefghijklmnop\"\n";
  out += "    headers:\n      X-Title: 'Vantrel: bench'\n      X-Trace: \"on\"\n";
  out += "    models:\n";
  for (int m = 0; m < 12; ++m) {
    out += "      - id: model-" + std::to_string(m) + "\n";
    out += "        name: Model " + std::to_string(m) + " (\u6a21\u578b)\n";
    out += "        contextWindow: " + std::to_string(128000 + m * 1000) + "\n";
    out += "        maxTokens: " + std::to_string(8192 + m) + "\n";
    out += "        input: [text, image]\n";
    out += "        cost: {input: 0.25, output: 1.5e-3, cacheRead: 0.0}\n";
    out += "        reasoningEfforts: {\"off\": null, low: low, high: high}\n";
  }
  return out;
}

const std::string& models_text() {
  static const std::string text = [] {
    std::string out = "# Oh My Pi models\nproviders:\n";
    for (int p = 0; out.size() < kTargetBytes; ++p) out += provider_text(p);
    return out;
  }();
  return text;
}

void BM_Read1MiB(benchmark::State& state) {
  const std::string& text = models_text();
  for (auto _ : state) {
    auto doc = yaml::parse(text);
    if (!doc) state.SkipWithError(doc.error().to_string().c_str());
    benchmark::DoNotOptimize(doc);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_Read1MiB)->Unit(benchmark::kMillisecond);

void BM_Emit1MiB(benchmark::State& state) {
  auto doc = yaml::parse(models_text());
  if (!doc) {
    state.SkipWithError(doc.error().to_string().c_str());
    return;
  }
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto text = yaml::emit(*doc);
    if (!text) state.SkipWithError(text.error().to_string().c_str());
    bytes = text ? text->size() : 0;
    benchmark::DoNotOptimize(text);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
}
BENCHMARK(BM_Emit1MiB)->Unit(benchmark::kMillisecond);

}  // namespace
