/*
 * Checks `UsageLogger` end to end: rows go in through its public calls and are read back with SQL,
 * so stored text, NULLs and row counts are what gets compared. The fixture wires database,
 * recording app handle, notifier and logger together, with time under manual control. Tests plant
 * foreign rows, prices or settings straight through SQL before calling the logger, and capture log
 * output where a warning is part of the outcome. Several queries have no WHERE clause, so they
 * count on a test starting with an empty `proxy_request_logs`.
 */
#include "engine/proxy/usage/logger.h"

#include <boost/asio/io_context.hpp>
#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "engine/proxy/usage/events.h"
#include "testing/log_capture.h"
#include "testing/manual_clock.h"
#include "testing/manual_timer.h"
#include "testing/recording_app_handle.h"
#include "testing/temp_home.h"

namespace vevodaz::proxy::usage {
namespace {

using database::test::query;
using database::test::scalar;
using database::test::Table;

// Warnings are counted under this target. It must equal the text the logger uses, otherwise the
// expected counts of 1 come out as 0.
constexpr std::string_view kLoggerTarget = "proxy::usage::usage_logger";

class UsageLoggerTest : public ::testing::Test {
 protected:
  // The order follows the constructor arguments: the notifier takes `app_`, and the logger takes
  // the database and the notifier. A failed assertion here makes gtest skip the test body, so no
  // test runs with a null `logger_`.
  void SetUp() override {
    auto db = database::Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    db_ = *db;
    app_ = std::make_shared<testing::RecordingAppHandle>();
    notifier_ = std::make_shared<LogRecordedNotifier>(app_, timer_, io_.get_executor());
    logger_ = std::make_shared<UsageLogger>(db_, notifier_, &clock_);
  }

  // The lock is held only until this helper returns, because the logger takes it itself. A failed
  // assertion leaves just the helper: the test is marked failed but carries on.
  void sql(std::string_view text) {
    auto conn = database::lock_recovering(*db_);
    ASSERT_TRUE(conn.has_value());
    auto r = (*conn)->execute_batch(text);
    ASSERT_TRUE(r.has_value()) << r.error().message;
  }
  // Cells come back as text and SQL NULL as the word "NULL", which is how the expected tables
  // spell it.
  Table rows(std::string_view text) {
    auto conn = database::lock_recovering(*db_);
    return query(**conn, text);
  }
  std::string one(std::string_view text) {
    auto conn = database::lock_recovering(*db_);
    return scalar(**conn, text);
  }

  // Builds a successful streaming report in which only the key, the two counts and the tool vary.
  // Two calls with equal arguments therefore give the same semantic, and changing `out` alone is
  // enough to make a different request.
  static UsageRow row(std::string id, std::uint32_t in, std::uint32_t out, std::string app = "claude") {
    UsageRow r;
    r.request_id = std::move(id);
    r.provider_id = "p1";
    r.cost_multiplier = Decimal::from_int(1);
    r.app_type = std::move(app);
    r.model = "claude-sonnet-4-5-20250929";
    r.request_model = "claude-sonnet-4-5";
    r.pricing_model = r.model;
    r.usage.input_tokens = in;
    r.usage.output_tokens = out;
    r.latency_ms = 1234;
    r.first_token_ms = 56;
    r.status_code = 200;
    r.session_id = "s1";
    r.is_streaming = true;
    return r;
  }

  // Runs the announcement tasks that are ready, then moves time on and runs them again.
  void settle_events(std::chrono::milliseconds by) {
    // A poll that runs out of work leaves the context stopped, and a stopped context runs no
    // handlers until it is restarted.
    io_.restart();
    io_.poll();
    // Time moves only after the first poll, so a waiting announcement has already armed its timer
    // and its delay counts from before the advance.
    timer_.advance(by);
    io_.restart();
    io_.poll();
  }

