// The schema steps from version 13 to 27.
#include <array>
#include <string>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/codex_usage_reset.h"
#include "engine/database/database.h"
#include "engine/database/migration_steps.h"
#include "engine/database/schema_sql.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database::migration {

using detail::db_error;

namespace {

auto logger() { return log::get(detail::kSchemaLog); }

constexpr std::string_view kFlag = "BOOLEAN NOT NULL DEFAULT 0";

// Adds the tool flags to `table` when the table exists.
Result<void> add_flags_if_table(Connection& conn, std::string_view table, std::initializer_list<std::string_view> flags) {
  // Success without any change when the table is missing, so steps can name optional tables
  // freely.
  VZ_TRY(bool exists, Database::table_exists(conn, table));
  if (!exists) return {};
  for (auto flag : flags) VZ_TRY_VOID(Database::add_column_if_missing(conn, table, flag, kFlag));
  return {};
}

// The fallback is a piece of SQL, not a plain value, so text needs its own quotes inside the
// string: 'claude' is quoted, 15721 is not.
struct CopyColumn {
  std::string_view name;
  std::string_view fallback;
};

// Lists the columns carried into the rebuilt table. A fallback stands in only when the old table
// lacks the column; a NULL in an existing column is copied as it is. A column of the old table
// that is not listed here is lost.
constexpr std::array<CopyColumn, 21> kProxyConfigV14Columns = {{
    {"app_type", "'claude'"},
    {"proxy_enabled", "0"},
    {"listen_address", "'127.0.0.1'"},
    {"listen_port", "15721"},
    {"enable_logging", "1"},
    {"enabled", "0"},
    {"auto_failover_enabled", "0"},
    {"max_retries", "3"},
    {"streaming_first_byte_timeout", "60"},
    {"streaming_idle_timeout", "120"},
    {"non_streaming_timeout", "600"},
    {"circuit_failure_threshold", "4"},
    {"circuit_success_threshold", "2"},
    {"circuit_timeout_seconds", "60"},
    {"circuit_error_rate_threshold", "0.6"},
    {"circuit_min_requests", "10"},
    {"default_cost_multiplier", "'1'"},
    {"pricing_model_source", "'response'"},
    {"live_takeover_active", "0"},
    {"created_at", "datetime('now')"},
    {"updated_at", "datetime('now')"},
}};

}  // namespace

// Rebuilds proxy_config with the current column body: create a second table, copy the rows, drop
// the old one, rename. Without a proxy_config table there is nothing to rebuild, and the grokbuild
// row is not added either.
Result<void> migrate_v13_to_v14(Connection& conn) {
  logger()->info("迁移数据库从 v13 到 v14（添加 Grok Build 代理配置）");
  VZ_TRY(bool exists, Database::table_exists(conn, "proxy_config"));
  if (!exists) return {};
  // Clears a leftover table of this name, since the CREATE that follows has no IF NOT EXISTS.
  VZ_TRY_VOID(detail::exec_batch(conn, "DROP TABLE IF EXISTS proxy_config_v14"));
  VZ_TRY_VOID(detail::exec_batch(conn, fmt::format("CREATE TABLE proxy_config_v14 {}", sql::kProxyConfigColumnsBody)));
  std::string names, select;
  for (const auto& c : kProxyConfigV14Columns) {
    // Both lists grow by one entry on each pass, which keeps names and values aligned. If the old
    // table has listen_port but not max_retries, names gets both columns, while select gets the
    // quoted listen_port and the literal 3.
    VZ_TRY(bool has, Database::has_column(conn, "proxy_config", c.name));
    if (!names.empty()) {
      names += ", ";
      select += ", ";
    }
    names += c.name;
    select += has ? detail::quote_ident(c.name) : std::string(c.fallback);
  }
  VZ_TRY_VOID(detail::exec_batch(
      conn, fmt::format("INSERT INTO proxy_config_v14 ({}) SELECT {} FROM proxy_config", names, select)));
  // The old table may go only after the copy, and it must go before the rename, which needs the
  // name free.
  VZ_TRY_VOID(detail::exec_batch(conn, "DROP TABLE proxy_config"));
  VZ_TRY_VOID(detail::exec_batch(conn, "ALTER TABLE proxy_config_v14 RENAME TO proxy_config"));
  // An existing grokbuild row is kept by OR IGNORE. A new one names only app_type and takes the
  // rest from the column defaults.
  VZ_TRY_VOID(detail::exec_batch(conn, "INSERT OR IGNORE INTO proxy_config (app_type) VALUES ('grokbuild')"));
  return {};
}

Result<void> migrate_v14_to_v15(Connection& conn) {
  logger()->info("迁移数据库从 v14 到 v15（Skills/MCP 添加 Grok Build 支持）");
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_grokbuild"}));
  return add_flags_if_table(conn, "skills", {"enabled_grokbuild"});
}

