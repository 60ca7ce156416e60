/*
 * Drives Database::init() against a real file under a scratch home and checks what it leaves on
 * disk: schema, seeds, modes, side files, backups and log lines. A case prepares the place at
 * test::db_path() where it needs to, opens the database, then usually looks at the result through
 * a second plain connection, so that committed file content is judged and not the engine's own
 * state. Settings that belong to a connection, such as synchronous, are read under lock_recovering
 * instead. The last two cases cover the change signals, whose sender lives in a process-wide STATE
 * and is accepted only once.
 */
#include "engine/database/database.h"

#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <stdexcept>

#include <gtest/gtest.h>

#include "engine/database/change_hook.h"
#include "engine/database/db_test_support.h"
#include "testing/log_capture.h"
#include "testing/temp_home.h"

namespace vevodaz::database {
namespace {

using test::query;
using test::scalar;
using ::vevodaz::testing::file_mode;
using ::vevodaz::testing::LogCapture;

// Adds nothing to its base. Cases reach the scratch home through the inherited home_ and the
// database's place through test::db_path().
class DatabaseOpenTest : public ::vevodaz::testing::TempHomeTest {};

// Everything a reader can see of a database: schema text, header values and every row.
std::string dump(Connection& conn) {
  std::string out;
  for (const auto& r : query(conn, "SELECT type, name, sql FROM sqlite_master ORDER BY type, name")) {
    out += fmt::format("{}|{}|{}\n", r[0], r[1], r[2]);
  }
  // These two values live in the file header and not in a table, so the row loop below would miss
  // a change to them.
  out += "user_version=" + scalar(conn, "PRAGMA user_version") + "\n";
  out += "auto_vacuum=" + scalar(conn, "PRAGMA auto_vacuum") + "\n";
  // The rowid ordering works only for tables that have a rowid; a table declared WITHOUT ROWID
  // would make this query fail.
  for (const auto& t : test::column(query(conn, "SELECT name FROM sqlite_master WHERE type='table' ORDER BY name"))) {
    for (const auto& r : query(conn, fmt::format("SELECT * FROM \"{}\" ORDER BY rowid", t))) {
      out += t + ":" + fmt::format("{}", fmt::join(r, "|")) + "\n";
    }
  }
  return out;
}

// Pins the complete result of a first opening. The expected values are literals and not the
// header's constants, so a new schema version, table, column or price row has to be entered here
// as well.
TEST_F(DatabaseOpenTest, NewDatabaseHasTheCurrentSchemaAndSeeds) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  auto path = test::db_path();
  EXPECT_EQ((*db)->path(), path);
  // The engine's connection is still open here; this second one sees only what has been committed
  // to the file.
  auto conn = test::open_plain(path);

  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "27");
  EXPECT_EQ(scalar(conn, "PRAGMA auto_vacuum"), "2");
  // The name filter leaves out SQLite's own tables, which can appear without the engine creating
  // them.
  EXPECT_EQ(test::column(query(conn, "SELECT name FROM sqlite_master WHERE type='table' AND name NOT LIKE 'sqlite_%' "
                                     "ORDER BY name")),
            (std::vector<std::string>{"mcp_servers", "model_pricing", "profiles", "prompts", "provider_endpoints",
                                      "provider_health", "providers", "proxy_config", "proxy_live_backup",
                                      "proxy_request_logs", "session_log_sync", "session_usage_dedup", "settings",
                                      "skill_repos", "skills", "stream_check_logs", "usage_daily_rollups"}));
  // Indexes that SQLite builds itself for PRIMARY KEY and UNIQUE have a NULL sql text, so this
  // lists just the ones created by a statement.
  EXPECT_EQ(test::column(query(conn, "SELECT name FROM sqlite_master WHERE type='index' AND sql IS NOT NULL "
                                     "ORDER BY name")),
            (std::vector<std::string>{"idx_model_pricing_nocase", "idx_providers_failover",
                                      "idx_request_logs_app_created_at", "idx_request_logs_created_at",
                                      "idx_request_logs_dedup_lookup_expr", "idx_request_logs_model",
                                      "idx_request_logs_provider", "idx_request_logs_session",
                                      "idx_request_logs_status", "idx_session_usage_dedup_semantic",
                                      "idx_stream_check_logs_provider"}));

