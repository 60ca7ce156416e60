// services::claude_account::ClaudeAccounts: what the provider service's login switch asks of the
// store of Claude Code logins, as one interface so the switch can be written (and tested) before
// and apart from the store itself.
//
//   ClaudeAccounts& accounts = claude_account::stored_accounts();
//   if (auto dir = accounts.config_dir_on_disk(config::get_app_config_dir(), id)) {
//     accounts.sync_shared(*dir);
//     VZ_TRY(SwitchOutcome outcome, accounts.switch_to(claude_account::switch_context(), id, *dir));
//     ...
//     accounts.confirm(config::get_app_config_dir());
//   }
//
// Accounts are named by their account key, "accountUuid:organizationUuid" (the key a provider
// card's binding holds). `stored_accounts()` answers from the account registry (registry.h),
// mirrors the shared layer (shared.h) and runs the login switch (snapshot/switch.h).
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/error.h"
#include "engine/services/claude_account/snapshot/switch.h"

namespace vevodaz::services::claude_account {

// What a switch works on, the result of a switch, and the account whose login it moved aside
// (snapshot/switch.h).
using SwitchContext = snapshot::SwitchContext;
using SwitchOutcome = snapshot::Outcome;
using LoginOwner = snapshot::LoginOwner;

class ClaudeAccounts {
 public:
  virtual ~ClaudeAccounts() = default;

  // The configuration directory of the stored account whose account key is `account`, when the
  // account is in the registry and that directory exists; none otherwise.
  virtual std::optional<std::filesystem::path> config_dir_on_disk(const std::filesystem::path& app_config_dir,
                                                                  std::string_view account) const = 0;
  // Brings the account directory's shared layer up to date from the default Claude configuration.
  // Failures are logged, never returned.
  virtual void sync_shared(const std::filesystem::path& account_config_dir) = 0;
  // Makes `account` (whose directory is `config_dir`) the default Claude Code login. Blocks while
  // Claude Code holds its lock directories. Errors are localized "claude.snapshot.*".
  [[nodiscard]] virtual Result<SwitchOutcome> switch_to(const SwitchContext& context, std::string_view account,
                                                        const std::filesystem::path& config_dir) = 0;
  // Moves the default login back into `account`'s directory and leaves Claude Code signed out.
  [[nodiscard]] virtual Result<void> vacate(const SwitchContext& context, std::string_view account,
                                            const std::filesystem::path& config_dir) = 0;
  // Clears a finished switch journal in `app_config_dir`; failures are logged, never returned.
  virtual void confirm(const std::filesystem::path& app_config_dir) = 0;
};

// The store the engine uses. Lives for the whole process; callable from any thread.
ClaudeAccounts& stored_accounts();

// The context of a switch of this user's login: the default slot of the home directory, the engine
// directory, the store that holds the logins Claude Code reads (`snapshot::platform_store()`: the
// Keychain on macOS, the configuration directories' ".credentials.json" on Linux) and the account
// registry of the engine directory (`DiskAccounts`) as both its accounts and its adopter.
SwitchContext switch_context();

}  // namespace vevodaz::services::claude_account
