/*
 * Runs SQL fixtures of older database layouts through the engine's own opening and checks the
 * result through a second, plain connection. The usual path is load_fixture, Database::init, then
 * queries whose rows are compared as text, with NULL shown as "NULL". Some tests skip the opening
 * and call the skills conversion or the migration driver directly, so that a rollback can be seen
 * without other changes. Tests on files depend on the temporary home, because db_path() is taken
 * from the application's configuration directory. Version 27 is written out in several
 * expectations, which must change together when a schema step is added.
 */
#include <regex>

#include <gtest/gtest.h>

#include "engine/database/database.h"
#include "engine/database/db_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::database {
namespace {

using test::column_set;
using test::query;
using test::scalar;
using test::Table;
using ::vevodaz::testing::LogCapture;

// The base class supplies the temporary home in which these tests place their database file, so no
// test finds the file of another.
class MigrationTest : public ::vevodaz::testing::TempHomeTest {
 protected:
  // Loads the fixture as the engine's database, opens it, and returns a plain connection on it.
  Connection migrate(const std::string& fixture) {
    // A failed assertion in load_fixture ends only that helper, and the opening below still runs.
    // When a test reports several failures, the first one names the cause.
    test::load_fixture(fixture, test::db_path());
    // The engine's handle lives until this function returns, so the migration has finished before
    // the plain connection is opened, and only the plain connection is left for the test.
    auto db = Database::init();
    EXPECT_TRUE(db.has_value()) << fixture << ": " << (db ? "" : db.error().to_string());
    return test::open_plain(test::db_path());
  }

  // Lists the files in the backups folder beside the database, in whatever order the file system
  // gives them.
  std::vector<std::filesystem::path> backups() const {
    std::vector<std::filesystem::path> out;
    std::error_code ec;
    // With the error code passed in, a missing folder gives an end iterator instead of an
    // exception. The loop then runs zero times and the result is empty, which is what a test
    // expecting no backup relies on.
    for (const auto& e : std::filesystem::directory_iterator(test::db_path().parent_path() / "backups", ec)) {
      out.push_back(e.path());
    }
    return out;
  }
};

// Every migrated file ends with the tables, indexes and column sets of a new one.
void expect_current_layout(Connection& conn, Connection& fresh) {
  // A migrated file must also carry the new version number, or the next opening would run steps
  // again on tables that already have the new layout.
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "27");
  // Objects are compared by type, name and table, not by their SQL text, since a column added by
  // ALTER TABLE leaves different text from one written in CREATE TABLE.
  EXPECT_EQ(test::schema_objects(conn), test::schema_objects(fresh));
  // The table names come from the new database. That is enough, because the comparison above has
  // already reported any table that exists on one side only.
  for (const auto& t : test::column(query(fresh, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT "
                                                 "LIKE 'sqlite_%'"))) {
    // Names are compared in sorted order, because ALTER TABLE appends a column at the end while a
    // new table may declare it elsewhere.
    EXPECT_EQ(column_set(conn, t), column_set(fresh, t)) << t;
  }
  // Prices are compared row by row, so a migrated file must end with the same models and costs as
  // a newly seeded one, with none missing and none left over.
  EXPECT_EQ(query(conn, "SELECT model_id, display_name, input_cost_per_million, output_cost_per_million, "
                        "cache_read_cost_per_million, cache_creation_cost_per_million FROM model_pricing ORDER BY model_id"),
            query(fresh, "SELECT model_id, display_name, input_cost_per_million, output_cost_per_million, "
                         "cache_read_cost_per_million, cache_creation_cost_per_million FROM model_pricing ORDER BY "
                         "model_id"));
}

// Compares each fixture with one database created from nothing. The fixtures start at versions 0,
// 1, 2, 5, 13, 15 and 26, and version 1 appears twice because its skills table and its proxy table
// are converted by different paths.
TEST_F(MigrationTest, EveryOlderLayoutReachesTheCurrentOne) {
  ::vevodaz::testing::TempHome fresh_home;
  ASSERT_TRUE(Database::init().has_value());
  // This connection is opened before the loop, while db_path() still names the file in fresh_home.
  // It stays on that file when each pass sets up a home of its own.
  auto fresh = test::open_plain(test::db_path());
  for (const char* fixture : {"v0_unversioned.sql", "v1_oldest_skills.sql", "v1_single_row_proxy.sql",
                              "v2_per_tool.sql", "v5_copilot_meta.sql", "v13_grok_and_codex_usage.sql",
                              "v15_codex_session_cursors.sql", "v26_skill_hosts.sql"}) {
    // The comparison helper is shared by all passes, so the trace is what tells which fixture a
    // failure belongs to.
    SCOPED_TRACE(fixture);
    ::vevodaz::testing::TempHome home;
    // Each pass needs a new home, because load_fixture runs CREATE statements that would collide
    // with the tables of the previous pass.
    auto conn = migrate(fixture);
    expect_current_layout(conn, fresh);
  }
}

