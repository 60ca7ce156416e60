// A thin RAII layer over the SQLite C API: one connection, prepared statements (with a small LRU
// cache keyed by SQL text), storage-class-checked column reads, explicit transactions and named
// savepoints that roll back unless finished, the update hook and the online backup.
//
//   auto conn = Connection::open(path);                     // std::expected<Connection, SqlError>
//   auto st = conn->prepare("SELECT id, name FROM providers WHERE app_type = ?1");
//   st->bind(1, "claude");
//   while (auto row = st->step(); row && *row) {
//     auto id = st->text(0);                                // fails unless the value is TEXT
//   }
//   auto tx = Transaction::begin(*conn);                    // "BEGIN DEFERRED"
//   ...; tx->commit();                                      // dropped uncommitted: ROLLBACK
//
// Nothing here is thread-safe: a connection and its statements belong to whoever holds the
// database lock. A statement must not outlive the connection that prepared it. The SQLite header
// stays out of this file; only the opaque handle types are named.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

struct sqlite3;
struct sqlite3_stmt;
struct sqlite3_backup;

namespace vevodaz::database {

// A failure of the database library or of reading a column. `message` is the display text:
// SQLite's own message for SQLite failures.
struct SqlError {
  enum class Kind {
    kSqlite,              // SQLite returned an error code
    kInvalidType,         // NULL or another storage class where a type was required
    kInvalidIndex,        // no such column
    kOutOfRange,          // an integer that does not fit the requested width
    kConversion,          // the storage class is right but the value does not convert (bad UTF-8, bad JSON)
    kNoRows,              // a single-row query returned nothing
  };
  Kind kind = Kind::kSqlite;
  int code = 0;           // SQLite's (extended) result code for kSqlite
  int column = -1;        // the column for read failures
  std::string storage;    // storage class name for kConversion ("Text")
  std::string message;

  static SqlError sqlite(int code, std::string message) { return {Kind::kSqlite, code, -1, {}, std::move(message)}; }
  static SqlError conversion(int column, std::string storage, std::string message) {
    return {Kind::kConversion, 0, column, std::move(storage), std::move(message)};
  }
};

template <typename T>
using SqlResult = std::expected<T, SqlError>;
using SqlStatus = std::expected<void, SqlError>;

// Open flags: read-write, create, URI names, no SQLite-internal mutex (0x8046).
inline constexpr int kDefaultOpenFlags = 0x00000002 | 0x00000004 | 0x00000040 | 0x00008000;

class StatementCache;

// A prepared statement. Cached statements (from Connection::prepare_cached) go back to the cache,
// reset and unbound, when dropped; others are finalized.
class Statement {
 public:
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;
  ~Statement();

  // Parameters are 1-based, as in the SQL text (?1, ?2, ...).
  SqlStatus bind(int index, std::string_view text);
  SqlStatus bind(int index, const char* text) { return bind(index, std::string_view(text)); }
  SqlStatus bind(int index, const std::string& text) { return bind(index, std::string_view(text)); }
  SqlStatus bind(int index, std::int64_t value);
  SqlStatus bind(int index, int value) { return bind(index, static_cast<std::int64_t>(value)); }
  SqlStatus bind(int index, bool value) { return bind(index, static_cast<std::int64_t>(value ? 1 : 0)); }
  SqlStatus bind(int index, double value);
  SqlStatus bind_null(int index);
  template <typename T>
  SqlStatus bind(int index, const std::optional<T>& value) {
    return value ? bind(index, *value) : bind_null(index);
  }
  template <typename... A>
  SqlStatus bind_all(const A&... values) {
    int index = 0;
    SqlStatus status;
    ((status = status ? bind(++index, values) : status), ...);
    return status;
  }

  // Advances to the next row: true when a row is available, false when the statement is done.
  SqlResult<bool> step();
  // Runs the statement to its end, ignoring rows; returns the number of rows it changed.
  SqlResult<int> execute();
  // Rewinds the statement so it can run again (bindings stay).
  void reset();

  // Column reads of the current row, checked against SQLite's storage class (0-based index).
  int column_count() const;
  // The column's name, or nothing when the statement cannot name it.
  std::optional<std::string> column_name(int index) const;
  // "Null", "Integer", "Real", "Text" or "Blob".
  SqlResult<std::string_view> storage_class(int index) const;
  bool is_null(int index) const;
  SqlResult<std::string> text(int index) const;          // TEXT only, valid UTF-8 (else kConversion)
  SqlResult<std::optional<std::string>> optional_text(int index) const;  // NULL or TEXT
  SqlResult<std::int64_t> int64(int index) const;        // INTEGER only
  SqlResult<std::int32_t> int32(int index) const;        // INTEGER within 32 bits
  SqlResult<bool> boolean(int index) const;              // INTEGER, non-zero is true
  SqlResult<double> real(int index) const;               // REAL or INTEGER

