// mode::state: the live-state file "live-state.json" in the engine directory, read and written
// whole, and the per-tool reads and the journal update that go through it under one lock.
//
//   auto dir = mode::state::engine_dir();                      // <home>/.vantrel/vevodaz
//   VZ_TRY(ModeState ms, mode::state::mode_state(dir, "codex"));
//   {
//     std::lock_guard lock(mode::state_lock::LOCK);           // one load-change-save
//     VZ_TRY(LiveState doc, mode::state::load(dir));
//     doc.apps["codex"].attached = true;
//     VZ_TRY_VOID(mode::state::save(dir, doc));
//   }
//
// The file's form is in live_state.h. The engine directory is always derived from the home
// directory (`config::get_home_dir`), never from the data-directory override, so a process that
// moves its data elsewhere still finds the one journal of each tool.
//
// Damaged files: a file that is not one JSON document of the expected form is moved aside once, as
// "live-state.json.corrupt-<UTC %Y%m%dT%H%M%SZ>" (with "-2", "-3", ... when that name is taken: an
// earlier copy is never replaced), a warning is logged and an empty document is used. The copies are
// never read or pruned. A file that exists but cannot be read is an I/O error; nothing is moved.
//
// Loading reads the file every time and parses it only when its bytes differ from the last bytes
// parsed. Saving, and setting a damaged file aside, raise the configuration generation
// (core/config_generation.h) once the file has changed.
//
// Saving is durable before it returns: the bytes are flushed, renamed over the file (mode 0600, two
// spaces of indentation, no final line break) and the directory entry flushed, so a journal record
// saved here is on disk before any target file of its write is replaced.
#pragma once

#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "engine/core/error.h"
#include "engine/mode/live_state.h"

namespace vevodaz::mode {

namespace state_lock {
// Guards the live-state file (not any value in memory): held around every load, and around every
// load-change-save as one step. Taken inside a tool's writer lock, never the other way round, and
// never held across a rename of a tool's file or a database call.
inline constinit std::mutex LOCK;
}  // namespace state_lock

namespace state {

inline constexpr std::string_view kFileName = "live-state.json";

// <config::get_home_dir()>/.vantrel/vevodaz.
std::filesystem::path engine_dir();

// The time that names a set-aside copy.
using SetAsideClock = std::chrono::system_clock::time_point (*)();

// The document in `dir`: a new one (version 1, no tools) when the file does not exist, nothing
// written. A damaged file is set aside (see above) and reads as a new document; when moving it
// fails, the error is `AppError::io` naming "live-state.json". Any other read failure is
// `AppError::io` naming the file. Takes no lock: callers hold `state_lock::LOCK`.
[[nodiscard]] Result<LiveState> load(const std::filesystem::path& dir,
                                     SetAsideClock clock = &std::chrono::system_clock::now);

// Replaces the file in `dir` with exactly `doc`, durably (see above), creating `dir` if needed. A
// journal path that is not UTF-8 is refused with the JSON-serialisation error and nothing is
// written. On any failure the previous file is unchanged, except that a failure to flush the
// directory after the rename is reported although the file is already replaced. Takes no lock.
[[nodiscard]] Result<void> save(const std::filesystem::path& dir, const LiveState& doc);

// Per-tool reads: each takes `state_lock::LOCK`, loads once and copies the answer out. A tool
// without a record reads as the default value. Load errors are returned as they come.
[[nodiscard]] Result<ModeState> mode_state(const std::filesystem::path& dir, std::string_view app);
// Mode "proxy" and stack enabled (members are not looked at).
[[nodiscard]] Result<bool> stack_mode(const std::filesystem::path& dir, std::string_view app);
[[nodiscard]] Result<StackState> stack(const std::filesystem::path& dir, std::string_view app);
[[nodiscard]] Result<std::optional<Pending>> pending(const std::filesystem::path& dir, std::string_view app);
[[nodiscard]] Result<std::optional<Written>> written(const std::filesystem::path& dir, std::string_view app);

// Replaces the tool's journal (none clears it) under `state_lock::LOCK`, creating the tool's record
// when needed, drops every empty tool record of the document and saves. On a load error nothing is
// written; on a save error the previous file stays.
[[nodiscard]] Result<void> set_pending(const std::filesystem::path& dir, std::string_view app,
                                       std::optional<Pending> journal);

}  // namespace state
}  // namespace vevodaz::mode
