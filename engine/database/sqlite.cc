/*
 * Wraps SQLite handles in owning objects and turns result codes into SqlError values. A Connection
 * prepares Statements; the cached kind share ownership of a StatementCache with it, and on
 * destruction return there or, once the cache is closed, are finalized. Column reads check index
 * and storage class before converting, so SQLite's implicit conversions do not hide a mismatch.
 * Transaction, Savepoint and OnlineBackup hold plain pointers to a Connection or a backup handle,
 * so the Connection object must stay in place while they are in use. Their destructors end work
 * that was not finished explicitly.
 */
#include "engine/database/sqlite.h"

#include <sqlite3.h>

#include <list>

#include <fmt/format.h>

#include "engine/core/work_counters.h"
#include "engine/formats/text/utf8.h"

namespace vevodaz::database {
namespace {

// Counts idle statements; those lent out are not in the list. Giving back a 17th finalizes the one
// at the back.
constexpr std::size_t kStatementCacheCapacity = 16;

// Call this before any other use of the handle, since a later call can replace the message and
// code it reads. Without a handle, the text and code come from rc alone.
SqlError error_from_handle(sqlite3* db, int rc) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  // sqlite3_errmsg describes the most recent failure of the handle; fall back to the code's text.
  std::string text = msg && *msg ? msg : sqlite3_errstr(rc);
  return SqlError::sqlite(db ? sqlite3_extended_errcode(db) : rc, std::move(text));
}

std::string_view storage_name(int type) {
  switch (type) {
    case SQLITE_NULL: return "Null";
    case SQLITE_INTEGER: return "Integer";
    case SQLITE_FLOAT: return "Real";
    case SQLITE_TEXT: return "Text";
    default: return "Blob";
  }
}

}  // namespace

// Statements kept for reuse, most recently used first. Shared with the statements it lends out so
// a statement dropped after its connection closed simply finalizes.
class StatementCache {
 public:
  // Removes the entry it returns, so one statement is never lent to two holders. If the same SQL
  // is requested again meanwhile, the caller prepares another, and both may later sit here under
  // equal keys.
  sqlite3_stmt* take(std::string_view sql) {
    for (auto it = entries_.begin(); it != entries_.end(); ++it) {
      if (it->first == sql) {
        sqlite3_stmt* st = it->second;
        entries_.erase(it);
        return st;
      }
    }
    return nullptr;
  }
  void give_back(std::string key, sqlite3_stmt* st) {
    if (closed_) {
      sqlite3_finalize(st);
      return;
    }
    // Reset ends the statement's read, which could otherwise keep a lock while it sits idle. It
    // leaves bindings alone, so they are cleared separately to keep old values out of the next
    // use.
    sqlite3_reset(st);
    sqlite3_clear_bindings(st);
    entries_.emplace_front(std::move(key), st);
    while (entries_.size() > kStatementCacheCapacity) {
      sqlite3_finalize(entries_.back().second);
      entries_.pop_back();
    }
  }
  void clear() {
    for (auto& [sql, st] : entries_) sqlite3_finalize(st);
    entries_.clear();
  }
  // Statements still lent out are not touched; the flag makes give_back finalize them when they
  // come home.
  void close() {
    clear();
    closed_ = true;
  }

 private:
  std::list<std::pair<std::string, sqlite3_stmt*>> entries_;
  bool closed_ = false;
};

// ---- Statement ----

Statement::Statement(sqlite3_stmt* stmt, std::shared_ptr<StatementCache> cache, std::string key)
    : stmt_(stmt), cache_(std::move(cache)), key_(std::move(key)) {}

// Nulling other's stmt_ makes its destructor return early, so the handle has one owner.
Statement::Statement(Statement&& other) noexcept
    : stmt_(std::exchange(other.stmt_, nullptr)), cache_(std::move(other.cache_)), key_(std::move(other.key_)) {}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    Statement old(std::move(other));  // takes other's statement; releases ours on scope exit
    std::swap(stmt_, old.stmt_);
    std::swap(cache_, old.cache_);
    std::swap(key_, old.key_);
  }
  return *this;
}

