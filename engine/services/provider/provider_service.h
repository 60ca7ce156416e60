// ProviderService: the providers of each tool kind, stored as database rows and kept in step with
// the tool's own files.
//
//   VZ_TRY(bool added, ProviderService::add(state, AppType::Claude, provider, /*switch_now=*/true));
//   VZ_TRY(SwitchResult result, ProviderService::switch_provider(state, AppType::Claude, "p1"));
//   for (const auto& w : result.warnings) log(w);                     // side problems, not failures
//   VZ_TRY(auto rows, ProviderService::list(state, AppType::Mcode));  // merges MiniMax Code's own catalog
//   VZ_TRY(std::string current, ProviderService::current(state, AppType::Claude));   // "" = none
//   VZ_TRY(bool saved, ProviderService::update(state, AppType::Claude, std::nullopt, provider));
//   VZ_TRY_VOID(ProviderService::delete_provider(state, AppType::Claude, "p2"));
//
// Tools come in three kinds. The direct tools (claude, claude-desktop, codex, gemini, grokbuild)
// hold one provider in their files: their current provider is written through the tool's direct
// writer, whose journal commits the current-provider pointer. The additive tools (opencode,
// openclaw, hermes, pi, mcode, kimi, dsh, omp, copilot, workbuddy) hold a catalog: a provider's
// entry is written or overwritten there, and its row is marked `liveConfigManaged` once the entry is
// the engine's. Antigravity (agy) is stored like a direct tool and never written.
//
// Database first, files second: a row is saved, then the files are written, and a failed file
// write restores the previous row (or deletes the new one) unless the tool's journal holds an
// unfinished write, which then owns the recovery. The tools whose own module holds the provider key
// (MiniMax Code, Kimi Code, DeepSeek Harness, Copilot CLI, Pi, Oh My Pi) write the file and the
// row as one transaction of that module.
//
// Every operation is synchronous and blocks on locks and on asynchronous steps: call it from a
// blocking worker, never from a thread that runs an executor. Locks, outermost first: the tool's
// switch lock (taken here for mcode, kimi, dsh, copilot and workbuddy; through
// mode::controller::lock_settled_blocking for the five routable tools; never both), then what the
// writers take (the live engine's writer lock, the configuration-file lock, the tools' own locks).
// The service keeps no state between calls.
//
// `switch` and `delete` are C++ keywords: the operations are `switch_provider` and
// `delete_provider`.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"
#include "engine/database/rows.h"
#include "engine/tools/modules.h"

namespace vevodaz::services::provider {

// The providers of one tool by id, in display order.
using ProviderRows = database::InsertionOrderedMap<Provider>;

// Fills in the three Claude model tiers of `value`'s "env" ("ANTHROPIC_DEFAULT_HAIKU_MODEL",
// "..._SONNET_MODEL", "..._OPUS_MODEL", appended in that order, each only when the member is
// absent altogether) from the tier itself, "ANTHROPIC_SMALL_FAST_MODEL" and "ANTHROPIC_MODEL",
// and removes "ANTHROPIC_SMALL_FAST_MODEL" (the last member of env moves into its place). Only
// string members count as models. True when the value changed; a value without an "env" object
// is left alone.
bool normalize_claude_models_in_value(boost::json::value& value);

// True only for codex, when the Codex module recognises `provider` as the official one; the proxy
// mode controller asks it before taking Codex over with an official provider.
bool official_provider_supports_proxy_takeover(const AppState& state, AppType app, const Provider& provider);

class ProviderService {
 public:
  // ---------------- Adding and checking ----------------

  // Adds `provider` to `app`. `switch_now` decides whether an additive tool's catalog entry is
  // written now; a direct tool's files are written only when the tool has no current provider
  // yet, whatever the flag. Pi and Oh My Pi go to their catalogs' own add. True on success.
  // Errors: the validation table's, "Manage Kimi official accounts in the Authorization Center",
  // "{tool} provider key '{id}' already exists", the writers' errors (see the rollbacks in the .cc).
  [[nodiscard]] static Result<bool> add(const AppState& state, AppType app, Provider provider, bool switch_now);
  // Adds without touching any tool file (additive tools: `add` with the flag clear).
  [[nodiscard]] static Result<bool> add_without_switching(const AppState& state, AppType app, Provider provider);

