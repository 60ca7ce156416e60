// The settings accessors: one cleaned-up value per call, read under the store's read lock and
// copied out; and the current-provider setter, the one operation that changes settings at run time.
//
//   auto dir = settings::get_override_dir(AppType::Codex);        // "~/x" expanded, or none
//   VZ_TRY_VOID(settings::set_current_provider(AppType::Codex, "p1"));
//   VZ_TRY(auto id, settings::get_effective_current_provider(&db, AppType::Claude));
//
// Every function has a form on the process-wide store and one on an explicit store (tests).
// Reading accessors never fail. None holds a settings guard when it returns.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/settings/store.h"

namespace vevodaz::settings {

// What the current-provider check needs of the provider database.
class ProviderLookup {
 public:
  virtual ~ProviderLookup() = default;
  // Whether a provider with `id` exists for `app`; a failed query is an AppError Database.
  [[nodiscard]] virtual Result<bool> provider_exists(std::string_view id, AppType app) const = 0;
  // The id of the provider marked current for `app`, or none.
  [[nodiscard]] virtual Result<std::optional<std::string>> get_current_provider(AppType app) const = 0;
};

// Expands a leading "~": "~" alone is the home; "~/" or "~\" followed by pieces separated by "/"
// or "\" joins the non-empty pieces onto the home, as they stand ("..": nothing is resolved).
// Any other text ("~name/x", relative texts) is returned as it is. Home: config::get_home_dir().
std::filesystem::path resolve_override_path(std::string_view text);

// The tool's configuration directory override, expanded; none for a tool without an override key
// (claude-desktop, mcode, kimi, agy, copilot, workbuddy) or with the key unset.
std::optional<std::filesystem::path> get_override_dir(AppType app);
std::optional<std::filesystem::path> get_override_dir(SettingsStore& store, AppType app);

// The tool's current-provider id as stored (untrimmed); none for a tool without such a key
// (pi, mcode, kimi, dsh, omp, workbuddy) or with the key unset.
std::optional<std::string> get_current_provider(AppType app);
std::optional<std::string> get_current_provider(SettingsStore& store, AppType app);

// Sets the tool's current-provider id (none clears it) and saves the settings file, holding the
// write guard throughout. For a tool without a current-provider key nothing changes but the file
// is still saved. On a failed save the stored record stays as it was and the save's error is
// returned unchanged (for instance the refusal while a damaged file has not been copied aside).
[[nodiscard]] Result<void> set_current_provider(AppType app, std::optional<std::string> id);
[[nodiscard]] Result<void> set_current_provider(SettingsStore& store, AppType app, std::optional<std::string> id);

// The stored id when that provider still exists in `database`, else the database's current
// provider. A stored id the database lacks is logged and cleared from the settings (a failure to
// clear is ignored). Database errors are returned. Without a database (nullptr) nothing can be
// checked and the stored id is returned as it is. Holds no settings guard while asking the database.
[[nodiscard]] Result<std::optional<std::string>> get_effective_current_provider(const ProviderLookup* database,
                                                                                AppType app);
[[nodiscard]] Result<std::optional<std::string>> get_effective_current_provider(SettingsStore& store,
                                                                                const ProviderLookup* database,
                                                                                AppType app);

// "proxyClientHost" trimmed; none when unset or blank.
std::optional<std::string> get_proxy_client_host();
std::optional<std::string> get_proxy_client_host(SettingsStore& store);

// "backupRetainCount": 10 when unset, 1 when 0, else its value.
std::uint32_t effective_backup_retain_count();
std::uint32_t effective_backup_retain_count(SettingsStore& store);

// ("codexStackSubagentModel", "codexStackSubagentReasoningEffort"), each trimmed; none when unset
// or blank.
std::pair<std::optional<std::string>, std::optional<std::string>> codex_stack_subagent();
std::pair<std::optional<std::string>, std::optional<std::string>> codex_stack_subagent(SettingsStore& store);

// "codexStackAutoReviewModel" trimmed; none when unset or blank.
std::optional<std::string> codex_stack_auto_review_model();
std::optional<std::string> codex_stack_auto_review_model(SettingsStore& store);

// The three Codex switches, as stored.
bool unify_codex_session_history();
bool unify_codex_session_history(SettingsStore& store);
bool codex_proxy_without_official_login();
bool codex_proxy_without_official_login(SettingsStore& store);
bool preserve_codex_official_auth_on_switch();
bool preserve_codex_official_auth_on_switch(SettingsStore& store);

// "chatgptBackendOrigin" trimmed, else "https://chatgpt.com" when unset or blank: the ChatGPT backend
// the official Codex model list and the usage query are asked at.
std::string chatgpt_backend_origin();
std::string chatgpt_backend_origin(SettingsStore& store);

// "codexQuotaProtection" as stored (a copy of the small record, not of the whole settings).
CodexQuotaProtection codex_quota_protection();
CodexQuotaProtection codex_quota_protection(SettingsStore& store);

}  // namespace vevodaz::settings
