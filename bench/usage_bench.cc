// The request log's costs: the cost calculator, the price lookup (an exact hit, and a cloud-catalog
// id whose every candidate misses both queries), one priced row written, and the backfill of
// 10,000 rows stored without a cost. A temporary database with the real seeded prices.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include <fmt/format.h>

#include "engine/database/database.h"
#include "engine/database/usage_backfill.h"
#include "engine/database/usage_pricing.h"
#include "engine/proxy/usage/cost_calculator.h"
#include "engine/proxy/usage/logger.h"

namespace {

using vevodaz::Decimal;
using vevodaz::database::Database;

// Owns a temporary directory and the database file inside it, so the benchmarks never touch a
// user's own data. Setup failures abort, since no timing would mean anything without the database.
class BenchDatabase {
 public:
  BenchDatabase() {
    // mkdtemp replaces the trailing XXXXXX in place, so the template has to be a mutable string,
    // and pattern holds the real directory name only after the call.
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-usage-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    vevodaz::database::DatabaseOptions options;
    // Captures a copy of dir_, so the callback doesn't depend on this object. The copy is made
    // here, which is why dir_ must be assigned first.
    options.codex_config_dir = [dir = dir_] { return dir / ".codex"; };
    options.proxy_client_host = [] { return std::optional<std::string>(); };
    auto db = Database::init_at(dir_ / "vevodaz.db", std::move(options));
    if (!db) std::abort();
    db_ = std::move(*db);
  }
  ~BenchDatabase() {
    // Gives up this object's reference before the directory is removed, so the files aren't
    // deleted under a database this object still holds. The error_code overload keeps a failed
    // removal from throwing out of the destructor.
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  std::shared_ptr<Database> db() { return db_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
};

// Built on first use, so a filter that selects only BM_CostCalculator creates no database. The
// benchmarks that do use it share one instance, and rows written by one are still there for the
// next.
BenchDatabase& shared() {
  static BenchDatabase instance;
  return instance;
}

void BM_CostCalculator(benchmark::State& state) {
  auto pricing = *vevodaz::database::ModelPricing::from_strings("3", "15", "0.30", "3.75");
  vevodaz::proxy::usage::TokenUsage usage;
  usage.input_tokens = 12345;
  usage.output_tokens = 678;
  usage.cache_read_tokens = 90000;
  usage.cache_creation_tokens = 4000;
  usage.cache_creation_1h_tokens = 1000;
  const Decimal multiplier = *Decimal::parse("1.5");
  for (auto _ : state) {
    auto cost = vevodaz::proxy::usage::CostCalculator::calculate_for_app("codex", usage, pricing, multiplier);
    benchmark::DoNotOptimize(cost);
  }
}
BENCHMARK(BM_CostCalculator);

// The lock is taken once, outside the loop, and held until the function returns, so the timing
// covers the lookup and not the locking.
void lookup(benchmark::State& state, std::string_view model) {
  auto db = shared().db();
  auto conn = vevodaz::database::lock_recovering(*db);
  if (!conn) std::abort();
  for (auto _ : state) {
    auto row = vevodaz::database::find_model_pricing_row(**conn, model);
    benchmark::DoNotOptimize(row);
  }
}
void BM_FindPricingExactHit(benchmark::State& state) { lookup(state, "claude-sonnet-4-5-20250929"); }
BENCHMARK(BM_FindPricingExactHit);
// Six candidates, every one missing the exact and the prefix query.
void BM_FindPricingBedrockMiss(benchmark::State& state) { lookup(state, "us.anthropic.claude-nothing-9-9-20990101-v1:0"); }
BENCHMARK(BM_FindPricingBedrockMiss);

void BM_LogWithCalculation(benchmark::State& state) {
  vevodaz::proxy::usage::UsageLogger logger(shared().db(), nullptr);
  vevodaz::proxy::usage::UsageRow row;
  row.provider_id = "relay";
  row.cost_multiplier = Decimal::from_int(1);
  row.app_type = "claude";
  row.model = "claude-sonnet-4-5-20250929";
  row.request_model = row.model;
  row.pricing_model = row.model;
  row.usage.input_tokens = 1200;
  row.usage.output_tokens = 300;
  row.status_code = 200;
  std::uint64_t n = 0;
  // The row is reused and only request_id changes, giving bench-0, bench-1 and so on within a run.
  // Formatting that id is part of the measured time.
  for (auto _ : state) {
    row.request_id = fmt::format("bench-{}", n++);
    if (!logger.log_with_calculation(row)) std::abort();
  }
}
BENCHMARK(BM_LogWithCalculation);

// 10,000 rows of a priced model with zero costs, repriced in one run.
void BM_Backfill10k(benchmark::State& state) {
  auto db = shared().db();
  for (auto _ : state) {
    // Refilling the table isn't timed. The inner block ends the lock's scope before
    // backfill_missing_usage_costs is called with the database itself.
    state.PauseTiming();
    {
      auto conn = vevodaz::database::lock_recovering(*db);
      if (!conn) std::abort();
      // The DELETE clears rows left by the previous pass and by BM_LogWithCalculation. The INSERT
      // names no cost column, so costs take the table's defaults. With i from 1 to 10,000, i % 3
      // gives 3,333 rows of the first model, 3,334 of gpt-4o and 3,333 of glm-4.6.
      if (!(*conn)->execute_batch(
              "DELETE FROM proxy_request_logs; "
              "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 10000) "
              "INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, output_tokens, "
              "latency_ms, status_code, created_at) SELECT 'r' || i, 'p', 'claude', "
              "CASE i % 3 WHEN 0 THEN 'claude-sonnet-4-5-20250929' WHEN 1 THEN 'gpt-4o' ELSE 'glm-4.6' END, "
              "1000 + i, 200, 10, 200, i FROM n")) {
        std::abort();
      }
    }
    state.ResumeTiming();
    auto repaired = vevodaz::database::backfill_missing_usage_costs(*db);
    // A smaller count would mean some rows went unpriced, for example because a model has no
    // seeded price, and the time would then be for less work than the name says.
    if (!repaired || *repaired != 10000) std::abort();
  }
}
// A fixed five passes, because the library otherwise picks the count from the timed part alone and
// the untimed refills would stretch the run.
BENCHMARK(BM_Backfill10k)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
