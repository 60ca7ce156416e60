// The schema migration driver and the steps from version 0 to 13.
#include <array>
#include <string>
#include <vector>

#include <boost/json.hpp>
#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/migration_steps.h"
#include "engine/database/schema_sql.h"
#include "engine/database/schema_util.h"
#include "engine/formats/json/reader.h"
#include "engine/formats/json/writer.h"

namespace vevodaz::database {

using detail::db_error;

namespace migration {
namespace {

auto logger() { return log::get(detail::kSchemaLog); }

// All three fields are views, so they must point at text that outlives the call, as string
// literals do. The definition is the raw SQL that follows the column name, default included.
struct ColumnAdd {
  std::string_view table;
  std::string_view column;
  std::string_view definition;
};

// Stops at the first column that fails and returns that error, leaving the earlier ones in place
// until the driver's savepoint is rolled back. It does not ask whether a table exists, so use
// add_columns_if_table for a table that an old database may lack.
Result<void> add_columns(Connection& conn, std::initializer_list<ColumnAdd> adds) {
  for (const auto& a : adds) VZ_TRY_VOID(Database::add_column_if_missing(conn, a.table, a.column, a.definition));
  return {};
}

// Adds columns to `table` only when the table exists.
Result<void> add_columns_if_table(Connection& conn, std::string_view table,
                                  std::initializer_list<std::pair<std::string_view, std::string_view>> cols) {
  // One existence check covers the whole list. A missing table counts as success, so the calling
  // step carries on with its remaining work.
  VZ_TRY(bool exists, Database::table_exists(conn, table));
  if (!exists) return {};
  for (const auto& [column, definition] : cols) {
    VZ_TRY_VOID(Database::add_column_if_missing(conn, table, column, definition));
  }
  return {};
}

// SQLite accepts a NOT NULL column in ALTER TABLE ADD COLUMN only with a non-null default. The 0
// satisfies that and is also what rows already in the table read back.
constexpr std::string_view kFlag = "BOOLEAN NOT NULL DEFAULT 0";

}  // namespace

// Adds columns only and creates no table. The version number is not touched here; run_steps writes
// it after the step returns. Columns with a default give old rows a usable value, for example an
// empty JSON array in mcp_servers.tags, while the nullable ones read NULL.
Result<void> migrate_v0_to_v1(Connection& conn) {
  logger()->info("检测到 user_version=0，迁移到 1（补齐缺失列并设置版本）");
  return add_columns(conn, {
                               {"providers", "category", "TEXT"},
                               {"providers", "created_at", "INTEGER"},
                               {"providers", "sort_index", "INTEGER"},
                               {"providers", "notes", "TEXT"},
                               {"providers", "icon", "TEXT"},
                               {"providers", "icon_color", "TEXT"},
                               {"providers", "meta", "TEXT NOT NULL DEFAULT '{}'"},
                               {"providers", "is_current", "BOOLEAN NOT NULL DEFAULT 0"},
                               {"provider_endpoints", "added_at", "INTEGER"},
                               {"mcp_servers", "description", "TEXT"},
                               {"mcp_servers", "homepage", "TEXT"},
                               {"mcp_servers", "docs", "TEXT"},
                               {"mcp_servers", "tags", "TEXT NOT NULL DEFAULT '[]'"},
                               {"mcp_servers", "enabled_codex", kFlag},
                               {"mcp_servers", "enabled_gemini", kFlag},
                               {"prompts", "description", "TEXT"},
                               {"prompts", "enabled", "BOOLEAN NOT NULL DEFAULT 1"},
                               {"prompts", "created_at", "INTEGER"},
                               {"prompts", "updated_at", "INTEGER"},
                               {"skills", "installed_at", "INTEGER NOT NULL DEFAULT 0"},
                               {"skill_repos", "branch", "TEXT NOT NULL DEFAULT 'main'"},
                               {"skill_repos", "enabled", "BOOLEAN NOT NULL DEFAULT 1"},
                           });
}

// Moves the failover queue into a providers column, brings the request log and pricing tables up
// to shape, then hands skills and proxy_config to their own helpers. The calls run in sequence and
// any error ends the step, so a later part may count on the earlier ones having succeeded.
Result<void> migrate_v1_to_v2(Connection& conn) {
  logger()->info("迁移数据库从 v1 到 v2（添加使用统计表和完整字段，重构 skills 表）");
  VZ_TRY_VOID(add_columns(conn, {
                                    {"providers", "cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"},
                                    {"providers", "limit_daily_usd", "TEXT"},
                                    {"providers", "limit_monthly_usd", "TEXT"},
                                    {"providers", "provider_type", "TEXT"},
                                    {"providers", "in_failover_queue", kFlag},
                                }));
  // proxy_config is optional at this version, so its columns go through the variant that skips a
  // missing table. They are added before migrate_proxy_config_to_per_app runs at the end of the
  // step, so that helper sees them.
  VZ_TRY_VOID(add_columns_if_table(conn, "proxy_config",
                                   {
                                       {"proxy_enabled", "INTEGER NOT NULL DEFAULT 0"},
                                       {"listen_address", "TEXT NOT NULL DEFAULT '127.0.0.1'"},
                                       {"listen_port", "INTEGER NOT NULL DEFAULT 15721"},
                                       {"enable_logging", "INTEGER NOT NULL DEFAULT 1"},
                                       {"streaming_first_byte_timeout", "INTEGER NOT NULL DEFAULT 60"},
                                       {"streaming_idle_timeout", "INTEGER NOT NULL DEFAULT 120"},
                                       {"non_streaming_timeout", "INTEGER NOT NULL DEFAULT 600"},
                                   }));
  // Dropping a table in SQLite also drops its indexes, so this statement matters on its own only
  // when an index of this name is left without that table. IF EXISTS makes both drops a no-op on a
  // database that never had the queue.
  if (auto r = conn.execute_batch("DROP INDEX IF EXISTS idx_failover_queue_order"); !r) {
    return std::unexpected(db_error("删除 failover_queue 索引失败", r.error()));
  }
  // The queue's rows are not copied. A provider whose in_failover_queue column was added above
  // starts at 0, outside the queue.
  if (auto r = conn.execute_batch("DROP TABLE IF EXISTS failover_queue"); !r) {
    return std::unexpected(db_error("删除 failover_queue 表失败", r.error()));
  }
  if (auto r = conn.execute_batch(sql::kCreateProvidersFailoverIndex); !r) {
    return std::unexpected(db_error("创建 failover 索引失败", r.error()));
  }
  // The table statement runs ahead of the column list because add_columns, unlike
  // add_columns_if_table, does not skip a missing table. The list then fills in what an older form
  // of the table lacks.
  VZ_TRY_VOID(detail::exec_batch(conn, sql::kCreateProxyRequestLogsV2));
  VZ_TRY_VOID(add_columns(conn, {
                                    {"proxy_request_logs", "provider_type", "TEXT"},
                                    {"proxy_request_logs", "is_streaming", "INTEGER NOT NULL DEFAULT 0"},
                                    {"proxy_request_logs", "cost_multiplier", "TEXT NOT NULL DEFAULT '1.0'"},
                                    {"proxy_request_logs", "first_token_ms", "INTEGER"},
                                    {"proxy_request_logs", "duration_ms", "INTEGER"},
                                }));
  VZ_TRY_VOID(detail::exec_batch(conn, sql::kCreateModelPricing));
  // Prices are replaced, not merged: rows already in model_pricing, edited ones included, are lost
  // before the seed runs. If seeding fails, the driver's rollback brings the old rows back.
  if (auto r = conn.execute_batch("DELETE FROM model_pricing"); !r) {
    return std::unexpected(db_error("清空模型定价失败", r.error()));
  }
  VZ_TRY_VOID(Database::seed_model_pricing(conn));
  VZ_TRY_VOID(Database::migrate_skills_table(conn));
  VZ_TRY_VOID(Database::migrate_proxy_config_to_per_app(conn));
  return {};
}

// Replaces the skills table instead of altering it. The directory and app_type of the installed
// skills go into the settings table as a JSON snapshot with a pending marker, then the old table
// is dropped and an empty one created in the new shape.
Result<void> migrate_v2_to_v3(Connection& conn) {
  logger()->info("迁移数据库从 v2 到 v3（Skills 统一管理架构）");
  // The enabled_claude column belongs to the new layout, so its presence means the rebuild is
  // already done. Returning here matters: going on would query the old layout's columns and drop a
  // table that already holds new-style rows.
  VZ_TRY(bool current, Database::has_column(conn, "skills", "enabled_claude"));
  if (current) {
    logger()->info("skills 表已经是 v3 结构，跳过迁移");
    return {};
  }
  logger()->info("开始迁移 skills 表到 v3 结构（统一管理架构）...");
  // The count is used only in the log line. Any failure while counting leaves it at 0 and does not
  // stop the migration.
  std::int64_t count = 0;
  if (auto st = conn.prepare("SELECT COUNT(*) FROM skills"); st) {
    if (auto row = st->step(); row && *row) {
      if (auto v = st->int64(0)) count = *v;
    }
  }
  logger()->info("旧 skills 表有 {} 条记录", count);

  // Only rows with installed = 1 enter the snapshot; skills that were listed but not installed are
  // dropped with the table.
  auto st = conn.prepare("SELECT directory, app_type FROM skills WHERE installed = 1");
  if (!st) return std::unexpected(db_error("查询旧 skills 快照失败", st.error()));
  boost::json::array snapshot;
  // Only selects the error text: a failure on the very first step is reported as a failed read, a
  // later one as a failed parse of the rows.
  bool first = true;
  for (;;) {
    auto row = st->step();
    // A step has three outcomes: an error, false at the end of the rows, or true with a row ready.
    // The error has to be ruled out before the inner bool is read.
    if (!row) return std::unexpected(db_error(first ? "读取旧 skills 快照失败" : "解析旧 skills 快照失败", row.error()));
    first = false;
    if (!*row) break;
    auto directory = st->text(0);
    if (!directory) return std::unexpected(db_error("解析旧 skills 快照失败", directory.error()));
    auto app_type = st->text(1);
    if (!app_type) return std::unexpected(db_error("解析旧 skills 快照失败", app_type.error()));
    boost::json::object entry;
    entry["directory"] = *directory;
    entry["app_type"] = *app_type;
    snapshot.push_back(std::move(entry));
  }
  // Two installed rows give an array of two objects, each with a directory and an app_type. With
  // no installed rows the array is empty, and the snapshot and the pending marker are still
  // written.
  auto text = formats::json::write_compact(boost::json::value(std::move(snapshot)));
  if (!text) {
    return std::unexpected(AppError::database(fmt::format("序列化旧 skills 快照失败: {}", text.error().to_string())));
  }
  (void)conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('skills_ssot_migration_pending', 'true')");
  (void)conn.execute("INSERT OR REPLACE INTO settings (key, value) VALUES ('skills_ssot_migration_snapshot', ?1)",
                     *text);
  // The snapshot must be read before this point, since the drop takes the source rows with it. The
  // loop above also has to run to its end: SQLite refuses to drop a table while a SELECT on the
  // connection is still in progress, and st is still in scope here.
  if (auto r = conn.execute_batch("DROP TABLE IF EXISTS skills"); !r) {
    return std::unexpected(db_error("删除旧 skills 表失败", r.error()));
  }
  // There is no IF NOT EXISTS, so this relies on the drop above. The app_type column is gone; one
  // row now carries an enabled flag for each app. The table starts empty, and its enabled_claude
  // column is what makes a repeated run return early.
  if (auto r = conn.execute_batch(R"(CREATE TABLE skills (
    id TEXT PRIMARY KEY,
    name TEXT NOT NULL,
    description TEXT,
    directory TEXT NOT NULL,
    repo_owner TEXT,
    repo_name TEXT,
    repo_branch TEXT DEFAULT 'main',
    readme_url TEXT,
    enabled_claude BOOLEAN NOT NULL DEFAULT 0,
    enabled_codex BOOLEAN NOT NULL DEFAULT 0,
    enabled_gemini BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0
))");
      !r) {
    return std::unexpected(db_error("创建新 skills 表失败", r.error()));
  }
  logger()->info("skills 表已迁移到 v3 结构。\n注意：旧的安装记录已清除，首次启动时将自动扫描文件系统重建数据。");
  return {};
}

// Both tables are taken to exist. For skills that holds after the previous step, which either
// found the new layout or created it.
Result<void> migrate_v3_to_v4(Connection& conn) {
  logger()->info("迁移数据库从 v3 到 v4（OpenCode 支持）");
  VZ_TRY_VOID(add_columns(conn, {{"mcp_servers", "enabled_opencode", kFlag}, {"skills", "enabled_opencode", kFlag}}));
  logger()->info("v3 -> v4 迁移完成：已添加 OpenCode 支持");
  return {};
}

// Either table may be missing, and each is checked separately. Existing proxy_config rows get a
// multiplier of 1 and 'response' as pricing source, while request_model stays NULL on older log
// rows because the name was not recorded for them.
Result<void> migrate_v4_to_v5(Connection& conn) {
  logger()->info("迁移数据库从 v4 到 v5（计费模式支持）");
  VZ_TRY_VOID(add_columns_if_table(conn, "proxy_config",
                                   {{"default_cost_multiplier", "TEXT NOT NULL DEFAULT '1'"},
                                    {"pricing_model_source", "TEXT NOT NULL DEFAULT 'response'"}}));
  VZ_TRY_VOID(add_columns_if_table(conn, "proxy_request_logs", {{"request_model", "TEXT"}}));
  logger()->info("v4 -> v5 迁移完成：已添加计费模式与请求模型字段");
  return {};
}

// Does two unrelated things: creates the daily usage table, then renames one template type inside
// the JSON stored in providers.meta. The second part works in two passes, collecting the rewritten
// documents first and updating the rows afterwards.
Result<void> migrate_v5_to_v6(Connection& conn) {
  logger()->info("迁移数据库从 v5 到 v6（使用量聚合表 + Copilot 模板类型统一）");
  // One row holds one day's totals for an app, provider and model. An existing table is left as it
  // is. The key is widened in migrate_v10_to_v11, which has to rebuild the table for it.
  if (auto r = conn.execute_batch(R"(CREATE TABLE IF NOT EXISTS usage_daily_rollups (
    date TEXT NOT NULL,
    app_type TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model TEXT NOT NULL,
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    avg_latency_ms INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date, app_type, provider_id, model)
))");
      !r) {
    return std::unexpected(db_error("创建 usage_daily_rollups 表失败", r.error()));
  }

  // The field order follows the parameters ?1 to ?3 of the UPDATE below. All three are strings, so
  // a mix-up in the braced push_back would still compile and write to the wrong place.
  struct Change {
    std::string meta, id, app_type;
  };
  // The updates wait until the SELECT is finished and its statement destroyed at the end of the
  // block. SQLite does not define whether a row changed during a running SELECT on the same table
  // shows up in it again.
  std::vector<Change> changes;
  {
    auto st = conn.prepare("SELECT id, app_type, meta FROM providers");
    if (!st) return std::unexpected(db_error(st.error()));
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(db_error(row.error()));
      if (!*row) break;
      auto id = st->text(0);
      if (!id) return std::unexpected(db_error(id.error()));
      auto app_type = st->text(1);
      if (!app_type) return std::unexpected(db_error(app_type.error()));
      auto meta = st->text(2);
      if (!meta) return std::unexpected(db_error(meta.error()));
      auto value = formats::json::parse(*meta);
      if (!value) continue;  // a meta that is not JSON is left alone
      // Each check guards the next access: the root must be an object, usage_script an object and
      // template_type a string. A row that fails one is skipped without an error, so oddly shaped
      // meta does not block the upgrade.
      auto* obj = value->if_object();
      if (!obj) continue;
      auto* script = obj->if_contains("usage_script");
      if (!script || !script->is_object()) continue;
      auto* type = script->as_object().if_contains("template_type");
      // The pointer refers into the parsed document, so the assignment that follows edits it in
      // place. {"usage_script":{"template_type":"copilot"}} becomes
      // {"usage_script":{"template_type":"github_copilot"}}, with the other keys kept. Rows that
      // already hold the new name fail this test and are not rewritten.
      if (!type || !type->is_string() || type->as_string() != "copilot") continue;
      *type = "github_copilot";
      auto text = formats::json::write_compact(*value);
      if (!text) return std::unexpected(AppError::database(text.error().to_string()));
      changes.push_back({std::move(*text), std::move(*id), std::move(*app_type)});
    }
  }
  for (const auto& c : changes) {
    // The row is picked by id and app_type together, because an id alone is not taken to be unique
    // across apps.
    VZ_TRY_VOID(detail::exec(conn, "UPDATE providers SET meta = ?1 WHERE id = ?2 AND app_type = ?3", c.meta, c.id,
                             c.app_type));
  }
  logger()->info("v5 -> v6 迁移完成：已添加使用量日聚合表，统一 copilot 模板类型");
  return {};
}