Statement::~Statement() {
  if (!stmt_) return;
  if (cache_) cache_->give_back(std::move(key_), stmt_);
  else sqlite3_finalize(stmt_);
  stmt_ = nullptr;
}

// The connection is looked up through the statement, so a Statement needs no pointer to its
// Connection.
SqlStatus Statement::check_bind(int rc) const {
  if (rc == SQLITE_OK) return {};
  return std::unexpected(error_from_handle(sqlite3_db_handle(stmt_), rc));
}

// SQLITE_TRANSIENT makes SQLite copy the bytes, so the caller's buffer may go away after the call.
// The explicit length means no terminator is needed. A view whose data() is null binds NULL, not
// an empty string.
SqlStatus Statement::bind(int index, std::string_view text) {
  return check_bind(sqlite3_bind_text64(stmt_, index, text.data(), text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
SqlStatus Statement::bind(int index, std::int64_t value) { return check_bind(sqlite3_bind_int64(stmt_, index, value)); }
SqlStatus Statement::bind(int index, double value) { return check_bind(sqlite3_bind_double(stmt_, index, value)); }
SqlStatus Statement::bind_null(int index) { return check_bind(sqlite3_bind_null(stmt_, index)); }

SqlResult<bool> Statement::step() {
  work_counters::count_sqlite_step();
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The error is captured before the reset, which is another call on the same handle. The reset
  // then leaves the statement ready to run again.
  auto err = error_from_handle(sqlite3_db_handle(stmt_), rc);
  sqlite3_reset(stmt_);
  return std::unexpected(std::move(err));
}

SqlResult<int> Statement::execute() {
  for (;;) {
    auto r = step();
    if (!r) return std::unexpected(std::move(r).error());
    if (!*r) break;
  }
  // SQLite keeps this count per connection and updates it for INSERT, UPDATE and DELETE, so the
  // value is meaningful after those statements.
  int changes = sqlite3_changes(sqlite3_db_handle(stmt_));
  sqlite3_reset(stmt_);
  return changes;
}

void Statement::reset() { sqlite3_reset(stmt_); }

int Statement::column_count() const { return sqlite3_column_count(stmt_); }

std::optional<std::string> Statement::column_name(int index) const {
  const char* name = sqlite3_column_name(stmt_, index);
  if (!name) return std::nullopt;
  return std::string(name);
}

// SQLite leaves column reads outside the row undefined, so they are refused here: with 3 columns,
// indexes 0 to 2 pass, while -1 and 3 fail.
SqlStatus Statement::check_index(int index) const {
  if (index < 0 || index >= sqlite3_column_count(stmt_)) {
    return std::unexpected(SqlError{SqlError::Kind::kInvalidIndex, 0, index, {},
                                    fmt::format("Invalid column index: {}", index)});
  }
  return {};
}

// Expects a checked index. A NULL in column 1 named "installed" gives "Invalid column type Null at
// index: 1, name: installed".
SqlError Statement::type_error(int index) const {
  return SqlError{SqlError::Kind::kInvalidType, 0, index, {},
                  fmt::format("Invalid column type {} at index: {}, name: {}",
                              storage_name(sqlite3_column_type(stmt_, index)), index,
                              column_name(index).value_or("?"))};
}

SqlResult<std::string_view> Statement::storage_class(int index) const {
  if (auto c = check_index(index); !c) return std::unexpected(std::move(c).error());
  return storage_name(sqlite3_column_type(stmt_, index));
}

bool Statement::is_null(int index) const { return sqlite3_column_type(stmt_, index) == SQLITE_NULL; }

SqlResult<std::string> Statement::text(int index) const {
  if (auto c = check_index(index); !c) return std::unexpected(std::move(c).error());
  // Checked first because sqlite3_column_text would convert an integer 5 to "5" instead of
  // failing.
  if (sqlite3_column_type(stmt_, index) != SQLITE_TEXT) return std::unexpected(type_error(index));
  // The text is fetched before its byte count, since fetching may convert the encoding and change
  // the length. The pointer lasts only until the statement moves on, hence the copy.
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, index));
  std::string value(p ? p : "", static_cast<std::size_t>(sqlite3_column_bytes(stmt_, index)));
  if (!formats::text::is_valid_utf8(value)) {
    return std::unexpected(SqlError::conversion(
        index, "Text", fmt::format("Conversion error from type Text at index: {}, invalid utf-8 sequence", index)));
  }
  return value;
}

SqlResult<std::optional<std::string>> Statement::optional_text(int index) const {
  if (auto c = check_index(index); !c) return std::unexpected(std::move(c).error());
  // NULL is handled here because text() would reject it; other values take text()'s type and UTF-8
  // checks.
  if (sqlite3_column_type(stmt_, index) == SQLITE_NULL) return std::optional<std::string>();
  auto t = text(index);
  if (!t) return std::unexpected(std::move(t).error());
  return std::optional<std::string>(std::move(*t));
}

SqlResult<std::int64_t> Statement::int64(int index) const {
  if (auto c = check_index(index); !c) return std::unexpected(std::move(c).error());
  if (sqlite3_column_type(stmt_, index) != SQLITE_INTEGER) return std::unexpected(type_error(index));
  return static_cast<std::int64_t>(sqlite3_column_int64(stmt_, index));
}

SqlResult<std::int32_t> Statement::int32(int index) const {
  auto v = int64(index);
  if (!v) return std::unexpected(std::move(v).error());
  // Refuses rather than truncates: 2147483647 passes, 2147483648 gives kOutOfRange.
  if (*v < INT32_MIN || *v > INT32_MAX) {
    return std::unexpected(SqlError{SqlError::Kind::kOutOfRange, 0, index, {},
                                    fmt::format("Integer {} out of range at index {}", *v, index)});
  }
  return static_cast<std::int32_t>(*v);
}

SqlResult<bool> Statement::boolean(int index) const {
  auto v = int64(index);
  if (!v) return std::unexpected(std::move(v).error());
  return *v != 0;
}

SqlResult<double> Statement::real(int index) const {
  if (auto c = check_index(index); !c) return std::unexpected(std::move(c).error());
  switch (sqlite3_column_type(stmt_, index)) {
    case SQLITE_FLOAT: return sqlite3_column_double(stmt_, index);
    // Integers are accepted because a column without REAL affinity may store 3 rather than 3.0.
    // Beyond 2^53 the conversion can round.
    case SQLITE_INTEGER: return static_cast<double>(sqlite3_column_int64(stmt_, index));
    default: return std::unexpected(type_error(index));
  }
}

// ---- Connection ----

struct Connection::State {
  sqlite3* db = nullptr;
  std::shared_ptr<StatementCache> cache = std::make_shared<StatementCache>();
  // Held on the heap because SQLite keeps its raw address, which must not change when the
  // Connection moves.
  std::unique_ptr<UpdateHook> hook;

  // Idle statements are finalized before the handle closes. sqlite3_close_v2 tolerates statements
  // still lent out and frees the database once the last is finalized. The hook is destroyed after
  // this body, so it outlives the close call.
  ~State() {
    cache->close();
    if (db) sqlite3_close_v2(db);
  }
};

Connection::Connection(std::unique_ptr<State> state) : state_(std::move(state)) {}
Connection::Connection(Connection&&) noexcept = default;
Connection& Connection::operator=(Connection&&) noexcept = default;
Connection::~Connection() = default;

SqlResult<Connection> Connection::open(const std::filesystem::path& path, int flags) {
  const std::string& native = path.native();
  // c_str() would end at the NUL, so a path "a\0b" would open "a" instead.
  if (native.find('\0') != std::string::npos) {
    return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "path contains an interior nul byte"));
  }
  auto state = std::make_unique<State>();
  int rc = sqlite3_open_v2(native.c_str(), &state->db, flags, nullptr);
  if (rc != SQLITE_OK) {
    // SQLite can supply a handle even when opening fails. Its message is read here, before state's
    // destructor closes it.
    auto err = error_from_handle(state->db, rc);
    return std::unexpected(std::move(err));
  }
  // From here on calls return extended codes, whose low 8 bits are the primary code: 517 is a form
  // of busy, since 517 & 255 is 5.
  sqlite3_extended_result_codes(state->db, 1);
  return Connection(std::move(state));
}

