// Removal of the usage that the session import took from Codex's own rollout log files, so the
// import reads those files again from their beginning.
//
//   VZ_TRY_VOID(session_usage_codex::reset_codex_usage_on_conn(*guard, codex_dir));
#pragma once

#include <filesystem>
#include <string_view>

#include "engine/core/error.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database::session_usage_codex {

// On a locked connection, without a transaction of its own: deletes the request logs whose
// data_source is 'codex_session', the daily roll-ups of provider '_codex_session', and the
// session-sync cursors of Codex rollout files (see `is_codex_rollout_cursor`); a NULL cursor
// path is left alone. Each part runs only when its table and column exist; the first failure ends
// the call ("清理 Codex 会话明细失败: {}", "清理 Codex 用量汇总失败: {}", "读取会话同步 cursor 失败:
// {}" (prepare), "查询会话同步 cursor 失败: {}" (run), "解析会话同步 cursor 失败: {}" (a row),
// "清理 Codex 同步 cursor 失败: {}"; "查询表 {} 失败: {}" and "查询列 {}.{} 失败: {}" for the
// existence tests).
[[nodiscard]] Result<void> reset_codex_usage_on_conn(Connection& conn, const std::filesystem::path& codex_config_dir);

// Whether the last piece of `name` (either separator) is a Codex rollout log: "rollout-", any text,
// a hyphenated UUID (36 characters, hex digits of either case), ".jsonl", optionally ".zst".
bool is_rollout_filename(std::string_view name);

// Whether the table exists: "SELECT EXISTS(...sqlite_master...)"; failure "查询表 {} 失败: {}".
[[nodiscard]] Result<bool> sqlite_table_exists(Connection& conn, std::string_view table);
// Whether the column exists: "...pragma_table_info(?1)..."; failure "查询列 {}.{} 失败: {}".
[[nodiscard]] Result<bool> sqlite_column_exists(Connection& conn, std::string_view table, std::string_view column);

// Whether the last piece of `name` (either separator) is "rollout-", some text, ".jsonl",
// optionally ".zst": a rollout log by its name alone, UUID or not.
bool is_rollout_log_name(std::string_view name);

// True when `file_path` (either separator) names a Codex rollout file: any rollout log (see
// `is_rollout_log_name`) inside `codex_config_dir`/sessions or archived_sessions; elsewhere only a
// rollout file by `is_rollout_filename` with a "sessions" or "archived_sessions" component (a path
// written on another system, or before Codex's folder moved).
bool is_codex_rollout_cursor(std::string_view file_path, const std::filesystem::path& codex_config_dir);

}  // namespace vevodaz::database::session_usage_codex
