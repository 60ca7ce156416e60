// services::claude_account::CcLock: the engine's side of Claude Code's lock directories. Claude
// Code serialises changes of a login by creating a directory (".storage-write.lock",
// ".oauth_refresh.lock", "<dir>.lock", "<file>.lock") and removing it when done; creating a
// directory is the atomic test-and-set, so the lock holds across processes, Claude Code's included.
//
//   VZ_TRY(CcLock lock, CcLock::acquire(dir / ".storage-write.lock", {15s, 10s}));
//   ... change the login ...
//   // the lock directory is removed when `lock` ends, if it is still the one we created
//
// A directory older than the stale age (by its modification time) is taken to be left over from a
// holder that died and is broken; a fresh one is waited for, with pauses of 100 ms, up to the
// caller's budget. The engine records who holds each directory it creates (in the engine folder's
// "claude-locks", never inside the directory, which stays as empty as Claude Code's own): one of
// ours whose holding process has ended, killed or crashed, is taken over at once instead of being
// waited out; a directory without such a record is Claude Code's and keeps the staleness rule.
//
// Records only ever shorten a wait. Every taker writes its own record under a name no other taker
// uses ("<lock digest>.<pid>.<token>.owner"), never writes another's, and removes another's only
// once the process that wrote it has ended; the holder is the taker whose record names the lock
// directory itself (device, inode and modification time, which a rename keeps). A record is
// removed before the directory it names, whoever removes either, so that it never outlives its
// directory and names the next one made there on a file system whose clock has not moved (a
// holder killed between the two leaves a lock without a record, which waits out the stale age). A
// record's pid is only judged where it was written: the same pid and time namespaces on the same
// boot of the same machine. One from elsewhere (another machine sharing the home, another
// container, an earlier version, or where either side cannot tell) never makes its lock ended;
// only the stale age breaks it. So that no directory of ours is ever without its record, ours is
// made under a staging name beside the lock (".vzstage.<digest of the lock's name>.<pid>.<token>",
// as short whatever the lock's name), its record written (under the same token), and only then
// renamed to the lock's name (never over an existing one). A taker stopped or killed anywhere on
// the way holds nothing: its record and staging directory are removed by the next acquire once it
// has ended; records no taker here can judge go once they are a day old, unless they name the lock.
//
// Breaking a lock (stale, or left by an ended holder of ours) removes a directory by name, and so
// does a release. Our takers do either one at a time: each holds an flock on the lock's folder
// while it judges the directory a second time, removes it and takes the lock in its place, or
// while it checks that the lock is still its own and removes it, so no two of ours ever break the
// same directory and none removes what another of ours has just taken. Claude Code knows no flock:
// should it release the very directory judged and make the lock again between that last look and
// the removal (two system calls), its fresh lock would be removed.
// Waits read the clock and pause through the given `LockWait`, so tests can run a ten-second wait
// without waiting. Blocks the calling thread; never call it on an io thread.
#pragma once

#include <time.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/clock.h"
#include "engine/core/error.h"

namespace vevodaz::services::claude_account {

struct LockTiming {
  std::chrono::nanoseconds stale_after;  // an existing lock directory older than this is broken
  std::chrono::nanoseconds budget;       // how long the caller waits in all before giving up
};

// Where a wait reads the time (the wall clock for a lock's age, the monotonic one for the budget)
// and how it pauses. Both outlive the call.
struct LockWait {
  const Clock* clock = &Clock::system();
  const Sleeper* sleeper = &Sleeper::system();
  // Told each step once it is done. "looking": an acquire is about to look through the lock's
  // records for those that ended takers left; "looked": it has read them, and judges them next.
  // Taking a free lock: "staged" (the staging directory is made), "recording" (the owner record's
  // file is made, still empty), "recorded" (the record is written), "placed" (the directory has
  // the lock's name). Breaking one: "judged" once a held lock directory has been found breakable
  // (its holder of ours has ended, or it is stale), "judged again" once it is found so a second
  // time, before the last look at what has the lock's name, and "breaking" after that look, once
  // the ended holder's record is removed, just before the directory is. Releasing (the holder
  // keeps a copy of this, so what it refers to outlives the lock): "releasing" once the holder's
  // record is removed, just before its directory is.
  // Empty unless a test stops the process or lets another taker, or Claude Code, in there.
  std::function<void(std::string_view)> on_step;
};

// The pause between two attempts on a lock directory that is held.
inline constexpr std::chrono::milliseconds kLockRetryPause{100};

// A held lock directory. Move-only; ending it releases the lock.
class CcLock {
 public:
  // Takes the lock directory `path` (created non-recursively with the default mode; missing
  // parents are created once; a trailing separator names the same lock). A directory of ours
  // whose recorded holder has ended (its pid is gone, a zombie, or now names a process started
  // later) is removed, and one older than `stale_after` is removed when it is still the very
  // directory judged (never one another process just renewed or made again); then the attempt is
  // repeated at once. Errors:
  //   - still held when `budget` has passed: localized "claude.snapshot.lock_busy", naming the
  //     lock, and the Vevodaz process holding it when it is one of ours whose pid means that
  //     process here (same pid and time namespaces, same boot);
  //   - the directory or its parents cannot be created for any other reason, or `path` names no
  //     directory one could create (empty, "/", ending in "." or ".."): AppError::io.
  [[nodiscard]] static Result<CcLock> acquire(const std::filesystem::path& path, LockTiming timing,
                                              const LockWait& wait = {});