  // Column order after the rebuilds of the migrations.
  EXPECT_EQ(test::column(query(conn, "SELECT name FROM pragma_table_info('proxy_config')")),
            (std::vector<std::string>{"app_type", "proxy_enabled", "listen_address", "listen_port", "enable_logging",
                                      "enabled", "auto_failover_enabled", "max_retries",
                                      "streaming_first_byte_timeout", "streaming_idle_timeout",
                                      "non_streaming_timeout", "circuit_failure_threshold",
                                      "circuit_success_threshold", "circuit_timeout_seconds",
                                      "circuit_error_rate_threshold", "circuit_min_requests",
                                      "default_cost_multiplier", "pricing_model_source", "live_takeover_active",
                                      "created_at", "updated_at"}));
  auto providers_cols = test::column(query(conn, "SELECT name FROM pragma_table_info('providers')"));
  // Must stop the test on failure: the next check steps back four entries from the end, which
  // needs at least that many.
  ASSERT_EQ(providers_cols.size(), 18u);
  EXPECT_EQ(std::vector<std::string>(providers_cols.end() - 4, providers_cols.end()),
            (std::vector<std::string>{"cost_multiplier", "limit_daily_usd", "limit_monthly_usd", "provider_type"}));
  EXPECT_EQ(test::column(query(conn, "SELECT name FROM pragma_table_info('usage_daily_rollups')")).back(),
            "input_token_semantics");
  EXPECT_EQ(test::column_set(conn, "mcp_servers").size(), 21u);
  EXPECT_EQ(test::column_set(conn, "skills").size(), 24u);
  // SQLite reports a default as the SQL expression it was declared with, so the single quotes are
  // part of the expected text.
  EXPECT_EQ(scalar(conn, "SELECT dflt_value FROM pragma_table_info('skill_repos') WHERE name = 'host'"),
            "'github.com'");

  // Ordering by rowid also checks the seeding order of the tools. The claude row has looser limits
  // than the others, for example 8 circuit failures against 4 and a 90 second first-byte timeout
  // against 60. The two timestamp columns are left out because they differ from run to run.
  EXPECT_EQ(query(conn,
                  "SELECT app_type, proxy_enabled, listen_address, listen_port, enable_logging, enabled, "
                  "auto_failover_enabled, max_retries, streaming_first_byte_timeout, streaming_idle_timeout, "
                  "non_streaming_timeout, circuit_failure_threshold, circuit_success_threshold, "
                  "circuit_timeout_seconds, circuit_error_rate_threshold, circuit_min_requests, "
                  "default_cost_multiplier, pricing_model_source, live_takeover_active FROM proxy_config ORDER BY rowid"),
            (test::Table{
                {"claude", "0", "127.0.0.1", "15721", "1", "0", "0", "6", "90", "180", "600", "8", "3", "90", "0.7",
                 "15", "1", "response", "0"},
                {"codex", "0", "127.0.0.1", "15721", "1", "0", "0", "3", "60", "120", "600", "4", "2", "60", "0.6",
                 "10", "1", "response", "0"},
                {"gemini", "0", "127.0.0.1", "15721", "1", "0", "0", "5", "60", "120", "600", "4", "2", "60", "0.6",
                 "10", "1", "response", "0"},
                {"grokbuild", "0", "127.0.0.1", "15721", "1", "0", "0", "3", "60", "120", "600", "4", "2", "60",
                 "0.6", "10", "1", "response", "0"},
            }));
  // The count together with the first and last rows pins both the size and the order of the
  // built-in price list; a row added at either end or in between changes at least the count.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM model_pricing"), "243");
  EXPECT_EQ(scalar(conn, "SELECT model_id FROM model_pricing ORDER BY rowid LIMIT 1"), "claude-fable-5-2");
  EXPECT_EQ(query(conn, "SELECT * FROM model_pricing ORDER BY rowid DESC LIMIT 1"),
            (test::Table{{"mimo-v2.6-pro-ultraspeed", "MiMo V2.6 Pro UltraSpeed", "4.35", "8.7", "0.036", "0"}}));
  // An empty table also shows that opening does not run init_default_official_providers, which
  // would have written its marker here.
  EXPECT_EQ(scalar(conn, "SELECT COUNT(*) FROM settings"), "0");
  // A fresh file gets its version and vacuum mode without a backup; backups are for files that are
  // migrated or rebuilt.
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "backups"));
}

