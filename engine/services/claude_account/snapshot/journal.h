// services::claude_account::snapshot journal: the record of a Claude login switch in progress,
// kept in "claude-account-snapshot.json" in the engine directory, beside the refresh-token expiry
// of logins parked in account slots.
//
// A switch cannot change Claude Code's default login atomically (a credential store, two profile
// files, account directories), so it writes down what it is about to do before it touches the
// default login and how far it got after each critical write; the next switch completes or
// abandons what an interrupted one left. Every change goes through `update_state` with one of the
// changes below:
//
//   std::optional<Journal> replaced;
//   VZ_TRY(State saved, update_state(engine_dir, [&](State& s) { replaced = begin(s, journal); }));
//   ... write the target login into the default slot, read it back ...
//   VZ_TRY_VOID(update_state(engine_dir, mark_committed));
//   ... finish: default profile, leftover copies ...
//   VZ_TRY_VOID(update_state(engine_dir, [&](State& s) { mark_done(s, journal); }));
//   confirm(engine_dir);   // the provider service, once the provider switch has settled
//
// The file: {"journal": {...}, "loginExpiry": {key: ms}}, each key only when it has something,
// two-space indentation, no final newline; "{}" when empty. Reading is tolerant: a missing file is
// the empty state. A file that is there but cannot be read or parsed also reads as empty, and the
// first change that would overwrite it copies it aside first ("<name>.broken-<stamp>.bak", with a
// warning), so the parked expiries and the journal it held stay on disk.
//
// Lock order (outermost first): the switch mutex, Claude Code's lock directories, `STATE` (taken
// inside `update_state` and `confirm` only). No file lock is taken on the state file.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/services/claude_account/snapshot/write_gate.h"

namespace vevodaz::services::claude_account::snapshot {

// "claude-account-snapshot.json", in the engine directory.
inline constexpr std::string_view kStateFile = "claude-account-snapshot.json";

// How far a switch got, in this order.
enum class Step {
  Parked,     // "parked": the journal was written; the previous login is in its owner's slot
  Committed,  // "committed": the target login is in the default slot, read back identical
  Done,       // "done": default profile written, the target's leftover copies removed
};

// One switch. Account keys are "accountUuid:organizationUuid"; fingerprints are
// `creds::account_fingerprint` of a login.
struct Journal {
  std::string target;                          // "target": account key switched to
  std::filesystem::path target_dir;            // "targetDir": its config directory
  std::optional<std::string> target_org;       // "targetOrg": the target login's organizationUuid
  std::string target_account;                  // "targetAccount": fingerprint of the target login
  std::optional<std::string> before_account;   // "beforeAccount": fingerprint of the default login
                                               // before the switch; none: the slot held no login
  std::optional<std::string> before_owner;     // "beforeOwner": account key of that login's owner
  Step step = Step::Parked;                    // "step"

  friend bool operator==(const Journal&, const Journal&) = default;
};

struct State {
  std::optional<Journal> journal;                      // "journal"
  std::map<std::string, std::int64_t> login_expiry;    // "loginExpiry": account key -> ms since epoch

  friend bool operator==(const State&, const State&) = default;
};

// The state in `engine_dir`; the empty state when the file is missing, unreadable or invalid
// (wrong types, a missing required journal field, an unknown step, a key given twice). Logs
// nothing, takes no lock, never fails.
State load_state(const std::filesystem::path& engine_dir);

// Writes the whole state file (staged beside it, then renamed over it; a new file gets the default
// permissions, an existing one keeps its own). Errors: the staged write's or commit's; the
// previous file then stays.
[[nodiscard]] Result<void> save_state(const std::filesystem::path& engine_dir, const State& state);

// Under `STATE`: loads the state, applies `change`, saves, and returns the state as saved. The
// save goes through `write_gated` (write_gate.h): in place only once `gate`, asked about the state
// file, lets it, and never over a file another process wrote meanwhile; its errors are returned.
// A file that could not be read or parsed is copied aside first and a warning logged; when that
// copy cannot be made, nothing is written and the copy's error is returned. A failed save is
// returned and the file keeps its previous content.
[[nodiscard]] Result<State> update_state(const std::filesystem::path& engine_dir,
                                         const std::function<void(State&)>& change, const WriteGate& gate = {});

// Removes a journal at step "done" (the provider switch that ran it has settled). A journal at any
// other step is left, and nothing is written. Never fails: a failed save is logged as
// "[ClaudeAccount] 清除切换日志失败: {}" and the journal stays.
void confirm(const std::filesystem::path& engine_dir);

// ---- the changes in use (apply through update_state) ----

// Sets the journal (at step "parked"). Returns the journal it replaced when that one was "done"
// (so `put_back` can restore it exactly); a replaced unfinished journal is discarded.
std::optional<Journal> begin(State& state, Journal journal);
// Sets the journal to `journal`, or removes it when none: undoes `begin` of a cancelled switch.
void put_back(State& state, std::optional<Journal> journal);
// The journal's step becomes "committed" (no effect without a journal).
void mark_committed(State& state);
// Removes the target's parked expiry and sets the journal to a copy of `journal` at "done".
void mark_done(State& state, const Journal& journal);
// Removes the journal.
void clear(State& state);

}  // namespace vevodaz::services::claude_account::snapshot