// Skills already stored read NULL for content_hash and 0 for updated_at until something writes
// them, so code using these columns must accept both.
Result<void> migrate_v6_to_v7(Connection& conn) {
  logger()->info("迁移数据库从 v6 到 v7（Skills 更新检测支持）");
  VZ_TRY_VOID(add_columns_if_table(conn, "skills",
                                   {{"content_hash", "TEXT"}, {"updated_at", "INTEGER NOT NULL DEFAULT 0"}}));
  logger()->info("v6 -> v7 迁移完成：已添加 content_hash 和 updated_at 列");
  return {};
}

namespace {

// Prices are decimal text and are bound as text, so a value such as 0.028 reaches the database
// without passing through a binary floating-point number. The model_id has to equal the stored id
// exactly.
struct PriceCorrection {
  std::string_view model_id, input, output, cache_read, cache_creation;
};

// The size must be kept in step with the list by hand. An extra entry fails to compile, but a
// missing one leaves an empty element that the loop would still run as an update. The closing log
// message of migrate_v7_to_v8 repeats the 13 as plain text.
constexpr std::array<PriceCorrection, 13> kV8PriceCorrections = {{
    {"deepseek-v3.2", "0.28", "0.42", "0.028", "0"},
    {"deepseek-v3.1", "0.55", "1.67", "0.055", "0"},
    {"deepseek-v3", "0.28", "1.11", "0.028", "0"},
    {"doubao-seed-code", "0.17", "1.11", "0.02", "0"},
    {"kimi-k2-thinking", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-0905", "0.55", "2.20", "0.10", "0"},
    {"kimi-k2-turbo", "1.11", "8.06", "0.14", "0"},
    {"minimax-m2.1", "0.27", "0.95", "0.03", "0"},
    {"minimax-m2.1-lightning", "0.27", "2.33", "0.03", "0"},
    {"minimax-m2", "0.27", "0.95", "0.03", "0"},
    {"glm-4.7", "0.39", "1.75", "0.04", "0"},
    {"glm-4.6", "0.28", "1.11", "0.03", "0"},
    {"mimo-v2-flash", "0.09", "0.29", "0.009", "0"},
}};

}  // namespace

// Has three independent parts: the source column and indexes on the request log, the table that
// tracks session log files, and the price corrections. The first and last are skipped when their
// table is missing; the middle one runs regardless.
Result<void> migrate_v7_to_v8(Connection& conn) {
  logger()->info("迁移数据库从 v7 到 v8（会话日志使用追踪 + 修正模型定价）");
  VZ_TRY(bool has_logs, Database::table_exists(conn, "proxy_request_logs"));
  if (has_logs) {
    // The default labels the log rows already present as 'proxy'. The column goes in before the
    // index helper is called, so the helper works on the table with data_source in it.
    VZ_TRY_VOID(Database::add_column_if_missing(conn, "proxy_request_logs", "data_source", "TEXT NOT NULL DEFAULT 'proxy'"));
    VZ_TRY_VOID(Database::create_request_logs_usage_indexes_if_supported(conn));
  }
  if (auto r = conn.execute_batch(R"(CREATE TABLE IF NOT EXISTS session_log_sync (
    file_path TEXT PRIMARY KEY,
    last_modified INTEGER NOT NULL,
    last_line_offset INTEGER NOT NULL DEFAULT 0,
    last_synced_at INTEGER NOT NULL
))");
      !r) {
    return std::unexpected(db_error("创建 session_log_sync 表失败", r.error()));
  }
  VZ_TRY(bool has_pricing, Database::table_exists(conn, "model_pricing"));
  if (has_pricing) {
    for (const auto& c : kV8PriceCorrections) {
      // This only updates. A model absent from the table is not inserted, and matching no row
      // still counts as success. The parameters are numbered, so model_id is bound first although
      // ?1 stands last in the SQL: deepseek-v3.2 gets 0.28 for input, 0.42 for output, 0.028 for
      // cache reads and 0 for cache creation.
      auto r = conn.execute(
          "UPDATE model_pricing SET input_cost_per_million = ?2, output_cost_per_million = ?3, "
          "cache_read_cost_per_million = ?4, cache_creation_cost_per_million = ?5 WHERE model_id = ?1",
          c.model_id, c.input, c.output, c.cache_read, c.cache_creation);
      if (!r) {
        return std::unexpected(
            AppError::database(fmt::format("更新模型 {} 定价失败: {}", c.model_id, r.error().message)));
      }
    }
  }
  logger()->info("v7 -> v8 迁移完成：data_source 列、session_log_sync 表、修正 13 个模型定价");
  return {};
}

