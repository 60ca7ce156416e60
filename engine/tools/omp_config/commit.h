// Guarded writes of Oh My Pi's files, and the provider changes of the models file that commit
// together with the provider service's database step.
//
//   // The provider service, under Oh My Pi's switch lock:
//   VZ_TRY(bool saved, omp_config::change_and_commit<bool>(id, &settings, /*expects_key=*/false,
//       [&]() -> Result<bool> { VZ_TRY_VOID(db.save_provider(AppType::Omp, row)); return true; }));
//
//   // MCP sync, holding MCP_LOCK, with the bytes it read:
//   VZ_TRY_VOID(omp_config::write_and_commit<void>(path, previous, next, nullptr));
//
// A guarded write never overwrites another program's change: it reads the file again just before
// writing and refuses ("omp.errors.externalChange") unless it still holds what the caller read.
// The new file replaces the old by one rename and is always 0600. When the after-write step
// fails, the file is put back (old bytes, or removed when it did not exist), but only while it
// still holds exactly what was written; otherwise "omp.errors.rollbackConflict" is returned and
// the other program's content stays. A step that throws gets the same restore, then the
// exception continues. Every refusal before the write leaves file and database as they were.
//
// Lock order: the provider service's switch lock for Oh My Pi, then MODELS_LOCK (innermost file
// lock; only the database's own lock is taken inside it, by the step). MCP_LOCK is independent.
// The locks exclude writers within this process only.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/sync_utils.h"

namespace vevodaz::omp_config {

// Serialises every read and change of the models file.
inline constinit sync_utils::FileOperationLock MODELS_LOCK;
// Serialises every change of the MCP file (taken by the MCP sync).
inline constinit sync_utils::FileOperationLock MCP_LOCK;

// The models file's providers (key -> JSON, file order) under MODELS_LOCK; a missing file gives
// none. Errors pass through: paths, I/O, "omp.errors.fileTooLarge", "omp.errors.invalidYaml".
[[nodiscard]] Result<boost::json::object> get_providers();

// Steps 1 to 4 of a guarded write, without the after-write step: the size limit, the comparison
// with `previous` and the 0600 replacement. Exposed for `write_and_commit`.
[[nodiscard]] Result<void> replace_if_unchanged(const std::filesystem::path& path,
                                                const std::optional<std::string>& previous,
                                                std::string_view new_bytes);
// Puts `previous` back (0600), or deletes the file when there was none, if the file still holds
// exactly `written`; "omp.errors.rollbackConflict" (concurrency) when it does not or is gone.
[[nodiscard]] Result<void> restore_if_unchanged(const std::filesystem::path& path,
                                                const std::optional<std::string>& previous,
                                                std::string_view written);

// Writes `new_bytes` over a file the caller read as `previous` (none: it did not exist), then
// runs `after_write` (may be empty for T = void). Result: the step's; on the step's error the
// restore runs and its own error, if any, replaces the step's.
// Errors before the step: "omp.errors.fileTooLarge" (over 1 MiB), "omp.errors.externalChange"
// (concurrency), I/O.
template <typename T>
[[nodiscard]] Result<T> write_and_commit(const std::filesystem::path& path, const std::optional<std::string>& previous,
                                         std::string_view new_bytes, const std::function<Result<T>()>& after_write) {
  VZ_TRY_VOID(replace_if_unchanged(path, previous, new_bytes));
  if (!after_write) {
    if constexpr (std::is_void_v<T>) {
      return {};
    } else {
      return std::unexpected(AppError::config("missing after-write step"));
    }
  }
  const std::string written(new_bytes);
  auto outcome = sync_utils::run_guarded([&]() -> Result<T> { return after_write(); });
  auto result = sync_utils::resume_after_rollback(std::move(outcome),
                                                  [&] { return restore_if_unchanged(path, previous, written); });
  if (result) return result;
  VZ_TRY_VOID(restore_if_unchanged(path, previous, written));
  return result;
}

// One provider change of the models file with its database step, all under MODELS_LOCK: read
// and parse the file ("omp.errors.manualEdit" when it does not parse); a key the file lacks while
// `expects_key` (update, delete) runs only the step; a key it has while not expected (add,
// enable) is "omp.errors.duplicateProvider"; creating the file beside an older "models.json" is
// "omp.errors.legacyModelsJson"; then `edit_provider` (value: set, none: remove) and
// `write_and_commit`. When the call fails, neither file nor database changed, except as
// "omp.errors.rollbackConflict" or a failed restore report.
template <typename T>
[[nodiscard]] Result<T> change_and_commit(std::string_view key, const boost::json::value* value, bool expects_key,
                                          const std::function<Result<T>()>& database_step);

// The non-template part of `change_and_commit`: under the held MODELS_LOCK, everything up to the
// write. `skip` is set when only the database step is to run.
struct PlannedChange {
  std::filesystem::path path;
  std::optional<std::string> previous;
  std::string next;
  bool skip = false;
};
[[nodiscard]] Result<PlannedChange> plan_change(std::string_view key, const boost::json::value* value,
                                                bool expects_key);

template <typename T>
Result<T> change_and_commit(std::string_view key, const boost::json::value* value, bool expects_key,
                            const std::function<Result<T>()>& database_step) {
  auto guard = sync_utils::lock_file_operation(MODELS_LOCK);
  VZ_TRY(PlannedChange plan, plan_change(key, value, expects_key));
  if (plan.skip) return database_step();
  return write_and_commit<T>(plan.path, plan.previous, plan.next, database_step);
}

}  // namespace vevodaz::omp_config
