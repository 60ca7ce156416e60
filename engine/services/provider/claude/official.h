// services::provider::claude_official: the wrapper every engine write of Claude Code's settings.json
// goes through. An official card bound to a stored Claude Code login makes that login Claude Code's
// default around the write, and a failed write takes the login back.
//
//   live::JsonPatch patch = live::project::claude::direct_patch(previous, next);
//   claude_official::strip_from_patch(patch);
//   VZ_TRY(auto report, claude_official::with_login_switch(&provider, db, provider.id, std::move(patch)));
//
// A write, in order: switch the login (before the writer lock is taken; a failed switch fails the
// whole operation with nothing written), run the journalled settings write, then settle: confirm
// the switch in the store's journal, or first put the previous login back when the write failed
// and its own journal will not roll it forward. The write's own result is returned unchanged in
// every case; a failed restore is logged and left, unconfirmed, for the store's recovery.
//
// No login is switched when Claude Code's directory is relocated by the settings, when the card is
// not bound, or when its account is not stored on this computer (a warning, not an error).
//
// Each call that switches takes the store (`claude_account::stored_accounts()` unless given), and
// builds a fresh switch context (the home's default slot, engine directory, credential store,
// account registry). Calls block the calling
// thread while the store waits for Claude Code's lock directories.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/live/patch/json.h"
#include "engine/mode/live_state.h"
#include "engine/mode/operation.h"
#include "engine/services/claude_account/accounts.h"

namespace vevodaz::database {
class Database;
}

namespace vevodaz::services::provider::claude_official {

using claude_account::ClaudeAccounts;

// The way back to the login that was the default before a switch.
struct PreviousLogin {
  enum class Kind : std::uint8_t {
    SwitchBack = 0,  // another stored account was signed in: switch back to it
    Vacate = 1,      // no stored account was: move the new login out again, leaving nobody signed in
  };
  Kind kind = Kind::SwitchBack;
  std::string account;                // SwitchBack: the earlier owner; Vacate: the account switched to
  std::filesystem::path config_dir;   // that account's configuration directory

  friend bool operator==(const PreviousLogin&, const PreviousLogin&) = default;
};

// The stored account a provider is bound to: category exactly "official" and meta "authBinding"
// with source "managed_account", authProvider "claude_official" and a non-empty accountId: the
// account key ("accountUuid:organizationUuid") the stored accounts are listed under.
std::optional<std::string> bound_account(const Provider& provider);

// Makes the provider's bound account the default Claude Code login. None: nothing was switched
// (override set, no binding, account not here, or already the default). Errors: the store's,
// unchanged; nothing has been written then.
[[nodiscard]] Result<std::optional<PreviousLogin>> switch_login(const Provider& provider,
                                                                ClaudeAccounts& accounts = claude_account::stored_accounts());

// Switches `provider`'s login (when given), runs claude_direct::run with the label "switch" and a
// target moving the current-provider pointer to `switch_target` (without one: "apply" and an empty
// target), settles, and returns the write's result unchanged.
[[nodiscard]] Result<mode::operation::OperationReport> with_login_switch(
    const Provider* provider, database::Database& db, std::optional<std::string> switch_target,
    live::JsonPatch patch, ClaudeAccounts& accounts = claude_account::stored_accounts());

// The same with a label and target chosen by the caller (the mode controller).
[[nodiscard]] Result<mode::operation::OperationReport> with_login_switch(
    const Provider* provider, database::Database& db, std::string_view op, mode::PendingTarget target,
    live::JsonPatch patch, ClaudeAccounts& accounts = claude_account::stored_accounts());

// Ends a switch once the write is over: after a failed write with a previous login, restores it
// first (a failed restore stops here, unconfirmed); then confirms, also when nothing was switched.
void settle(const std::optional<PreviousLogin>& previous, bool write_succeeded,
            ClaudeAccounts& accounts = claude_account::stored_accounts());

// Puts the previous login back after a failed write, unless Claude's unfinished write is recorded
// as published (recovery will complete it, so the new login belongs to it). True: the login may
// stay as it now is; false: the restore failed (logged).
bool restore_login(const PreviousLogin& previous, ClaudeAccounts& accounts = claude_account::stored_accounts());

// Adds the rule that removes an "env"."CLAUDE_CONFIG_DIR" naming one of the store's account
// directories (`owned_by_vevodaz`). A value the same patch sets is kept; any other value is left.
void strip_from_patch(live::JsonPatch& patch);

// True for a text that, trimmed, is exactly <engine dir>/claude-accounts/<valid local id>/config
// (engine dir: config::get_app_config_dir() at the time of the call); false for anything else.
bool owned_by_vevodaz(const boost::json::value& value);

}  // namespace vevodaz::services::provider::claude_official
