#include "engine/database/codex_usage_reset.h"

#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/database/database.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database::session_usage_codex {

using detail::db_error;

namespace {

std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  for (std::size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || path[i] == '/' || path[i] == '\\') {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

bool starts_with_dir(std::string_view path, const std::filesystem::path& dir) {
  std::string prefix = dir.generic_string();
  while (prefix.size() > 1 && prefix.back() == '/') prefix.pop_back();
  std::string normalized(path);
  for (char& c : normalized) {
    if (c == '\\') c = '/';
  }
  return normalized.size() > prefix.size() && normalized.starts_with(prefix) && normalized[prefix.size()] == '/';
}

Result<bool> has_table_and_column(Connection& conn, std::string_view table, std::string_view column) {
  VZ_TRY(bool exists, Database::table_exists(conn, table));
  if (!exists) return false;
  return Database::has_column(conn, table, column);
}

}  // namespace

bool is_codex_rollout_cursor(std::string_view file_path, const std::filesystem::path& codex_config_dir) {
  auto parts = split_components(file_path);
  if (parts.empty()) return false;
  std::string_view name = parts.back();
  bool rollout = name.starts_with("rollout-") && (name.ends_with(".jsonl") || name.ends_with(".jsonl.zst"));
  if (!rollout) return false;
  if (starts_with_dir(file_path, codex_config_dir / "sessions") ||
      starts_with_dir(file_path, codex_config_dir / "archived_sessions")) {
    return true;
  }
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "sessions" || parts[i] == "archived_sessions") return true;
  }
  return false;
}

Result<void> reset_codex_usage_on_conn(Connection& conn, const std::filesystem::path& codex_config_dir) {
  VZ_TRY(bool logs, has_table_and_column(conn, "proxy_request_logs", "data_source"));
  if (logs) {
    if (auto r = conn.execute("DELETE FROM proxy_request_logs WHERE data_source = 'codex_session'"); !r) {
      return std::unexpected(db_error("清理 Codex 会话明细失败", r.error()));
    }
  }
  VZ_TRY(bool rollups, has_table_and_column(conn, "usage_daily_rollups", "provider_id"));
  if (rollups) {
    if (auto r = conn.execute("DELETE FROM usage_daily_rollups WHERE provider_id = '_codex_session'"); !r) {
      return std::unexpected(db_error("清理 Codex 用量汇总失败", r.error()));
    }
  }
  VZ_TRY(bool cursors, has_table_and_column(conn, "session_log_sync", "file_path"));
  if (!cursors) return {};
  std::vector<std::string> doomed;
  {
    auto st = conn.prepare("SELECT file_path FROM session_log_sync");
    if (!st) return std::unexpected(db_error("查询会话同步 cursor 失败", st.error()));
    bool first = true;
    for (;;) {
      auto row = st->step();
      if (!row) return std::unexpected(db_error(first ? "读取会话同步 cursor 失败" : "解析会话同步 cursor 失败", row.error()));
      first = false;
      if (!*row) break;
      auto path = st->text(0);
      if (!path) return std::unexpected(db_error("解析会话同步 cursor 失败", path.error()));
      if (is_codex_rollout_cursor(*path, codex_config_dir)) doomed.push_back(std::move(*path));
    }
  }
  for (const auto& path : doomed) {
    if (auto r = conn.execute("DELETE FROM session_log_sync WHERE file_path = ?1", path); !r) {
      return std::unexpected(db_error("清理 Codex 同步 cursor 失败", r.error()));
    }
  }
  return {};
}

}  // namespace vevodaz::database::session_usage_codex
