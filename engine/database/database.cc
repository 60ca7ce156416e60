#include "engine/database/database.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <exception>
#include <system_error>

#include <fmt/format.h>
#include <sqlite3.h>

#include "engine/core/config.h"
#include "engine/core/config_generation.h"
#include "engine/core/log.h"
#include "engine/database/batch_writer.h"
#include "engine/database/change_hook.h"
#include "engine/database/private_files.h"

namespace vevodaz::database {
namespace {

constexpr std::string_view kLogTarget = "vevodaz_lib::database";

// The tables a proxied request's configuration is read from: the tool's proxy_config row, the
// feature records and other key-value settings, the provider rows (current provider, route
// target, failover queue). A write to any other table (provider_health, the request logs, which
// every request writes) leaves the configuration generation alone.
bool feeds_request_configuration(std::string_view table) {
  return table == "providers" || table == "proxy_config" || table == "settings";
}

// Set on the writing thread when a statement changed what the configuration is read from; the
// connection guard announces the change once more when it lets the lock go.
thread_local bool t_configuration_changed = false;

void configuration_changed() {
  t_configuration_changed = true;
  config_generation::advance();
}

void on_row_changed(int op, std::string_view table) {
  if (feeds_request_configuration(table)) configuration_changed();
  on_table_changed(op, table);
}

// A schema change (a table created, dropped or altered) reaches no update hook, yet it can make the
// configuration unreadable or readable again. The authorizer sees each statement as it is
// prepared, under the connection lock, before it runs. Every statement is allowed.
int on_authorize(void*, int action, const char*, const char*, const char*, const char*) {
  switch (action) {
    case SQLITE_CREATE_TABLE:
    case SQLITE_DROP_TABLE:
    case SQLITE_ALTER_TABLE:
    case SQLITE_CREATE_VIEW:
    case SQLITE_DROP_VIEW:
      configuration_changed();
      break;
    default:
      break;
  }
  return SQLITE_OK;
}

// Write-ahead logging: a per-request write (a health row, a usage row) then costs one append to
// "-wal" instead of a flushed rollback journal. synchronous=NORMAL never loses a commit when the
// process dies, only the last commits on a power loss; steps a write journal record depends on
// raise it for their duration (`Database::durable_writes`). The side files hold the same rows as
// the database: SQLite creates them with the database file's mode (0600), and copies left with a
// wider mode are tightened here. A file system that cannot hold a WAL keeps the rollback journal
// (and the full synchronous level that goes with it).
Result<void> use_write_ahead_log(Connection& conn, const std::filesystem::path& path) {
  std::string mode;
  {
    auto st = conn.prepare("PRAGMA journal_mode = WAL;");
    if (!st) return std::unexpected(AppError::database(st.error().message));
    auto row = st->step();
    if (!row) return std::unexpected(AppError::database(row.error().message));
    if (*row) mode = st->text(0).value_or("");
  }
  if (mode != "wal") {
    log::get(kLogTarget)->warn("数据库无法切换到 WAL 模式（当前 {}），继续使用回滚日志", mode);
    return {};
  }
  if (auto r = conn.execute_batch("PRAGMA synchronous = NORMAL;"); !r) {
    return std::unexpected(AppError::database(r.error().message));
  }
  // SQLite names the side files after the file it opened, past a link the user left at `path`.
  const char* opened = sqlite3_db_filename(conn.handle(), "main");
  const std::filesystem::path data = opened && *opened ? std::filesystem::path(opened) : path;
  for (const char* suffix : {"-wal", "-shm"}) {
    const std::filesystem::path side = data.native() + suffix;
    if (auto ec = detail::tighten_private_file(side)) return std::unexpected(AppError::io(side, IoError(ec)));
  }
  return {};
}

}  // namespace

// ---- Durable writes ----

Result<DurableWrites> Database::durable_writes() {
  VZ_TRY(auto guard, lock_recovering(*this));
  if (durable_holders_ == 0) {
    if (auto r = guard->execute_batch("PRAGMA synchronous = FULL;"); !r) {
      return std::unexpected(AppError::database(r.error().message));
    }
  }
  ++durable_holders_;
  return DurableWrites(this);
}

Result<std::uint64_t> Database::outside_commit_mark() {
  // Shared by every database of the process, so a mark handed out is never handed out again.
  static std::atomic<std::uint64_t> last_mark{0};
  VZ_TRY(auto guard, lock_recovering(*this));
  auto st = guard->prepare_cached("PRAGMA data_version");
  if (!st) return std::unexpected(AppError::database(st.error().message));
  auto row = st->step();
  if (!row) return std::unexpected(AppError::database(row.error().message));
  if (!*row) return std::unexpected(AppError::database("PRAGMA data_version returned no row"));
  auto version = st->int64(0);
  if (!version) return std::unexpected(AppError::database(version.error().message));
  if (seen_data_version_ != *version) {
    seen_data_version_ = *version;
    outside_mark_ = ++last_mark;
  }
  return outside_mark_;
}

DurableWrites::DurableWrites(DurableWrites&& other) noexcept : db_(std::exchange(other.db_, nullptr)) {}

DurableWrites::~DurableWrites() {
  if (!db_) return;
  auto guard = lock_recovering(*db_);
  if (!guard) {
    log::get(kLogTarget)->warn("恢复数据库同步级别失败: {}", guard.error().to_string());
    return;
  }
  if (--db_->durable_holders_ != 0) return;
  if (auto r = (*guard)->execute_batch("PRAGMA synchronous = NORMAL;"); !r) {
    log::get(kLogTarget)->warn("恢复数据库同步级别失败: {}", r.error().message);
  }
}

AppError newer_version_error(std::int32_t version) {
  return AppError::database(fmt::format("数据库版本过新（{}），当前应用仅支持 {}，请升级应用后再尝试。", version, kSchemaVersion));
}

std::filesystem::path default_codex_config_dir() { return config::get_home_dir() / ".codex"; }

// ---- Locking ----

ConnectionGuard::ConnectionGuard(std::unique_lock<std::mutex> lock, Database* db)
    : lock_(std::move(lock)), db_(db), uncaught_at_entry_(std::uncaught_exceptions()) {}

ConnectionGuard::ConnectionGuard(ConnectionGuard&& other) noexcept
    : lock_(std::move(other.lock_)), db_(std::exchange(other.db_, nullptr)), uncaught_at_entry_(other.uncaught_at_entry_) {}

ConnectionGuard::~ConnectionGuard() {
  if (!db_ || !lock_.owns_lock()) return;
  // An exception unwinding through the holder, or a transaction left open, leaves the connection
  // in a state the next holder must repair.
  if (std::uncaught_exceptions() > uncaught_at_entry_ || !db_->conn_.is_autocommit()) db_->poisoned_ = true;
  // The update hook announced a change while it was being made; a reader on another connection
  // sees it only now that it is committed, so it is announced again once the lock is let go.
  lock_.unlock();
  if (std::exchange(t_configuration_changed, false)) config_generation::advance();
}

Connection& ConnectionGuard::operator*() const { return db_->conn_; }
Connection* ConnectionGuard::operator->() const { return &db_->conn_; }

namespace {

// Ends a transaction a failed holder left open.
Result<void> recover_poisoned(Connection& conn) {
  if (!conn.is_autocommit()) {
    if (auto r = conn.execute_batch("ROLLBACK"); !r) {
      log::get(kLogTarget)->error("数据库锁中毒后回滚未完成的事务失败: {}", r.error().message);
    }
  }
  if (!conn.is_autocommit()) {
    return std::unexpected(AppError::database("Mutex lock failed: connection is still in a transaction after poisoning"));
  }
  return {};
}

}  // namespace

Result<ConnectionGuard> lock_recovering(Database& db) {
  std::unique_lock lock(db.mutex_);
  if (db.poisoned_ || !db.conn_.is_autocommit()) {
    if (auto r = recover_poisoned(db.conn_); !r) {
      db.poisoned_ = true;
      return std::unexpected(std::move(r).error());
    }
    db.poisoned_ = false;
    log::get(kLogTarget)->warn("数据库锁因持锁任务 panic 而中毒，已清理后继续使用");
  }
  return ConnectionGuard(std::move(lock), &db);
}

// ---- Opening ----

Database::Database(Connection conn, std::filesystem::path path, DatabaseOptions options)
    : conn_(std::move(conn)), path_(std::move(path)), options_(std::move(options)) {}

Database::~Database() {
  // Rows still queued are written while the connection is there to take them.
  if (writer_) writer_->stop();
  conn_.set_update_hook({});
}

BatchWriter& Database::batch_writer() {
  std::lock_guard lock(writer_mutex_);
  if (!writer_) writer_ = std::make_unique<BatchWriter>(*this, options_.batch_writes);
  return *writer_;
}

bool Database::flush_batch_writes() {
  BatchWriter* writer = nullptr;
  {
    std::lock_guard lock(writer_mutex_);
    writer = writer_.get();
  }
  return writer == nullptr || writer->flush_blocking();
}

BackupRetention Database::current_retention() const {
  return options_.backup_retention ? options_.backup_retention() : BackupRetention{};
}

std::filesystem::path Database::codex_config_dir() const {
  return options_.codex_config_dir ? options_.codex_config_dir() : default_codex_config_dir();
}

Result<std::shared_ptr<Database>> Database::init(DatabaseOptions options) {
  return init_at(config::get_app_config_dir() / kDatabaseFileName, std::move(options));
}

Result<std::shared_ptr<Database>> Database::init_at(const std::filesystem::path& path, DatabaseOptions options) {
  auto logger = log::get(kLogTarget);

  std::error_code meta_ec;
  (void)std::filesystem::symlink_status(path, meta_ec);
  bool is_new = meta_ec || !std::filesystem::exists(path, meta_ec);

  if (path.has_parent_path()) {
    if (auto ec = detail::create_private_directories(path.parent_path())) {
      return std::unexpected(AppError::io(path.parent_path(), IoError(ec)));
    }
  }
  if (path.native().find('\0') == std::string::npos) {
    if (auto ec = detail::make_private_file(path)) return std::unexpected(AppError::io(path, IoError(ec)));
  }

  auto opened = Connection::open(path);
  if (!opened) return std::unexpected(AppError::database(opened.error().message));
  Connection conn = std::move(*opened);

  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON;"); !r) {
    (void)conn.close();
    return std::unexpected(AppError::database(r.error().message));
  }
  // Deleted rows hold keys: their bytes are zeroed in the pages that change anyway, so a removed
  // provider's key does not linger in the file's free space (see delete_provider for the WAL).
  if (auto r = conn.execute_batch("PRAGMA secure_delete = FAST;"); !r) {
    (void)conn.close();
    return std::unexpected(AppError::database(r.error().message));
  }
  if (is_new) {
    if (auto r = conn.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !r) {
      (void)conn.close();
      return std::unexpected(AppError::database(r.error().message));
    }
  }
  conn.set_update_hook([](int op, std::string_view, std::string_view table) { on_row_changed(op, table); });
  sqlite3_set_authorizer(conn.handle(), &on_authorize, nullptr);

