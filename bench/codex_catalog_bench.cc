// The Codex model catalog of a large provider: 200 models planned from the classic tool template
// (each row a copy of Codex's own ~47 KB row) and written as the catalog file's pretty JSON. The
// provider service does this on every Codex write; the goal is well under 200 ms.
//
//   build/<dir>/bench/codex_catalog_bench
#include <benchmark/benchmark.h>

#include <string>

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>

#include "engine/formats/json/writer.h"
#include "engine/tools/codex_config/catalog_official.h"
#include "engine/tools/codex_config/catalog_plan.h"
#include "engine/tools/codex_config/templates.h"

namespace {

namespace json = boost::json;
namespace codex_config = vevodaz::codex_config;

json::value provider_settings(int models) {
  json::array entries;
  for (int i = 0; i < models; ++i) {
    json::object entry;
    entry["model"] = "vendor-model-" + std::to_string(i);
    entry["displayName"] = "Vendor Model " + std::to_string(i);
    if (i % 3 == 0) entry["contextWindow"] = 200000 + i;
    if (i % 4 == 0) entry["reasoningLevels"] = json::array{"low", "medium", "high"};
    entries.emplace_back(std::move(entry));
  }
  json::object catalog;
  catalog["models"] = std::move(entries);
  json::object settings;
  settings["auth"] = json::object();
  settings["modelCatalog"] = std::move(catalog);
  return settings;
}

void BM_PlanAndWrite200ModelClassicCatalog(benchmark::State& state) {
  const json::value settings = provider_settings(200);
  const std::string text =
      "model = \"vendor-model-0\"\nmodel_provider = \"custom\"\n\n[model_providers.custom]\nname = \"Vendor\"\n"
      "base_url = \"https://api.vendor.example/v1\"\nwire_api = \"responses\"\n";
  // The official rows as a process has them after its first load (here: the template fallback).
  const std::vector<json::value> official = codex_config::codex_openai_official_models(
      *new codex_config::CodexOfficialModelsCache(), "", [] {
        return std::expected<std::vector<json::value>, codex_config::CodexBundledModelsError>(
            std::unexpected(codex_config::CodexBundledModelsError{codex_config::CodexBundledModelsError::Kind::NotFound, ""}));
      });
  const codex_config::CodexOfficialRowsSource source = [&] { return official; };
  codex_config::codex_classic_tool_template_object();  // parsed once per process
  std::size_t bytes = 0;
  for (auto _ : state) {
    auto catalog = codex_config::plan_codex_model_catalog(settings, text, codex_config::CodexCatalogToolProfile::Classic,
                                                          source);
    auto written = vevodaz::formats::json::write_pretty(**catalog);
    bytes = written->size();
    benchmark::DoNotOptimize(written);
  }
  state.counters["catalog_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_PlanAndWrite200ModelClassicCatalog)->Unit(benchmark::kMillisecond);

// Planning alone, for the share of each half.
void BM_Plan200ModelClassicCatalog(benchmark::State& state) {
  const json::value settings = provider_settings(200);
  const codex_config::CodexOfficialRowsSource source = [] { return std::vector<json::value>{}; };
  for (auto _ : state) {
    auto catalog = codex_config::plan_codex_model_catalog(settings, "", codex_config::CodexCatalogToolProfile::Classic,
                                                          source);
    benchmark::DoNotOptimize(catalog);
  }
}
BENCHMARK(BM_Plan200ModelClassicCatalog)->Unit(benchmark::kMillisecond);

}  // namespace
