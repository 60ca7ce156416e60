// Schema inspection, version operations and the creation of the current schema.
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/schema_sql.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database {

using detail::db_error;

namespace {

bool equals_ignore_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

}  // namespace

Result<void> Database::validate_identifier(std::string_view name, std::string_view kind) {
  if (name.empty()) return std::unexpected(AppError::database(fmt::format("{} 不能为空", kind)));
  for (char c : name) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
    if (!ok) {
      return std::unexpected(
          AppError::database(fmt::format("非法{}: {}，仅允许字母、数字和下划线", kind, name)));
    }
  }
  return {};
}

Result<bool> Database::table_exists(Connection& conn, std::string_view table) {
  VZ_TRY_VOID(validate_identifier(table, "表名"));
  auto st = conn.prepare("SELECT name FROM sqlite_master WHERE type='table'");
  if (!st) return std::unexpected(db_error("读取表名失败", st.error()));
  bool first = true;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(first ? db_error("查询表名失败", row.error()) : db_error(row.error()));
    first = false;
    if (!*row) return false;
    auto name = st->text(0);
    if (!name) return std::unexpected(db_error("解析表名失败", name.error()));
    if (equals_ignore_ascii_case(*name, table)) return true;
  }
}

Result<bool> Database::has_column(Connection& conn, std::string_view table, std::string_view column) {
  VZ_TRY_VOID(validate_identifier(table, "表名"));
  VZ_TRY_VOID(validate_identifier(column, "列名"));
  auto st = conn.prepare(fmt::format("PRAGMA table_info(\"{}\");", table));
  if (!st) return std::unexpected(db_error("读取表结构失败", st.error()));
  bool first = true;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(first ? db_error("查询表结构失败", row.error()) : db_error(row.error()));
    first = false;
    if (!*row) return false;
    auto name = st->text(1);
    if (!name) return std::unexpected(db_error("读取列名失败", name.error()));
    if (equals_ignore_ascii_case(*name, column)) return true;
  }
}

Result<bool> Database::add_column_if_missing(Connection& conn, std::string_view table, std::string_view column,
                                             std::string_view definition) {
  VZ_TRY_VOID(validate_identifier(table, "表名"));
  VZ_TRY_VOID(validate_identifier(column, "列名"));
  VZ_TRY(bool exists, table_exists(conn, table));
  if (!exists) {
    return std::unexpected(AppError::database(fmt::format("表 {} 不存在，无法添加列 {}", table, column)));
  }
  VZ_TRY(bool present, has_column(conn, table, column));
  if (present) return false;
  auto sql = fmt::format("ALTER TABLE \"{}\" ADD COLUMN \"{}\" {};", table, column, definition);
  if (auto r = conn.execute_batch(sql); !r) {
    return std::unexpected(
        AppError::database(fmt::format("为表 {} 添加列 {} 失败: {}", table, column, r.error().message)));
  }
  log::get(detail::kSchemaLog)->info("已为表 {} 添加缺失列 {}", table, column);
  return true;
}

