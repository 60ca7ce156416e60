// mode::operation: the journalled multi-file write of one tool, and its crash recovery. Every
// write of the Claude Code, Claude Desktop, Codex, Gemini CLI and Grok Build files goes through
// here, so a crash or kill in the middle of a change never leaves a tool half-configured: the
// tool's next write, its settle step or the start-up resumption finishes the change or undoes it.
//
//   VZ_TRY(auto write, AppWrite::begin(db, "gemini"));          // writer lock + settle, or refuse
//   live::WholeFile env(std::string("GEMINI_API_KEY=...\n"));
//   std::vector<FileChange> files = {{live::LiveFile::private_file(dir / ".env"), &env}};
//   VZ_TRY(OperationReport report, write.run("switch", files, PendingTarget::pointer_to("p1")));
//   // `write` dropped: the writer lock is released.
//
// A write, in order: recover what an earlier write left; plan each file from its current bytes
// (unchanged files drop out); stage each new content in a flushed temporary file beside its
// target; save the journal record (`Pending`, in live-state.json) naming every file with the
// digests of its old and new bytes and its temporary file; then, file by file, check the target
// still holds what was planned from (re-planning up to 3 times when another program changed it),
// mark the record published just before the first rename, and rename (or remove); then commit the
// target (`commit_target`: pointer, mode, written tables, stack, proxy switch) and clear the record.
//
// Recovery first sweeps the engine directory of temporary files that killed writes of its own
// files left (`sweep_engine_dir_temps`), then reads the record and gives each file a state from its current digest: AsPlanned,
// Untouched (still the old bytes) or Changed (someone else's). Nothing published and nothing
// already in place: the temporary files go and the target is not committed (`Discarded`, or
// `Abandoned` naming changed files). Otherwise the write is rolled forward: every untouched file
// whose temporary file still holds the planned bytes is published, the target committed and the
// record cleared (`RolledForward`, or `RolledForwardExcept` naming files left alone). Every step is
// safe to repeat, so a recovery killed in turn is finished by the next one.
//
// The engine directory is always `state::engine_dir()` (derived from the home directory), never
// the data-directory override. Locks: the caller (or `AppWrite`, `settle`) holds the tool's writer
// lock (live::lock_app) for the whole write or recovery; `state_lock::LOCK` is taken only inside
// each load or save of the record.
//
// Step observer: inert unless given; called at each step boundary of a write and of a recovery
// (after the step is durable), so tests can stop the process at every point.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/live/engine.h"
#include "engine/live/patch/live_patch.h"
#include "engine/mode/live_state.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::mode::operation {

// The step boundaries a write or a recovery reports to its observer.
enum class Step : std::uint8_t {
  Staged,            // one file's new bytes are in their temporary file
  JournalSaved,      // the record is saved (not yet published)
  Replanned,         // a target changed under the write; the record holds its new plan
  PublishedSaved,    // the record is saved as published; the first rename comes next
  FilePublished,     // one target was replaced or removed
  CommitSettings,    // commit: the pointer is in the settings file
  CommitDatabase,    // commit: the pointer is in the database
  CommitLiveState,   // commit: mode, written tables and stack are saved
  CommitProxyFlags,  // commit: the tool's proxy row follows the new mode
  Committed,         // the write's commit step returned
  Cleared,           // the write's record is cleared: the write is complete
  RecoveryClassified,     // recovery: every file's state is known; nothing changed yet
  RecoveryFilePublished,  // recovery: one target replaced or removed
  RecoveryCommitted,      // recovery: the commit step returned
  RecoveryTempsRemoved,   // recovery: the record's temporary files are removed
  RecoveryCleared,        // recovery: the record is cleared
};
// "Staged", "JournalSaved", ... as in the enumeration.
std::string_view step_name(Step step);

using StepObserver = std::function<void(Step)>;

// One file of a write: the target (and whether it is private, staged 0600) and the patch that
// computes its new bytes, or its removal, from its current bytes. The patch is borrowed and must
// outlive the write.
struct FileChange {
  live::LiveFile file;
  const live::LivePatch* patch = nullptr;
};

// What a recovery did with an unfinished write.
struct RecoveryOutcome {
  enum class Kind {
    Discarded,            // nothing was published: temporary files removed, record cleared
    RolledForward,        // remaining files published, target committed, record cleared
    RolledForwardExcept,  // as RolledForward, but `paths` were left alone (changed elsewhere or
                          // their temporary file was missing or wrong)
    Abandoned,            // as Discarded, and `paths` had been changed elsewhere
  };
  Kind kind = Kind::Discarded;
  std::vector<std::filesystem::path> paths;

  // The debug form used in log lines: "Discarded", "RolledForward",
  // "RolledForwardExcept { paths: [\"/a\"] }", "Abandoned { paths: [...] }".
  std::string debug() const;
  bool rolled_forward() const { return kind == Kind::RolledForward || kind == Kind::RolledForwardExcept; }

  friend bool operator==(const RecoveryOutcome&, const RecoveryOutcome&) = default;
};

