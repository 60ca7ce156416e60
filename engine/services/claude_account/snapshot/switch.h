// services::claude_account::snapshot switch: makes a stored account Claude Code's default login
// (`switch_::run`), moves the default login back into its owner's account directory
// (`switch_::vacate`), and completes or abandons a switch a crash interrupted (`recover`).
//
//   SwitchContext context{Slot::Default(home), engine_dir, platform_store(), disk, disk};
//   VZ_TRY(Outcome outcome, switch_::run(context, "acc:org", target_dir));
//   ... the provider switch; on failure switch_::run back to outcome.previous, or switch_::vacate ...
//   confirm(engine_dir);   // once that has settled (journal.h)
//
// A switch never copies a login blindly: it holds Claude Code's lock directories while it works,
// re-reads the default login just before overwriting it and cancels when Claude Code changed it,
// reads every write back, and records its progress in the journal (journal.h) before and after
// the write of the default slot. The next `run` or `vacate` first completes or forgets what an
// interrupted switch left (`recover::recover_locked`); nothing else does.
//
// A switch stopped or hung past the stale age of the locks it holds may find them broken by
// another process (another switcher, which then completes or forgets this switch through its own
// recovery and may switch on, or Claude Code). Every write an operation here makes under its
// locks (the logins, the backups, the profiles, the journal, the registry) therefore prepares its
// bytes first and asks whether its locks are still its own only when nothing is left but the
// rename (a removal, or a keychain command: right before it; `HeldLocks::gate`, files.h); once
// they are not it writes nothing more and fails with "claude.snapshot.lock_lost", leaving the
// journal as the other left it or as a crash at that point would, for the next recovery. A
// switch whose target login had landed while the locks were its own takes the default
// directory's refresh locks again and, while the journal is still its own, completes itself.
//
// Lock order, outermost first: `SWITCH` (inside run and vacate), Claude Code's lock directories
// (the default directory's refresh locks, the target's, the owner's, the storage locks, the profile
// locks), the journal's `STATE`. Every function blocks the calling thread: never an io thread.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/fwd.hpp>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/services/claude_account/cc_lock.h"
#include "engine/services/claude_account/snapshot/accounts.h"
#include "engine/services/claude_account/snapshot/files.h"
#include "engine/services/claude_account/snapshot/journal.h"
#include "engine/services/claude_account/snapshot/store.h"

namespace vevodaz::services::claude_account::snapshot {

// What the switch operations work on; built by the caller for each call.
struct SwitchContext {
  Slot slot = Slot::Default({});              // the default slot: Slot::Default of the home directory
  std::filesystem::path engine_dir;           // holds the journal file
  std::shared_ptr<CredentialStore> store;     // where the logins of all slots are read and written
  std::shared_ptr<Accounts> accounts;         // an account's config directory by account key
  std::shared_ptr<Adopter> adopter;           // stores the owner of a login that has no account
  // The switch's time budget and the login expiries read the clock; lock waits pause through
  // `wait` (its own clock for lock ages and budgets).
  const Clock* clock = &Clock::system();
  LockWait wait;
  // Tests: told of each point of `switch_::run` that a crash may follow or precede: "park",
  // "parked", "begin", "begun", "write", "written", "commit", "committed", and inside `finish`
  // "finish" (the default profile written, the target's copies not yet removed).
  std::function<void(std::string_view)> on_step;
  // Tests: told of each write made under the locks once nothing is left of it but its rename (its
  // staged file complete), its removal or its keychain command, with the file concerned, before it
  // asks whether the locks are still its own (a test stops the switch there).
  std::function<void(const std::filesystem::path&)> on_staged;
};

// The account key of the default profile's "oauthAccount"; none when the profile is absent,
// unreadable or names no account. Never fails.
std::optional<std::string> default_owner(const SwitchContext& context);

// A stored account that owned the default login.
struct LoginOwner {
  std::string account;               // account key: accountUuid ":" organizationUuid
  std::filesystem::path config_dir;  // its configuration directory

