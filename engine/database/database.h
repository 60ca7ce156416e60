// Database: the engine's one SQLite connection to "vevodaz.db", behind a mutex, the opening
// sequence that creates, migrates, seeds and backs it up, and the data-access operations grouped
// by table (providers, current provider and endpoints, official seeds, proxy configuration,
// provider health, MCP servers, failover queue and profiles, key-value settings; in dao/).
//
//   VZ_TRY(auto db, database::Database::init());            // engine directory from the config
//   VZ_TRY_VOID(db->save_provider(AppType::Claude, provider));
//   VZ_TRY(auto rows, db->load_providers(AppType::Claude, false));   // Rows<Provider>
//   VZ_TRY(auto cfg, db->get_proxy_config_for_app(AppType::Codex));
//   {
//     VZ_TRY(auto conn, database::lock_recovering(*db));     // held for the whole operation
//     conn->execute("DELETE FROM settings WHERE key = ?1", key);
//   }                                                        // released here
//
// The connection lock is not re-entrant: an operation that holds it never calls another operation
// that takes it. Lock order: process-wide file locks (the backup lock among them) before the
// connection lock, never while it is held. A holder that leaves by an exception, or leaves a
// transaction open, poisons the lock; the next `lock_recovering` rolls the transaction back first.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "engine/core/app_type.h"
#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/database/dao/failover.h"
#include "engine/database/dao/feature_configs.h"
#include "engine/database/dao/mcp_server.h"
#include "engine/database/dao/providers.h"
#include "engine/database/dao/proxy_config.h"
#include "engine/database/rows.h"
#include "engine/database/sqlite.h"

namespace vevodaz::database {

inline constexpr std::string_view kDatabaseFileName = "vevodaz.db";
// The only schema version this build works with; older files are migrated, newer ones refused.
inline constexpr std::int32_t kSchemaVersion = 27;
// PRAGMA auto_vacuum value wanted for every file.
inline constexpr std::int32_t kAutoVacuumIncremental = 2;

// The two settings the backup trimming reads each time it runs.
struct BackupRetention {
  std::optional<std::uint32_t> retain_count;   // backupRetainCount: absent 10, 0 means 1
  std::optional<std::uint32_t> max_total_mb;   // backupMaxTotalMb: absent or 0 means no cap
};

// The batch writer's settings (batch_writer.h).
struct BatchWriterOptions {
  // Jobs held at most (queued and being written); 0: 4096.
  std::size_t capacity = 0;
  // Where the pauses between attempts are taken and the warnings timed; the process's when null.
  // Both must outlive the database.
  const Clock* clock = nullptr;
  const Sleeper* sleeper = nullptr;
};

class BatchWriter;

// What the database layer needs of modules above it, handed in rather than reached for. Every
// member may be left empty; the defaults are those of a fresh installation.
struct DatabaseOptions {
  // The current backup retention settings (default: both absent).
  std::function<BackupRetention()> backup_retention;
  // Codex's configuration directory, with the settings' override (default: <home>/.codex). Called
  // without the connection lock held.
  std::function<std::filesystem::path()> codex_config_dir;
  // The usage module's sync of the local price file, run at the end of opening without the
  // connection lock; its failure is only logged (default: nothing to sync).
  std::function<Result<void>(class Database&)> sync_local_model_pricing;
  // The settings' "proxyClientHost", trimmed; none when unset or blank (default: the
  // process-wide settings store). Called without the connection lock held.
  std::function<std::optional<std::string>()> proxy_client_host;
  // The settings of the writer of per-request rows (default: the process's clock and sleeper).
  BatchWriterOptions batch_writes;
};

// A tolerant read of one provider row: the provider, or the row that could not be decoded.
using ProviderRead = std::variant<Provider, UnreadableEntry>;

// The usage statistics' cached request-log count; defined and filled by the usage module.
struct LogCountCache;

class Database;

// Raised durability while held: every commit is flushed to disk before it returns, so a write
// journal record that depends on the commit may be cleared once it has returned. Scopes may
// overlap (the level drops back when the last ends). Dropping it takes the connection lock: never
// drop it while holding a `ConnectionGuard`. Move-only.
class DurableWrites {
 public:
  DurableWrites(DurableWrites&& other) noexcept;
  DurableWrites& operator=(DurableWrites&&) = delete;
  ~DurableWrites();