  // The checks a provider must pass before it is stored, in order: billing multiplier, custom
  // icon, the tool's own check, usage-script interval (at most 1440 minutes). The first failure.
  [[nodiscard]] static Result<void> validate_provider_settings(const AppState& state, AppType app,
                                                               const Provider& provider);
  // claude only: normalize_claude_models_in_value on the settings.
  static void normalize_provider_if_claude(AppType app, Provider& provider);
  // Drops usage-script credential overrides that add nothing to what the provider's own settings
  // resolve to (blank, or equal after trimming; base URLs also without trailing "/"). A usage
  // script of template type "token_plan" is left alone.
  static void normalize_usage_script_credential_overrides(AppType app, Provider& provider);

  // Stores a native-key tool's provider: in the tool's file too when `write` is set, through the
  // tool module's transaction (MiniMax Code: row first, file second, row restored on failure).
  [[nodiscard]] static Result<bool> save_native_provider(const AppState& state, AppType app, const Provider& provider,
                                                         bool write, bool is_new);
  // Finishes an additive add after its catalog write: a failed write restores `previous` (or
  // deletes the row) unless the tool's journal holds an unfinished write; a failed restore is only
  // logged. The write's error is returned either way.
  [[nodiscard]] static Result<bool> keep_row_if_written(const AppState& state, AppType app, std::string_view id,
                                                        const std::optional<Provider>& previous, Result<void> write);
  // The ChatGPT account a Codex provider is bound to: the trimmed account id of a "managed_account"
  // binding to "codex_oauth"; none when blank or otherwise bound.
  static std::optional<std::string> managed_codex_oauth_account_id(const Provider& provider);

  // ---------------- Listing ----------------

  // The tool's providers. For Copilot, MiniMax Code, Kimi Code and DeepSeek Harness the tool's own
  // catalog is merged in: entries missing from the database are imported as rows, rows take over
  // what the catalog holds and are marked with whether it holds them. A row is saved only when it
  // is new or its name, settings or mark changed, so listing an unchanged tool writes nothing.
  // Undecodable rows are left out (Pi and Oh My Pi decide for themselves).
  [[nodiscard]] static Result<ProviderRows> list(const AppState& state, AppType app);

  // ---------------- Updating and deleting ----------------

  // Saves the changed provider under `old_id` (none: its own id) and keeps the tool's files in
  // step. Only additive tools may change a provider's key, and only while neither key is in the
  // tool's catalog. True on success.
  [[nodiscard]] static Result<bool> update(const AppState& state, AppType app, std::optional<std::string> old_id,
                                           Provider provider);
  // Codex's share of `update`: only the current provider (or any provider in proxy mode) touches
  // Codex's files, and not when its new settings are exactly what the files hold now (then only
  // the row changes); a failed write restores the previous row.
  [[nodiscard]] static Result<bool> update_codex(const AppState& state, const Provider& provider,
                                                 const std::optional<Provider>& previous, bool is_current);
  // Removes the provider from the database and the tool's files. A routable tool's provider in use
  // (current, or the proxy route) is refused with "无法删除当前正在使用的供应商".
  [[nodiscard]] static Result<void> delete_provider(const AppState& state, AppType app, std::string_view id);

  // ---------------- Switching ----------------

  // Makes the stored provider `id` the active one of `app`.
  [[nodiscard]] static Result<SwitchResult> switch_provider(const AppState& state, AppType app, std::string_view id);
  // The switch outside proxy mode, with the tool's switch lock (if any) held and its rows loaded.
  [[nodiscard]] static Result<SwitchResult> switch_normal(const AppState& state, AppType app, std::string_view id,
                                                          const ProviderRows& rows);
  // The message error "切换路由失败: {}" for a failed route switch's text.
  static AppError switch_inner(std::string_view route_error);
  // Writes a GitHub Copilot CLI provider card into Copilot's provider catalog and marks its row.
  [[nodiscard]] static Result<void> add_copilot_to_live(const AppState& state, std::string_view id);
  // The tool's current provider id; the empty text means none.
  [[nodiscard]] static Result<std::string> current(const AppState& state, AppType app);

  // ---------------- Live settings and start-up import ----------------

  // The tool's live configuration as one JSON value.
  [[nodiscard]] static Result<boost::json::value> read_live_settings(const AppState& state, AppType app);
  // Whether the tool's live catalog holds `id`. With `report_errors` clear a read error is false.
  [[nodiscard]] static Result<bool> check_live_config_exists(const AppState& state, AppType app, std::string_view id,
                                                             bool report_errors);
  [[nodiscard]] static Result<bool> should_import_default_config_on_startup(const AppState& state, AppType app);
  [[nodiscard]] static Result<bool> import_default_config(const AppState& state, AppType app);
};

}  // namespace vevodaz::services::provider