// Creates the table first so that the DELETE and the seed have something to work on, then replaces
// the whole content. A database that arrives from version 7 has its corrected prices from the
// previous step overwritten here as well.
Result<void> migrate_v8_to_v9(Connection& conn) {
  logger()->info("迁移数据库从 v8 到 v9（全面补充模型定价）");
  if (auto r = conn.execute_batch(sql::kCreateModelPricing); !r) {
    return std::unexpected(db_error("创建 model_pricing 表失败", r.error()));
  }
  if (auto r = conn.execute_batch("DELETE FROM model_pricing"); !r) {
    return std::unexpected(db_error("清空模型定价失败", r.error()));
  }
  VZ_TRY_VOID(Database::seed_model_pricing(conn));
  logger()->info("v8 -> v9 迁移完成：已刷新全部模型定价数据");
  return {};
}

// mcp_servers is taken to exist, while a missing skills table is tolerated. The flag defaults to
// 0, so existing entries start out disabled for the new app.
Result<void> migrate_v9_to_v10(Connection& conn) {
  logger()->info("迁移数据库从 v9 到 v10（添加 Hermes Agent 支持）");
  VZ_TRY_VOID(add_columns(conn, {{"mcp_servers", "enabled_hermes", kFlag}}));
  VZ_TRY_VOID(add_columns_if_table(conn, "skills", {{"enabled_hermes", kFlag}}));
  logger()->info("v9 -> v10 迁移完成：已添加 Hermes Agent 支持");
  return {};
}