 private:
  friend class Database;
  explicit DurableWrites(Database* db) : db_(db) {}
  Database* db_;
};

// The held connection lock. Dropping it releases the lock; dropping it while an exception unwinds
// through the holder, or while a transaction is still open, marks the lock poisoned.
class ConnectionGuard {
 public:
  ConnectionGuard(ConnectionGuard&& other) noexcept;
  ConnectionGuard& operator=(ConnectionGuard&&) = delete;
  ~ConnectionGuard();

  Connection& operator*() const;
  Connection* operator->() const;

 private:
  friend Result<ConnectionGuard> lock_recovering(Database& db);
  ConnectionGuard(std::unique_lock<std::mutex> lock, Database* db);
  std::unique_lock<std::mutex> lock_;
  Database* db_;
  int uncaught_at_entry_;
};

// Takes the connection lock (blocking). A poisoned lock is repaired first (an open transaction
// rolled back) and the warning "数据库锁因持锁任务 panic 而中毒，已清理后继续使用" logged; when
// the repair fails the lock is released, stays poisoned, and the error is returned.
[[nodiscard]] Result<ConnectionGuard> lock_recovering(Database& db);

class Database {
 public:
  // Opens "vevodaz.db" in the engine directory (`config::get_app_config_dir`): creates the
  // directory (0700) and file (0600), switches it to write-ahead logging with synchronous=NORMAL
  // ("-wal" and "-shm" 0600), creates and migrates the schema to version 27 (taking a backup first
  // for versions 1 to 26), converts the file to incremental auto-vacuum and seeds the model
  // prices. A file newer than version 27 is refused and left untouched: its version is read
  // before anything writes to the file.
  [[nodiscard]] static Result<std::shared_ptr<Database>> init(DatabaseOptions options = {});
  // The same at an explicit file path; backups go to "backups" beside that file.
  [[nodiscard]] static Result<std::shared_ptr<Database>> init_at(const std::filesystem::path& path,
                                                                 DatabaseOptions options = {});

  Database(const Database&) = delete;
  Database& operator=(const Database&) = delete;
  ~Database();

  const std::filesystem::path& path() const { return path_; }
  const DatabaseOptions& options() const { return options_; }

  // The request-log count cache of the usage statistics, behind its own mutex; empty at open.
  struct LogCountSlot {
    std::mutex mutex;
    std::shared_ptr<LogCountCache> value;  // guarded by mutex
  };
  LogCountSlot& log_count_cache() { return log_count_cache_; }

  // The one writer of the rows requests leave behind (batch_writer.h), started on first use and
  // stopped (its queue written) when the database is destroyed. Readers that must see every row
  // a finished request left flush it first (`flush_batch_writes`).
  BatchWriter& batch_writer();
  // Waits until every row queued with the batch writer so far is written (nothing when it never
  // started). False when an attempt failed meanwhile (see `BatchWriter::flush`). Blocks: never
  // call it on an io thread, from a batch job, nor while holding the connection lock.
  bool flush_batch_writes();

  // Commits made while the returned scope lives are durable when they return (the file is opened
  // in write-ahead-log mode with synchronous=NORMAL, which a power loss may set back by the last
  // commits). Take it around database steps a write journal record depends on. Errors: the
  // connection lock's failure, or the pragma's.
  [[nodiscard]] Result<DurableWrites> durable_writes();