// The result of a write.
struct OperationReport {
  std::optional<RecoveryOutcome> recovery;  // what the recovery at its start did, if there was a record
  std::vector<std::filesystem::path> published_files;  // targets replaced or removed, in order
};

// Commits a write's target once its files are in place.
using CommitStep = std::function<Result<void>(const PendingTarget&)>;

// The text of the refusal after an old write was completed at the start of a new one.
inline constexpr std::string_view kRecoveredBeforeWriteKey = "live.recovered_before_write";
// The prefix of a write's error when its files are in place but the commit failed.
inline constexpr std::string_view kCommitFailedPrefix = "文件已写入，但状态更新失败，将在下次操作或启动时补完: ";

// An open journalled write of one tool: holds the tool's writer lock until dropped. Move-only.
class AppWrite {
 public:
  // Takes the tool's writer lock (waiting for another writer of the tool in this process), then
  // recovers an unfinished write of the tool. Refuses with the localized
  // "live.recovered_before_write" when that recovery completed an old write (the lock is released;
  // the next call proceeds); any recovery error is returned.
  [[nodiscard]] static Result<AppWrite> begin(database::Database& db, std::string_view app,
                                              StepObserver observer = {});

  // `operation::run` with this write's directory and lock, committing with `commit_target`.
  [[nodiscard]] Result<OperationReport> run(std::string_view op, std::span<const FileChange> files,
                                            PendingTarget target);

  const std::filesystem::path& dir() const { return dir_; }
  const live::AppWriteGuard& guard() const { return guard_; }

  AppWrite(AppWrite&&) noexcept = default;

 private:
  AppWrite(std::filesystem::path dir, live::AppWriteGuard guard, database::Database& db, StepObserver observer)
      : dir_(std::move(dir)), guard_(std::move(guard)), db_(&db), observer_(std::move(observer)) {}

  std::filesystem::path dir_;
  live::AppWriteGuard guard_;
  database::Database* db_;
  StepObserver observer_;
};

// The write itself (see the header). `guard` is the tool's writer lock, held by the caller, and
// names the tool. Errors: reading or planning a file (nothing written); staging or saving the
// record (temporary files removed, no record); during publishing, as the failure table of the
// journal says (docs/journal.md); a failed commit after the files are in place gives
// `kCommitFailedPrefix` + the commit error and keeps the record, so the next recovery commits.
[[nodiscard]] Result<OperationReport> run(const std::filesystem::path& dir, const live::AppWriteGuard& guard,
                                          std::string_view op, std::span<const FileChange> files,
                                          PendingTarget target, const CommitStep& commit,
                                          const StepObserver& observer = {});

// Finishes or undoes the tool's unfinished write; nothing when it has none. Any error leaves the
// record for a later recovery to start over.
[[nodiscard]] Result<std::optional<RecoveryOutcome>> recover(const std::filesystem::path& dir,
                                                             const live::AppWriteGuard& guard,
                                                             const CommitStep& commit,
                                                             const StepObserver& observer = {});

// `recover`, refusing with "live.recovered_before_write" when it rolled an old write forward.
[[nodiscard]] Result<void> recover_before_write(const std::filesystem::path& dir, const live::AppWriteGuard& guard,
                                                const CommitStep& commit, const StepObserver& observer = {});

// Takes the tool's writer lock, recovers with `commit_target`, releases the lock.
[[nodiscard]] Result<std::optional<RecoveryOutcome>> settle(database::Database& db, std::string_view app,
                                                            const StepObserver& observer = {});

// Commits a target for the tool: a pointer goes to the settings and the database; state, written
// and stack replace the tool's fields in the live-state file (dropping every empty tool record);
// with a state, the proxy row of claude, codex, gemini and grokbuild gets enabled = (mode is proxy),
// its failover flag kept. Only sets values, so it is safe to repeat. The first error is returned.
[[nodiscard]] Result<void> commit_target(database::Database& db, const std::filesystem::path& dir,
                                         std::string_view app, const PendingTarget& target,
                                         const StepObserver& observer = {});

// Whether the tool has an unfinished write recorded; false also when the file cannot be read.
bool has_pending(std::string_view app);

// Removes, from the engine directory `dir` itself (not its subfolders), the temporary files that
// writes of its own files (live-state.json, the tombstone marker, ...) left when their process was
// killed between staging and rename: only names of the atomic writer's form
// ("{name}.tmp.{pid}.{nanos}.{counter}") whose process is gone (platform::remove_orphaned_temp_files),
// so a write in flight in this or another running process keeps its file. A file that an
// unfinished journalled write of any tool names (the Codex login stash) keeps them all: that
// write's recovery publishes its temporary file. Nothing is swept when live-state.json cannot be
// read. Every recovery runs it first. Best effort; returns the files removed.
std::vector<std::filesystem::path> sweep_engine_dir_temps(const std::filesystem::path& dir);

// Test hook: `observer` is told of every step of every write and recovery in this process (after
// the write's own observer), so a test's child program can stop the process at any step of a
// whole provider operation. Set it before the first write; it is not guarded by a lock. An empty
// observer removes it.
void observe_every_step_for_testing(StepObserver observer);

}  // namespace vevodaz::mode::operation