// Each init() result is a temporary, so the first database is already destroyed when the second
// opening starts. The plain connection stays open across it and takes both dumps.
TEST_F(DatabaseOpenTest, OpeningTwiceChangesNothing) {
  ASSERT_TRUE(Database::init().has_value());
  auto conn = test::open_plain(test::db_path());
  std::string first = dump(conn);
  ASSERT_TRUE(Database::init().has_value());
  EXPECT_EQ(dump(conn), first);
  // With the version at 27 and auto_vacuum at 2, neither the migration nor the rebuild has a
  // reason to take a backup.
  EXPECT_FALSE(std::filesystem::exists(test::db_path().parent_path() / "backups"));
}

TEST_F(DatabaseOpenTest, DirectoryAndFileArePrivate) {
  ASSERT_TRUE(Database::init().has_value());
  auto path = test::db_path();
  EXPECT_EQ(file_mode(path), 0600u);
  EXPECT_EQ(file_mode(path.parent_path()), 0700u);                  // .vantrel/vevodaz
  // The parent level is checked too, since the opening creates both directories in an empty home.
  EXPECT_EQ(file_mode(path.parent_path().parent_path()), 0700u);    // .vantrel
}

TEST_F(DatabaseOpenTest, ExistingWideFileIsTightened) {
  auto path = test::db_path();
  test::load_fixture("v26_skill_hosts.sql", path);
  // Loading the fixture creates the file, so the wide mode can only be set afterwards.
  std::filesystem::permissions(path, std::filesystem::perms(0644));
  ASSERT_TRUE(Database::init().has_value());
  EXPECT_EQ(file_mode(path), 0600u);
}

// A user who moved the database and left a link at its place: the link is followed to their own
// regular file, whose rows are kept and which is made private; the write-ahead log lies beside it.
TEST_F(DatabaseOpenTest, ALinkToTheUsersOwnFileIsFollowed) {
  auto path = test::db_path();
  const auto moved = home_.path() / "elsewhere" / "vevodaz.db";
  std::filesystem::create_directories(moved.parent_path());
  test::load_fixture("v26_skill_hosts.sql", moved);
  // The mode is widened on the target, since the check below is that tightening reaches the file
  // behind the link.
  std::filesystem::permissions(moved, std::filesystem::perms(0644));
  std::filesystem::create_directories(path.parent_path());
  std::filesystem::create_symlink(moved, path);

  auto db = Database::init();
  ASSERT_TRUE(db.has_value()) << db.error().to_string();
  // A committed write makes sure the log exists and has content before its mode is checked.
  ASSERT_TRUE((*db)->set_setting("k", "v").has_value());
  // The link itself must survive: replacing it with a new file would leave the user's data behind
  // at the old place.
  EXPECT_TRUE(std::filesystem::is_symlink(path));
  EXPECT_EQ(file_mode(moved), 0600u);
  // SQLite names the side files after the resolved path, so they are looked for beside the target
  // and not beside the link.
  EXPECT_EQ(file_mode(moved.native() + "-wal"), 0600u);
  auto conn = test::open_plain(moved);
  EXPECT_EQ(scalar(conn, "PRAGMA user_version"), "27");
  // The row comes from the fixture, so finding it after the version check shows that the migration
  // kept the user's data.
  EXPECT_EQ(scalar(conn, "SELECT owner FROM skill_repos WHERE owner = 'acme'"), "acme");
}