  sqlite3_stmt* handle() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::string key);
  SqlStatus check_bind(int rc) const;
  SqlStatus check_index(int index) const;
  SqlError type_error(int index) const;

  sqlite3_stmt* stmt_ = nullptr;
  std::shared_ptr<StatementCache> cache_;  // set for cached statements
  std::string key_;
};

// Called for each row an INSERT, UPDATE or DELETE changes: operation code (18 insert, 23 update,
// 9 delete), database name, table name. Runs on the writing thread inside the statement; must not
// use the connection.
using UpdateHook = std::function<void(int op, std::string_view database, std::string_view table)>;

class Connection {
 public:
  // Opens (or creates, with the default flags) the database file. A path holding a NUL byte is
  // refused before SQLite sees it.
  [[nodiscard]] static SqlResult<Connection> open(const std::filesystem::path& path, int flags = kDefaultOpenFlags);

  Connection(Connection&&) noexcept;
  Connection& operator=(Connection&&) noexcept;
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  ~Connection();

  // Runs one statement with positional parameters, ignoring any rows; returns the changed rows.
  template <typename... A>
  SqlResult<int> execute(std::string_view sql, const A&... params) {
    auto st = prepare(sql);
    if (!st) return std::unexpected(std::move(st).error());
    if (auto b = st->bind_all(params...); !b) return std::unexpected(std::move(b).error());
    return st->execute();
  }
  // Runs every statement of `sql` in order, stopping at the first failure.
  SqlStatus execute_batch(std::string_view sql);

  [[nodiscard]] SqlResult<Statement> prepare(std::string_view sql);
  // Like prepare, but reuses a statement of the same text kept from an earlier call (the least
  // recently used of more than 16 are finalized).
  [[nodiscard]] SqlResult<Statement> prepare_cached(std::string_view sql);

  // False while a transaction (or savepoint) is open.
  bool is_autocommit() const;
  std::int64_t changes() const;
  std::string last_error_message() const;

  // Replaces the update hook (an empty function removes it).
  void set_update_hook(UpdateHook hook);

  // Finalizes cached statements and closes. Later calls on the connection fail.
  SqlStatus close();

  sqlite3* handle() const;

 private:
  struct State;
  explicit Connection(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// "BEGIN DEFERRED"; rolled back when dropped without commit().
class Transaction {
 public:
  [[nodiscard]] static SqlResult<Transaction> begin(Connection& conn);
  Transaction(Transaction&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  SqlStatus commit();
  SqlStatus rollback();

 private:
  explicit Transaction(Connection& conn) : conn_(&conn) {}
  Connection* conn_;
};

// "SAVEPOINT name;"; when dropped without release(), "ROLLBACK TO name; RELEASE name;" runs and
// its failure is ignored. The name is a program constant (a plain identifier).
class Savepoint {
 public:
  [[nodiscard]] static SqlResult<Savepoint> open(Connection& conn, std::string_view name);
  Savepoint(Savepoint&& other) noexcept : conn_(std::exchange(other.conn_, nullptr)), name_(std::move(other.name_)) {}
  Savepoint& operator=(Savepoint&&) = delete;
  ~Savepoint();
  SqlStatus release();
  // Undoes everything since open and ends the savepoint; failures are ignored.
  void rollback();
  const std::string& name() const { return name_; }

 private:
  Savepoint(Connection& conn, std::string name) : conn_(&conn), name_(std::move(name)) {}
  Connection* conn_;
  std::string name_;
};

// SQLite's online backup from the main database of `source` into the main database of `dest`.
class OnlineBackup {
 public:
  [[nodiscard]] static SqlResult<OnlineBackup> start(Connection& dest, Connection& source);
  OnlineBackup(OnlineBackup&& other) noexcept
      : backup_(std::exchange(other.backup_, nullptr)), dest_(other.dest_) {}
  OnlineBackup& operator=(OnlineBackup&&) = delete;
  ~OnlineBackup();
  // One step of `pages` pages (-1: all); returns SQLite's result code.
  int step(int pages);
  // Ends the backup; returns SQLite's result code of the whole backup.
  int finish();
  // The message SQLite gives for a result code of this backup.
  std::string message_for(int code) const;

 private:
  OnlineBackup(sqlite3_backup* b, Connection* dest) : backup_(b), dest_(dest) {}
  sqlite3_backup* backup_;
  Connection* dest_;
};

// SQLite result codes the callers compare against, without the SQLite header.
inline constexpr int kSqliteOk = 0;
inline constexpr int kSqliteBusy = 5;
inline constexpr int kSqliteLocked = 6;
inline constexpr int kSqliteDone = 101;

}  // namespace vevodaz::database
