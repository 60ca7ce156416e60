// services::claude_account registry: the stored Claude accounts, listed in
// "<engine dir>/claude_accounts.json" by account key ("accountUuid:organizationUuid"), each with
// the local id naming its directory "<engine dir>/claude-accounts/<local id>".
//
//   for (const auto& [key, label] : labels_on_disk(config::get_app_config_dir())) tray.add(key, label);
//   if (auto dir = config_dir_on_disk(engine_dir, card_account_key)) { sync_shared(*dir); ... }
//   DiskAccounts accounts(engine_dir);              // the switch's snapshot::Accounts and Adopter
//
// Accounts enter only by adoption (the login Claude Code has becomes a stored account); nothing
// here removes an entry or a directory. Readers take no lock and see the old or the new file (every
// write replaces it by a rename); adoptions are serialised by `STORE_FILE`. A registry that cannot
// be read or parsed reads as empty, with a warning; before an adoption writes over it, it is
// copied aside ("claude_accounts.json.broken-<time>.bak"), so no stored account is lost. Blocking
// file work: call from a blocking thread.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "engine/core/clock.h"
#include "engine/core/error.h"
#include "engine/services/claude_account/snapshot/accounts.h"

namespace vevodaz::services::claude_account {

// "claude_accounts.json", in the engine directory.
inline constexpr std::string_view kRegistryFile = "claude_accounts.json";

// One stored account. Written keys, in this order: "localId", "email", "orgName", "plan",
// "rateLimitTier" (the four optional ones only when present), "addedAt".
struct AccountData {
  std::string local_id;                         // its directory's name; 32 lower-case hex digits when made here
  std::optional<std::string> email;
  std::optional<std::string> org_name;
  std::optional<std::string> plan;              // never set here; kept through rewrites
  std::optional<std::string> rate_limit_tier;   // likewise
  std::int64_t added_at = 0;                    // whole seconds since the Unix epoch

  friend bool operator==(const AccountData&, const AccountData&) = default;
};

struct StoreFile {
  std::uint32_t version = 0;                        // "version": a file without it reads as 0
  std::map<std::string, AccountData> accounts;      // "accounts": by account key, ascending

  friend bool operator==(const StoreFile&, const StoreFile&) = default;
};

// The registry of `engine_dir`. Missing: empty, silently. Unreadable: empty, warning
// "[ClaudeAccount] 账号文件读取失败，按空表处理: {error}". Not parsable (bad JSON, an entry without
// "localId" or "addedAt", "version", "accounts" or an entry's key given twice; an account key given
// twice keeps the later entry): empty, warning "[ClaudeAccount] 账号文件解析失败，按空表处理: {error}".
StoreFile load_store(const std::filesystem::path& engine_dir);

// Writes the registry with version 1 and `accounts`: pretty JSON, no final newline, mode 0600,
// staged and renamed. Errors: the staged write's or commit's.
[[nodiscard]] Result<void> persist_store(const std::filesystem::path& engine_dir,
                                         const std::map<std::string, AccountData>& accounts);

// The e-mail when present (even empty), else the organisation name when present (even empty), else
// "Claude (<first 6 characters of the key>)".
std::string account_label(std::string_view key, const std::optional<std::string>& email,
                          const std::optional<std::string>& org_name);

// Every stored account's label, by account key.
std::map<std::string, std::string> labels_on_disk(const std::filesystem::path& engine_dir);

// "<engine_dir>/claude-accounts/<localId>/config" of the stored account `key`, when its local id is
// valid, the directory passes the layout checks and exists (links followed); none otherwise,
// silently.
std::optional<std::filesystem::path> config_dir_on_disk(const std::filesystem::path& engine_dir, std::string_view key);

// Mirrors the shared layer into every stored account with a valid local id, in key order. No lock;
// failures are logged by the mirror, never returned.
void sync_all_shared(const std::filesystem::path& engine_dir);

// Creates `dir` with its missing parents and sets both `dir` and its parent to mode 0700 (also
// when they existed with another mode). Errors: AppError::io naming the path concerned.
[[nodiscard]] Result<void> create_private_dir(const std::filesystem::path& dir);

// The registry of one engine directory, as the login switch reaches it.
class DiskAccounts final : public snapshot::Accounts, public snapshot::Adopter {
 public:
  explicit DiskAccounts(std::filesystem::path root, const Clock& clock = Clock::system())
      : root_(std::move(root)), clock_(clock) {}

  // `config_dir_on_disk(root, key)`.
  std::optional<std::filesystem::path> dir_of(std::string_view key) const override;

  // A new private account directory (fresh local id) whose config holds `.claude.json` =
  // {"oauthAccount": oauth_account, "hasCompletedOnboarding": true}, the shared layer mirrored in,
  // and the registry entry under `identity.key` (e-mail and organisation name from the identity,
  // "addedAt" now; an entry already under that key is replaced, its directory left). The new
  // registry goes in place through `snapshot::write_gated` with `gate` (under `STORE_FILE`).
  // Returns the config directory. Errors: the layout check's, AppError::io, the writes', the
  // gate's (the registry then as it was); a registry that read as damaged and cannot be copied
  // aside is not written (AppError::io). What was created before an error stays.
  Result<std::filesystem::path> adopt(const Identity& identity, const boost::json::value& oauth_account,
                                      const snapshot::WriteGate& gate = {}) override;

  const std::filesystem::path& root() const { return root_; }

 private:
  std::filesystem::path root_;
  const Clock& clock_;
};

}  // namespace vevodaz::services::claude_account
