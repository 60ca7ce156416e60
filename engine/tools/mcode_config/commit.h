// One configuration file of a tool and the engine database changed together: the file edit
// first, then the database step; when the step fails (or anything on the way faults) the file is
// put back as it was, but only while it still holds what the edit left there.
//
//   auto lock = sync_utils::lock_file_operation(kimi_config::WRITE_LOCK);  // callers serialise
//   VZ_TRY_VOID(mcode_config::write_and_commit(
//       path,
//       [&]() -> Result<void> { return kimi_config::update(path, key, settings, false); },
//       [&]() -> Result<void> { return db.save_provider(AppType::Kimi, provider); }));
//
// The steps: read the file's bytes (none when it does not exist); run the edit (its error comes
// back unchanged and nothing else happens); read the file again, which captures what is actually
// on disk now, whoever wrote it; run the database step. When the step (or the capture) fails,
// the file is compared with the capture: when it differs, someone changed it after us and it is
// left alone (AppError::Concurrency "Config changed after Vevodaz wrote it; refusing to roll back
// {path}"); otherwise the previous bytes go back with the mode the file had before the edit
// (the edit may have made it 0600), or a file the edit created is removed. A rollback that
// succeeds returns the step's error unchanged; one that fails returns AppError::Message "Config
// update failed ({step error}); restoring {path} also failed: {rollback error}".
//
// A fault (exception) in the edit, the capture or the step rolls back the same way (without the
// comparison when nothing was captured yet), logs a rollback failure instead of returning it, and
// then lets the fault continue (sync_utils::resume_after_rollback).
//
// Takes no lock: the caller holds its file's write lock for the whole call. Other programs are
// not locked out; the comparison is what keeps a rollback from destroying their changes.
#pragma once

#include <filesystem>
#include <functional>

#include "engine/core/error.h"

namespace vevodaz::mcode_config {

// Leaves the file unchanged or replaces it by its own staged write.
using FileEdit = std::function<Result<void>()>;
// The database step; empty when there is none.
using CommitStep = std::function<Result<void>()>;

[[nodiscard]] Result<void> write_and_commit(const std::filesystem::path& path, const FileEdit& edit,
                                            const CommitStep& step);

}  // namespace vevodaz::mcode_config