  std::shared_ptr<Database> db(new Database(std::move(conn), path, std::move(options)));
  auto close_with = [&](AppError e) -> Result<std::shared_ptr<Database>> {
    std::lock_guard lock(db->mutex_);
    db->conn_.set_update_hook({});
    (void)db->conn_.close();
    return std::unexpected(std::move(e));
  };

  // A file written by a newer build is refused before anything touches it: the table creation
  // below would otherwise add columns and tables to a layout this build does not know.
  auto read_version = [&]() -> Result<std::int32_t> {
    VZ_TRY(auto guard, lock_recovering(*db));
    return get_user_version(*guard);
  };
  {
    auto v = read_version();
    if (!v) return close_with(std::move(v).error());
    if (*v > kSchemaVersion) return close_with(newer_version_error(*v));
  }
  {
    auto guard = lock_recovering(*db);
    if (!guard) return close_with(std::move(guard).error());
    if (auto r = use_write_ahead_log(**guard, path); !r) return close_with(std::move(r).error());
  }

  if (auto r = db->create_tables(); !r) return close_with(std::move(r).error());

  auto v = read_version();
  if (!v) return close_with(std::move(v).error());
  std::int32_t version = *v;

  if (version >= 1 && version < kSchemaVersion) {
    logger->info("Creating pre-migration database backup (v{} → v{})", version, kSchemaVersion);
    if (auto b = db->backup_database_file(); !b) {
      logger->warn("Pre-migration backup failed, continuing migration: {}", b.error().to_string());
    }
  }