// Null after close() or after the connection was moved from; the other methods use this as their
// open check.
sqlite3* Connection::handle() const { return state_ ? state_->db : nullptr; }

SqlStatus Connection::execute_batch(std::string_view sql) {
  if (!handle()) return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "connection is closed"));
  // sqlite3_exec needs a terminated string, which a string_view does not guarantee. The whole
  // batch counts as one step.
  std::string text(sql);
  work_counters::count_sqlite_step();
  int rc = sqlite3_exec(state_->db, text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return std::unexpected(error_from_handle(state_->db, rc));
  return {};
}

SqlResult<Statement> Connection::prepare(std::string_view sql) {
  if (!handle()) return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "connection is closed"));
  sqlite3_stmt* st = nullptr;
  const char* tail = nullptr;
  // SQLite compiles just the first statement and tail is not examined, so text with several
  // statements belongs in execute_batch.
  int rc = sqlite3_prepare_v2(state_->db, sql.data(), static_cast<int>(sql.size()), &st, &tail);
  if (rc != SQLITE_OK) return std::unexpected(error_from_handle(state_->db, rc));
  // Empty or comment-only text compiles successfully to a null statement, which is turned into an
  // error here.
  if (!st) return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "not an SQL statement"));
  return Statement(st, nullptr, {});
}

