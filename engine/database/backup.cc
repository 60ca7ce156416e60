// Verified database backups into the "backups" folder beside the database file, and their trimming.
#include "engine/database/backup.h"

#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "engine/core/log.h"
#include "engine/database/database.h"
#include "engine/database/private_files.h"
#include "engine/database/schema_util.h"
#include "engine/platform/dir_entries.h"

namespace vevodaz::database {

namespace {

constexpr std::string_view kBackupLog = "vevodaz_lib::database::backup";
constexpr std::string_view kBackupLabel = "创建数据库安全备份";

// Formats local time to the second, such as 20250101_000000. Two backups in one second therefore
// get the same text, and the counter in next_available_backup_path tells them apart.
std::string local_timestamp() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  ::localtime_r(&now, &tm);
  char buf[32];
  std::size_t n = std::strftime(buf, sizeof buf, "%Y%m%d_%H%M%S", &tm);
  return std::string(buf, n);
}

// Reports only whether stat succeeds: symbolic links are followed, read permission is not tested,
// and a failure of any kind counts as false.
bool path_readable(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0;
}

// Deletes the temporary copy on every path that does not move it into place.
class TempFile {
 public:
  explicit TempFile(std::filesystem::path p) : path_(std::move(p)) {}
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
  ~TempFile() {
    if (!path_.empty()) {
      ::unlink(path_.c_str());
      // SQLite names its side files by appending to the full database name, so the copy's are
      // "….tmp-wal" and so on. Those that do not exist just make unlink fail, which is ignored.
      for (const char* suffix : {"-journal", "-wal", "-shm"}) ::unlink((path_.native() + suffix).c_str());
    }
  }
  const std::filesystem::path& path() const { return path_; }
  // The empty path is the destructor's sign that nothing is left to delete. path() is empty from
  // here on, so read it before this call.
  void disarm() { path_.clear(); }

 private:
  std::filesystem::path path_;
};

// Creates ".vevodaz-backup-XXXXXX.tmp" in `folder` exclusively, 0600.
std::expected<std::filesystem::path, std::error_code> create_temp_file(const std::filesystem::path& folder) {
  std::string pattern = (folder / ".vevodaz-backup-XXXXXX.tmp").native();
  // mkstemps replaces the six X's inside `pattern` itself; the 4 is the length of ".tmp", which it
  // leaves in place.
  int fd = ::mkstemps(pattern.data(), 4);
  if (fd < 0) return std::unexpected(std::error_code(errno, std::generic_category()));
  ::fchmod(fd, 0600);
  ::close(fd);
  return std::filesystem::path(pattern);
}

// Renames without replacing an existing target; EEXIST when the target is taken.
int rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return 0;
  int err = errno;
  // Only these two errors mean that the flag or the call is unsupported. Others, EEXIST included,
  // go straight back, because the caller picks a new name on EEXIST.
  if (err != EINVAL && err != ENOSYS) return err;
  // File systems without RENAME_NOREPLACE: a hard link fails on an existing target.
  if (::link(from.c_str(), to.c_str()) != 0) return errno;
  ::unlink(from.c_str());
  return 0;
}

// Resolves both paths so that different spellings or symbolic links to one file compare equal. If
// either cannot be resolved, for example because it does not exist, the paths are compared as
// written.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b) {
  std::error_code ea, eb;
  auto ca = std::filesystem::canonical(a, ea);
  auto cb = std::filesystem::canonical(b, eb);
  if (ea || eb) return a == b;
  return ca == cb;
}

}  // namespace

Result<std::optional<std::filesystem::path>> Database::backup_database_file() {
  // Lock order: the file operation lock first, then the connection lock inside
  // backup_database_file_locked.
  auto file_guard = sync_utils::lock_file_operation(BACKUP_FILE_OPERATION_LOCK);
  return backup_database_file_locked();
}

// The caller must already hold BACKUP_FILE_OPERATION_LOCK. The connection stays locked through
// copy, check and trimming.
Result<std::optional<std::filesystem::path>> Database::backup_database_file_locked() {
  VZ_TRY(auto guard, lock_recovering(*this));
  return backup_database_file_from_conn(*guard, {});
}