  // A mark that moves when another connection to the file (another program's, say) has committed
  // since this database last asked, and stays while only this process writes: our own commits
  // leave it, so a reader that keeps a copy in memory notes both this mark and the configuration
  // generation. Marks come from one counter for the whole process, so no two databases, nor a
  // database opened again at the same address, ever share one. Runs one statement that reads no
  // table (`PRAGMA data_version`; under write-ahead logging it is answered from the log's shared
  // memory index). Takes the connection lock: call it where blocking is allowed. Errors: the
  // lock's or the statement's.
  [[nodiscard]] Result<std::uint64_t> outside_commit_mark();

  // ---- Schema inspection and version (caller holds the lock) ----
  // `kind` names the identifier in messages: "表名" or "列名".
  [[nodiscard]] static Result<void> validate_identifier(std::string_view name, std::string_view kind);
  [[nodiscard]] static Result<bool> table_exists(Connection& conn, std::string_view table);
  [[nodiscard]] static Result<bool> has_column(Connection& conn, std::string_view table, std::string_view column);
  // Adds the column with `definition` (program text, passed through) unless it exists; true when added.
  [[nodiscard]] static Result<bool> add_column_if_missing(Connection& conn, std::string_view table,
                                                          std::string_view column, std::string_view definition);
  [[nodiscard]] static Result<std::int32_t> get_user_version(Connection& conn);
  [[nodiscard]] static Result<void> set_user_version(Connection& conn, std::int32_t version);

  // ---- Schema creation ----
  [[nodiscard]] Result<void> create_tables();
  // Creates every missing table and index in its current form, inside the savepoint
  // "create_tables"; all-or-nothing for the steps that must succeed.
  [[nodiscard]] static Result<void> create_tables_on_conn(Connection& conn);
  [[nodiscard]] static Result<void> create_request_logs_usage_indexes_if_supported(Connection& conn);

  // ---- Migrations ----
  // Upgrades the file to version 27 in one unit (savepoint "schema_migration"): on any failure
  // every step and every version write is rolled back.
  [[nodiscard]] Result<void> apply_schema_migrations();
  [[nodiscard]] static Result<void> apply_schema_migrations_on_conn(
      Connection& conn, const std::function<std::filesystem::path()>& codex_config_dir = {});
  // Oldest skills layout (one row per key) to the per-directory layout; the caller's savepoint
  // covers the work.
  [[nodiscard]] static Result<void> migrate_skills_table(Connection& conn);
  // Single-row proxy configuration to one row per tool; harmless when already converted.
  [[nodiscard]] static Result<void> migrate_proxy_config_to_per_app(Connection& conn);

  // ---- Model prices ----
  // Inserts every built-in price row whose model id is missing; never changes an existing row.
  [[nodiscard]] static Result<void> seed_model_pricing(Connection& conn);
  // Seed plus the repairs of outdated built-in prices, in the savepoint "seed_model_pricing". A
  // repair touches a row only while all four stored prices equal the outdated values as text.
  [[nodiscard]] Result<void> ensure_model_pricing_seeded();
  [[nodiscard]] static Result<void> ensure_model_pricing_seeded_on_conn(Connection& conn);

  // ---- Auto-vacuum ----
  // Converts an older file to incremental auto-vacuum (backup first, then VACUUM); true when rebuilt.
  [[nodiscard]] Result<bool> ensure_incremental_auto_vacuum();
  [[nodiscard]] static Result<std::int32_t> get_auto_vacuum_mode(Connection& conn);
  [[nodiscard]] static Result<bool> has_user_tables(Connection& conn);
  [[nodiscard]] static Result<bool> ensure_incremental_auto_vacuum_on_conn(Connection& conn);