SqlResult<Statement> Connection::prepare_cached(std::string_view sql) {
  if (!handle()) return std::unexpected(SqlError::sqlite(SQLITE_MISUSE, "connection is closed"));
  if (sqlite3_stmt* st = state_->cache->take(sql)) return Statement(st, state_->cache, std::string(sql));
  auto fresh = prepare(sql);
  if (!fresh) return fresh;
  // Takes the handle out of the uncached wrapper so that its destructor does not finalize it, then
  // wraps it again with the cache and key. It enters the cache when that Statement is dropped.
  sqlite3_stmt* st = std::exchange(fresh->stmt_, nullptr);
  return Statement(st, state_->cache, std::string(sql));
}

// A closed connection reports true, which lets Transaction::rollback finish without running SQL on
// it.
bool Connection::is_autocommit() const { return !handle() || sqlite3_get_autocommit(state_->db) != 0; }

std::int64_t Connection::changes() const { return handle() ? sqlite3_changes64(state_->db) : 0; }

std::string Connection::last_error_message() const { return handle() ? sqlite3_errmsg(state_->db) : ""; }

namespace {
// SQLite takes a plain function pointer, so the std::function travels through arg. The row id is
// not passed on.
void update_hook_trampoline(void* arg, int op, const char* db, const char* table, sqlite3_int64) {
  auto* hook = static_cast<UpdateHook*>(arg);
  (*hook)(op, db ? db : "", table ? table : "");
}
}  // namespace

void Connection::set_update_hook(UpdateHook hook) {
  if (!handle()) return;
  if (!hook) {
    // Unregisters before freeing, so SQLite never holds a pointer to a destroyed hook.
    sqlite3_update_hook(state_->db, nullptr, nullptr);
    state_->hook.reset();
    return;
  }
  auto owned = std::make_unique<UpdateHook>(std::move(hook));
  sqlite3_update_hook(state_->db, &update_hook_trampoline, owned.get());
  state_->hook = std::move(owned);  // the previous hook is released only after SQLite let go of it
}