Result<void> Database::complete_backup(OnlineBackup& backup, std::string_view label) {
  // -1 asks for all remaining pages in one call, so Done is the only result that means a whole
  // copy. Ok would mean that pages are left, and is an error here.
  int rc = backup.step(-1);
  // The low byte is SQLite's primary code, so extended codes take the same branch: 261, a busy
  // variant, gives 5, plain busy.
  switch (rc & 0xff) {
    case kSqliteDone: return {};
    case kSqliteOk: return std::unexpected(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 More", label)));
    case kSqliteBusy: return std::unexpected(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 Busy", label)));
    case kSqliteLocked:
      return std::unexpected(AppError::database(fmt::format("{}未完成: SQLite Backup 返回 Locked", label)));
    default: return std::unexpected(AppError::database(fmt::format("{}失败: {}", label, backup.message_for(rc))));
  }
}

// quick_check answers a single row "ok" for a sound database and otherwise rows describing the
// problems, which are gathered into one error message.
Result<void> Database::validate_sqlite_integrity(Connection& conn) {
  auto fail = [](const SqlError& e) { return detail::db_error("检查数据库完整性失败", e); };
  auto st = conn.prepare("PRAGMA quick_check;");
  if (!st) return std::unexpected(fail(st.error()));
  std::vector<std::string> lines;
  for (;;) {
    auto row = st->step();
    if (!row) return std::unexpected(fail(row.error()));
    if (!*row) break;
    auto text = st->text(0);
    if (!text) return std::unexpected(fail(text.error()));
    lines.push_back(std::move(*text));
  }
  auto is_ok = [](std::string_view s) {
    return s.size() == 2 && (s[0] == 'o' || s[0] == 'O') && (s[1] == 'k' || s[1] == 'K');
  };
  // No rows at all is a failure too, as is "ok" accompanied by other rows.
  if (lines.size() == 1 && is_ok(lines[0])) return {};
  std::string detail;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (i) detail += "; ";
    detail += lines[i];
  }
  return std::unexpected(AppError::localized("backup.db.integrity_failed",
                                             fmt::format("数据库备份完整性检查失败: {}", detail),
                                             fmt::format("Database backup integrity check failed: {}", detail)));
}

// Tries base.db, base_1.db, base_2.db and so on. `counter` is left one past the returned name, so
// a repeated call moves on: with the first two taken and counter 0, it returns base_2.db and
// leaves 3.
std::filesystem::path Database::next_available_backup_path(const std::filesystem::path& folder, std::string_view base,
                                                           std::uint32_t& counter) {
  for (;;) {
    std::string stem = counter == 0 ? std::string(base) : fmt::format("{}_{}", base, counter);
    ++counter;
    auto candidate = folder / fmt::format("{}.db", stem);
    struct stat st {};
    // lstat makes a dangling symbolic link count as taken. The answer is only a candidate, since
    // the name can be taken before it is used; rename_no_replace settles that.
    if (::lstat(candidate.c_str(), &st) != 0) return candidate;
  }
}

// The main file goes first, and if that fails its side files are left alone. A side file that
// cannot be deleted is only logged, so the caller still counts the backup as removed.
std::expected<void, IoError> Database::remove_backup_file(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return std::unexpected(IoError::from_errno(errno));
  for (const char* suffix : {"-journal", "-wal", "-shm"}) {
    std::filesystem::path side = path.native() + suffix;
    if (::unlink(side.c_str()) != 0 && errno != ENOENT) {
      auto err = IoError::from_errno(errno);
      log::get(kBackupLog)->warn("删除数据库备份旁路文件失败 {}: {}", path_display(side), err.to_string());
    }
  }
  return {};
}

void Database::cleanup_db_backups(const std::filesystem::path& folder, const std::vector<std::filesystem::path>& spare,
                                  const BackupRetention& retention) {
  // Unset means 10, and 0 is raised to 1.
  std::uint64_t retain = !retention.retain_count ? 10 : *retention.retain_count == 0 ? 1 : *retention.retain_count;
  std::optional<std::uint64_t> cap;
  // Widened to 64 bits before multiplying, as 4096 MB is already 4294967296 bytes. Zero or unset
  // means no size limit.
  if (retention.max_total_mb && *retention.max_total_mb > 0) cap = std::uint64_t{*retention.max_total_mb} * 1048576;

  struct Candidate {
    std::filesystem::path path;
    std::optional<std::timespec> modified;
    std::uint64_t size;
  };
  std::vector<Candidate> candidates;
  // An entry that cannot be read is passed over: the others are still pruned.
  auto entries = platform::read_dir_entries(folder);
  if (!entries) return;
  if (entries->unreadable > 0) {
    log::get(kBackupLog)->warn("数据库备份目录有 {} 个条目读不出来，已跳过", entries->unreadable);
  }
  for (const auto& p : entries->paths) {
    // The match is exact and case-sensitive, so temporary ".tmp" copies and "-wal" files are not
    // candidates. Any name ending in ".db" is, whatever its prefix.
    if (p.extension() != ".db") continue;
    struct stat st {};
    Candidate c{p, std::nullopt, 0};
    if (::lstat(p.c_str(), &st) == 0) {
      c.modified = st.st_mtim;
      c.size = static_cast<std::uint64_t>(st.st_size);
    }
    candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return;
  std::stable_sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    // Entries without a readable time sort before the rest and are tried first.
    if (!a.modified || !b.modified) return !a.modified && b.modified;
    if (a.modified->tv_sec != b.modified->tv_sec) return a.modified->tv_sec < b.modified->tv_sec;
    return a.modified->tv_nsec < b.modified->tv_nsec;
  });
  const std::filesystem::path newest = candidates.back().path;
  std::uint64_t count = candidates.size();
  std::uint64_t total = 0;
  for (const auto& c : candidates) total += c.size;

  for (const auto& c : candidates) {
    // Deletes oldest first until both limits hold. Three backups of 614400 bytes under a 1 MB cap
    // total 1843200; one deletion leaves 1228800, still above 1048576, and a second leaves 614400,
    // which ends the loop.
    bool over = count > retain || (cap && total > *cap);
    if (!over) break;
    // The newest backup stays even when it alone exceeds the cap. Skipped entries remain in
    // `count` and `total`, so younger ones may be deleted in their place.
    if (c.path == newest) continue;
    if (std::any_of(spare.begin(), spare.end(), [&](const auto& s) { return same_path(c.path, s); })) continue;
    if (auto r = remove_backup_file(c.path); !r) {
      log::get(kBackupLog)->warn("删除旧数据库备份失败 {}: {}", path_display(c.path), r.error().to_string());
      continue;
    }
    --count;
    total = total > c.size ? total - c.size : 0;
  }
}

