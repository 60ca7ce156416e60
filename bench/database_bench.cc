// The database reads and writes the local proxy makes for every request: the tool's proxy
// configuration, the four feature records of the key-value table, and one provider-health read
// and write under one lock hold.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "engine/database/database.h"

namespace {

using vevodaz::AppType;
using vevodaz::database::Database;

// One database file in a fresh temporary folder, shared by every benchmark of the run.
class BenchDatabase {
 public:
  BenchDatabase() {
    std::string pattern = (std::filesystem::temp_directory_path() / "vevodaz-db-bench-XXXXXX").string();
    if (!::mkdtemp(pattern.data())) std::abort();
    dir_ = pattern;
    vevodaz::database::DatabaseOptions options;
    options.codex_config_dir = [dir = dir_] { return dir / ".codex"; };
    options.proxy_client_host = [] { return std::optional<std::string>(); };
    auto db = Database::init_at(dir_ / "vevodaz.db", std::move(options));
    if (!db) std::abort();
    db_ = std::move(*db);
    vevodaz::Provider p;
    p.id = "relay";
    p.name = "Relay";
    p.settings_config = boost::json::object{{"env", boost::json::object{}}};
    if (!db_->save_provider(AppType::Claude, p)) std::abort();
    // Realistic stored records: present and partly filled.
    if (!db_->set_setting("rectifier_config", R"({"enabled":true,"requestThinkingBudget":false})")) std::abort();
    if (!db_->set_setting("copilot_optimizer_config", R"({"warmupModel":"gpt-5-mini"})")) std::abort();
  }
  ~BenchDatabase() {
    db_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Database& db() { return *db_; }

 private:
  std::filesystem::path dir_;
  std::shared_ptr<Database> db_;
};

BenchDatabase& shared() {
  static BenchDatabase instance;
  return instance;
}

void BM_ProxyConfigForApp(benchmark::State& state) {
  Database& db = shared().db();
  for (auto _ : state) {
    auto cfg = db.get_proxy_config_for_app(AppType::Claude);
    benchmark::DoNotOptimize(cfg);
  }
}
BENCHMARK(BM_ProxyConfigForApp);

void BM_FourFeatureRecords(benchmark::State& state) {
  Database& db = shared().db();
  for (auto _ : state) {
    auto a = db.get_optimizer_config();
    auto b = db.get_rectifier_config();
    auto c = db.get_privacy_filter_config();
    auto d = db.get_copilot_optimizer_config();
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(c);
    benchmark::DoNotOptimize(d);
  }
}
BENCHMARK(BM_FourFeatureRecords);

// The health writer's step: read the count, write the row back, under one lock hold.
void BM_HealthReadAndWrite(benchmark::State& state) {
  Database& db = shared().db();
  bool fail = false;
  for (auto _ : state) {
    auto conn = vevodaz::database::lock_recovering(db);
    if (!conn) std::abort();
    auto st = (*conn)->prepare(
        "SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1 AND app_type = ?2");
    if (!st) std::abort();
    auto count = vevodaz::database::query_consecutive_failures(*st, "relay", "claude");
    std::int64_t next = fail ? static_cast<std::int64_t>(count.value_or(0)) + 1 : 0;
    auto w = (*conn)->execute(
        "INSERT OR REPLACE INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
        "last_error, updated_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
        std::string_view("relay"), std::string_view("claude"), !fail, next,
        std::optional<std::string>(fail ? std::optional<std::string>("HTTP 529") : std::nullopt),
        std::string_view("2025-01-01T00:00:00Z"));
    if (!w) std::abort();
    fail = !fail;
  }
}
BENCHMARK(BM_HealthReadAndWrite);

// Everything one proxied request reads and writes.
void BM_PerRequestTotal(benchmark::State& state) {
  Database& db = shared().db();
  for (auto _ : state) {
    benchmark::DoNotOptimize(db.get_proxy_config_for_app(AppType::Claude));
    benchmark::DoNotOptimize(db.get_optimizer_config());
    benchmark::DoNotOptimize(db.get_rectifier_config());
    benchmark::DoNotOptimize(db.get_privacy_filter_config());
    benchmark::DoNotOptimize(db.get_copilot_optimizer_config());
    auto conn = vevodaz::database::lock_recovering(db);
    if (!conn) std::abort();
    auto st = (*conn)->prepare(
        "SELECT consecutive_failures FROM provider_health WHERE provider_id = ?1 AND app_type = ?2");
    if (!st) std::abort();
    benchmark::DoNotOptimize(vevodaz::database::query_consecutive_failures(*st, "relay", "claude"));
    auto w = (*conn)->execute(
        "INSERT OR REPLACE INTO provider_health (provider_id, app_type, is_healthy, consecutive_failures, "
        "updated_at) VALUES (?1, ?2, 1, 0, ?3)",
        std::string_view("relay"), std::string_view("claude"), std::string_view("2025-01-01T00:00:00Z"));
    if (!w) std::abort();
  }
}
BENCHMARK(BM_PerRequestTotal);

}  // namespace
