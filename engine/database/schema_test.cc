#include <gtest/gtest.h>

#include "engine/database/codex_usage_reset.h"
#include "engine/database/database.h"
#include "engine/database/db_test_support.h"

namespace vevodaz::database {
namespace {

using test::query;
using test::scalar;
using test::Table;

TEST(SchemaInspection, IdentifiersAreCheckedBeforeAnySql) {
  struct Case {
    std::string_view name, kind, error;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"proxy_config", "表名", ""},
           {"9lives_", "列名", ""},
           {"", "列名", "数据库错误: 列名 不能为空"},
           {"a;DROP TABLE x", "表名", "数据库错误: 非法表名: a;DROP TABLE x，仅允许字母、数字和下划线"},
           {"a b", "列名", "数据库错误: 非法列名: a b，仅允许字母、数字和下划线"},
           {"a\"b", "表名", "数据库错误: 非法表名: a\"b，仅允许字母、数字和下划线"},
           {"名", "表名", "数据库错误: 非法表名: 名，仅允许字母、数字和下划线"},
           {"a.b", "表名", "数据库错误: 非法表名: a.b，仅允许字母、数字和下划线"}}) {
    auto r = Database::validate_identifier(c.name, c.kind);
    EXPECT_EQ(r.has_value() ? "" : r.error().to_string(), c.error) << c.name;
  }
}

TEST(SchemaInspection, TablesColumnsAndVersion) {
  auto conn = test::open_plain(":memory:");
  ASSERT_TRUE(Database::create_tables_on_conn(conn).has_value());
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "0");
  EXPECT_TRUE(*Database::table_exists(conn, "Proxy_Config"));
  EXPECT_FALSE(*Database::table_exists(conn, "nothing"));
  EXPECT_TRUE(*Database::has_column(conn, "proxy_config", "APP_TYPE"));
  EXPECT_FALSE(*Database::has_column(conn, "nothing", "x"));

  ASSERT_TRUE(conn.execute_batch("INSERT INTO settings VALUES ('k', 'v')").has_value());
  EXPECT_TRUE(*Database::add_column_if_missing(conn, "settings", "extra", "TEXT NOT NULL DEFAULT 'd'"));
  EXPECT_EQ(scalar(conn, "SELECT extra FROM settings"), "d");
  EXPECT_FALSE(*Database::add_column_if_missing(conn, "settings", "extra", "TEXT"));
  auto missing = Database::add_column_if_missing(conn, "nothing", "x", "TEXT");
  ASSERT_FALSE(missing.has_value());
  EXPECT_EQ(missing.error().to_string(), "数据库错误: 表 nothing 不存在，无法添加列 x");

  auto negative = Database::set_user_version(conn, -1);
  ASSERT_FALSE(negative.has_value());
  EXPECT_EQ(negative.error().to_string(), "数据库错误: user_version 不能为负数");
  ASSERT_TRUE(Database::set_user_version(conn, 27).has_value());
  EXPECT_EQ(*Database::get_user_version(conn), 27);
}

TEST(SchemaCreation, FailureLeavesNothingBehindAndCascadesWork) {
  auto conn = test::open_plain(":memory:");
  // A view named like a table the creation later alters makes it fail after most tables exist.
  ASSERT_TRUE(conn.execute_batch("CREATE VIEW session_log_sync AS SELECT 1;").has_value());
  auto r = Database::create_tables_on_conn(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "数据库错误: 表 session_log_sync 不存在，无法添加列 parser_state");
  EXPECT_EQ(scalar(conn, "SELECT group_concat(type || ' ' || name) FROM sqlite_master"), "view session_log_sync");
  EXPECT_TRUE(conn.is_autocommit());

  auto fresh = test::open_plain(":memory:");
  ASSERT_TRUE(fresh.execute_batch("PRAGMA foreign_keys = ON;").has_value());
  ASSERT_TRUE(Database::create_tables_on_conn(fresh).has_value());
  ASSERT_TRUE(fresh.execute_batch("INSERT INTO providers (id, app_type, name, settings_config) VALUES ('p', 'claude', 'P', '{}');"
                                  "INSERT INTO provider_endpoints (provider_id, app_type, url) VALUES ('p', 'claude', 'u');"
                                  "INSERT INTO provider_health (provider_id, app_type, updated_at) VALUES ('p', 'claude', 'now');"
                                  "DELETE FROM providers;")
                  .has_value());
  EXPECT_EQ(scalar(fresh, "SELECT (SELECT COUNT(*) FROM provider_endpoints) + (SELECT COUNT(*) FROM provider_health)"), "0");
}