  CcLock(CcLock&& other) noexcept;
  CcLock& operator=(CcLock&&) = delete;
  CcLock(const CcLock&) = delete;
  CcLock& operator=(const CcLock&) = delete;
  // Removes this holder's record, then the directory when it is still the one this holder placed
  // (`still_ours`), the check and the removal under the folder's flock when it can be had at once
  // (no taker of ours breaks the lock between them). A directory that is gone, unreadable or
  // changed (another process broke the lock and took it) is left alone, with the warning
  // "[ClaudeAccount] 锁已被别人接管，不删除: {path}".
  ~CcLock();

  const std::filesystem::path& path() const { return path_; }
  // Whether the lock directory is still the one this holder made (the device, inode and
  // modification time of what it placed under the lock's name): false once another process broke
  // it (as stale, or as left by an ended holder) and whatever is there now is not ours, or when it
  // is gone or unreadable. A holder that may have been stopped past the stale age asks before
  // each write it makes under the lock.
  [[nodiscard]] bool still_ours() const;
  // The modification time of the directory this holder placed; none if unreadable.
  const std::optional<timespec>& modified() const { return modified_; }
  // This holder's owner record; empty when none could be written (the lock then ages out like
  // Claude Code's own should this process die holding it).
  const std::filesystem::path& record() const { return record_; }

 private:
  explicit CcLock(std::filesystem::path path) : path_(std::move(path)) {}

  std::filesystem::path path_;
  // What this holder placed under the lock's name: its device and inode, and its modification
  // time (none if unreadable; the lock then is never taken for ours).
  unsigned long long dev_ = 0, ino_ = 0;
  std::optional<timespec> modified_;
  std::filesystem::path record_;
  std::function<void(std::string_view)> on_step_;  // the acquire's `LockWait::on_step`
  bool held_ = true;
};

// Test support: what renames a staging directory to the lock's name unless that name exists, with
// the contract of renameat2(RENAME_NOREPLACE): 0, or -1 and errno (EINVAL, ENOSYS or ENOTSUP where
// the file system cannot rename that way; the lock is then made in place). nullptr restores
// renameat2.
using RenameNoReplace = int (*)(const char* from, const char* to);
void set_rename_noreplace_for_testing(RenameNoReplace rename);

// Test support: what tells where this process's pids mean what they say, as records write it
// ("<pid ns>:<time ns>:<boot id>": platform::own_namespaces and platform::own_boot_id, the real
// /proc); none when it cannot be told. nullptr restores it.
using OwnPlace = std::optional<std::string> (*)();
void set_own_place_for_testing(OwnPlace read);

// Test support: what opens a lock's folder for its flock (open(2)'s contract: a descriptor, or -1
// and errno) and what takes the flock on it (flock(2)'s: 0, or -1 and errno; closing the
// descriptor lets go). nullptr restores the system's call.
using OpenFolder = int (*)(const char* folder);
void set_open_folder_for_testing(OpenFolder open);
using FolderFlock = int (*)(int fd, int operation);
void set_flock_for_testing(FolderFlock flock);

// The error of the lock directory `lock` still held when the budget ran out: by Claude Code, or by
// the Vevodaz process `our_holder`.
AppError lock_busy_error(const std::filesystem::path& lock, std::optional<long> our_holder = std::nullopt);

}  // namespace vevodaz::services::claude_account