// The directory is passed in by run_step, so this step does not look up settings while the
// connection is locked.
Result<void> migrate_v15_to_v16(Connection& conn, const std::filesystem::path& codex_config_dir) {
  logger()->info("迁移数据库从 v15 到 v16（重建 Codex 会话用量）");
  return session_usage_codex::reset_codex_usage_on_conn(conn, codex_config_dir);
}

Result<void> migrate_v16_to_v17(Connection& conn) {
  logger()->info("迁移数据库从 v16 到 v17（添加会话用量持久去重账本）");
  // The table statement comes first because the index needs it. The separators are added here
  // between the two constants.
  auto batch = fmt::format("{};\n{};", sql::kCreateSessionUsageDedup, sql::kCreateSessionUsageDedupIndex);
  if (auto r = conn.execute_batch(batch); !r) return std::unexpected(db_error("创建会话用量去重账本失败", r.error()));
  return {};
}

// Neither column has a default, so files recorded earlier hold NULL. That keeps "no byte position
// known" apart from a real offset of 0.
Result<void> migrate_v17_to_v18(Connection& conn) {
  logger()->info("迁移数据库从 v17 到 v18（会话日志字节游标列）");
  VZ_TRY(bool exists, Database::table_exists(conn, "session_log_sync"));
  if (!exists) return {};
  VZ_TRY_VOID(Database::add_column_if_missing(conn, "session_log_sync", "last_byte_offset", "INTEGER"));
  VZ_TRY_VOID(Database::add_column_if_missing(conn, "session_log_sync", "last_tail_fingerprint", "INTEGER"));
  return {};
}

Result<void> migrate_v18_to_v19(Connection& conn) {
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_mcode"}));
  return add_flags_if_table(conn, "skills", {"enabled_mcode"});
}

// Only mcp_servers gets this flag; skills is left out, unlike in the steps around it.
Result<void> migrate_v19_to_v20(Connection& conn) {
  logger()->info("迁移数据库从 v19 到 v20（MCP 添加 Pi 支持）");
  return add_flags_if_table(conn, "mcp_servers", {"enabled_pi"});
}

Result<void> migrate_v20_to_v21(Connection& conn) {
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_agy"}));
  return add_flags_if_table(conn, "skills", {"enabled_agy"});
}

Result<void> migrate_v21_to_v22(Connection& conn) {
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_kimi"}));
  return add_flags_if_table(conn, "skills", {"enabled_kimi"});
}

Result<void> migrate_v22_to_v23(Connection& conn) { return add_flags_if_table(conn, "mcp_servers", {"enabled_omp"}); }

Result<void> migrate_v23_to_v24(Connection& conn) {
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_dsh"}));
  VZ_TRY_VOID(add_flags_if_table(conn, "skills", {"enabled_dsh"}));
  VZ_TRY(bool exists, Database::table_exists(conn, "session_log_sync"));
  // Rows already present hold NULL, meaning no parser state has been saved for that file.
  if (exists) VZ_TRY_VOID(Database::add_column_if_missing(conn, "session_log_sync", "parser_state", "TEXT"));
  return {};
}

Result<void> migrate_v24_to_v25(Connection& conn) {
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_copilot"}));
  return add_flags_if_table(conn, "skills", {"enabled_copilot"});
}

// Names several flags that the steps from 22 to 25 already add. For a database that came through
// those steps only enabled_workbuddy is new, and the rest rely on add_column_if_missing passing
// over columns that exist. enabled_omp again goes to mcp_servers alone.
Result<void> migrate_v25_to_v26(Connection& conn) {
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_omp"}));
  VZ_TRY_VOID(add_flags_if_table(conn, "mcp_servers", {"enabled_dsh", "enabled_copilot", "enabled_workbuddy"}));
  return add_flags_if_table(conn, "skills", {"enabled_dsh", "enabled_copilot", "enabled_workbuddy"});
}

// Existing repositories get the default host, since the column is NOT NULL. Skills get a nullable
// repo_host instead, so older ones read NULL. The host constant is pasted into a quoted SQL
// literal and therefore must not contain a single quote.
Result<void> migrate_v26_to_v27(Connection& conn) {
  VZ_TRY(bool repos, Database::table_exists(conn, "skill_repos"));
  if (repos) {
    VZ_TRY_VOID(Database::add_column_if_missing(conn, "skill_repos", "host",
                                                fmt::format("TEXT NOT NULL DEFAULT '{}'", sql::kGithubHost)));
  }
  VZ_TRY(bool skills, Database::table_exists(conn, "skills"));
  if (skills) VZ_TRY_VOID(Database::add_column_if_missing(conn, "skills", "repo_host", "TEXT"));
  return {};
}

}  // namespace vevodaz::database::migration