TEST_F(MigrationTest, UnversionedFileKeepsItsRowsAndGainsDefaults) {
  auto conn = migrate("v0_unversioned.sql");
  // Columns the old table did not have must come out with usable defaults: an empty JSON object
  // for meta, 0 for the flags and 1.0 for the multiplier. Those without a default stay NULL.
  EXPECT_EQ(query(conn, "SELECT id, app_type, name, website_url, meta, is_current, in_failover_queue, "
                        "cost_multiplier, category FROM providers ORDER BY id"),
            (Table{{"p1", "claude", "Relay One", "https://relay.example", "{}", "0", "0", "1.0", "NULL"},
                   {"p2", "codex", "Codex Relay", "NULL", "{}", "0", "0", "1.0", "NULL"}}));
  EXPECT_EQ(query(conn, "SELECT provider_id, url, added_at FROM provider_endpoints"),
            (Table{{"p1", "https://backup.relay.example", "NULL"}}));
  EXPECT_EQ(query(conn, "SELECT id, enabled_claude, enabled_codex, tags FROM mcp_servers"),
            (Table{{"fetch", "1", "0", "[]"}}));
  EXPECT_EQ(query(conn, "SELECT id, enabled, description FROM prompts"), (Table{{"pr1", "1", "NULL"}}));
  EXPECT_EQ(query(conn, "SELECT owner, name, branch, enabled, host FROM skill_repos"),
            (Table{{"anthropics", "skills", "main", "1", "github.com"}}));
  // The skills table is empty on purpose. Its old rows are not copied over but kept as JSON in the
  // settings, next to a flag saying that the work is still pending, as the next query shows.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM skills"), "0");
  EXPECT_EQ(query(conn, "SELECT key, value FROM settings ORDER BY key"),
            (Table{{"current_profile_id_claude", "work"},
                   {"skills_ssot_migration_pending", "true"},
                   {"skills_ssot_migration_snapshot",
                    R"([{"directory":"review","app_type":"codex"},{"directory":"pdf","app_type":"claude"}])"},
                   {"theme", "dark"}}));
  // The single-row table lacked the time-out columns; the table creation added them with their
  // defaults before the conversion read the row. No circuit-breaker table: its fallbacks.
  EXPECT_EQ(query(conn, "SELECT app_type, listen_address, listen_port, enable_logging, max_retries, "
                        "streaming_first_byte_timeout, streaming_idle_timeout, non_streaming_timeout, "
                        "circuit_failure_threshold, circuit_success_threshold, circuit_timeout_seconds, "
                        "circuit_error_rate_threshold, circuit_min_requests FROM proxy_config ORDER BY app_type"),
            (Table{{"claude", "127.0.0.1", "5055", "1", "6", "45", "90", "600", "8", "3", "90", "0.6", "15"},
                   {"codex", "127.0.0.1", "5055", "1", "3", "60", "120", "600", "5", "2", "60", "0.5", "10"},
                   {"gemini", "127.0.0.1", "5055", "1", "5", "60", "120", "600", "5", "2", "60", "0.5", "10"},
                   {"grokbuild", "127.0.0.1", "5055", "1", "3", "60", "120", "600", "5", "2", "60", "0.5", "10"}}));
  EXPECT_TRUE(backups().empty());  // version 0 takes no backup
}

TEST_F(MigrationTest, OldestSkillsTableIsSnapshotted) {
  // The snapshot holds one object for each old row. An entry with an empty app_type is kept and
  // not dropped, the same split that a key of ":x" gets in the conversion test below.
  auto conn = migrate("v1_oldest_skills.sql");
  EXPECT_EQ(scalar(conn, "SELECT value FROM settings WHERE key = 'skills_ssot_migration_snapshot'"),
            R"([{"directory":"review","app_type":"codex"},{"directory":"pdf","app_type":"claude"},)"
            R"({"directory":"x","app_type":""}])");
  // The rows now live only in the snapshot, so losing that setting would lose the list of
  // installed skills.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM skills"), "0");
}

