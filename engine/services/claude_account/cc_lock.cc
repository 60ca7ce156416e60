#include "engine/services/claude_account/cc_lock.h"

#include <errno.h>
#include <sys/stat.h>
#include <unistd.h>

#include <system_error>
#include <utility>

#include "engine/core/log.h"

namespace vevodaz::services::claude_account {
namespace {

namespace fs = std::filesystem;

std::optional<timespec> modification_time(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtim;
}

bool same_time(const timespec& a, const timespec& b) { return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec; }

std::chrono::system_clock::time_point as_time_point(const timespec& t) {
  return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
      std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec)));
}

// Breaks a holder's directory older than `stale_after`; true when it was removed.
bool break_if_stale(const fs::path& path, std::chrono::nanoseconds stale_after, const Clock& clock) {
  const auto first = modification_time(path);
  if (!first) return false;  // unreadable: treated as fresh
  const auto age = clock.utc_now() - as_time_point(*first);
  if (age <= stale_after) return false;  // fresh, or stamped in the future
  // The holder may have renewed it since: only the directory as read is broken.
  const auto again = modification_time(path);
  if (!again || !same_time(*again, *first)) return false;
  return ::rmdir(path.c_str()) == 0;
}

}  // namespace

AppError lock_busy_error() {
  return AppError::localized("claude.snapshot.lock_busy", "Claude Code 正在使用登录信息（刷新或登录中），请稍后再切换",
                             "Claude Code is using its sign-in right now (refreshing or signing in). Try switching "
                             "again in a moment.");
}

Result<CcLock> CcLock::acquire(const fs::path& path, LockTiming timing, const LockWait& wait) {
  const auto started = wait.clock->steady_now();
  bool parents_repaired = false;
  while (true) {
    if (::mkdir(path.c_str(), 0777) == 0) return CcLock(path, modification_time(path));
    const int err = errno;
    if (err == EEXIST) {
      if (break_if_stale(path, timing.stale_after, *wait.clock)) continue;
    } else if (err == ENOENT) {
      const fs::path parent = path.parent_path();
      if (parent.empty() || parent == path) return std::unexpected(AppError::io(path, IoError::from_errno(err)));
      std::error_code ec;
      fs::create_directories(parent, ec);
      if (ec) return std::unexpected(AppError::io(parent, ec));
      if (!std::exchange(parents_repaired, true)) continue;
    } else {
      return std::unexpected(AppError::io(path, IoError::from_errno(err)));
    }
    if (wait.clock->steady_now() - started >= timing.budget) return std::unexpected(lock_busy_error());
    wait.sleeper->sleep_for(kLockRetryPause);
  }
}

CcLock::CcLock(CcLock&& other) noexcept
    : path_(std::move(other.path_)), modified_(other.modified_), held_(std::exchange(other.held_, false)) {}

CcLock::~CcLock() {
  if (!held_) return;
  const auto now = modification_time(path_);
  if (now && modified_ && same_time(*now, *modified_)) {
    ::rmdir(path_.c_str());
    return;
  }
  log::get("services::claude_account")->warn("[ClaudeAccount] 锁已被别人接管，不删除: {}", path_display(path_));
}

}  // namespace vevodaz::services::claude_account