Result<std::int32_t> Database::get_user_version(Connection& conn) {
  auto fail = [](const SqlError& e) { return db_error("读取 user_version 失败", e); };
  auto st = conn.prepare("PRAGMA user_version;");
  if (!st) return std::unexpected(fail(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(fail(row.error()));
  if (!*row) return std::unexpected(fail(detail::no_rows()));
  auto v = st->int32(0);
  if (!v) return std::unexpected(fail(v.error()));
  return *v;
}

Result<void> Database::set_user_version(Connection& conn, std::int32_t version) {
  if (version < 0) return std::unexpected(AppError::database("user_version 不能为负数"));
  if (auto r = conn.execute_batch(fmt::format("PRAGMA user_version = {};", version)); !r) {
    return std::unexpected(db_error("写入 user_version 失败", r.error()));
  }
  return {};
}

// ---- Creation ----

Result<void> Database::create_tables() {
  VZ_TRY(auto guard, lock_recovering(*this));
  return create_tables_on_conn(*guard);
}

Result<void> Database::create_request_logs_usage_indexes_if_supported(Connection& conn) {
  VZ_TRY(bool exists, table_exists(conn, "proxy_request_logs"));
  if (!exists) return {};
  VZ_TRY(bool has_app, has_column(conn, "proxy_request_logs", "app_type"));
  bool has_created = false;
  if (has_app) {
    VZ_TRY(has_created, has_column(conn, "proxy_request_logs", "created_at"));
  }
  if (has_app && has_created) {
    if (auto r = conn.execute_batch(
            "CREATE INDEX IF NOT EXISTS idx_request_logs_app_created_at ON proxy_request_logs(app_type, created_at DESC)");
        !r) {
      return std::unexpected(db_error("创建使用量应用时间索引失败", r.error()));
    }
  }
  for (std::string_view col : {"app_type", "data_source", "input_tokens", "output_tokens", "cache_read_tokens",
                               "created_at", "cache_creation_tokens"}) {
    VZ_TRY(bool has, has_column(conn, "proxy_request_logs", col));
    if (!has) return {};
  }
  if (auto r = conn.execute_batch("DROP INDEX IF EXISTS idx_request_logs_dedup_lookup"); !r) {
    return std::unexpected(db_error("删除旧使用量去重索引失败", r.error()));
  }
  if (auto r = conn.execute_batch(
          "CREATE INDEX IF NOT EXISTS idx_request_logs_dedup_lookup_expr ON proxy_request_logs("
          "app_type, COALESCE(data_source, 'proxy'), input_tokens, output_tokens, cache_read_tokens, created_at, "
          "cache_creation_tokens)");
      !r) {
    return std::unexpected(db_error("创建使用量去重表达式索引失败", r.error()));
  }
  return {};
}

namespace {

// Steps 2 to 12 of the creation: everything whose failure aborts it.
Result<void> create_tables_body(Connection& conn) {
  using detail::exec_batch;
  for (auto sql : {sql::kCreateProviders, sql::kCreateProviderEndpoints, sql::kCreateMcpServers, sql::kCreatePrompts,
                   sql::kCreateSkills, sql::kCreateSkillRepos, sql::kCreateSettings, sql::kCreateProxyConfig}) {
    VZ_TRY_VOID(exec_batch(conn, sql));
  }
  VZ_TRY(bool per_app, Database::has_column(conn, "proxy_config", "app_type"));
  if (per_app) {
    static constexpr std::string_view kDefaults[] = {
        "('claude', 6, 90, 180, 600, 8, 3, 90, 0.7, 15)",
        "('codex', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
        "('gemini', 5, 60, 120, 600, 4, 2, 60, 0.6, 10)",
        "('grokbuild', 3, 60, 120, 600, 4, 2, 60, 0.6, 10)",
    };
    for (auto values : kDefaults) {
      VZ_TRY_VOID(exec_batch(
          conn, fmt::format("INSERT OR IGNORE INTO proxy_config (app_type, max_retries, streaming_first_byte_timeout, "
                            "streaming_idle_timeout, non_streaming_timeout, circuit_failure_threshold, "
                            "circuit_success_threshold, circuit_timeout_seconds, circuit_error_rate_threshold, "
                            "circuit_min_requests) VALUES {}",
                            values)));
    }
  }
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateProviderHealth));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateProxyRequestLogs));
  for (auto sql : {
           "CREATE INDEX IF NOT EXISTS idx_request_logs_provider ON proxy_request_logs(provider_id, app_type)",
           "CREATE INDEX IF NOT EXISTS idx_request_logs_created_at ON proxy_request_logs(created_at)",
           "CREATE INDEX IF NOT EXISTS idx_request_logs_model ON proxy_request_logs(model)",
           "CREATE INDEX IF NOT EXISTS idx_request_logs_session ON proxy_request_logs(session_id)",
           "CREATE INDEX IF NOT EXISTS idx_request_logs_status ON proxy_request_logs(status_code)",
       }) {
    VZ_TRY_VOID(exec_batch(conn, sql));
  }
  VZ_TRY_VOID(Database::create_request_logs_usage_indexes_if_supported(conn));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateModelPricing));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateStreamCheckLogs));
  VZ_TRY_VOID(exec_batch(conn,
                         "CREATE INDEX IF NOT EXISTS idx_stream_check_logs_provider ON stream_check_logs(app_type, "
                         "provider_id, tested_at DESC)"));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateProxyLiveBackup));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateUsageDailyRollups));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateSessionLogSync));
  VZ_TRY_VOID(Database::add_column_if_missing(conn, "session_log_sync", "parser_state", "TEXT"));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateSessionUsageDedup));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateSessionUsageDedupIndex));
  VZ_TRY_VOID(exec_batch(conn, sql::kCreateProfiles));

  // The profile key of older files moved to a per-tool key; failures are tolerated.
  if (conn.execute_batch("INSERT OR REPLACE INTO settings (key, value) SELECT 'current_profile_id_claude', value "
                         "FROM settings WHERE key = 'current_profile_id'")) {
    (void)conn.execute_batch("DELETE FROM settings WHERE key = 'current_profile_id'");
  }

  // Proxy columns that older tables lack; "duplicate column" failures are expected and ignored.
  for (auto sql : {
           "ALTER TABLE proxy_config ADD COLUMN live_takeover_active INTEGER NOT NULL DEFAULT 0",
           "ALTER TABLE proxy_config ADD COLUMN proxy_enabled INTEGER NOT NULL DEFAULT 0",
           "ALTER TABLE proxy_config ADD COLUMN listen_address TEXT NOT NULL DEFAULT '127.0.0.1'",
           "ALTER TABLE proxy_config ADD COLUMN listen_port INTEGER NOT NULL DEFAULT 15721",
           "ALTER TABLE proxy_config ADD COLUMN enable_logging INTEGER NOT NULL DEFAULT 1",
           "ALTER TABLE proxy_config ADD COLUMN streaming_first_byte_timeout INTEGER NOT NULL DEFAULT 60",
           "ALTER TABLE proxy_config ADD COLUMN streaming_idle_timeout INTEGER NOT NULL DEFAULT 120",
           "ALTER TABLE proxy_config ADD COLUMN non_streaming_timeout INTEGER NOT NULL DEFAULT 600",
       }) {
    (void)conn.execute_batch(sql);
  }

  VZ_TRY(bool has_proxy, Database::table_exists(conn, "proxy_config"));
  if (has_proxy) {
    VZ_TRY(bool has_app, Database::has_column(conn, "proxy_config", "app_type"));
    if (!has_app) VZ_TRY_VOID(Database::migrate_proxy_config_to_per_app(conn));
  }
  VZ_TRY_VOID(Database::add_column_if_missing(conn, "providers", "in_failover_queue", "BOOLEAN NOT NULL DEFAULT 0"));
  return {};
}

}  // namespace

Result<void> Database::create_tables_on_conn(Connection& conn) {
  constexpr std::string_view kName = "create_tables";
  if (auto r = conn.execute_batch("SAVEPOINT create_tables;"); !r) {
    return std::unexpected(AppError::database(fmt::format("开启 savepoint {} 失败: {}", kName, r.error().message)));
  }
  auto body = create_tables_body(conn);
  if (!body) {
    (void)conn.execute_batch("ROLLBACK TO create_tables; RELEASE create_tables;");
    return body;
  }
  (void)conn.execute_batch("DROP INDEX IF EXISTS idx_failover_queue_order");
  (void)conn.execute_batch("DROP TABLE IF EXISTS failover_queue");
  (void)conn.execute_batch(sql::kCreateProvidersFailoverIndex);
  if (auto r = conn.execute_batch("RELEASE create_tables;"); !r) {
    return std::unexpected(AppError::database(fmt::format("提交 savepoint {} 失败: {}", kName, r.error().message)));
  }
  return {};
}

}  // namespace vevodaz::database
