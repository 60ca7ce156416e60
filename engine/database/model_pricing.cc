// Seeding the built-in model prices and repairing rows that still carry outdated built-in prices.
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/model_pricing_data.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database {

using detail::db_error;

// OR IGNORE leaves a row whose model_id is already stored exactly as it is, so prices a user
// changed survive every run and only missing models are added. Correcting stored rows is left to
// repair_model_pricing.
Result<void> Database::seed_model_pricing(Connection& conn) {
  auto st = conn.prepare(
      "INSERT OR IGNORE INTO model_pricing (model_id, display_name, input_cost_per_million, "
      "output_cost_per_million, cache_read_cost_per_million, cache_creation_cost_per_million) "
      "VALUES (?1, ?2, ?3, ?4, ?5, ?6)");
  if (!st) return std::unexpected(db_error("准备模型定价语句失败", st.error()));
  for (const auto& row : kModelPriceSeeds) {
    auto bound = st->bind_all(row.model_id, row.display_name, row.input, row.output, row.cache_read, row.cache_creation);
    if (!bound) return std::unexpected(db_error("插入模型定价失败", bound.error()));
    if (auto r = st->execute(); !r) return std::unexpected(db_error("插入模型定价失败", r.error()));
  }
  log::get(detail::kSchemaLog)->info("已插入 {} 条默认模型定价数据", kModelPriceSeeds.size());
  return {};
}

// Takes the connection lock and then delegates; code that already holds a connection calls the
// _on_conn variant directly.
Result<void> Database::ensure_model_pricing_seeded() {
  VZ_TRY(auto guard, lock_recovering(*this));
  return ensure_model_pricing_seeded_on_conn(*guard);
}

namespace {

Result<void> repair_model_pricing(Connection& conn) {
  // Table order matters: when one entry's new prices are another entry's old prices, the row
  // reaches its final prices in this single pass only if the entries are listed in that sequence.
  for (const auto& e : kModelPriceRepairs) {
    // All four stored prices must equal the old ones as text, so '0.10' does not match '0.1', and
    // one edited price keeps the whole row, display name included. An update that matches no row
    // is not an error.
    auto r = conn.execute(
        "UPDATE model_pricing SET display_name = ?2, input_cost_per_million = ?3, output_cost_per_million = ?4, "
        "cache_read_cost_per_million = ?5, cache_creation_cost_per_million = ?6 WHERE model_id = ?1 AND "
        "input_cost_per_million = ?7 AND output_cost_per_million = ?8 AND cache_read_cost_per_million = ?9 AND "
        "cache_creation_cost_per_million = ?10",
        e.model_id, e.display_name, e.new_input, e.new_output, e.new_cache_read, e.new_cache_creation, e.old_input,
        e.old_output, e.old_cache_read, e.old_cache_creation);
    if (!r) return std::unexpected(AppError::database(fmt::format("修复模型 {} 定价失败: {}", e.model_id, r.error().message)));
  }
  return {};
}

}  // namespace

Result<void> Database::ensure_model_pricing_seeded_on_conn(Connection& conn) {
  constexpr std::string_view kName = "seed_model_pricing";
  // Runs before the savepoint opens, so the index stays even when the seeding below is rolled
  // back.
  VZ_TRY_VOID(detail::exec_batch(
      conn, "CREATE INDEX IF NOT EXISTS idx_model_pricing_nocase ON model_pricing(model_id COLLATE NOCASE)"));
  // A savepoint, unlike BEGIN, also works when the caller already has a transaction open.
  if (auto r = conn.execute_batch(fmt::format("SAVEPOINT {};", kName)); !r) {
    return std::unexpected(AppError::database(fmt::format("开启 savepoint {} 失败: {}", kName, r.error().message)));
  }
  auto work = seed_model_pricing(conn);
  if (work) work = repair_model_pricing(conn);
  // ROLLBACK TO undoes the changes but keeps the savepoint open, so RELEASE must follow or a
  // transaction would stay open. The cleanup's own result is dropped in favour of the error that
  // caused it.
  if (!work) {
    (void)conn.execute_batch(fmt::format("ROLLBACK TO {}; RELEASE {};", kName, kName));
    return work;
  }
  if (auto r = conn.execute_batch(fmt::format("RELEASE {};", kName)); !r) {
    return std::unexpected(AppError::database(fmt::format("提交 savepoint {} 失败: {}", kName, r.error().message)));
  }
  return {};
}

}  // namespace vevodaz::database
