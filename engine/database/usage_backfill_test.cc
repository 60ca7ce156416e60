/*
 * Runs the backfill against a real database in a temporary home and compares the stored cost
 * columns, the returned count and the log lines with values worked out by hand. The fixture opens
 * the database and adds two priced models; each test then inserts its own log rows through log_row
 * and reads them back as text. Comparing text also checks the number of decimals, and tells an
 * untouched "0" from a rewritten "0.000000". A separate test covers the cost format without a
 * database.
 */
#include "engine/database/usage_backfill.h"

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::database {
namespace {

using test::query;
using test::Table;

class UsageBackfillTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    // The four prices are input, output, cache read and cache write per million tokens. The second
    // model costs nothing, to reach the branch where a found price still gives a total of 0.
    sql("INSERT INTO model_pricing VALUES ('m-3-15', 'M', '3', '15', '0.30', '3.75'), "
        "('free-model', 'Free', '0', '0', '0', '0')");
  }
  // The lock is held only for this call, so the backfill can take it afterwards. A failed ASSERT
  // leaves this helper only; the calling test goes on.
  void sql(std::string_view text) {
    auto conn = lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->execute_batch(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  Table rows(std::string_view text) {
    auto conn = lock_recovering(*db_);
    return query(**conn, text);
  }
  // One log row; the columns not named take their defaults.
  void log_row(std::string_view id, std::string_view app, std::string_view model, int in, int out, int read,
               int write, std::string_view total = "0", std::string_view multiplier = "1", int semantics = 2,
               std::string_view request_model = "NULL", std::string_view pricing_model = "NULL") {
    // request_model and pricing_model go in without quotes, so "NULL" becomes an SQL NULL and a
    // real name has to bring its own quotes, as in "'m-3-15'". The remaining text values are
    // quoted here.
    sql(fmt::format("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, "
                    "output_tokens, cache_read_tokens, cache_creation_tokens, total_cost_usd, cost_multiplier, "
                    "input_token_semantics, request_model, pricing_model, latency_ms, status_code, created_at) "
                    "VALUES ('{}', 'p', '{}', '{}', {}, {}, {}, {}, '{}', '{}', {}, {}, {}, 0, 200, 1)",
                    id, app, model, in, out, read, write, total, multiplier, semantics, request_model, pricing_model));
  }
  Table costs(std::string_view id) {
    return rows(fmt::format("SELECT input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
                            "total_cost_usd FROM proxy_request_logs WHERE request_id = '{}'",
                            id));
  }

  // Declared before db_ so that it is destroyed after it: the database handle is released while
  // the temporary home still exists.
  testing::TempHome home_;
  std::shared_ptr<Database> db_;
};

// One row for each outcome, all handled in a single run, so a skipped row is also shown not to
// stop the ones after it.
TEST_F(UsageBackfillTest, RepricesRowsWithoutACost) {
  // Capturing has to start before the run, whose messages are counted at the end.
  testing::LogCapture logs;
  log_row("plain", "claude", "m-3-15", 1000, 500, 0, 0);
  log_row("double", "claude", "m-3-15", 1000, 500, 0, 0, "0", "2");
  log_row("codex", "codex", "m-3-15", 100, 0, 80, 50, "0", "1", 1);
  log_row("garbled", "claude", "m-3-15", 1000, 0, 0, 0, "abc");
  log_row("priced", "claude", "m-3-15", 1000, 0, 0, 0, "0.01");
  log_row("free-multiplier", "claude", "m-3-15", 1000, 0, 0, 0, "0", "0");
  log_row("bad-multiplier", "claude", "m-3-15", 1000, 0, 0, 0, "0", "x");
  log_row("by-request", "claude", "unknown", 1000, 0, 0, 0, "0", "1", 2, "'m-3-15'");
  // The pinned pricing_model has no price, and the row must stay untouched although its model has
  // one.
  log_row("pinned", "claude", "m-3-15", 1000, 0, 0, 0, "0", "1", 2, "NULL", "'no-price'");
  log_row("zero-price", "claude", "free-model", 1000, 0, 0, 0);
  log_row("no-tokens", "claude", "m-3-15", 0, 0, 0, 0);

  auto repaired = backfill_missing_usage_costs(*db_);
  ASSERT_TRUE(repaired.has_value()) << repaired.error().to_string();
  // The six are plain, double, codex, garbled, bad-multiplier and by-request.
  EXPECT_EQ(*repaired, 6u);
  // 1000 × 3 and 500 × 15, each divided by a million, give 0.003 and 0.0075, together 0.0105.
  EXPECT_EQ(costs("plain"), (Table{{"0.003000", "0.007500", "0.000000", "0.000000", "0.010500"}}));
  // Only the total doubles; the parts are stored before the multiplier.
  EXPECT_EQ(costs("double"), (Table{{"0.003000", "0.007500", "0.000000", "0.000000", "0.021000"}}));
  // Fresh input 100 - 80 - 50 stops at 0; cache writes at the plain cache-write price.
  EXPECT_EQ(costs("codex"), (Table{{"0.000000", "0.000000", "0.000024", "0.0001875", "0.0002115"}}));
  EXPECT_EQ(costs("garbled"), (Table{{"0.003000", "0.000000", "0.000000", "0.000000", "0.003000"}}));
  EXPECT_EQ(costs("bad-multiplier"), (Table{{"0.003000", "0.000000", "0.000000", "0.000000", "0.003000"}}));
  EXPECT_EQ(costs("by-request"), (Table{{"0.003000", "0.000000", "0.000000", "0.000000", "0.003000"}}));
  for (std::string_view untouched : {"free-multiplier", "pinned", "zero-price", "no-tokens"}) {
    EXPECT_EQ(costs(untouched), (Table{{"0", "0", "0", "0", "0"}})) << untouched;
  }
  EXPECT_EQ(costs("priced"), (Table{{"0", "0", "0", "0", "0.01"}}));
  EXPECT_EQ(logs.count("vevodaz_lib::database::usage_backfill", spdlog::level::info, "已回填 6 条缺失的用量成本"), 1);
  EXPECT_EQ(logs.count("vevodaz_lib::database::usage_backfill", spdlog::level::warn,
                       "历史用量倍率解析失败 request_id=bad-multiplier: x - Invalid decimal: unknown character"),
            1);
  // Nothing left to do: the next run repairs nothing.
  EXPECT_EQ(backfill_missing_usage_costs(*db_).value_or(99), 0u);
}

// In row "codex" the cache counts add up to 130, more than the input, so the expression falls
// through to the full 100. "codex-old" subtracts only the reads, 100 - 30 = 70. "claude" is not
// one of the listed tools and keeps 100.
TEST_F(UsageBackfillTest, FreshInputExpression) {
  log_row("codex", "codex", "m", 100, 0, 80, 50, "0", "1", 1);
  log_row("codex-old", "codex", "m", 100, 0, 30, 50, "0", "1", 0);
  log_row("claude", "claude", "m", 100, 0, 30, 50, "0", "1", 0);
  EXPECT_EQ(sql_helpers::fresh_input_sql("l").substr(0, 38), "CASE WHEN l.input_token_semantics = 2 ");
  EXPECT_EQ(rows(fmt::format("SELECT request_id, {} FROM proxy_request_logs ORDER BY request_id",
                             sql_helpers::fresh_input_sql(""))),
            (Table{{"claude", "100"}, {"codex", "100"}, {"codex-old", "70"}}));
}

TEST_F(UsageBackfillTest, FailingUpdateRollsTheRunBack) {
  log_row("a", "claude", "m-3-15", 1000, 0, 0, 0);
  log_row("b", "claude", "m-3-15", 1000, 0, 0, 0);
  // The trigger makes the update of row "b" fail while "a" would succeed. Both totals must still
  // read "0", whichever row the run reaches first.
  sql("CREATE TRIGGER refuse BEFORE UPDATE ON proxy_request_logs WHEN NEW.request_id = 'b' "
      "BEGIN SELECT RAISE(ABORT, 'refused'); END");
  auto repaired = backfill_missing_usage_costs(*db_);
  ASSERT_FALSE(repaired.has_value());
  EXPECT_EQ(repaired.error().to_string(), "数据库错误: 更新请求成本失败: refused");
  EXPECT_EQ(rows("SELECT total_cost_usd FROM proxy_request_logs ORDER BY request_id"), (Table{{"0"}, {"0"}}));
}

TEST_F(UsageBackfillTest, ScopedRunAndBrokenPrice) {
  log_row("a", "claude", "m-3-15", 1000, 0, 0, 0);
  log_row("b", "claude", "other-model", 1000, 0, 0, 0);
  sql("INSERT INTO model_pricing VALUES ('other-model', 'O', '1', '1', 'zero', '0')");
  {
    // The block releases the connection before the full run below takes the lock itself.
    auto conn = lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto scoped = backfill_missing_usage_costs_on_conn(**conn, std::string("m-3-15"));
    ASSERT_TRUE(scoped.has_value());
    EXPECT_EQ(*scoped, 1u);
  }
  // Row "a" has its cost by now, so only "b" is left. It used no cache reads, yet its unreadable
  // cache-read price fails the run, because all four prices are parsed before one is used.
  auto broken = backfill_missing_usage_costs(*db_);
  ASSERT_FALSE(broken.has_value());
  EXPECT_EQ(broken.error().to_string(), "数据库错误: 解析缓存读取价格失败: Invalid decimal: unknown character");
}

// "1.50000000" shows that trailing zeros go before the padding: it becomes 1.5 and then
// "1.500000". Zero is padded like any whole number.
TEST(CostStringTest, AtLeastSixPlaces) {
  const std::vector<std::pair<std::string_view, std::string>> cases = {
      {"0.0015", "0.001500"}, {"3", "3.000000"}, {"0.00000125", "0.00000125"}, {"1.50000000", "1.500000"}, {"0", "0.000000"}};
  for (const auto& [value, text] : cases) EXPECT_EQ(cost_string(*Decimal::parse(value)), text) << value;
}

}  // namespace
}  // namespace vevodaz::database