  friend bool operator==(const LoginOwner&, const LoginOwner&) = default;
};

// The result of `switch_::run`.
struct Outcome {
  bool switched = false;  // false: the target already owned the default login; nothing was written
  // When switched: the account whose login was parked, or none when the default slot held no
  // signed-in login before the switch.
  std::optional<LoginOwner> previous;

  static Outcome unchanged() { return {}; }
  static Outcome from(std::optional<LoginOwner> previous) { return {true, std::move(previous)}; }
  friend bool operator==(const Outcome&, const Outcome&) = default;
};

namespace switch_ {

// How long the checks before the default slot is written may take (lock waits, keychain calls).
inline constexpr std::chrono::seconds SWITCH_BUDGET{30};

// Makes the account `target` (config directory `target_dir`) Claude Code's default login. Runs the
// recovery first. Before the journal is begun nothing but the parked copy (and an adopted
// account) is written. Errors: the recovery's; "claude.snapshot.target_signed_out",
// "target_profile_missing", "target_mismatch", "too_slow", "changed" (the journal then back as it
// was), "lock_lost" (also after the default slot was written: the switch then completed by
// whoever took the locks over and left the journal its own; else by this switch itself, under the
// default directory's refresh locks taken again, or, when those cannot be had within their budget,
// by the next recovery), and those of the locks, the store, the parking and the journal,
// unchanged. A failed write of the default slot leaves the journal at "parked" for the next
// switch's recovery.
[[nodiscard]] Result<Outcome> run(const SwitchContext& context, std::string_view target,
                                  const std::filesystem::path& target_dir);

// Moves the default login into the account `key`'s slot (directory `account_dir`) and leaves
// Claude Code signed out. Does nothing when nobody is signed in or the default login is another
// account's. "claude.snapshot.changed" when Claude Code changed the login meanwhile, "lock_lost"
// when its locks were taken over. Writes no journal.
[[nodiscard]] Result<void> vacate(const SwitchContext& context, std::string_view key,
                                  const std::filesystem::path& account_dir);

// Copies `login`'s account members into `owner_slot` (its own members kept), under the owner
// directory's refresh and storage locks. The owner's profile gets the default profile's
// "oauthAccount" unless it already names the owner. A different signed-in login found in the slot
// is first kept in the backup slot. Each write lands only while the owner's locks and the
// caller's `held` are still theirs (asked once it is ready to land). Errors: the locks', the
// store's, "park_failed", "backup_failed", "lock_lost", the profile write's.
[[nodiscard]] Result<void> park(CredentialStore& store, const Secret& login,
                                const std::optional<boost::json::value>& default_profile, std::string_view owner_key,
                                const Slot& owner_slot, const LockWait& wait = {}, const HeldLocks& held = {});

// Completes a switch whose target login is in the default slot: the default profile names the
// target (when the target profile has an "oauthAccount" object), the target's identical copies in
// its account and backup slots are removed, the journal is marked "done". `held`: the locks the
// caller holds over it (run's refresh locks, or the recovery's); each write and removal goes ahead
// only while they (and finish's own) are still the caller's, else "lock_lost". The first error
// ends it.
[[nodiscard]] Result<void> finish(const SwitchContext& context, const Journal& journal,
                                  const boost::json::value& target_profile, const HeldLocks& held);

}  // namespace switch_

namespace recover {

// Completes (the target login reached the default slot) or forgets (it did not, or Claude Code's
// login moved on) a journal at "parked" or "committed". A journal at "done", or none, is left. The
// caller holds `SWITCH` (run and vacate do). Errors: the refresh locks', the default slot's read,
// "lock_lost" (its refresh locks taken over before a write), the journal save's, `finish`'s; the
// journal then stays as it was or where finish got.
[[nodiscard]] Result<void> recover_locked(const SwitchContext& context);

// The same under the default directory's refresh locks the caller already holds (`held`), which
// it then does not take again.
[[nodiscard]] Result<void> recover_held(const SwitchContext& context, const HeldLocks& held);

}  // namespace recover

}  // namespace vevodaz::services::claude_account::snapshot