// Anything else at the database's place behind a link is refused before it is opened or changed.
TEST_F(DatabaseOpenTest, ALinkToAnythingButTheUsersOwnRegularFileIsRefused) {
  auto path = test::db_path();
  const auto dir = home_.path() / "targets";
  std::filesystem::create_directories(dir / "a-directory");
  // Another user's file: one of ours handed to nobody when we may, else a file root owns.
  std::filesystem::path foreign = dir / "foreign.db";
  // Only root may give a file away, so only then can the test make a foreign file of its own.
  // Otherwise it borrows a system file that an ordinary user cannot change.
  if (::geteuid() == 0) {
    home_.write("targets/foreign.db", "");
    std::filesystem::permissions(foreign, std::filesystem::perms(0644));
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  } else {
    foreign = "/etc/passwd";
  }
  // Taken before the first opening. The mode would change if the refusal came after the tightening
  // to 0600, and the size if SQLite had written to the file.
  struct stat foreign_before {};
  ASSERT_EQ(::stat(foreign.c_str(), &foreign_before), 0);
  const struct {
    const char* name;
    std::filesystem::path target;
  } cases[] = {
      {"directory", dir / "a-directory"},
      {"device", "/dev/null"},
      {"another user's file", foreign},
      {"dangling", dir / "missing.db"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Removes the previous case's link along with the directory; remove_all deletes a link itself
    // and does not follow it to the target.
    std::filesystem::remove_all(path.parent_path());
    std::filesystem::create_directories(path.parent_path());
    std::filesystem::create_symlink(c.target, path);
    auto db = Database::init();
    ASSERT_FALSE(db.has_value());
    // The Io variant, not the database one, shows that the refusal comes from the check of the
    // path and not from SQLite failing to open it.
    EXPECT_TRUE(db.error().is<AppError::Io>()) << db.error().to_string();
    EXPECT_TRUE(std::filesystem::is_symlink(path));
  }
  // Opening through a dangling link could create the target, so its absence shows the refusal came
  // first.
  EXPECT_FALSE(std::filesystem::exists(dir / "missing.db"));
  EXPECT_TRUE(std::filesystem::is_empty(dir / "a-directory"));
  struct stat foreign_after {};
  ASSERT_EQ(::stat(foreign.c_str(), &foreign_after), 0);
  EXPECT_EQ(foreign_after.st_mode, foreign_before.st_mode);
  EXPECT_EQ(foreign_after.st_size, foreign_before.st_size);
}

// Per-request writes go to a write-ahead log; its side files hold the same rows and are private,
// also when an earlier copy left them wider.
TEST_F(DatabaseOpenTest, WriteAheadLogWithPrivateSideFiles) {
  // The first pass starts from nothing. The second finds empty side files with mode 0644 already
  // in place, which the opening has to tighten. The database of one pass is destroyed at the end
  // of the loop body, before the next pass deletes the directory.
  for (bool loose_side_files : {false, true}) {
    SCOPED_TRACE(loose_side_files);
    auto path = test::db_path();
    std::filesystem::remove_all(path.parent_path());
    if (loose_side_files) {
      std::filesystem::create_directories(path.parent_path());
      for (const char* suffix : {"-wal", "-shm"}) {
        std::ofstream(path.native() + suffix).close();
        std::filesystem::permissions(path.native() + suffix, std::filesystem::perms(0644));
      }
    }
    auto db = Database::init();
    ASSERT_TRUE(db.has_value()) << db.error().to_string();
    ASSERT_TRUE((*db)->set_setting("k", "v").has_value());
    {
      auto conn = lock_recovering(**db);
      ASSERT_TRUE(conn.has_value());
      EXPECT_EQ(scalar(**conn, "PRAGMA journal_mode"), "wal");
      EXPECT_EQ(scalar(**conn, "PRAGMA synchronous"), "1");  // NORMAL
    }
    // Checked while the database is open, because SQLite normally deletes both files when the last
    // connection closes.
    for (const char* suffix : {"-wal", "-shm"}) {
      ASSERT_TRUE(std::filesystem::exists(path.native() + suffix)) << suffix;
      EXPECT_EQ(file_mode(path.native() + suffix), 0600u) << suffix;
    }
    // Another connection sees the committed row (the log is part of the database).
    auto other = test::open_plain(path);
    EXPECT_EQ(scalar(other, "SELECT value FROM settings WHERE key = 'k'"), "v");
  }
}

TEST_F(DatabaseOpenTest, DurableWritesRaiseSynchronousWhileAnyScopeLives) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value());
  // Takes the connection lock for each reading and releases it on return, so it must not be called
  // while a guard is held: the lock is not re-entrant.
  auto level = [&] {
    auto conn = lock_recovering(**db);
    return conn ? scalar(**conn, "PRAGMA synchronous") : "<no lock>";
  };
  EXPECT_EQ(level(), "1");
  {
    auto outer = (*db)->durable_writes();
    ASSERT_TRUE(outer.has_value());
    EXPECT_EQ(level(), "2");  // FULL
    {
      auto inner = (*db)->durable_writes();
      ASSERT_TRUE(inner.has_value());
      // The moved-from scope must no longer count as a holder. Here two scopes live, and the end
      // of the block should leave one; if both the source and the new object released, the count
      // would reach 0 and the next check would read 1 instead of 2.
      auto moved = std::move(*inner);
      EXPECT_EQ(level(), "2");
    }
    EXPECT_EQ(level(), "2");
  }
  // Reached after the outer scope has ended, so the level is back at NORMAL.
  EXPECT_EQ(level(), "1");
}