// Works on a connection the caller already has locked, so it takes no lock itself. `spare` lists
// further backups that trimming must not delete.
Result<std::optional<std::filesystem::path>> Database::backup_database_file_from_conn(
    Connection& conn, const std::vector<std::filesystem::path>& spare) const {
  // No database file is a success with an empty result, decided before the backups folder is
  // created.
  if (!path_readable(path_)) return std::optional<std::filesystem::path>();
  if (!path_.has_parent_path()) return std::unexpected(AppError::config("无效的数据库路径"));
  const auto folder = path_.parent_path() / "backups";
  if (auto ec = detail::create_private_directories(folder)) return std::unexpected(AppError::io(folder, IoError(ec)));

  const std::string base = "db_backup_" + local_timestamp();
  std::uint32_t counter = 0;
  auto target = next_available_backup_path(folder, base, counter);

  // The temporary file sits in the target folder because neither a rename nor a hard link can
  // cross file systems.
  auto temp_path = create_temp_file(folder);
  if (!temp_path) return std::unexpected(AppError::io(folder, IoError(temp_path.error())));
  TempFile temp(*temp_path);

  {
    auto dest = Connection::open(temp.path());
    if (!dest) return std::unexpected(detail::db_error(dest.error()));
    {
      auto backup = OnlineBackup::start(*dest, conn);
      if (!backup) return std::unexpected(detail::db_error(backup.error()));
      auto copied = complete_backup(*backup, kBackupLabel);
      // Ended before `copied` is examined, so that a failed copy is finished too and the
      // destination is free for the check below.
      backup->finish();
      VZ_TRY_VOID(copied);
    }
    VZ_TRY_VOID(validate_sqlite_integrity(*dest));
    // Closed before the rename, so that no connection is open on the file under its old name.
    if (auto r = dest->close(); !r) return std::unexpected(detail::db_error("关闭数据库安全备份失败", r.error()));
  }

  for (;;) {
    int err = rename_no_replace(temp.path(), target);
    if (err == 0) break;
    if (err == EEXIST) {
      // Another file took the name after it was chosen. `counter` has moved on, so the next
      // candidate is a later one.
      target = next_available_backup_path(folder, base, counter);
      continue;
    }
    return std::unexpected(AppError::io(target, IoError::from_errno(err)));
  }
  temp.disarm();
  ::chmod(target.c_str(), 0600);

  // The new backup is listed explicitly because a file with a later modification time could
  // otherwise rank as newest and leave this one open to deletion.
  std::vector<std::filesystem::path> keep{target};
  keep.insert(keep.end(), spare.begin(), spare.end());
  // Trimming returns nothing and at most logs, so its failures do not turn a finished backup into
  // an error.
  cleanup_db_backups(folder, keep, current_retention());
  return std::optional<std::filesystem::path>(target);
}

}  // namespace vevodaz::database