// Adds request_model and pricing_model to the key of the daily totals. SQLite cannot change the
// primary key of an existing table, so the table is renamed, created anew, filled and the old copy
// dropped. The log table only needs a plain nullable column.
Result<void> migrate_v10_to_v11(Connection& conn) {
  logger()->info("迁移数据库从 v10 到 v11（usage_daily_rollups 保留 request_model 维度）");
  VZ_TRY_VOID(add_columns_if_table(conn, "proxy_request_logs", {{"pricing_model", "TEXT"}}));
  VZ_TRY(bool has_rollups, Database::table_exists(conn, "usage_daily_rollups"));
  // Without the table there are no totals to carry over. The step still succeeds, so the version
  // moves on to 11.
  if (!has_rollups) {
    logger()->info("v10 -> v11：usage_daily_rollups 不存在，跳过重建");
    return {};
  }
  // The rename comes first to free the name, and the drop last, once the rows are copied. Old rows
  // get '' in both new key columns; a row with request_count 5 stays one row with 5. They cannot
  // collide, as the old four-column key was already unique. Empty text is used because SQLite
  // treats NULLs in a unique key as distinct, which would let duplicate totals in.
  auto r = conn.execute_batch(R"(ALTER TABLE usage_daily_rollups RENAME TO usage_daily_rollups_v10;
CREATE TABLE usage_daily_rollups (
    date TEXT NOT NULL,
    app_type TEXT NOT NULL,
    provider_id TEXT NOT NULL,
    model TEXT NOT NULL,
    request_model TEXT NOT NULL DEFAULT '',
    pricing_model TEXT NOT NULL DEFAULT '',
    request_count INTEGER NOT NULL DEFAULT 0,
    success_count INTEGER NOT NULL DEFAULT 0,
    input_tokens INTEGER NOT NULL DEFAULT 0,
    output_tokens INTEGER NOT NULL DEFAULT 0,
    cache_read_tokens INTEGER NOT NULL DEFAULT 0,
    cache_creation_tokens INTEGER NOT NULL DEFAULT 0,
    total_cost_usd TEXT NOT NULL DEFAULT '0',
    avg_latency_ms INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (date, app_type, provider_id, model, request_model, pricing_model)
);
INSERT INTO usage_daily_rollups (date, app_type, provider_id, model, request_model, pricing_model,
    request_count, success_count, input_tokens, output_tokens, cache_read_tokens, cache_creation_tokens,
    total_cost_usd, avg_latency_ms)
SELECT date, app_type, provider_id, model, '', '', request_count, success_count, input_tokens, output_tokens,
    cache_read_tokens, cache_creation_tokens, total_cost_usd, avg_latency_ms
FROM usage_daily_rollups_v10;
DROP TABLE usage_daily_rollups_v10;)");
  if (!r) return std::unexpected(db_error("v10 -> v11 重建 usage_daily_rollups 失败", r.error()));
  logger()->info("v10 -> v11 迁移完成：usage_daily_rollups 已保留 request_model/pricing_model 维度");
  return {};
}