SqlStatus Connection::close() {
  if (!handle()) return {};
  state_->cache->close();
  // Unlike the close in the destructor, sqlite3_close fails as busy while a statement is still
  // held. The handle then stays open and close() can be repeated, but the cache remains closed, so
  // returned statements are finalized.
  int rc = sqlite3_close(state_->db);
  if (rc != SQLITE_OK) return std::unexpected(error_from_handle(state_->db, rc));
  state_->db = nullptr;
  return {};
}

// ---- Transaction ----

SqlResult<Transaction> Transaction::begin(Connection& conn) {
  if (auto r = conn.execute_batch("BEGIN DEFERRED"); !r) return std::unexpected(std::move(r).error());
  return Transaction(conn);
}

Transaction::~Transaction() {
  if (conn_) (void)rollback();
}

SqlStatus Transaction::commit() {
  if (!conn_) return {};
  auto r = conn_->execute_batch("COMMIT");
  // A failed COMMIT, for example when busy, keeps conn_, so the caller can retry or the destructor
  // rolls back. After success, later commit or rollback calls do nothing.
  if (r) conn_ = nullptr;
  return r;
}

SqlStatus Transaction::rollback() {
  if (!conn_) return {};
  Connection* c = std::exchange(conn_, nullptr);
  // SQLite ends the transaction by itself on some errors, such as a full disk, and a ROLLBACK
  // would then fail for lack of one.
  if (c->is_autocommit()) return {};
  return c->execute_batch("ROLLBACK");
}

// ---- Savepoint ----

SqlResult<Savepoint> Savepoint::open(Connection& conn, std::string_view name) {
  if (auto r = conn.execute_batch(fmt::format("SAVEPOINT {};", name)); !r) return std::unexpected(std::move(r).error());
  return Savepoint(conn, std::string(name));
}

Savepoint::~Savepoint() { rollback(); }

// Inside a transaction this folds the changes into it; for an outermost savepoint SQLite treats
// the release as a commit. On failure conn_ stays set, so the destructor still rolls back.
SqlStatus Savepoint::release() {
  if (!conn_) return {};
  auto r = conn_->execute_batch(fmt::format("RELEASE {};", name_));
  if (r) conn_ = nullptr;
  return r;
}

// ROLLBACK TO undoes the changes but leaves the savepoint on SQLite's stack, so the RELEASE is
// needed to remove it. Clearing conn_ first limits this to one attempt.
void Savepoint::rollback() {
  if (!conn_) return;
  Connection* c = std::exchange(conn_, nullptr);
  (void)c->execute_batch(fmt::format("ROLLBACK TO {}; RELEASE {};", name_, name_));
}

// ---- OnlineBackup ----

SqlResult<OnlineBackup> OnlineBackup::start(Connection& dest, Connection& source) {
  sqlite3_backup* b = sqlite3_backup_init(dest.handle(), "main", source.handle(), "main");
  // sqlite3_backup_init records its failure on the destination handle, even when the source caused
  // it.
  if (!b) return std::unexpected(error_from_handle(dest.handle(), sqlite3_errcode(dest.handle())));
  return OnlineBackup(b, &dest);
}

OnlineBackup::~OnlineBackup() {
  if (backup_) sqlite3_backup_finish(backup_);
}

int OnlineBackup::step(int pages) { return backup_ ? sqlite3_backup_step(backup_, pages) : SQLITE_MISUSE; }

// Clearing backup_ keeps the destructor from finishing it twice. A second call returns SQLITE_OK,
// not the first result, so keep that one.
int OnlineBackup::finish() {
  if (!backup_) return SQLITE_OK;
  return sqlite3_backup_finish(std::exchange(backup_, nullptr));
}

// Ask before using the destination for anything else: once its latest code differs from the given
// one, just the generic text is returned.
std::string OnlineBackup::message_for(int code) const {
  // The destination handle carries the backup's error message; the code's own text otherwise.
  if (dest_ && dest_->handle() && sqlite3_errcode(dest_->handle()) == code) return sqlite3_errmsg(dest_->handle());
  return sqlite3_errstr(code);
}

}  // namespace vevodaz::database
