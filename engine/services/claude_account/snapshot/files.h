// services::claude_account::snapshot::files: the lock directories Claude Code guards a login with,
// and its profile file (the global config that names the signed-in account).
//
//   VZ_TRY(RefreshLocks refresh, files::refresh_locks(slot));   // Claude Code cannot refresh it
//   VZ_TRY(CcLock storage, files::storage_lock(slot));          // nor write it
//   ... read, compare and write the slot's login ...
//   VZ_TRY_VOID(files::write_profile(slot.global_config(), account));
//
// Locks are taken refresh locks first, then the storage lock, and end in reverse. A holder that
// may have been stopped past a lock's stale age hands each write it makes under its locks the gate
// of its `HeldLocks`, asked when only the write's rename (or removal) is left. Every function
// blocks the calling thread (lock waits up to their budget); none takes a lock of this process.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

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

// The lock directories a holder has at one point of its work, asked by each write it makes under
// them (through `gate()`, once the write has nothing left to do but land). A holder stopped or hung
// past a lock's stale age may have had the lock broken, and the work the lock guarded finished and
// built on by another process meanwhile: from then on anything it writes is out of date, so it
// writes nothing more. A plain list of the holder's locks, which outlive it; cheap to copy.
//
//   const HeldLocks held = HeldLocks().with(refresh);
//   VZ_TRY(CcLock storage, files::storage_lock(slot));
//   VZ_TRY_VOID(store.write(slot, login, held.with(storage).gate()));
class HeldLocks {
 public:
  HeldLocks() = default;
  // Tests: `before_check` is told of each write asked through `gate()` (and of those of every
  // list made from this one by `with`), with the write's file, before the locks are looked at.
  explicit HeldLocks(std::function<void(const std::filesystem::path&)> before_check)
      : before_check_(std::move(before_check)) {}

  // These locks and both of `refresh`'s (or `lock`) besides.
  [[nodiscard]] HeldLocks with(const RefreshLocks& refresh) const;
  [[nodiscard]] HeldLocks with(const CcLock& lock) const;
  // Success while every lock is still the directory its holder made (`CcLock::still_ours`);
  // otherwise the localized `kLockLost` error, with a warning naming the first lock that is not
  // the holder's any more.
  [[nodiscard]] Result<void> check() const;
  // The gate of a write under these locks (write_gate.h): `check()`, once `before_check` has been
  // told. Valid while the locks are.
  [[nodiscard]] WriteGate gate() const;

 private:
  std::vector<const CcLock*> locks_;
  std::function<void(const std::filesystem::path&)> before_check_;
};

// The key of the error of a holder whose lock was taken over while it was held up.
inline constexpr std::string_view kLockLost = "claude.snapshot.lock_lost";
// That error: the switch stopped, and nothing was lost.
AppError lock_lost_error();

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
// (two spaces, no final line feed), mode 0600, staged and swapped in (`write_gated`) only once the
// gate of its lock and the caller's `held` lets it. A missing file counts as "{}". Errors: the
// lock's; AppError::io (unreadable); AppError::config "{path} 不是 JSON 对象，没有改动" for a
// file that is not a JSON object, which stays byte for byte; `kLockLost`, the file as it was;
// `write_gated`'s.
[[nodiscard]] Result<void> write_profile(const std::filesystem::path& path,
                                         const std::optional<boost::json::value>& oauth_account,
                                         const LockWait& wait = {}, const HeldLocks& held = {});

// The backup sibling of a directory: "/x/<id>/config" gives "/x/<id>/config.prev".
std::filesystem::path backup_dir(const std::filesystem::path& dir);

}  // namespace files
}  // namespace vevodaz::services::claude_account::snapshot