TEST(CodexUsageReset, RolloutFileNames) {
  const std::string uuid = "0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5f";
  const std::vector<std::pair<std::string, bool>> cases = {
      {"rollout-2025-01-01T10-00-00-" + uuid + ".jsonl", true},
      {"rollout-2025-01-01T10-00-00-" + uuid + ".jsonl.zst", true},
      {"rollout-" + uuid + ".jsonl", true},
      {"rollout-x-0198A8C4-5B7E-7D21-9F3A-0A1B2C3D4E5F.jsonl", true},
      {"/a/b/rollout-" + uuid + ".jsonl", true},
      {"C:\\x\\rollout-" + uuid + ".jsonl", true},
      {"rollout-2025-01-01T10-00-00-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5.jsonl", false},  // 31 hex digits
      {"rollout-2025-01-01T10-00-00-" + uuid + ".json", false},
      {"rollout-a.jsonl", false},
      {"notes-" + uuid + ".jsonl", false},
      {"rollout-2025-01-01T10-00-00-0198a8c4x5b7e-7d21-9f3a-0a1b2c3d4e5f.jsonl", false},
      {"rollout-2025-01-01T10-00-00-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5g.jsonl", false},
      {".jsonl.zst", false},
      {"a.b", false},
  };
  for (const auto& [name, rollout] : cases) EXPECT_EQ(session_usage_codex::is_rollout_filename(name), rollout) << name;
}

TEST(CodexUsageReset, RolloutCursorPaths) {
  struct Case {
    std::string path;
    bool matches;
  };
  const std::string f = "rollout-2025-01-01T10-00-00-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5f.jsonl";
  const std::filesystem::path dir = "/home/u/.codex";
  for (const auto& c : std::vector<Case>{
           {"/home/u/.codex/sessions/2025/01/01/" + f, true},
           {"/home/u/.codex/archived_sessions/" + f + ".zst", true},
           {"C:\\Users\\x\\.codex\\archived_sessions\\" + f, true},
           {"/elsewhere/archived_sessions/deep/" + f, true},
           {"/home/u/.codex/sessions/notes.jsonl", false},
           // Codex's own folders: a rollout log without a UUID in its name is read by the import too.
           {"/home/u/.codex/sessions/rollout-a.jsonl", true},
           {"/home/u/.codex/archived_sessions/2025/rollout-2025-01-01T10-00-00.jsonl.zst", true},
           {"/home/u/.codex/sessions/rollout-a.json", false},
           // Elsewhere only a name with a UUID is taken for Codex's.
           {"/elsewhere/sessions/rollout-a.jsonl", false},
           {"/home/u/.codex/" + f, false},
           {"/home/u/.other/projects/" + f, false},
           {"/home/u/.codex/sessionsx/" + f, false}}) {
    EXPECT_EQ(session_usage_codex::is_codex_rollout_cursor(c.path, dir), c.matches) << c.path;
  }
}

TEST(CodexUsageReset, NullCursorsAndMissingTables) {
  auto conn = test::open_plain(":memory:");
  // No tables at all: nothing to do.
  EXPECT_TRUE(session_usage_codex::reset_codex_usage_on_conn(conn, "/home/u/.codex").has_value());
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE session_log_sync (file_path TEXT PRIMARY KEY, last_modified INTEGER);"
                                 "INSERT INTO session_log_sync VALUES (NULL, 1), ('/home/u/.codex/sessions/"
                                 "rollout-0198a8c4-5b7e-7d21-9f3a-0a1b2c3d4e5f.jsonl', 1), ('/tmp/keep.jsonl', 1);")
                  .has_value());
  auto reset = session_usage_codex::reset_codex_usage_on_conn(conn, "/home/u/.codex");
  ASSERT_TRUE(reset.has_value()) << reset.error().to_string();
  EXPECT_EQ(query(conn, "SELECT file_path FROM session_log_sync ORDER BY file_path"), (Table{{"NULL"}, {"/tmp/keep.jsonl"}}));
  // A path that is not text cannot be read: the row failure names the step.
  ASSERT_TRUE(conn.execute_batch("INSERT INTO session_log_sync VALUES (x'ff', 1)").has_value());
  auto blob = session_usage_codex::reset_codex_usage_on_conn(conn, "/home/u/.codex");
  ASSERT_FALSE(blob.has_value());
  EXPECT_TRUE(blob.error().to_string().starts_with("数据库错误: 解析会话同步 cursor 失败: ")) << blob.error().to_string();
}

}  // namespace
}  // namespace vevodaz::database
