/*
 * Carries out the shared steps of changing a tool's live files: locking, reading, planning and
 * keeping a first backup. The guard from lock_app keeps a name in one process-wide table until it
 * is destroyed. Bytes from read_current go to plan_from, which digests both sides so that an
 * unchanged file shows as equal digests, and the same bytes are what ensure_first_write_backup
 * keeps. The caller must hold the guard across all of these steps, since none of them takes the
 * lock itself.
 */
#include "engine/live/engine.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <mutex>
#include <set>

#include <fmt/format.h>

#include "engine/core/config_write.h"
#include "engine/core/digest.h"

namespace vevodaz::live {
namespace {

// The process-wide writer locks: the names held, and one condition variable for every tool.
struct LockTable {
  std::mutex mutex;
  std::set<std::string, std::less<>> held;  // guarded by mutex
  std::condition_variable released;
};

LockTable& locks() {
  static auto* table = new LockTable;  // never destroyed: guards may outlive static destruction
  return *table;
}

// The final file name as text, or "file" when the path names none (root, "..").
std::string backup_name(const std::filesystem::path& path) {
  std::filesystem::path last;
  // Empty and "." parts are skipped, so "/a/b/" and "/a/b/." both give "b".
  for (const auto& part : path) {
    if (part.empty() || part == ".") continue;
    last = part;
  }
  if (last.empty() || last == ".." || last == path.root_path() || last == path.root_directory()) return "file";
  return path_display(last);
}

}  // namespace

AppWriteGuard::AppWriteGuard(AppWriteGuard&& other) noexcept : app_(std::move(other.app_)), owns_(other.owns_) {
  // The source must stop owning the name, or its destructor would release a lock the new guard
  // still holds.
  other.owns_ = false;
}

AppWriteGuard::~AppWriteGuard() {
  if (!owns_) return;
  auto& table = locks();
  {
    std::lock_guard lock(table.mutex);
    table.held.erase(app_);
  }
  // All tools share one condition variable, so waking a single waiter could pick one that wants a
  // different, still held name.
  table.released.notify_all();
}

AppWriteGuard lock_app(std::string_view name) {
  auto& table = locks();
  std::unique_lock lock(table.mutex);
  table.released.wait(lock, [&] { return !table.held.contains(name); });
  table.held.emplace(name);
  return AppWriteGuard(std::string(name));
}

AppWriteGuard lock_app(AppType app) { return lock_app(as_str(app)); }

// The leading :: selects the outer function; an unqualified call would find this one and recurse.
std::string sha256_hex(std::string_view bytes) { return ::vevodaz::sha256_hex(bytes); }

std::optional<std::string> digest(std::optional<std::string_view> bytes) {
  if (!bytes) return std::nullopt;
  return sha256_hex(*bytes);
}

LiveResult<std::optional<std::string>> read_current(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    int err = errno;
    // Only ENOENT means absent. A path below a regular file fails with ENOTDIR and is reported as
    // an error.
    if (err == ENOENT) return std::nullopt;
    return std::unexpected(LiveWriteError::io(path, IoError::from_errno(err)));
  }
  std::string bytes;
  char buf[64 * 1024];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      // errno is saved first because close may overwrite it.
      int err = errno;
      if (err == EINTR) continue;
      ::close(fd);
      return std::unexpected(LiveWriteError::io(path, IoError::from_errno(err)));
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return std::optional<std::string>(std::move(bytes));
}

LiveResult<Planned> plan_from(const LiveFile& file, const LivePatch& patch, std::optional<std::string_view> current) {
  auto content = patch.apply_file(file.path, current);
  if (!content) return std::unexpected(std::move(content).error());
  // Initializers run in member order, so planned is digested before content is moved from.
  Planned plan{.file = file,
               .pre = digest(current),
               .current = current ? std::optional<std::string>(*current) : std::nullopt,
               .planned = digest(*content ? std::optional<std::string_view>(**content) : std::nullopt),
               .content = std::move(*content)};
  return plan;
}

Result<void> ensure_first_write_backup(const std::filesystem::path& engine_dir, const std::filesystem::path& live_path,
                                       std::optional<std::string_view> current) {
  auto dir = engine_dir / "backups" / "live-first-write";
  auto path_text = path_display(live_path);
  auto key = sha256_hex(path_text).substr(0, 12);
  auto name = backup_name(live_path);
  auto copy = dir / fmt::format("{}-{}", key, name);
  auto marker = dir / fmt::format("{}-{}.source", key, name);

  struct stat st {};
  if (::stat(marker.c_str(), &st) == 0) return {};

  // The copy is committed before the marker. If the copy fails, no marker exists and a later call
  // tries again instead of taking the backup as done.
  if (current) {
    VZ_TRY(auto staged, config::stage_write(copy, *current, 0600, false));
    VZ_TRY_VOID(std::move(staged).commit());
  }
  VZ_TRY(auto staged, config::stage_write(marker, path_text, 0600, false));
  VZ_TRY_VOID(std::move(staged).commit());
  return {};
}

}  // namespace vevodaz::live