// Calls the conversion without the driver to show where responsibility lies: it reports an error
// but undoes nothing itself, so whoever calls it must hold a savepoint.
TEST_F(MigrationTest, SkillsConversionFailureIsRolledBackByTheCaller) {
  auto conn = test::open_plain(":memory:");
  // The first row is readable and the second has NULL in installed_at, the column at index 2, so
  // the failure comes from the data and not from the table's shape.
  ASSERT_TRUE(conn.execute_batch("CREATE TABLE skills (key TEXT PRIMARY KEY, installed BOOLEAN, installed_at INTEGER);"
                                 "INSERT INTO skills VALUES ('codex:review', 1, 5), ('pdf', 0, NULL);")
                  .has_value());
  // The savepoint must be open before the conversion starts, since it can only undo what happens
  // after it.
  auto sp = Savepoint::open(conn, "test");
  ASSERT_TRUE(sp.has_value());
  auto r = Database::migrate_skills_table(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(),
            "数据库错误: 解析旧 skills 数据失败: Invalid column type Null at index: 2, name: installed_at");
  sp->rollback();
  // After the rollback the table has its three old columns and both rows again, so a later attempt
  // could start from the same data.
  EXPECT_EQ(column_set(conn, "skills"), (std::vector<std::string>{"installed", "installed_at", "key"}));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM skills"), "2");

  // Two keys naming one directory and tool fail on the second; a:b:c and :x split at the first colon.
  ASSERT_TRUE(conn.execute_batch("DELETE FROM skills; INSERT INTO skills VALUES ('a:b:c', 1, 1), (':x', 0, 2);")
                  .has_value());
  // This call runs on the restored table with no savepoint around it, so its changes stay. "a:b:c"
  // gives app_type "a" and directory "b:c", and ":x" gives an empty app_type and directory "x".
  ASSERT_TRUE(Database::migrate_skills_table(conn).has_value());
  EXPECT_EQ(query(conn, "SELECT directory, app_type, installed, installed_at FROM skills ORDER BY rowid"),
            (Table{{"b:c", "a", "1", "1"}, {"x", "", "0", "2"}}));
  // The call above left the table in its new shape, so the old shape has to be created again.
  // "claude:x" names the tool itself, while "x" has no colon and falls back to claude. Both become
  // directory x for claude, and the pair must be unique.
  ASSERT_TRUE(conn.execute_batch("DROP TABLE skills; CREATE TABLE skills (key TEXT, installed BOOLEAN, installed_at "
                                 "INTEGER); INSERT INTO skills VALUES ('claude:x', 1, 1), ('x', 1, 2);")
                  .has_value());
  auto dup = Database::migrate_skills_table(conn);
  ASSERT_FALSE(dup.has_value());
  EXPECT_EQ(dup.error().to_string(),
            "数据库错误: 迁移 skill x 到新表失败: UNIQUE constraint failed: skills.directory, skills.app_type");
}

TEST_F(MigrationTest, SingleRowProxyConfigurationBecomesOneRowPerTool) {
  auto conn = migrate("v1_single_row_proxy.sql");
  // The shared address, port and logging flag are copied to all four rows. Claude has its own
  // values, such as 6 retries, time-outs of 45 and 90 and a failure threshold of 8, while the
  // other rows take the shared 20, 40 and 6. Only claude has enabled set, and only codex has
  // automatic failover.
  EXPECT_EQ(query(conn, "SELECT app_type, proxy_enabled, listen_address, listen_port, enable_logging, enabled, "
                        "auto_failover_enabled, max_retries, streaming_first_byte_timeout, streaming_idle_timeout, "
                        "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
                        "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests, "
                        "default_cost_multiplier, pricing_model_source, live_takeover_active FROM proxy_config "
                        "ORDER BY rowid"),
            (Table{{"claude", "0", "0.0.0.0", "16000", "0", "1", "0", "6", "45", "90", "200", "8", "3", "90", "0.6",
                    "15", "1", "response", "0"},
                   {"codex", "0", "0.0.0.0", "16000", "0", "0", "1", "3", "20", "40", "200", "6", "3", "45", "0.4",
                    "20", "1", "response", "0"},
                   {"gemini", "0", "0.0.0.0", "16000", "0", "0", "0", "5", "20", "40", "200", "6", "3", "45", "0.4",
                    "20", "1", "response", "0"},
                   {"grokbuild", "0", "0.0.0.0", "16000", "0", "0", "0", "3", "20", "40", "200", "6", "3", "45",
                    "0.4", "20", "1", "response", "0"}}));
  // The separate circuit-breaker table is dropped once its values are in the rows above; keeping
  // it would leave two places for one setting.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM sqlite_master WHERE name = 'circuit_breaker_config'"), "0");
  // The filter hides the skills snapshot and its flag, which the migration writes itself, so that
  // only the user's settings are compared.
  EXPECT_EQ(query(conn, "SELECT key, value FROM settings WHERE key NOT LIKE 'skills_ssot%' ORDER BY key"),
            (Table{{"language", "zh"}}));
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM proxy_config WHERE created_at IS NULL OR created_at = ''"), "0");
}