  if (auto r = db->apply_schema_migrations(); !r) return close_with(std::move(r).error());

  if (auto r = db->ensure_incremental_auto_vacuum(); !r) {
    logger->warn("Failed to ensure incremental auto-vacuum: {}", r.error().to_string());
  }

  if (auto r = db->ensure_model_pricing_seeded(); !r) return close_with(std::move(r).error());

  if (db->options_.sync_local_model_pricing) {
    if (auto r = db->options_.sync_local_model_pricing(*db); !r) {
      logger->warn("Failed to sync local model pricing file: {}", r.error().to_string());
    }
  }
  return db;
}

// ---- Auto-vacuum ----

Result<std::int32_t> Database::get_auto_vacuum_mode(Connection& conn) {
  auto fail = [](const SqlError& e) { return AppError::database(fmt::format("读取 auto_vacuum 失败: {}", e.message)); };
  auto st = conn.prepare("PRAGMA auto_vacuum;");
  if (!st) return std::unexpected(fail(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(fail(row.error()));
  if (!*row) return std::unexpected(fail(SqlError{SqlError::Kind::kNoRows, 0, -1, {}, "Query returned no rows"}));
  auto v = st->int32(0);
  if (!v) return std::unexpected(fail(v.error()));
  return *v;
}

Result<bool> Database::has_user_tables(Connection& conn) {
  auto fail = [](const SqlError& e) { return AppError::database(fmt::format("读取表数量失败: {}", e.message)); };
  auto st = conn.prepare("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name NOT LIKE 'sqlite_%'");
  if (!st) return std::unexpected(fail(st.error()));
  auto row = st->step();
  if (!row) return std::unexpected(fail(row.error()));
  if (!*row) return std::unexpected(fail(SqlError{SqlError::Kind::kNoRows, 0, -1, {}, "Query returned no rows"}));
  auto v = st->int64(0);
  if (!v) return std::unexpected(fail(v.error()));
  return *v > 0;
}

Result<bool> Database::ensure_incremental_auto_vacuum_on_conn(Connection& conn) {
  VZ_TRY(auto mode, get_auto_vacuum_mode(conn));
  if (mode == kAutoVacuumIncremental) return false;
  VZ_TRY(bool has_tables, has_user_tables(conn));
  if (auto r = conn.execute_batch("PRAGMA auto_vacuum = INCREMENTAL;"); !r) {
    return std::unexpected(AppError::database(fmt::format("设置 auto_vacuum 失败: {}", r.error().message)));
  }
  if (!has_tables) return false;
  if (auto r = conn.execute_batch("VACUUM;"); !r) {
    return std::unexpected(AppError::database(fmt::format("执行 VACUUM 失败: {}", r.error().message)));
  }
  if (auto r = conn.execute_batch("PRAGMA foreign_keys = ON;"); !r) {
    return std::unexpected(AppError::database(fmt::format("恢复 foreign_keys 失败: {}", r.error().message)));
  }
  return true;
}

Result<bool> Database::ensure_incremental_auto_vacuum() {
  auto logger = log::get(kLogTarget);
  std::int32_t mode = 0;
  {
    VZ_TRY(auto guard, lock_recovering(*this));
    VZ_TRY(mode, get_auto_vacuum_mode(*guard));
  }
  if (mode == kAutoVacuumIncremental) return false;
  bool has_tables = false;
  {
    VZ_TRY(auto guard, lock_recovering(*this));
    VZ_TRY(has_tables, has_user_tables(*guard));
  }
  if (has_tables) {
    logger->info("Detected auto_vacuum={}, rebuilding database to enable incremental vacuum", mode);
    VZ_TRY_VOID(backup_database_file());
  }
  bool rebuilt = false;
  {
    VZ_TRY(auto guard, lock_recovering(*this));
    VZ_TRY(rebuilt, ensure_incremental_auto_vacuum_on_conn(*guard));
  }
  logger->info(rebuilt ? "Incremental auto-vacuum enabled after database rebuild"
                       : "Incremental auto-vacuum configured for new database");
  return rebuilt;
}

}  // namespace vevodaz::database