Result<void> migrate_v11_to_v12(Connection& conn) {
  logger()->info("迁移数据库从 v11 到 v12（添加项目 Profiles 表）");
  if (auto r = conn.execute_batch(sql::kCreateProfiles); !r) {
    return std::unexpected(db_error("v11 -> v12 创建 profiles 表失败", r.error()));
  }
  return {};
}

// Log rows and daily totals written before this step read 0 in the new column. In
// usage_daily_rollups it is an ordinary column outside the primary key, so totals are not split by
// it.
Result<void> migrate_v12_to_v13(Connection& conn) {
  logger()->info("迁移数据库从 v12 到 v13（记录输入 token 缓存语义）");
  VZ_TRY_VOID(add_columns_if_table(conn, "proxy_request_logs", {{"input_token_semantics", "INTEGER NOT NULL DEFAULT 0"}}));
  VZ_TRY_VOID(add_columns_if_table(conn, "usage_daily_rollups", {{"input_token_semantics", "INTEGER NOT NULL DEFAULT 0"}}));
  return {};
}

}  // namespace migration

// ---- Driver ----

namespace {

// Maps the current version to the one step that leads to the next: from 12 runs
// migrate_v12_to_v13. It neither loops nor stores the version. A new step needs a case here
// together with a higher kSchemaVersion; without the case, the default branch fails the upgrade.
Result<void> run_step(Connection& conn, std::int32_t from, const std::function<std::filesystem::path()>& codex_dir) {
  using namespace migration;
  switch (from) {
    case 0: return migrate_v0_to_v1(conn);
    case 1: return migrate_v1_to_v2(conn);
    case 2: return migrate_v2_to_v3(conn);
    case 3: return migrate_v3_to_v4(conn);
    case 4: return migrate_v4_to_v5(conn);
    case 5: return migrate_v5_to_v6(conn);
    case 6: return migrate_v6_to_v7(conn);
    case 7: return migrate_v7_to_v8(conn);
    case 8: return migrate_v8_to_v9(conn);
    case 9: return migrate_v9_to_v10(conn);
    case 10: return migrate_v10_to_v11(conn);
    case 11: return migrate_v11_to_v12(conn);
    case 12: return migrate_v12_to_v13(conn);
    case 13: return migrate_v13_to_v14(conn);
    case 14: return migrate_v14_to_v15(conn);
    // Only this step needs a path, so the callback is invoked here and nowhere else in the switch.
    // Calling an empty std::function would throw, hence the test and the default directory.
    case 15: return migrate_v15_to_v16(conn, codex_dir ? codex_dir() : default_codex_config_dir());
    case 16: return migrate_v16_to_v17(conn);
    case 17: return migrate_v17_to_v18(conn);
    case 18: return migrate_v18_to_v19(conn);
    case 19: return migrate_v19_to_v20(conn);
    case 20: return migrate_v20_to_v21(conn);
    case 21: return migrate_v21_to_v22(conn);
    case 22: return migrate_v22_to_v23(conn);
    case 23: return migrate_v23_to_v24(conn);
    case 24: return migrate_v24_to_v25(conn);
    case 25: return migrate_v25_to_v26(conn);
    case 26: return migrate_v26_to_v27(conn);
    default: return std::unexpected(AppError::database(fmt::format("未知的数据库版本 {}，无法迁移到 {}", from, kSchemaVersion)));
  }
}

// Runs the steps one at a time until kSchemaVersion is reached, updating the caller's version
// along the way. From 25 with a target of 27 it runs step 25, stores 26, runs step 26 and stores
// 27. A database already at the target returns at once.
Result<void> run_steps(Connection& conn, std::int32_t& version, const std::function<std::filesystem::path()>& codex_dir) {
  if (version >= kSchemaVersion) return {};
  while (version < kSchemaVersion) {
    // SQLite keeps user_version as a signed 32-bit number, so a negative value can be stored. It
    // would pass the loop condition, so it is refused before a step is looked up.
    if (version < 0) {
      return std::unexpected(
          AppError::database(fmt::format("未知的数据库版本 {}，无法迁移到 {}", version, kSchemaVersion)));
    }
    // The step comes before the version write, so the stored number never claims a step that
    // failed.
    VZ_TRY_VOID(run_step(conn, version, codex_dir));
    VZ_TRY_VOID(Database::set_user_version(conn, version + 1));
    // Assigns to the existing reference rather than declaring a new variable. The next step is
    // thus chosen from the number the database holds, not from a local counter.
    VZ_TRY(version, Database::get_user_version(conn));
  }
  return {};
}

// ROLLBACK TO undoes the changes but leaves the savepoint open; the RELEASE after it closes it,
// and without that the transaction would stay open. Both results are discarded so that the caller
// can return the error that caused the rollback.
void rollback_migration(Connection& conn) {
  (void)conn.execute_batch("ROLLBACK TO schema_migration;");
  (void)conn.execute_batch("RELEASE schema_migration;");
}

}  // namespace