TEST_F(MigrationTest, VersionTwoKeepsItsProxyRowsAndAddsGrokBuild) {
  // The capture has to exist before the migration, because the message counted at the end is
  // logged while the database is opened.
  LogCapture logs;
  auto conn = migrate("v2_per_tool.sql");
  // Existing rows keep their values and both timestamps, for example port 16001 and 7 retries for
  // claude. The grokbuild row is new and its timestamps cannot be predicted, so they are read back
  // and compared with themselves.
  EXPECT_EQ(query(conn, "SELECT app_type, enabled, auto_failover_enabled, listen_port, max_retries, "
                        "live_takeover_active, default_cost_multiplier, created_at, updated_at FROM proxy_config "
                        "ORDER BY app_type"),
            (Table{{"claude", "1", "0", "16001", "7", "0", "1", "2025-01-01 00:00:00", "2025-01-02 00:00:00"},
                   {"codex", "0", "1", "15721", "3", "0", "1", "2025-01-01 00:00:00", "2025-01-01 00:00:00"},
                   {"gemini", "0", "0", "15721", "5", "0", "1", "2025-01-01 00:00:00", "2025-01-01 00:00:00"},
                   {"grokbuild", "0", "0", "15721", "3", "0", "1", scalar(conn, "SELECT created_at FROM proxy_config "
                                                                                "WHERE app_type = 'grokbuild'"),
                    scalar(conn, "SELECT updated_at FROM proxy_config WHERE app_type = 'grokbuild'")}}));
  EXPECT_EQ(query(conn, "SELECT id, is_current, cost_multiplier, limit_daily_usd FROM providers"),
            (Table{{"p1", "1", "0.8", "5"}}));
  EXPECT_EQ(scalar(conn, "SELECT value FROM settings WHERE key = 'skills_ssot_migration_snapshot'"),
            R"([{"directory":"review","app_type":"codex"},{"directory":"xlsx","app_type":"claude"},)"
            R"({"directory":"docx","app_type":"claude"}])");
  // Prices were emptied and seeded again at version 9: the old rows are gone.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM model_pricing WHERE model_id = 'retired-model'"), "0");
  // The price shows that the table was filled again after being emptied, which the count of zero
  // above could not show alone.
  EXPECT_EQ(query(conn, "SELECT input_cost_per_million FROM model_pricing WHERE model_id = 'gpt-5'"),
            (Table{{"1.25"}}));
  // One verified backup was taken before migrating.
  auto files = backups();
  // This must stop the test on a mismatch, because the lines below read files[0].
  ASSERT_EQ(files.size(), 1u);
  EXPECT_TRUE(std::regex_match(files[0].filename().string(), std::regex(R"(db_backup_\d{8}_\d{6}\.db)")));
  // The copy holds the same provider settings as the database, so only its owner may read or write
  // it.
  EXPECT_EQ(::vevodaz::testing::file_mode(files[0]), 0600u);
  auto copy = test::open_plain(files[0]);
  // Version 2 inside the copy proves that it was taken before the first step ran and can restore
  // the old state.
  EXPECT_EQ(scalar(copy, "PRAGMA user_version"), "2");
  EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::info, "Creating pre-migration database backup (v2 → v27)"), 1);
}