// Compares marks only for equality. Their values come from a counter shared by the whole process,
// so no particular number can be expected.
TEST_F(DatabaseOpenTest, TheOutsideCommitMarkMovesOnlyForAnotherConnectionsCommits) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value());
  auto mark = [&] { return (*db)->outside_commit_mark().value(); };
  const std::uint64_t first = mark();
  EXPECT_EQ(mark(), first);
  ASSERT_TRUE((*db)->set_setting("k", "ours").has_value());
  EXPECT_EQ(mark(), first) << "our own commit";
  auto other = test::open_plain(test::db_path());
  // Makes the update below wait up to 60 seconds for a lock on the file instead of failing at
  // once.
  ASSERT_TRUE(other.execute_batch("PRAGMA busy_timeout = 60000").has_value());
  EXPECT_EQ(scalar(other, "SELECT value FROM settings WHERE key = 'k'"), "ours");
  EXPECT_EQ(mark(), first) << "another connection's read";
  // Runs outside an explicit transaction, so it commits by itself before the next mark is taken.
  ASSERT_TRUE(other.execute_batch("UPDATE settings SET value = 'theirs' WHERE key = 'k'").has_value());
  const std::uint64_t second = mark();
  EXPECT_NE(second, first) << "another connection's commit";
  // The mark moves once per observed change: asking again without a new commit returns the same
  // value.
  EXPECT_EQ(mark(), second);
  // A database opened again on the file never repeats a mark an earlier one handed out.
  db->reset();
  auto again = Database::init();
  ASSERT_TRUE(again.has_value());
  const std::uint64_t reopened = (*again)->outside_commit_mark().value();
  EXPECT_NE(reopened, first);
  EXPECT_NE(reopened, second);
}

