// The single-row proxy configuration of older files converted to one row per tool.
#include <array>
#include <string>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/schema_sql.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database {

namespace {

// The initial values double as the fallback when the old row can't be read. The three timeout
// defaults are repeated in read_old_proxy and must be kept equal there.
struct OldProxy {
  std::string listen_address = "127.0.0.1";
  std::int32_t listen_port = 5000;
  std::int32_t max_retries = 3;  // read but not carried over: each tool gets its own
  std::int32_t enable_logging = 1;
  std::int32_t first_byte_timeout = 30;
  std::int32_t idle_timeout = 60;
  std::int32_t non_streaming_timeout = 300;
};

// Fallback thresholds, used as a complete set when the old breaker row is missing or not fully
// readable.
struct OldBreaker {
  std::int32_t failure_threshold = 5;
  std::int32_t success_threshold = 2;
  std::int64_t timeout_seconds = 60;
  double error_rate_threshold = 0.5;
  std::int32_t min_requests = 10;
};

// Unreadable values take their fallbacks without a trace: the old row is advisory.
OldProxy read_old_proxy(Connection& conn) {
  OldProxy fallback;
  auto st = conn.prepare(
      "SELECT listen_address, listen_port, max_retries, enable_logging, streaming_first_byte_timeout, "
      "streaming_idle_timeout, non_streaming_timeout FROM proxy_config WHERE id = 1");
  // Preparing fails when the table lacks one of the named columns, and then all the defaults
  // apply, address and port included.
  if (!st) return fallback;
  auto row = st->step();
  if (!row || !*row) return fallback;
  auto address = st->text(0);
  auto port = st->int32(1);
  auto retries = st->int32(2);
  auto logging = st->int32(3);
  // These four values are taken together or not at all: an unreadable port also discards a
  // readable address.
  if (!address || !port || !retries || !logging) return fallback;
  OldProxy out;
  out.listen_address = *address;
  out.listen_port = *port;
  out.max_retries = *retries;
  out.enable_logging = *logging;
  // Timeouts fall back one by one. A NULL idle timeout becomes 60 while the stored address, port
  // and other timeouts are kept.
  out.first_byte_timeout = st->int32(4).value_or(30);
  out.idle_timeout = st->int32(5).value_or(60);
  out.non_streaming_timeout = st->int32(6).value_or(300);
  return out;
}

// Reads all five thresholds or none, so stored and default values are never mixed. A file without
// the breaker table ends up with the defaults too, since preparing the query fails.
OldBreaker read_old_breaker(Connection& conn) {
  OldBreaker fallback;
  auto st = conn.prepare(
      "SELECT failure_threshold, success_threshold, timeout_seconds, error_rate_threshold, min_requests "
      "FROM circuit_breaker_config WHERE id = 1");
  if (!st) return fallback;
  auto row = st->step();
  if (!row || !*row) return fallback;
  auto failure = st->int32(0);
  auto success = st->int32(1);
  auto timeout = st->int64(2);
  auto rate = st->real(3);
  auto min = st->int32(4);
  if (!failure || !success || !timeout || !rate || !min) return fallback;
  return {*failure, *success, *timeout, *rate, *min};
}

// Only the exact texts "1" and "true" switch a flag on. A missing key, a failed read or another
// spelling such as "TRUE" counts as off.
bool read_flag(Connection& conn, std::string_view key) {
  auto st = conn.prepare("SELECT value FROM settings WHERE key = ?");
  if (!st || !st->bind(1, key)) return false;
  auto row = st->step();
  if (!row || !*row) return false;
  auto value = st->text(0);
  return value && (*value == "1" || *value == "true");
}

// The values that may differ between tools. Listen address, port, logging and the non-streaming
// timeout are not here because each new row takes them from the same old row.
struct ToolRow {
  std::string_view app_type;
  bool enabled;
  bool auto_failover;
  std::int32_t max_retries;
  std::int32_t first_byte_timeout;
  std::int32_t idle_timeout;
  std::int32_t failure_threshold;
  std::int32_t success_threshold;
  std::int64_t timeout_seconds;
  double error_rate;
  std::int32_t min_requests;
};

}  // namespace

