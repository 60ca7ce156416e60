// Changing several DeepSeek Harness files together, under the tool's own lock files.
//
//   VZ_TRY_VOID(dsh_config::edit_files_and_commit(
//       targets,
//       [&](const std::vector<std::string>& texts) -> Result<std::vector<std::string>> {
//         ... checks, then one new text per target ...
//       },
//       [&]() -> Result<void> { return database.save_provider(AppType::Dsh, provider); }));
//
// The steps, in this order: take a lock file "<target>.lock" beside every target (in path order,
// so every writer asks for overlapping files in the same order), keep a snapshot of each target's
// bytes and read it as text (a missing file reads as ""), run the edit, write only the targets
// whose text changed (each staged beside the target and renamed over it, mode 0600), then run the
// database step. When a write or the database step fails, every file written by the call is put
// back (a file that did not exist is removed again) in reverse order; when the failure is a fault
// (an exception) rather than a returned error, the files are put back first and the fault then
// continues. The lock files go away on every way out.
//
// Lock files hold the holder's process id and a newline. One that exists keeps the engine out
// ("DeepSeek Harness is saving its configuration; retry shortly", nothing waits or retries) unless
// it is stale: its holder is gone (id 0, or the system says no such process: a process of another
// user is still there) or it was last modified more than 600 seconds ago. A stale lock is removed
// and taken. Within the engine, two transactions on one file do not wait for each other either:
// the second fails the same way. Nothing here takes an in-process mutex.
//
// A lock of ours never exists without its process id: the id is written into a temporary file of
// our own beside the lock ("<lock>.tmp.<pid>.<nanos>.<n>"), which is hard-linked to the lock's
// name (the link fails when the name is taken) and then removed. A holder killed at any step
// leaves no lock, or one naming a process that is gone, which the next taker finds stale at once;
// the temporaries of ended processes are removed by the next attempt. Where the file system makes
// no hard links, the lock is created in place and its id written after it.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"

namespace vevodaz::dsh_config {

inline constexpr std::string_view kLockConflict = "DeepSeek Harness is saving its configuration; retry shortly";
inline constexpr std::chrono::seconds kStaleLockAge{600};

// One lock file this process created; dropping (or `release`) removes it, ignoring failures.
class FileLock {
 public:
  // Creates the target's parent directory if needed, then takes "<target>.lock" (the target as
  // given, links not followed), taking over a stale one. Errors: AppError::Concurrency
  // kLockConflict while another holder has it; AppError::io naming the directory or lock file.
  [[nodiscard]] static Result<FileLock> acquire(const std::filesystem::path& target);
  // One attempt to create the lock file exclusively (0666 before the umask) with our process id,
  // as described above. Errors: AppError::Concurrency kLockConflict when it exists; AppError::io
  // naming the lock file, with nothing left behind.
  [[nodiscard]] static Result<FileLock> create(const std::filesystem::path& lock_path);

  FileLock(FileLock&& other) noexcept;
  FileLock& operator=(FileLock&& other) noexcept;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  const std::filesystem::path& path() const { return path_; }
  void release();

 private:
  explicit FileLock(std::filesystem::path path) : path_(std::move(path)) {}
  std::filesystem::path path_;
};

// Puts `path` back as `snapshot` says: none removes the file (already gone is fine); bytes are
// written back (staged, mode 0600).
[[nodiscard]] Result<void> restore(const std::filesystem::path& path, const std::optional<std::string>& snapshot);

using EditFiles = std::function<Result<std::vector<std::string>>(const std::vector<std::string>& texts)>;
using DatabaseStep = std::function<Result<void>()>;

// The transaction above over `targets`. `edit` gets every target's text and returns one new text
// per target; its errors come back through `name_invalid_profile` (the invalid profile named)
// with nothing written. A plan of another length: AppError::Message "DeepSeek Harness write plan
// returned {} file(s) for {} file(s); nothing was written". When a file cannot be put back, the
// error is "<first error>; restoring DeepSeek Harness configuration failed: <restore errors
// joined by "; ">".
[[nodiscard]] Result<void> edit_files_and_commit(const std::vector<std::filesystem::path>& targets,
                                                 const EditFiles& edit, const DatabaseStep& database_step = {});

// Test support: the clock that ages lock files (nullptr restores the system clock).
using LockClock = std::chrono::system_clock::time_point (*)();
void set_lock_clock_for_testing(LockClock clock);

// Test support: told each step of `FileLock::create` once it is done: "staged" (the temporary is
// made, still empty), "recorded" (it holds the record), "placed" (it is linked to the lock's
// name), "taken" (the temporary is gone). nullptr: nobody is told.
using LockStep = void (*)(std::string_view step);
void set_lock_step_for_testing(LockStep on_step);

// Test support: what makes the hard link, with link(2)'s contract (nullptr restores link(2)).
using HardLink = int (*)(const char* from, const char* to);
void set_hard_link_for_testing(HardLink link);

}  // namespace vevodaz::dsh_config