TEST_F(DatabaseOpenTest, NewerVersionIsRefusedAndLeftUntouched) {
  auto path = test::db_path();
  std::filesystem::create_directories(path.parent_path());
  {
    // The block closes this connection before the bytes are read, so that nothing is written to
    // the file between the two readings.
    auto conn = test::open_plain(path);
    // A layout this build does not know: a newer build's file must not gain tables or columns.
    ASSERT_TRUE(conn.execute_batch("CREATE TABLE proxy_config (app_type TEXT PRIMARY KEY, future INTEGER);"
                                   "CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT);"
                                   "INSERT INTO settings VALUES ('current_profile_id', 'x');"
                                   "PRAGMA user_version = 28;")
                    .has_value());
  }
  // The whole file is compared byte for byte. Even a switch to write-ahead logging would show, as
  // SQLite records that mode in the file header.
  auto before = test::read_text_file(path);
  auto db = Database::init();
  ASSERT_FALSE(db.has_value());
  EXPECT_EQ(db.error().to_string(), "数据库错误: 数据库版本过新（28），当前应用仅支持 27，请升级应用后再尝试。");
  EXPECT_EQ(test::read_text_file(path), before);
  EXPECT_FALSE(std::filesystem::exists(path.native() + "-wal"));
  EXPECT_FALSE(std::filesystem::exists(path.parent_path() / "backups"));
}

TEST_F(DatabaseOpenTest, LocalPriceSyncFailureIsOnlyLogged) {
  LogCapture logs;
  DatabaseOptions options;
  // Stands in for the usage module's hook and fails each time; the opening must still succeed and
  // report the reason in one warning.
  options.sync_local_model_pricing = [](Database&) -> Result<void> {
    return std::unexpected(AppError::message("file locked"));
  };
  ASSERT_TRUE(Database::init(std::move(options)).has_value());
  EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::warn, "Failed to sync local model pricing file: file locked"), 1);
}

TEST_F(DatabaseOpenTest, OldFileInFullAutoVacuumIsRebuiltAfterABackup) {
  auto path = test::db_path();
  ASSERT_TRUE(Database::init().has_value());
  {
    auto conn = test::open_plain(path);
    ASSERT_TRUE(conn.execute_batch("PRAGMA auto_vacuum = NONE; VACUUM;").has_value());
    // Confirms the preparation worked; otherwise the opening below would have nothing to convert.
    ASSERT_EQ(scalar(conn, "PRAGMA auto_vacuum"), "0");
  }
  LogCapture logs;
  ASSERT_TRUE(Database::init().has_value());
  auto conn = test::open_plain(path);
  EXPECT_EQ(scalar(conn, "PRAGMA auto_vacuum"), "2");
  EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::info,
                       "Detected auto_vacuum=0, rebuilding database to enable incremental vacuum"), 1);
  EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::info,
                       "Incremental auto-vacuum enabled after database rebuild"), 1);
  int backups = 0;
  // Adds one for each entry ending in .db, so side files are not counted. The version is already
  // 27, so the single backup must come from the rebuild.
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path() / "backups")) backups += e.path().extension() == ".db";
  EXPECT_EQ(backups, 1);
}

// A holder poisons the lock when it goes, and the next lock_recovering repairs it. The cases cover
// leaving by an exception and leaving normally with a transaction open.
TEST_F(DatabaseOpenTest, LockHeldByAFailedHolderRollsBackItsTransaction) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value());
  LogCapture logs;
  const std::string kWarning = "数据库锁因持锁任务 panic 而中毒，已清理后继续使用";

  struct Case {
    const char* name;
    bool throws;
  };
  for (const Case& c : {Case{"exception", true}, Case{"left open", false}}) {
    SCOPED_TRACE(c.name);
    try {
      auto guard = lock_recovering(**db);
      ASSERT_TRUE(guard.has_value());
      // The insert succeeds inside a transaction that is never committed, so the row can only
      // vanish through the rollback made by the next holder.
      ASSERT_TRUE((*guard)->execute_batch("BEGIN DEFERRED; INSERT INTO settings VALUES ('half', 'done');").has_value());
      if (c.throws) throw std::runtime_error("holder failed");
    } catch (const std::runtime_error&) {
    }
    // The failed guard is gone once the try block is left, so this call does not block on itself.
    // It finds the lock poisoned, rolls back and logs the warning.
    auto guard = lock_recovering(**db);
    ASSERT_TRUE(guard.has_value());
    EXPECT_TRUE((*guard)->is_autocommit());
    EXPECT_EQ(scalar(**guard, "SELECT COUNT(*) FROM settings WHERE key = 'half'"), "0");
  }
  // One warning for each of the two cases: the repair clears the mark, so the first case does not
  // make the second one's opening lock log again.
  EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::warn, kWarning), 2);
  // A clean holder logs nothing.
  { auto guard = lock_recovering(**db); }
  { auto guard = lock_recovering(**db); }
  // Two clean holders are needed, because a poisoned lock is reported by the next one to take it:
  // the second would reveal a mark wrongly left by the first.
  EXPECT_EQ(logs.count("vevodaz_lib::database", spdlog::level::warn, kWarning), 2);
}

