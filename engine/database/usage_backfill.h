// Repricing of request-log rows that were stored without a price: every row with tokens but no
// positive total is priced again through the price lookup (usage_pricing.h) and its five cost
// columns rewritten, all rows of one run in one transaction.
//
//   VZ_TRY(std::size_t repaired, database::backfill_missing_usage_costs(*db));   // takes the lock itself
//
// The run's own pricing rule honours each row's input_token_semantics and prices every cache
// write at the plain cache-write price (a stored row keeps no count of one-hour writes). A row
// that cannot be priced stays as it is and is selected again by the next run.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/decimal.h"
#include "engine/core/error.h"
#include "engine/database/sqlite.h"
#include "engine/database/usage_pricing.h"

namespace vevodaz::database {

namespace sql_helpers {
// The fresh (uncached) input count of a proxy_request_logs row as one SQL CASE expression; the
// columns are prefixed with `alias` and "." unless it is empty.
std::string fresh_input_sql(std::string_view alias);
}  // namespace sql_helpers

// One request-log row as the backfill reads it (fields in selection order).
struct RequestLogDetail {
  std::string request_id;
  std::string provider_id;
  std::optional<std::string> provider_name;
  std::string app_type;
  std::string model;
  std::optional<std::string> request_model;
  std::string cost_multiplier;  // NULL reads "1"
  std::uint32_t input_tokens = 0;
  std::uint32_t output_tokens = 0;
  std::uint32_t cache_read_tokens = 0;
  std::uint32_t cache_creation_tokens = 0;
  std::string input_cost_usd;
  std::string output_cost_usd;
  std::string cache_read_cost_usd;
  std::string cache_creation_cost_usd;
  std::string total_cost_usd;
  bool is_streaming = false;
  std::int64_t latency_ms = 0;
  std::optional<std::int64_t> first_token_ms;
  std::optional<std::int64_t> duration_ms;
  std::uint16_t status_code = 0;
  std::optional<std::string> error_message;
  std::int64_t created_at = 0;
  std::optional<std::string> data_source;
  std::optional<std::string> pricing_model;
  std::int64_t input_token_semantics = 0;
  std::uint32_t fresh_input_tokens = 0;
};

// The current row of the backfill selection; a column of the wrong type is the SQL error.
SqlResult<RequestLogDetail> row_to_request_log_detail(const Statement& st);

class Database;

// These belong with the database's operations; they are declared here, beside the request-log
// rows they read, so that the database header every module includes stays as it is.

// Locks the connection and reprices every row of the log that has tokens but no positive total
// (no model scope); the number of rows rewritten. Holds the lock for the whole run.
[[nodiscard]] Result<std::size_t> backfill_missing_usage_costs(Database& db);
// The same on a held connection, optionally only for the rows that concern `scope_model`. One
// transaction: the first failure rolls every row of the run back ("启动用量成本回填事务失败: {}",
// "更新请求成本失败: {}", "提交用量成本回填事务失败: {}", or the price lookup's error).
[[nodiscard]] Result<std::size_t> backfill_missing_usage_costs_on_conn(Connection& conn,
                                                                       const std::optional<std::string>& scope_model);
// Reprices one row inside the run's transaction; true when it was rewritten, false when skipped
// (already priced, no tokens, multiplier 0, no price, a total of 0, or a cost beyond the decimal
// range, which is logged).
[[nodiscard]] Result<bool> maybe_backfill_log_costs(Connection& conn, const RequestLogDetail& row, PricingCache& cache);
// The model's prices from `cache`, else from the lookup (stored in `cache` when found). A price
// text that is not a decimal fails with "解析输入价格失败: {}" (and "解析输出价格失败",
// "解析缓存读取价格失败", "解析缓存写入价格失败" for the others).
[[nodiscard]] Result<std::optional<ModelPricing>> get_model_pricing_cached(Connection& conn, PricingCache& cache,
                                                                           std::string_view model_id);

// A cost as stored by the backfill: normalised, then at least six fraction digits
// (0.0015 -> "0.001500", 3 -> "3.000000", 0.00000125 -> "0.00000125").
std::string cost_string(const Decimal& value);

}  // namespace vevodaz::database