// Reads the old settings into memory, fills a new table beside the old one, then swaps the two and
// removes the old sources. It opens no transaction of its own, so undoing a conversion that stops
// halfway depends on one held by the caller.
Result<void> Database::migrate_proxy_config_to_per_app(Connection& conn) {
  auto logger = log::get(detail::kSchemaLog);
  VZ_TRY(bool exists, table_exists(conn, "proxy_config"));
  if (!exists) return {};
  // The app_type column marks the converted layout, which makes a repeated run a no-op.
  VZ_TRY(bool per_app, has_column(conn, "proxy_config", "app_type"));
  if (per_app) {
    logger->info("proxy_config 已经是三行结构，跳过迁移");
    return {};
  }
  // Everything old has to be read before the final statements, which drop both source tables and
  // delete the flags.
  OldProxy p = read_old_proxy(conn);
  OldBreaker b = read_old_breaker(conn);
  bool takeover_claude = read_flag(conn, "proxy_takeover_claude");
  bool failover_claude = read_flag(conn, "auto_failover_enabled_claude");
  bool takeover_codex = read_flag(conn, "proxy_takeover_codex");
  bool failover_codex = read_flag(conn, "auto_failover_enabled_codex");
  bool takeover_gemini = read_flag(conn, "proxy_takeover_gemini");
  bool failover_gemini = read_flag(conn, "auto_failover_enabled_gemini");

  // A table left behind by an interrupted run would make the CREATE below fail.
  VZ_TRY_VOID(detail::exec_batch(conn, "DROP TABLE IF EXISTS proxy_config_new"));
  VZ_TRY_VOID(detail::exec_batch(conn, fmt::format("CREATE TABLE proxy_config_new {}", sql::kProxyConfigColumnsBody)));

  // claude gets fixed limits whatever the old row held; the other tools inherit the old timeouts
  // and breaker thresholds. An old idle timeout of 120 therefore reaches codex, gemini and
  // grokbuild, while claude has 90. max_retries is fixed for each tool, and grokbuild starts with
  // both flags off because no old flag is read for it.
  const std::array<ToolRow, 4> rows = {{
      {"claude", takeover_claude, failover_claude, 6, 45, 90, 8, 3, 90, 0.6, 15},
      {"codex", takeover_codex, failover_codex, 3, p.first_byte_timeout, p.idle_timeout, b.failure_threshold,
       b.success_threshold, b.timeout_seconds, b.error_rate_threshold, b.min_requests},
      {"gemini", takeover_gemini, failover_gemini, 5, p.first_byte_timeout, p.idle_timeout, b.failure_threshold,
       b.success_threshold, b.timeout_seconds, b.error_rate_threshold, b.min_requests},
      {"grokbuild", false, false, 3, p.first_byte_timeout, p.idle_timeout, b.failure_threshold, b.success_threshold,
       b.timeout_seconds, b.error_rate_threshold, b.min_requests},
  }};
  for (const auto& r : rows) {
    // proxy_enabled is a literal 0, so each tool starts with it off; the old takeover flag goes
    // into the separate enabled column. That is why sixteen columns need only fifteen parameters.
    auto done = conn.execute(
        "INSERT INTO proxy_config_new (app_type, proxy_enabled, listen_address, listen_port, enable_logging, enabled, "
        "auto_failover_enabled, max_retries, streaming_first_byte_timeout, streaming_idle_timeout, "
        "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
        "circuit_error_rate_threshold, circuit_min_requests) "
        "VALUES (?1, 0, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)",
        r.app_type, p.listen_address, p.listen_port, p.enable_logging, r.enabled ? 1 : 0, r.auto_failover ? 1 : 0,
        r.max_retries, r.first_byte_timeout, r.idle_timeout, p.non_streaming_timeout, r.failure_threshold,
        r.success_threshold, r.timeout_seconds, r.error_rate, r.min_requests);
    // Returning here leaves the old table and its settings in place, since nothing old has been
    // removed yet.
    if (!done) {
      return std::unexpected(AppError::database(fmt::format("插入 {} 配置失败: {}", r.app_type, done.error().message)));
    }
  }
  // Order matters: the old table must be gone before the new one can take its name, and the
  // sources are removed only after the rows built from them are stored. The LIKE patterns delete
  // every key with these prefixes, not just the six read above.
  for (auto sql : {"DROP TABLE IF EXISTS proxy_config", "ALTER TABLE proxy_config_new RENAME TO proxy_config",
                   "DROP TABLE IF EXISTS circuit_breaker_config",
                   "DELETE FROM settings WHERE key LIKE 'proxy_takeover_%'",
                   "DELETE FROM settings WHERE key LIKE 'auto_failover_enabled_%'"}) {
    VZ_TRY_VOID(detail::exec_batch(conn, sql));
  }
  logger->info("proxy_config 已迁移为三行结构");
  return {};
}

}  // namespace vevodaz::database