  // ---- Backups ("backups" beside the database file) ----
  // A verified copy named "db_backup_%Y%m%d_%H%M%S.db" (mode 0600), then the folder trimmed to the
  // retention settings. Nothing (no error) when the database file does not exist.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> backup_database_file();
  // As above; the caller holds the backup file-operation lock.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> backup_database_file_locked();
  // As above from a connection the caller holds exclusively; `spare` are never trimmed.
  [[nodiscard]] Result<std::optional<std::filesystem::path>> backup_database_file_from_conn(
      Connection& conn, const std::vector<std::filesystem::path>& spare) const;
  [[nodiscard]] static Result<void> complete_backup(OnlineBackup& backup, std::string_view label);
  // "PRAGMA quick_check;" must answer exactly one row "ok" (any case).
  [[nodiscard]] static Result<void> validate_sqlite_integrity(Connection& conn);
  // The first free name "<base>.db", "<base>_1.db", ...; `counter` carries across calls.
  static std::filesystem::path next_available_backup_path(const std::filesystem::path& folder,
                                                          std::string_view base, std::uint32_t& counter);
  // Removes the oldest "*.db" entries beyond the retention limits; never the newest, never `spare`.
  static void cleanup_db_backups(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& spare,
                                 const BackupRetention& retention);
  // Removes a backup and its "-journal", "-wal" and "-shm" side files (a missing side file is
  // fine, another failure there is only logged); the error is that of removing the backup itself.
  [[nodiscard]] static std::expected<void, IoError> remove_backup_file(const std::filesystem::path& path);

  // ======== Data access ========
  //
  // Every operation below takes the connection lock itself (a failure to take it is returned
  // unchanged), holds it for its whole duration and never calls another locking operation while
  // holding it. SQLite failures are the database variant of AppError carrying SQLite's message.
  // Tools are bound to SQL as their text names. Argument order: the tool first, then ids, except
  // for the existence check and the strict single read (id, tool), whose callers are many.
  // The proxy-configuration reads are plain calls that never suspend; asynchronous callers may
  // call them directly.

  // ---- Providers: reading ----
  // One provider: none when no row has (id, tool); an undecodable row as an UnreadableEntry.
  [[nodiscard]] Result<std::optional<ProviderRead>> read_provider(AppType app, std::string_view id);
  // The tool's providers by id, ordered by COALESCE(sort_index, 999999), created_at, id (the
  // failover-only list: in_failover_queue set, ordered by sort position then id). Each provider's
  // custom endpoints are those of `provider_endpoints` (ordered by added_at, url; a repeated URL
  // keeps the last row), never those its meta text may hold. Undecodable rows are listed apart.
  // A NULL or mistyped required column, or a negative sort index, fails the whole list.
  [[nodiscard]] Result<Rows<Provider>> load_providers(AppType app, bool failover_only);
  // Strict single read: an undecodable row is an error; no row gives none. Custom endpoints are
  // those of the meta text.
  [[nodiscard]] Result<std::optional<Provider>> get_provider_by_id(std::string_view id, AppType app);
  // Whether a row (id, tool) exists; its contents are not decoded.
  [[nodiscard]] Result<bool> provider_exists(std::string_view id, AppType app);

  // ---- Providers: save and delete ----
  // Inserts or updates the row in one transaction. An existing row keeps its current flag and
  // failover flag, its stored meta text when the new meta is the same JSON, and its endpoint rows
  // (the provider's custom endpoints are written to `provider_endpoints` on insert only; never into
  // the meta text). A save that changes nothing touches no row. On failure nothing is kept.
  // Errors: "Failed to serialize settings_config: {}"; a sort index beyond the signed 64-bit range.
  [[nodiscard]] Result<void> save_provider(AppType app, const Provider& provider);
  // Deletes the row and, by cascade, its endpoint and health rows; a missing row is no error.
  [[nodiscard]] Result<void> delete_provider(AppType app, std::string_view id);

  // ---- Current provider, sort order, custom endpoints ----
  // The id of the tool's row marked current, or none (with several marked, SQLite's first).
  [[nodiscard]] Result<std::optional<std::string>> get_current_provider(AppType app);
  // In one transaction clears every current flag of the tool (OpenCode's plugin categories too)
  // and sets it on (id, tool). An id without a row leaves the tool with no current provider.
  [[nodiscard]] Result<void> set_current_provider(AppType app, std::string_view id);
  // MAX(sort_index) + 1 for the tool, 0 when none; reserves nothing.
  [[nodiscard]] Result<std::uint64_t> next_sort_index_for_app(AppType app);
  [[nodiscard]] Result<bool> has_any_provider_for_app(AppType app);
  // Stores one more endpoint row stamped now (no duplicate check, URL as given). A provider
  // without a row fails on the foreign key and stores nothing.
  [[nodiscard]] Result<void> add_custom_endpoint(AppType app, std::string_view provider_id, std::string_view url);