TEST_F(MigrationTest, CopilotTemplateTypeIsRewrittenOnlyWhereExact) {
  auto conn = migrate("v5_copilot_meta.sql");
  // Rows a are rewritten, under claude and under codex, and the other fields of the first, such as
  // z, survive. "Copilot" in b differs in case and stays. In d the script is a string, in e it has
  // no template type, and f is broken JSON: such rows keep their text, spaces included, and do not
  // stop the migration.
  EXPECT_EQ(query(conn, "SELECT id, app_type, meta, settings_config FROM providers ORDER BY rowid"),
            (Table{
                {"a", "claude", R"({"usage_script":{"enabled":true,"template_type":"github_copilot","timeout":10},"z":1.5})", "{}"},
                {"b", "claude", R"({"usage_script":{"template_type":"Copilot"}})", "{}"},
                {"c", "claude", R"({"usage_script":{"template_type":"github_copilot"}})", "{}"},
                {"d", "claude", R"({"usage_script": "copilot"})", "{}"},
                {"e", "claude", R"({"usage_script": {"code": "return 1"}})", R"({"x":1})"},
                {"f", "claude", R"({"usage_script": {"template_type": "copilot")", "{}"},
                {"a", "codex", R"({"usage_script":{"template_type":"github_copilot"}})", "{}"},
            }));
  // The skill row is kept from this version on, and the columns added later start as NULL, or as 0
  // for updated_at.
  EXPECT_EQ(query(conn, "SELECT id, enabled_claude, content_hash, updated_at, repo_host FROM skills"),
            (Table{{"s1", "1", "NULL", "0", "NULL"}}));
}

TEST_F(MigrationTest, CodexSessionUsageIsClearedForReimport) {
  auto conn = migrate("v13_grok_and_codex_usage.sql");
  EXPECT_EQ(test::column(query(conn, "SELECT request_id FROM proxy_request_logs ORDER BY request_id")),
            (std::vector<std::string>{"r-claude", "r-proxy"}));
  EXPECT_EQ(test::column(query(conn, "SELECT provider_id FROM usage_daily_rollups")), (std::vector<std::string>{"p1"}));
  // The remaining paths mark the limits of the clean-up: the first lies under .claude, the second
  // does not begin with "rollout-", and the third ends in .json instead of .jsonl. A wider match
  // would make the engine read logs again that it has already counted.
  EXPECT_EQ(test::column(query(conn, "SELECT file_path FROM session_log_sync ORDER BY file_path")),
            (std::vector<std::string>{"/home/u/.claude/projects/x/rollout-1.jsonl",
                                      "/home/u/.codex/sessions/2025/notes.jsonl",
                                      "/home/u/.codex/sessions/rollout-3.json"}));
  // Values set by the user, such as port 16100 and the multiplier 1.5, and the creation times must
  // survive the steps after 13. The grokbuild row is left out here and checked separately below.
  EXPECT_EQ(query(conn, "SELECT app_type, proxy_enabled, listen_port, max_retries, circuit_error_rate_threshold, "
                        "default_cost_multiplier, pricing_model_source, live_takeover_active, created_at FROM "
                        "proxy_config WHERE app_type != 'grokbuild' ORDER BY app_type"),
            (Table{{"claude", "1", "16100", "6", "0.7", "1.5", "response", "0", "2025-03-01 10:00:00"},
                   {"codex", "0", "15721", "3", "0.6", "1", "response", "0", "2025-03-01 10:00:00"},
                   {"gemini", "0", "15721", "3", "0.6", "1", "request", "0", "2025-03-01 10:00:00"}}));
  EXPECT_EQ(scalar(conn, "SELECT max_retries || '/' || circuit_min_requests FROM proxy_config WHERE app_type = "
                         "'grokbuild'"),
            "3/10");
}

TEST_F(MigrationTest, VersionFifteenClearsCodexCursorsAndKeepsPathlessOnes) {
  auto conn = migrate("v15_codex_session_cursors.sql");
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "27");
  EXPECT_EQ(test::column(query(conn, "SELECT request_id FROM proxy_request_logs")), (std::vector<std::string>{"r-proxy"}));
  // SQLite sorts NULL first, so the cursor without a path leads the list. The rollout path under
  // /home/u is kept here; the step from 15 receives the Codex directory as an argument, and the
  // steps before it do not run for this file.
  EXPECT_EQ(test::column(query(conn, "SELECT file_path FROM session_log_sync ORDER BY file_path")),
            (std::vector<std::string>{"NULL", "/home/u/.claude/projects/x/session.jsonl",
                                      "/home/u/.codex/sessions/2025/03/01/rollout-2025-03-01T10-00-00-abc.jsonl"}));
}

