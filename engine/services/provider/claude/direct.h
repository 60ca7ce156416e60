// services::provider::claude_direct: Claude Code's settings.json written for one provider, and the
// tombstones a switch leaves behind.
//
//   VZ_TRY(auto report, claude_direct::write(db, &previous, provider, provider.id));
//   ...
//   VZ_TRY_VOID(claude_direct::settle_claude_tombstones());   // before writing Claude files by hand
//
// Tombstones: a running Claude Code keeps an env variable it has read until it sees it emptied, so
// a switch writes the hot keys it drops as "" (live::project::claude::with_tombstones) and deletes
// them about ten seconds later, on a thread of their own, while they are still "". The keys waiting
// for their sweep are kept in "claude-tombstones.json" in the engine directory ({"keys": [...],
// "writtenAtMs": n}), so a sweep that never ran (the application quit first) is finished by the
// next Claude write or by `settle_claude_tombstones`. The operation "detach" deletes outright.
// The engine's shutdown ends the sweep threads (`stop_sweeps`); a program that returns from main
// without it has them ended the same way as its static objects are destroyed.
//
// Every write and every sweep holds the live engine's "claude" writer lock; the write itself is
// journalled (mode::operation), so settings.json is either untouched or wholly written (0600). A
// sweep is skipped once a later Claude write happened (it owns the tombstones then) or while the
// journal holds an unfinished Claude write.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/patch/json.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::provider {

// The marker file's record: keys still to be deleted (no repeats, first-recorded order) and when
// the write that last added keys happened (ms since the Unix epoch).
struct TombstoneMarker {
  std::vector<std::string> keys;
  std::uint64_t written_at_ms = 0;

  friend bool operator==(const TombstoneMarker&, const TombstoneMarker&) = default;
};

namespace claude_direct {

inline constexpr std::string_view kMarkerFile = "claude-tombstones.json";
inline constexpr std::chrono::seconds kSweepDelay{10};

// Writes `provider`'s keys into settings.json, clearing what `previous` (or any provider) owned and
// a CLAUDE_CONFIG_DIR that points into the stored-accounts folder, inside the official login switch
// (official.h: an official card bound to a stored login makes it Claude Code's default).
// With an id the write is the "switch" that also moves the current-provider pointer to it; without
// one an "apply" that moves nothing.
[[nodiscard]] Result<mode::operation::OperationReport> write(database::Database& db, const Provider* previous,
                                                             const Provider& provider, std::optional<std::string> id);

// The journalled write of settings.json with `patch` (none: no file, only the target). Unless `op`
// is "detach", env keys the patch removes are left as "" and swept later. Errors: the journal's
// (AppWrite::begin, mode::operation::run), with settings.json as it was.
[[nodiscard]] Result<mode::operation::OperationReport> run(database::Database& db, std::string_view op,
                                                           std::optional<live::JsonPatch> patch,
                                                           mode::PendingTarget target);

// Runs every scheduled sweep now, in order; the first error is returned and the sweeps after it
// are dropped (the marker keeps their keys for the next write or settle). With none scheduled, a
// marker that an earlier run left (killed or quit before its sweep) is swept now, as a scheduled
// sweep would (skipped while the journal holds an unfinished Claude write).
[[nodiscard]] Result<void> settle_claude_tombstones();

// Ends every sweep thread and blocks until each has: a sweep whose due time has come is finished
// first; one not yet due ends unrun, its keys left in the marker for the next Claude write or
// settle, and it stays scheduled for a settle of this process. A sweep scheduled while the stop
// runs is left the same way, without a thread. Writes after it schedule sweeps again. Called by
// the engine's shutdown (services::proxy::ProxyService::shutdown_tasks) and when static objects
// are destroyed. Never call it from a sweep (it would wait for itself).
void stop_sweeps();

// One scheduled deletion of tombstones.
struct Sweep {
  std::uint64_t generation = 0;  // Claude live writes counted when it was scheduled
  std::filesystem::path settings_path;
  bool is_private = true;
  std::filesystem::path engine_dir;
  std::vector<std::string> keys;
  std::chrono::steady_clock::time_point due;
};

// Deletes the tombstones of `sweep` under the "claude" writer lock (see the header for when it
// does nothing). Keys: the marker's when there is one, else the sweep's. The marker goes once the
// keys are deleted or settings.json is gone; on a failed write it stays.
[[nodiscard]] Result<void> sweep_tombstones(const Sweep& sweep);

// The marker in `engine_dir`; none when it cannot be read or does not parse (the latter logged).
std::optional<TombstoneMarker> read_marker(const std::filesystem::path& engine_dir);
// Deletes the marker; a failure other than "not found" is logged.
void remove_marker(const std::filesystem::path& engine_dir);

// Test hooks. Sweep threads normally wait on the system clock; with manual time they wait until
// `advance_manual_time_for_testing` moves past their due time, and the marker's time reads the
// manual wall clock (2024-01-01T00:00:00Z at each call). `wait_for_due_sweeps_for_testing` blocks
// until every sweep due by the manual time has finished. Process-wide; sweep threads outlive
// tests, so the state behind these is never destroyed.
void use_manual_time_for_testing();
void advance_manual_time_for_testing(std::chrono::milliseconds by);
void wait_for_due_sweeps_for_testing();
void use_system_time_for_testing();
// How many sweeps are scheduled and not yet taken by their thread or a settle.
std::size_t scheduled_count_for_testing();
// Blocks until every sweep thread started has looked at the time and at the stops once; how many
// sweep threads wait for their due time.
std::size_t waiting_sweeps_for_testing();

// Where a test seam runs, on the thread of the call: in a schedule once the sweep is scheduled and
// before its thread is started; on a sweep thread before it first looks at the time and the stops
// (the seam it runs is the one installed when its sweep was scheduled); in `stop_sweeps` once the
// stop has ended the waits and taken the threads, before it joins them. No lock of this module is
// held there.
enum class SweepStep : std::uint8_t { ThreadNotStarted, ThreadNotLooked, ThreadsNotJoined };
// Installs `seam` (an empty function removes it). Set it only while no sweep is scheduled or
// stopped; it is not guarded by a lock. It may run on a sweep thread and another thread at once.
void set_sweep_seam_for_testing(std::function<void(SweepStep)> seam);

}  // namespace claude_direct
}  // namespace vevodaz::services::provider