  // ---- OpenCode plugin categories ("omo", "omo-slim") ----
  [[nodiscard]] Result<bool> is_omo_provider_current(AppType app, std::string_view id, std::string_view category);
  // The row of (tool, category) marked current, or none. Reads id, name, settings_config,
  // category, created_at, sort_index, notes and meta (blank meta: the default record). Errors:
  // "Failed to parse {category} provider settings_config (provider_id={id}): {reason}", then the
  // same with "meta".
  [[nodiscard]] Result<std::optional<Provider>> get_current_omo_provider(AppType app, std::string_view category);
  // In one transaction clears the category's flags ("omo" and "omo-slim" clear each other) and
  // marks (id, tool, category). No such row: "Failed to set {category} provider current: provider
  // '{id}' not found in app '{tool}'", and every flag stays as it was.
  [[nodiscard]] Result<void> set_omo_provider_current(AppType app, std::string_view id, std::string_view category);

  // ---- Official seed providers (providers_seed.h) ----
  // Creates the seed (id, tool) unless its row exists; true when created. An (id, tool) pair
  // that is no seed: "unknown official seed: id={}, app_type={}", nothing touched.
  [[nodiscard]] Result<bool> ensure_official_seed_by_id(std::string_view id, AppType app);
  // Whether the tool has a provider whose id is not one of the seed ids.
  [[nodiscard]] Result<bool> has_non_official_seed_provider(AppType app);
  // Once per database (marker "official_providers_seeded" = "true" or "1"): saves every missing
  // seed at its tool's next sort index, then writes the marker "true". Returns how many were
  // created. A pass that fails keeps what it saved and leaves the marker unwritten.
  [[nodiscard]] Result<std::size_t> init_default_official_providers();

  // ---- Proxy configuration rows (claude, codex, gemini, grokbuild) ----
  // Re-creates missing default rows (INSERT OR IGNORE, in tool order; stops at the first failure).
  [[nodiscard]] Result<void> init_proxy_config_rows();
  // The proxy-wide values of the "claude" row; a missing row is re-seeded and the built-in values
  // returned.
  [[nodiscard]] Result<GlobalProxyConfig> get_global_proxy_config();
  // Writes the proxy-wide values into every row (none stored when the table is empty).
  [[nodiscard]] Result<void> update_global_proxy_config(GlobalProxyConfig config);
  // (listen_address, listen_port) of get_global_proxy_config, errors included.
  [[nodiscard]] Result<std::pair<std::string, std::uint16_t>> get_listen_config();
  // The tool's record (cached statement: read for every proxied request). A missing row: the rows
  // are re-seeded and the built-in record returned with `app_type` the tool's name.
  [[nodiscard]] Result<AppProxyConfig> get_proxy_config_for_app(AppType app);
  // (enabled, auto_failover_enabled); (false, false) on any failure or a missing row. For showing
  // the flags only: a caller that writes them back reads them with read_proxy_flags.
  std::pair<bool, bool> get_proxy_flags_sync(AppType app);
  // (enabled, auto_failover_enabled) of the tool's row; (false, false) for a tool without a row.
  // A failed read is the error, never a pair of false flags that a write would then store.
  [[nodiscard]] Result<std::pair<bool, bool>> read_proxy_flags(AppType app);
  // Writes the tool's two flags; a tool without a row stores nothing and succeeds.
  [[nodiscard]] Result<void> set_proxy_flags_sync(AppType app, bool enabled, bool auto_failover_enabled);
  // (host, port) of the "claude" row, ("127.0.0.1", 15721) on any failure (no re-seed); the
  // settings' client host, when set, replaces the host. Never fails.
  std::pair<std::string, std::uint16_t> get_proxy_client_endpoint_sync();

