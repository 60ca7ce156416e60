/*
 * Deletes the usage rows imported from session logs together with the cursors kept for those
 * files. The reset goes through three tables in turn and tests that table and column exist before
 * it touches one, so a database lacking some of them is still accepted. Cursor paths are read and
 * judged in C++ by folder and file name, then deleted by their exact text. These path tests work
 * on strings alone and take both separators, so the files themselves need not exist.
 */
#include "engine/database/codex_usage_reset.h"

#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/database/database.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database::session_usage_codex {

using detail::db_error;

namespace {

// Cuts at either separator and drops empty pieces: "/a//b\c" gives "a", "b", "c". The views point
// into `path`, which must outlive them.
std::vector<std::string_view> split_components(std::string_view path) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  // Running one step past the end closes the last piece, which has no separator after it.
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
  // Requires a separator right after the prefix, so "/x/sessions2/f" is not inside "/x/sessions",
  // and the folder itself does not count either. The comparison is case-sensitive.
  return normalized.size() > prefix.size() && normalized.starts_with(prefix) && normalized[prefix.size()] == '/';
}

Result<bool> has_table_and_column(Connection& conn, std::string_view table, std::string_view column) {
  VZ_TRY(bool exists, sqlite_table_exists(conn, table));
  if (!exists) return false;
  return sqlite_column_exists(conn, table, column);
}

bool is_hex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The hyphenated UUID form: 8-4-4-4-12 hexadecimal digits.
bool is_hyphenated_uuid(std::string_view s) {
  if (s.size() != 36) return false;
  for (std::size_t i = 0; i < s.size(); ++i) {
    const bool dash_position = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash_position ? s[i] != '-' : !is_hex(s[i])) return false;
  }
  return true;
}

// Runs a query that yields one integer and reads it as a bool; `b` is bound to ?2 only when given.
// An error at any step comes back as "failure: SQLite's message".
Result<bool> exists_query(Connection& conn, std::string_view sql, std::string_view failure,
                          std::string_view a, std::optional<std::string_view> b = std::nullopt) {
  auto fail = [&](const SqlError& e) { return std::unexpected(AppError::database(fmt::format("{}: {}", failure, e.message))); };
  auto st = conn.prepare(sql);
  if (!st) return fail(st.error());
  if (auto r = st->bind(1, a); !r) return fail(r.error());
  if (b) {
    if (auto r = st->bind(2, *b); !r) return fail(r.error());
  }
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return false;
  auto v = st->int64(0);
  if (!v) return fail(v.error());
  return *v != 0;
}

}  // namespace

Result<bool> sqlite_table_exists(Connection& conn, std::string_view table) {
  return exists_query(conn, "SELECT EXISTS(SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = ?1)",
                      fmt::format("查询表 {} 失败", table), table);
}

Result<bool> sqlite_column_exists(Connection& conn, std::string_view table, std::string_view column) {
  return exists_query(conn, "SELECT EXISTS(SELECT 1 FROM pragma_table_info(?1) WHERE name = ?2)",
                      fmt::format("查询列 {}.{} 失败", table, column), table, column);
}

bool is_rollout_filename(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name.size() <= 3) return false;
  if (name.ends_with(".jsonl.zst")) {
    // Drops only ".zst", so "x.jsonl.zst" is tested as "x.jsonl".
    name.remove_suffix(4);
  }
  if (name.size() < 8) return false;
  if (!name.starts_with("rollout-") || !name.ends_with(".jsonl")) return false;
  const std::string_view stem = name.substr(0, name.size() - 6);
  // The UUID is the last 36 bytes before ".jsonl"; a shorter stem cannot hold one (and a window
  // that starts inside a multi-byte character starts with a byte that is no hex digit).
  if (stem.size() < 36) return false;
  // A stem of 36 to 43 bytes would make this window start inside "rollout-", none of whose
  // characters is a hex digit, so the prefix cannot pass as part of the UUID. The shortest match
  // is therefore a stem of 44: 8 + 36.
  return is_hyphenated_uuid(stem.substr(stem.size() - 36));
}

bool is_rollout_log_name(std::string_view name) {
  if (auto cut = name.find_last_of("/\\"); cut != std::string_view::npos) name = name.substr(cut + 1);
  if (name.ends_with(".jsonl.zst")) name.remove_suffix(4);
  // 14 is 8 for "rollout-" plus 6 for ".jsonl", so "rollout-.jsonl" passes with nothing between
  // them.
  return name.size() >= 14 && name.starts_with("rollout-") && name.ends_with(".jsonl");
}

bool is_codex_rollout_cursor(std::string_view file_path, const std::filesystem::path& codex_config_dir) {
  auto parts = split_components(file_path);
  if (parts.empty()) return false;
  const bool in_codex_dir = starts_with_dir(file_path, codex_config_dir / "sessions") ||
                            starts_with_dir(file_path, codex_config_dir / "archived_sessions");
  // In Codex's own folders every rollout log counts, UUID or not: the import reads them all, and a
  // cursor kept after its rows are gone would keep that session from ever being read again.
  if (in_codex_dir) return is_rollout_log_name(parts.back());
  if (!is_rollout_filename(parts.back())) return false;
  // Stops before the last piece, so only a folder can match, not the file name. The whole piece
  // must be equal: "old/sessions/2025/" counts, "old/my-sessions/" does not.
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    if (parts[i] == "sessions" || parts[i] == "archived_sessions") return true;
  }
  return false;
}

// An error in a later part does not undo the deletes before it; a caller that needs all or nothing
// must hold a transaction around the call.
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
  // Without a cursor table there is nothing left to reset, which counts as success.
  if (!cursors) return {};
  // Paths are gathered first and deleted once the block has ended the SELECT, because SQLite
  // leaves it undefined what a running SELECT sees of rows changed in its own table.
  std::vector<std::string> doomed;
  {
    auto st = conn.prepare("SELECT file_path FROM session_log_sync");
    if (!st) return std::unexpected(db_error("读取会话同步 cursor 失败", st.error()));
    bool first = true;
    for (;;) {
      auto row = st->step();
      // A failure of the first step is reported as the query failing, a later one as a row that
      // could not be read.
      if (!row) return std::unexpected(db_error(first ? "查询会话同步 cursor 失败" : "解析会话同步 cursor 失败", row.error()));
      first = false;
      if (!*row) break;
      auto path = st->optional_text(0);
      if (!path) return std::unexpected(db_error("解析会话同步 cursor 失败", path.error()));
      if (!*path) continue;  // a cursor without a path is none of ours
      if (is_codex_rollout_cursor(**path, codex_config_dir)) doomed.push_back(std::move(**path));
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