  // Members are destroyed in reverse order, so the logger and notifier release their references
  // before the clock, timer and I/O context they were given go away. The home comes first, as it
  // must exist before `SetUp` opens the database and outlast it.
  testing::TempHome home_;
  testing::ManualClock clock_;
  testing::ManualTimer timer_;
  boost::asio::io_context io_;
  std::shared_ptr<database::Database> db_;
  std::shared_ptr<testing::RecordingAppHandle> app_;
  std::shared_ptr<LogRecordedNotifier> notifier_;
  std::shared_ptr<UsageLogger> logger_;
};

TEST_F(UsageLoggerTest, PricedRowHoldsEveryColumn) {
  auto r = row("session:msg_1", 1000, 500);
  r.cost_multiplier = *Decimal::parse("2.50");
  ASSERT_TRUE(logger_->log_with_calculation(r).has_value());
  const Table got = rows(
      "SELECT request_id, provider_id, app_type, model, request_model, pricing_model, input_tokens, output_tokens, "
      "input_token_semantics, CAST(input_cost_usd AS REAL), CAST(output_cost_usd AS REAL), "
      "CAST(total_cost_usd AS REAL), latency_ms, first_token_ms, status_code, error_message, session_id, "
      "provider_type, is_streaming, cost_multiplier, created_at, data_source, duration_ms FROM proxy_request_logs");
  // The creation time is the start value of `clock_`, which this test never moves.
  const Table want = {{"session:msg_1", "p1", "claude", "claude-sonnet-4-5-20250929", "claude-sonnet-4-5",
                       "claude-sonnet-4-5-20250929", "1000", "500", "2", "0.003", "0.0075", "0.02625", "1234", "56",
                       "200", "NULL", "s1", "NULL", "1", "2.5", "1704067200", "proxy", "NULL"}};
  EXPECT_EQ(got, want);
}

TEST_F(UsageLoggerTest, WriteDecisions) {
  testing::LogCapture logs;
  // The same report twice: one row.
  ASSERT_TRUE(logger_->log_with_calculation(row("k", 10, 5)).has_value());
  ASSERT_TRUE(logger_->log_with_calculation(row("k", 10, 5)).has_value());
  EXPECT_EQ(one("SELECT count(*) FROM proxy_request_logs"), "1");

  // A different report under the same key gets its own fallback key; repeating it writes nothing;
  // a third report gets a third key.
  ASSERT_TRUE(logger_->log_with_calculation(row("k", 10, 6)).has_value());
  ASSERT_TRUE(logger_->log_with_calculation(row("k", 10, 6)).has_value());
  ASSERT_TRUE(logger_->log_with_calculation(row("k", 10, 7)).has_value());
  const Table keys = rows("SELECT request_id, output_tokens FROM proxy_request_logs ORDER BY output_tokens");
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_EQ(keys[0][0], "k");
  // Spells out the semantic the logger derives from the second report: 2 is the input semantics of
  // "claude", then 10 in, 6 out, no cache tokens, status 200. A different value in one field would
  // give another hash.
  const UsageSemantic six{"claude", "p1", "claude-sonnet-4-5-20250929", 2, 10, 6, 0, 0, 200};
  EXPECT_EQ(keys[1][0], collision_request_id("k", six));
  EXPECT_TRUE(keys[1][0].starts_with("k:collision:"));
  EXPECT_EQ(keys[1][0].size(), std::string("k:collision:").size() + 64);
  EXPECT_NE(keys[2][0], keys[1][0]);
  // The second report was sent twice, yet one warning is expected: its repeat finds the equal row
  // under the fallback key and stays silent.
  EXPECT_EQ(logs.count(std::string(kLoggerTarget), spdlog::level::warn,
                       fmt::format("usage request_id collision: primary=k, fallback={}", keys[1][0])),
            1);

  // An imported session-log row under the key is replaced by the proxy's own.
  sql("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, created_at, "
      "duration_ms, data_source) VALUES ('imported', 'p1', 'claude', 'm', 0, 200, 1, 99, 'session_log')");
  ASSERT_TRUE(logger_->log_with_calculation(row("imported", 10, 5)).has_value());
  // The planted duration of 99 turning NULL shows that the whole row was replaced, not just its
  // counts updated.
  EXPECT_EQ(rows("SELECT data_source, duration_ms, output_tokens FROM proxy_request_logs WHERE request_id = 'imported'"),
            (Table{{"proxy", "NULL", "5"}}));

  // A Codex session import with equal numbers is still another request.
  sql("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, input_tokens, output_tokens, "
      "input_token_semantics, latency_ms, status_code, created_at, data_source) VALUES ('cx', 'p1', 'claude', "
      "'claude-sonnet-4-5-20250929', 10, 5, 2, 0, 200, 1, 'codex_session')");
  // Tool, provider, model, counts and status all match here, so the data source alone sends the
  // report to a fallback key.
  ASSERT_TRUE(logger_->log_with_calculation(row("cx", 10, 5)).has_value());
  EXPECT_EQ(one("SELECT count(*) FROM proxy_request_logs WHERE request_id LIKE 'cx:collision:%'"), "1");

  // A foreign row already under the fallback key: the SHA-256 failure, nothing written.
  sql("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, created_at) "
      "VALUES ('z', 'p1', 'claude', 'other', 0, 200, 1)");
  const UsageSemantic z{"claude", "p1", "claude-sonnet-4-5-20250929", 2, 10, 5, 0, 0, 200};
  // A session import is replaced under the primary key but not under a fallback key, where a row
  // that differs from the report is an error.
  sql(fmt::format("INSERT INTO proxy_request_logs (request_id, provider_id, app_type, model, latency_ms, status_code, "
                  "created_at, data_source) VALUES ('{}', 'p1', 'claude', 'm', 0, 200, 1, 'session_log')",
                  collision_request_id("z", z)));
  auto refused = logger_->log_with_calculation(row("z", 10, 5));
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().to_string(),
            fmt::format("数据库错误: usage collision fallback 主键发生 SHA-256 冲突: {}", collision_request_id("z", z)));
}

TEST_F(UsageLoggerTest, MissingAndBrokenPrices) {
  testing::LogCapture logs;
  auto unpriced = row("a", 10, 5);
  unpriced.pricing_model = "no-such-model";
  ASSERT_TRUE(logger_->log_with_calculation(unpriced).has_value());
  auto placeholder = row("b", 10, 5);
  placeholder.pricing_model = "unknown";
  ASSERT_TRUE(logger_->log_with_calculation(placeholder).has_value());
  auto empty = row("c", 0, 0);
  empty.pricing_model = "no-such-model";
  ASSERT_TRUE(logger_->log_with_calculation(empty).has_value());
  // Exactly three identical rows are expected, which also proves that a missing price does not
  // stop the write and makes an ORDER BY unnecessary.
  EXPECT_EQ(rows("SELECT input_cost_usd, output_cost_usd, cache_read_cost_usd, cache_creation_cost_usd, "
                 "total_cost_usd FROM proxy_request_logs WHERE request_id IN ('a', 'b', 'c')"),
            Table(3, {"0", "0", "0", "0", "0"}));
  // Rows "a" and "c" name the same unpriced model, so a count of 1 shows that the row with zero
  // tokens did not warn.
  EXPECT_EQ(logs.count(std::string(kLoggerTarget), spdlog::level::warn, "[USG-002] 模型定价未找到，成本将记录为 0: no-such-model"), 1);
  EXPECT_EQ(logs.count(std::string(kLoggerTarget), spdlog::level::warn, "[USG-002] 模型定价未找到，成本将记录为 0: unknown"), 0);

  // A stored price that is not a decimal: no row.
  sql("INSERT INTO model_pricing VALUES ('broken-model', 'Broken', '1e-6', '1', '0', '0')");
  // The exponent form "1e-6" is what the decimal parser rejects, and the failure comes before the
  // insert.
  auto broken = row("d", 10, 5);
  broken.pricing_model = "broken-model";
  auto result = logger_->log_with_calculation(broken);
  ASSERT_FALSE(result.has_value());
  EXPECT_EQ(result.error().to_string(), "数据库错误: 解析定价数据失败: Invalid decimal: unknown character");
  // A price so large that the cost leaves the decimal range: an error, no row.
  sql("INSERT INTO model_pricing VALUES ('huge-model', 'Huge', '79228162514264337593543950335', '0', '0', '0')");
  // With the output count and output price both zero, only the input cost can overflow.
  auto huge = row("e", 10, 0);
  huge.pricing_model = "huge-model";
  EXPECT_FALSE(logger_->log_with_calculation(huge).has_value());
  EXPECT_EQ(one("SELECT count(*) FROM proxy_request_logs WHERE request_id IN ('d', 'e')"), "0");
}

// The session id is left empty and must be stored as NULL, the 10000-character message is cut to
// 4096, and "codex" yields input semantics 1 where the "claude" rows have 2.
TEST_F(UsageLoggerTest, ErrorRows) {
  ErrorRow e;
  e.request_id = "err";
  e.provider_id = "p1";
  e.app_type = "codex";
  e.model = "gpt-5";
  e.request_model = "gpt-5";
  e.status_code = 502;
  e.error_message = std::string(10000, 'x');
  e.latency_ms = 7;
  ASSERT_TRUE(logger_->log_error_with_context(e).has_value());
  EXPECT_EQ(rows("SELECT input_tokens, output_tokens, total_cost_usd, cost_multiplier, pricing_model, "
                 "first_token_ms, length(error_message), status_code, session_id, input_token_semantics "
                 "FROM proxy_request_logs"),
            (Table{{"0", "0", "0", "1.0", "", "NULL", "4096", "502", "NULL", "1"}}));
}

// The UPDATE statements need existing `proxy_config` rows for both tools; with none,
// "claude-desktop" would not resolve to "request". The capitalised "Request" shows that the stored
// value is matched exactly, case included.
TEST_F(UsageLoggerTest, PricingSource) {
  testing::LogCapture logs;
  sql("UPDATE proxy_config SET pricing_model_source = 'request' WHERE app_type = 'claude'");
  EXPECT_EQ(*logger_->resolve_pricing_model_source("claude-desktop"), "request");
  EXPECT_EQ(*logger_->resolve_pricing_model_source("not-a-tool"), "response");
  sql("UPDATE proxy_config SET pricing_model_source = 'Request' WHERE app_type = 'codex'");
  EXPECT_EQ(*logger_->resolve_pricing_model_source("codex"), "response");
  EXPECT_EQ(logs.count(std::string(kLoggerTarget), spdlog::level::warn, "[USG-003] 计费模式无效 (app_type=codex): Request"), 1);
}

TEST_F(UsageLoggerTest, BurstOfRowsGivesOneEvent) {
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(logger_->log_with_calculation(row(fmt::format("r{}", i), 10, 5)).has_value());
  ASSERT_TRUE(logger_->log_with_calculation(row("r0", 10, 5)).has_value());  // a repeat: not announced
  // Five new rows share one 200 ms delay: nothing is sent at 199 ms, and the next millisecond
  // releases a single event.
  settle_events(std::chrono::milliseconds(199));
  EXPECT_TRUE(app_->events().empty());
  settle_events(std::chrono::milliseconds(1));
  ASSERT_EQ(app_->events().size(), 1u);
  EXPECT_EQ(app_->events()[0].first, "usage-log-recorded");
  EXPECT_TRUE(app_->events()[0].second.is_null());
  // After the announcement the next row arms a new one.
  ASSERT_TRUE(logger_->log_with_calculation(row("r9", 10, 5)).has_value());
  // The total becomes 2, so the first announcement did not leave the notifier permanently armed or
  // silent.
  settle_events(std::chrono::milliseconds(200));
  EXPECT_EQ(app_->events().size(), 2u);
}

}  // namespace
}  // namespace vevodaz::proxy::usage