  // ---- Pricing source ----
  // The tool's stored `pricing_model_source`, unchecked; a missing row: re-seed, "response".
  [[nodiscard]] Result<std::string> get_pricing_model_source(AppType app);

  // ---- MCP servers ----
  // Every server by id, ordered by name then id, undecodable rows apart.
  [[nodiscard]] Result<Rows<McpServer>> get_mcp_server_rows();
  // Ids of the servers whose flag for the tool is set (unordered); claude-desktop and openclaw:
  // empty, without touching the database.
  [[nodiscard]] Result<std::vector<std::string>> mcp_server_ids_enabled_for(AppType app);

  // ---- Failover queue and profiles ----
  [[nodiscard]] Result<std::vector<FailoverQueueItem>> get_failover_queue(AppType app);
  // The queue as providers; undecodable rows skipped with the warning "故障转移队列: 跳过读不出来的 …".
  [[nodiscard]] Result<std::vector<Provider>> get_failover_providers(AppType app);
  // Ordered by sort_order (unset last), created_at, id.
  [[nodiscard]] Result<std::vector<Profile>> get_all_profiles();

  // ---- Key-value settings ----
  // The stored text, or none without a row; a NULL or non-text value is an error.
  [[nodiscard]] Result<std::optional<std::string>> get_setting(std::string_view key);
  // Insert or replace.
  [[nodiscard]] Result<void> set_setting(std::string_view key, std::string_view value);
  // The four feature records: defaults when the key is absent; a stored text that does not read
  // fails with "解析优化器配置失败: {}", "解析整流器配置失败: {}", "解析隐私过滤器配置失败: {}"
  // or "解析 Copilot 优化器配置失败: {}"; never replaced by defaults on error.
  [[nodiscard]] Result<OptimizerConfig> get_optimizer_config();
  [[nodiscard]] Result<RectifierConfig> get_rectifier_config();
  [[nodiscard]] Result<PrivacyFilterConfig> get_privacy_filter_config();
  [[nodiscard]] Result<CopilotOptimizerConfig> get_copilot_optimizer_config();

 private:
  friend class ConnectionGuard;
  friend class DurableWrites;
  friend Result<ConnectionGuard> lock_recovering(Database& db);
  Database(Connection conn, std::filesystem::path path, DatabaseOptions options);
  BackupRetention current_retention() const;
  std::filesystem::path codex_config_dir() const;

  std::mutex mutex_;
  Connection conn_;        // guarded by mutex_
  bool poisoned_ = false;  // guarded by mutex_
  int durable_holders_ = 0;  // guarded by mutex_: live DurableWrites scopes
  std::optional<std::int64_t> seen_data_version_;  // guarded by mutex_: at the last outside_commit_mark
  std::uint64_t outside_mark_ = 0;                 // guarded by mutex_
  LogCountSlot log_count_cache_;
  std::mutex writer_mutex_;
  std::unique_ptr<BatchWriter> writer_;  // guarded by writer_mutex_ until set; never replaced
  std::filesystem::path path_;
  DatabaseOptions options_;
};

// The refusal of a file whose schema version is above the supported one.
AppError newer_version_error(std::int32_t version);

// The default Codex configuration directory: <home>/.codex (the application passes the settings'
// override in DatabaseOptions::codex_config_dir).
std::filesystem::path default_codex_config_dir();

// The stored consecutive-failure count of a provider, for the health writer that holds the lock
// across this read and its own write. `st` is the caller's statement selecting
// `consecutive_failures` from `provider_health` where provider_id = ?1 AND app_type = ?2; it must
// have exactly two parameters. Returns the low 32 bits of the stored integer; no row is the
// "Query returned no rows" failure; every failure goes back unchanged.
SqlResult<std::uint32_t> query_consecutive_failures(Statement& st, std::string_view provider_id,
                                                    std::string_view app_type);

}  // namespace vevodaz::database