Result<void> Database::apply_schema_migrations() {
  // Asked before the connection lock is taken: the settings lock is never taken inside it.
  const std::filesystem::path codex = codex_config_dir();
  // The guard lives until the function returns, so the connection stays locked through all the
  // steps.
  VZ_TRY(auto guard, lock_recovering(*this));
  // Capturing by reference is fine because the lambda is used only during the call below, while
  // codex is still alive. It hands over the path fetched earlier, so the step that needs it does
  // not ask for settings under the lock.
  auto codex_dir = [&codex] { return codex; };
  return apply_schema_migrations_on_conn(*guard, codex_dir);
}

// Wraps the whole upgrade in one savepoint, so it applies completely or not at all. If a database
// at version 5 fails in the step from 9 to 10, it goes back to 5, not 9, because user_version is
// rolled back with the tables. It takes no lock itself; the caller must already have exclusive use
// of the connection.
Result<void> Database::apply_schema_migrations_on_conn(Connection& conn,
                                                       const std::function<std::filesystem::path()>& codex_config_dir) {
  // A savepoint, unlike BEGIN, also works inside a transaction that is already open.
  if (auto r = conn.execute_batch("SAVEPOINT schema_migration;"); !r) {
    return std::unexpected(db_error("开启迁移 savepoint 失败", r.error()));
  }
  auto version = get_user_version(conn);
  if (!version) {
    rollback_migration(conn);
    return std::unexpected(std::move(version).error());
  }
  // A database with a higher version than this program knows is refused before any step touches
  // it. An equal version passes, run_steps does nothing, and the savepoint is simply released.
  if (*version > kSchemaVersion) {
    rollback_migration(conn);
    return std::unexpected(newer_version_error(*version));
  }
  std::int32_t current = *version;
  if (auto r = run_steps(conn, current, codex_config_dir); !r) {
    rollback_migration(conn);
    return r;
  }
  // Releasing the outermost savepoint commits. Inside an outer transaction it only merges the
  // changes into that one, and they become permanent when it commits.
  if (auto r = conn.execute_batch("RELEASE schema_migration;"); !r) {
    return std::unexpected(db_error("提交迁移 savepoint 失败", r.error()));
  }
  return {};
}

}  // namespace vevodaz::database
