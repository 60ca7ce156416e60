// What a tool-status poll asks of the provider service for one tool: its providers and its
// current one, with 500 stored providers.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/core/app_state.h"
#include "engine/database/database.h"
#include "engine/services/provider/provider_service.h"
#include "engine/services/proxy/proxy_service.h"
#include "engine/settings/accessors.h"

namespace {

using vevodaz::AppType;
using vevodaz::services::provider::ProviderService;

// Used both to fill the table and to check the listing, so the two cannot drift apart.
constexpr int kRows = 500;

// A fresh home (VEVODAZ_TEST_HOME) with its engine database and 500 Claude providers, shared by
// every benchmark of the run.
class BenchHome {
 public:
  BenchHome() {
    // mkdtemp writes the generated name into this string, which then becomes the home's path.
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-provider-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    ::setenv("VEVODAZ_TEST_HOME", dir_.c_str(), 1);
    auto db = vevodaz::database::Database::init();
    if (!db) std::abort();
    for (int i = 0; i < kRows; ++i) {
      vevodaz::Provider p;
      // Padding to three digits (7 gives "relay-007") makes text order equal numeric order, from
      // "relay-000" to "relay-499".
      p.id = fmt::format("relay-{:03}", i);
      p.name = fmt::format("Relay {}", i);
      p.settings_config = boost::json::object{
          {"env", boost::json::object{{"ANTHROPIC_BASE_URL", fmt::format("https://relay{}.example/v1", i)},
                                      {"ANTHROPIC_AUTH_TOKEN", "sk-bench-token-0123456789abcdef"},
                                      {"ANTHROPIC_MODEL", "claude-sonnet-5"}}}};
      if (!(*db)->save_provider(AppType::Claude, p)) std::abort();
    }
    // The current provider is recorded in the database and, on the next line, in the settings.
    // Both must name the same id, which is also the one BM_ListAndCurrent500 expects.
    if (!(*db)->set_current_provider(AppType::Claude, "relay-250")) std::abort();
    if (!vevodaz::settings::set_current_provider(AppType::Claude, std::string("relay-250"))) std::abort();
    // Created last, over the filled database; the proxy service is given the same handle.
    state_ = vevodaz::AppState::create(*db, nullptr, vevodaz::services::proxy::ProxyService::create(*db));
  }
  ~BenchHome() {
    // Drops the state's hold on the database and services before their directory is removed; as a
    // member it would otherwise be destroyed only after this body.
    state_ = {};
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  const vevodaz::AppState& state() const { return state_; }

 private:
  std::filesystem::path dir_;
  vevodaz::AppState state_;
};

// The first benchmark to call this pays for the 500 inserts, outside its timed loop; later ones
// reuse the same home.
BenchHome& home() {
  static BenchHome h;
  return h;
}

void BM_ListAndCurrent500(benchmark::State& st) {
  const auto& state = home().state();
  for (auto _ : st) {
    auto rows = ProviderService::list(state, AppType::Claude);
    auto current = ProviderService::current(state, AppType::Claude);
    // The answers are checked inside the loop: a failed call, a count other than 500 or another
    // current id ends the process, so no timing is reported for a wrong result.
    if (!rows || rows->size() != kRows || !current || *current != "relay-250") std::abort();
    benchmark::DoNotOptimize(rows);
  }
}
BENCHMARK(BM_ListAndCurrent500)->Unit(benchmark::kMillisecond);

// The two halves apart, to see where the time goes.
void BM_List500(benchmark::State& st) {
  const auto& state = home().state();
  // Nothing is checked here or in BM_Current500, which leaves the bare call in the timing;
  // BM_ListAndCurrent500 checks the same two calls on the same data.
  for (auto _ : st) benchmark::DoNotOptimize(ProviderService::list(state, AppType::Claude));
}
BENCHMARK(BM_List500)->Unit(benchmark::kMillisecond);

void BM_Current500(benchmark::State& st) {
  const auto& state = home().state();
  for (auto _ : st) benchmark::DoNotOptimize(ProviderService::current(state, AppType::Claude));
}
BENCHMARK(BM_Current500)->Unit(benchmark::kMillisecond);

}  // namespace