TEST_F(MigrationTest, VersionTwentySixGainsHosts) {
  auto conn = migrate("v26_skill_hosts.sql");
  // Only the last step runs here. Repositories get github.com as host and keep their own branch
  // and enabled flag, while an installed skill gets NULL, so no host is made up for it.
  EXPECT_EQ(query(conn, "SELECT owner, name, branch, enabled, host FROM skill_repos ORDER BY owner"),
            (Table{{"acme", "tools", "dev", "0", "github.com"}, {"anthropics", "skills", "main", "1", "github.com"}}));
  EXPECT_EQ(query(conn, "SELECT id, repo_host FROM skills"), (Table{{"s1", "NULL"}}));
}

TEST_F(MigrationTest, FailingStepRollsBackEveryEarlierStep) {
  auto path = test::db_path();
  test::load_fixture("v5_copilot_meta.sql", path);
  {
    auto conn = test::open_plain(path);
    // The trigger fires on UPDATE only, so inserting and deleting prices still works and the
    // migration gets past several steps before it fails. The inner scope closes this connection
    // before the migration begins.
    ASSERT_TRUE(conn.execute_batch("CREATE TRIGGER no_price_updates BEFORE UPDATE ON model_pricing "
                                   "BEGIN SELECT RAISE(ABORT, 'prices are frozen'); END;")
                    .has_value());
  }
  // Directly on the connection: only the migration runs, so its rollback is all that changes.
  auto conn = test::open_plain(path);
  std::string before_schema;
  // The whole SQL text is compared here, unlike in the layout check, because a rollback must bring
  // back the very same schema, trigger included.
  for (const auto& r : query(conn, "SELECT sql FROM sqlite_master ORDER BY name")) before_schema += r[0] + "\n";
  auto meta_before = query(conn, "SELECT meta FROM providers ORDER BY rowid");
  auto r = Database::apply_schema_migrations_on_conn(conn);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().to_string(), "数据库错误: 更新模型 deepseek-v3.2 定价失败: prices are frozen");
  // The version is part of the same rollback. If it had moved on, the next opening would skip
  // steps whose changes were undone.
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "5");
  std::string after_schema;
  for (const auto& row : query(conn, "SELECT sql FROM sqlite_master ORDER BY name")) after_schema += row[0] + "\n";
  EXPECT_EQ(after_schema, before_schema);  // no usage_daily_rollups, no content_hash
  EXPECT_EQ(query(conn, "SELECT meta FROM providers ORDER BY rowid"), meta_before);
  // An open savepoint would turn autocommit off, so this shows that the driver closed its own
  // after the failure and later writes are not held in a forgotten transaction.
  EXPECT_TRUE(conn.is_autocommit());

  // Through the opening: the error is returned and the version stays.
  auto db = Database::init();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "数据库错误: 更新模型 deepseek-v3.2 定价失败: prices are frozen");
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "5");
  EXPECT_EQ(scalar(conn, "SELECT meta FROM providers WHERE id = 'a' AND app_type = 'claude'"), meta_before[0][0]);
}

// Takes one version just above the supported range and one just below it. Both must be refused
// with their own message and leave the file's version as it was.
TEST_F(MigrationTest, DriverRefusesVersionsItCannotMigrate) {
  struct Case {
    int version;
    std::string error;
  };
  // 28 is the current version plus one, so this case has to move up with each new schema step, or
  // it would name a version that is supported.
  for (const auto& c : {Case{28, "数据库错误: 数据库版本过新（28），当前应用仅支持 27，请升级应用后再尝试。"},
                        Case{-1, "数据库错误: 未知的数据库版本 -1，无法迁移到 27"}}) {
    auto conn = test::open_plain(":memory:");
    ASSERT_TRUE(conn.execute_batch(fmt::format("CREATE TABLE t (x); PRAGMA user_version = {};", c.version)).has_value());
    auto r = Database::apply_schema_migrations_on_conn(conn);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().to_string(), c.error);
    EXPECT_EQ(scalar(conn, "PRAGMA user_version"), std::to_string(c.version));
    // The refusal must leave no savepoint open either, so the caller can go on using the
    // connection.
    EXPECT_TRUE(conn.is_autocommit());
  }
}

}  // namespace
}  // namespace vevodaz::database
