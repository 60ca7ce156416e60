// services::claude_account::snapshot::files: the lock directories Claude Code guards a login with,
// and its profile file (the global config that names the signed-in account).
//
//   VZ_TRY(RefreshLocks refresh, files::refresh_locks(slot));   // Claude Code cannot refresh it
//   VZ_TRY(CcLock storage, files::storage_lock(slot));          // nor write it
//   ... read, compare and write the slot's login ...
//   VZ_TRY_VOID(files::write_profile(slot.global_config(), account));
//
// Locks are taken refresh locks first, then the storage lock, and end in reverse. Every function
// blocks the calling thread (lock waits up to their budget); none takes a lock of this process.
#pragma once

#include <filesystem>
#include <optional>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/services/claude_account/cc_lock.h"
#include "engine/services/claude_account/snapshot/store.h"

namespace vevodaz::services::claude_account::snapshot {

// Both refresh locks of one configuration directory: "<dir>/.oauth_refresh.lock", then
// "<canonical dir>.lock" beside the directory. Released in that order.
struct RefreshLocks {
  RefreshLocks(CcLock oauth_refresh, CcLock dir_lock)
      : oauth_refresh(std::move(oauth_refresh)), dir_lock(std::move(dir_lock)) {}
  RefreshLocks(RefreshLocks&&) noexcept = default;
  ~RefreshLocks() { oauth_refresh.reset(); }  // before `dir_lock`, which goes with the object

  std::optional<CcLock> oauth_refresh;
  std::optional<CcLock> dir_lock;
};

namespace files {

// Timings of Claude Code's lock directories.
inline constexpr LockTiming kStorageLock{std::chrono::seconds(15), std::chrono::seconds(10)};
inline constexpr LockTiming kRefreshLock{std::chrono::seconds(60), std::chrono::seconds(10)};
inline constexpr LockTiming kProfileLock{std::chrono::seconds(10), std::chrono::seconds(8)};

// "<config dir>/.storage-write.lock" (a missing config directory is created).
[[nodiscard]] Result<CcLock> storage_lock(const Slot& slot, const LockWait& wait = {});

// "<config dir>/.oauth_refresh.lock", then "<canonical config dir>.lock"; when the second cannot be
// had the first is released before the error is returned.
[[nodiscard]] Result<RefreshLocks> refresh_locks(const Slot& slot, const LockWait& wait = {});

// The profile at `path` as parsed (any JSON value); none when it is missing, unreadable or not JSON.
std::optional<boost::json::value> read_profile(const std::filesystem::path& path);

// Rewrites the profile at `path` under its lock "<path>.lock": "oauthAccount" set to
// `oauth_account` (in place when present, else at the end) or removed when none; the cached
// account data Claude Code refetches removed; "hasCompletedOnboarding": true added when missing.
// A removal moves the last member into the gap; everything else is written back as it was, pretty
// (two spaces, no final line feed), mode 0600, staged and renamed. A missing file counts as "{}".
// Errors: the lock's; AppError::io (unreadable); AppError::config "{path} 不是 JSON 对象，没有改动"
// for a file that is not a JSON object, which stays byte for byte; the staged write's.
[[nodiscard]] Result<void> write_profile(const std::filesystem::path& path,
                                         const std::optional<boost::json::value>& oauth_account,
                                         const LockWait& wait = {});

// The backup sibling of a directory: "/x/<id>/config" gives "/x/<id>/config.prev".
std::filesystem::path backup_dir(const std::filesystem::path& dir);

}  // namespace files
}  // namespace vevodaz::services::claude_account::snapshot