// The names are matched whole, ignoring case and surrounding white space, including the
// ideographic and no-break spaces. A tracked name with a suffix, such as providers_x, does not
// match.
TEST(ChangeHook, TableFilter) {
  struct Case {
    std::string_view table;
    bool tracked;
  };
  for (const auto& c : std::initializer_list<Case>{
           {"providers", true}, {"  PROVIDERS\t", true}, {"\u3000Providers\u00a0", true}, {"provider_endpoints", true},
           {"mcp_servers", true}, {"prompts", true}, {"skills", true}, {"skill_repos", true}, {"settings", true},
           {"proxy_config", true}, {"profiles", true}, {"proxy_request_logs", false}, {"model_pricing", false},
           {"provider_health", false}, {"", false}, {"   ", false}, {"providers_x", false}}) {
    EXPECT_EQ(sync_protocol::should_trigger_auto_sync_for_table(c.table), c.tracked) << "[" << c.table << "]";
  }
}

TEST_F(DatabaseOpenTest, WritesToTrackedTablesAreSignalled) {
  auto db = Database::init();
  ASSERT_TRUE(db.has_value());
  // Without a sender a tracked write neither queues nor fails.
  {
    auto guard = lock_recovering(**db);
    ASSERT_TRUE((*guard)->execute("INSERT INTO settings (key, value) VALUES ('a', '1')").has_value());
  }
  // Room for just two entries, so that the last insert overflows it. Nothing is taken out until
  // the writes are done.
  auto queue = std::make_shared<auto_sync::ChangeQueue>(2);
  ASSERT_TRUE(webdav_auto_sync::STATE.set_sender(queue));
  {
    auto guard = lock_recovering(**db);
    ASSERT_TRUE((*guard)->execute("UPDATE settings SET value = '2' WHERE key = 'a'").has_value());
    // Writes an untracked table, so it must not use up a slot.
    ASSERT_TRUE((*guard)->execute("INSERT INTO model_pricing (model_id, display_name, input_cost_per_million, "
                                  "output_cost_per_million) VALUES ('m', 'M', '1', '1')")
                    .has_value());
    // The delete touches a tracked table and would be signalled; while paused it must leave no
    // entry, neither now nor after resume().
    webdav_auto_sync::STATE.pause();
    ASSERT_TRUE((*guard)->execute("DELETE FROM settings WHERE key = 'a'").has_value());
    webdav_auto_sync::STATE.resume();
    // The update has taken one of the two slots, so these three rows find room for one signal. The
    // insert must succeed all the same.
    ASSERT_TRUE((*guard)->execute("INSERT INTO profiles (id, name, payload) VALUES ('1', 'x', '{}'), ('2', 'y', '{}'), "
                                  "('3', 'z', '{}')")
                    .has_value());  // the queue holds two: the third is dropped, the write succeeds
  }
  EXPECT_EQ(queue->try_receive(), std::optional<std::string>("settings"));
  // Getting profiles second shows that the writes in between were not signalled: the price row
  // would have put model_pricing here, and the paused delete another settings.
  EXPECT_EQ(queue->try_receive(), std::optional<std::string>("profiles"));
  EXPECT_EQ(queue->try_receive(), std::nullopt);
  // A second sender is refused, so the queue installed above stays in place for the rest of the
  // process.
  EXPECT_FALSE(webdav_auto_sync::STATE.set_sender(std::make_shared<auto_sync::ChangeQueue>(1)));
}

}  // namespace
}  // namespace vevodaz::database
