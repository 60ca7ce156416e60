// The oldest skills layout (one row per key) converted to one row per directory and tool kind.
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/schema_util.h"

namespace vevodaz::database {

using detail::db_error;

// Recognises a converted table by its columns, and otherwise renames it aside, builds the new
// table, copies the rows and drops the old one. No transaction is opened here, so undoing a partly
// finished run is up to the caller.
Result<void> Database::migrate_skills_table(Connection& conn) {
  auto logger = log::get(detail::kSchemaLog);
  // Either enabled_claude or id marks the later layout, and id is probed just when enabled_claude
  // is absent.
  VZ_TRY(bool v3, has_column(conn, "skills", "enabled_claude"));
  if (!v3) {
    VZ_TRY(v3, has_column(conn, "skills", "id"));
  }
  if (v3) {
    logger->info("skills 表已经是 v3 结构，跳过 v1 -> v2 迁移");
    return {};
  }
  VZ_TRY(bool v2, has_column(conn, "skills", "app_type"));
  if (v2) {
    logger->info("skills 表已经包含 app_type 字段，跳过迁移");
    return {};
  }
  logger->info("开始迁移 skills 表...");
  if (auto r = conn.execute_batch("ALTER TABLE skills RENAME TO skills_old"); !r) {
    return std::unexpected(db_error("重命名旧 skills 表失败", r.error()));
  }
  if (auto r = conn.execute_batch(R"(CREATE TABLE skills (
    directory TEXT NOT NULL,
    app_type TEXT NOT NULL,
    installed BOOLEAN NOT NULL DEFAULT 0,
    installed_at INTEGER NOT NULL DEFAULT 0,
    PRIMARY KEY (directory, app_type)
))");
      !r) {
    return std::unexpected(db_error("创建新 skills 表失败", r.error()));
  }

  struct OldRow {
    std::string key;
    bool installed;
    std::int64_t installed_at;
  };
  std::vector<OldRow> rows;
  {
    // The inner scope drops the SELECT before skills_old is dropped, because SQLite refuses DROP
    // TABLE while a read on the table is active.
    auto st = conn.prepare("SELECT key, installed, installed_at FROM skills_old");
    if (!st) return std::unexpected(db_error("查询旧 skills 数据失败", st.error()));
    bool first = true;
    for (;;) {
      auto row = st->step();
      // The first flag affects just the wording: a failure on the first step is reported as a read
      // error, a later one as a parse error.
      if (!row) return std::unexpected(db_error(first ? "读取旧 skills 数据失败" : "解析旧 skills 数据失败", row.error()));
      first = false;
      if (!*row) break;
      auto key = st->text(0);
      if (!key) return std::unexpected(db_error("解析旧 skills 数据失败", key.error()));
      auto installed = st->boolean(1);
      if (!installed) return std::unexpected(db_error("解析旧 skills 数据失败", installed.error()));
      auto at = st->int64(2);
      if (!at) return std::unexpected(db_error("解析旧 skills 数据失败", at.error()));
      rows.push_back({std::move(*key), *installed, *at});
    }
  }
  for (const auto& row : rows) {
    std::string_view key = row.key;
    std::string_view app_type = "claude";
    std::string_view directory = key;
    // Splits at the first colon: "codex:foo" gives app_type "codex" and directory "foo", "a:b:c"
    // gives "a" and "b:c", and a bare "foo" keeps "claude". The views point into row.key, which
    // outlives the insert.
    if (auto colon = key.find(':'); colon != std::string_view::npos) {
      app_type = key.substr(0, colon);
      directory = key.substr(colon + 1);
    }
    // A plain INSERT, so old keys "foo" and "claude:foo", which map to the same primary key, stop
    // the migration with an error.
    auto r = conn.execute("INSERT INTO skills (directory, app_type, installed, installed_at) VALUES (?1, ?2, ?3, ?4)",
                          directory, app_type, row.installed, row.installed_at);
    if (!r) {
      return std::unexpected(AppError::database(fmt::format("迁移 skill {} 到新表失败: {}", row.key, r.error().message)));
    }
  }
  if (auto r = conn.execute_batch("DROP TABLE skills_old"); !r) {
    return std::unexpected(db_error("删除旧 skills 表失败", r.error()));
  }
  logger->info("skills 表迁移完成，共迁移 {} 条记录", rows.size());
  return {};
}

}  // namespace vevodaz::database
