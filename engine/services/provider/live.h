// services::provider::live: the one place that knows, per tool kind, which writer puts a provider
// into the tool's own files, which takes it out again, how to ask a tool's catalog whether it holds
// a provider, how to read a tool's live configuration back, and how an existing configuration
// becomes the first provider row "default".
//
//   VZ_TRY_VOID(live::write_live_for_state(state, AppType::Mcode, provider));   // re-apply, not a switch
//   VZ_TRY(bool exists, live::provider_exists_in_live_config(state, AppType::Kimi, "p1"));
//   VZ_TRY(bool routed, live::sync_live_for_provider_respecting_mode(state, app, saved, &previous));
//   VZ_TRY(auto value, live::read_live_settings(state, AppType::Gemini));    // {"env": ..., "config": ...}
//   if (*live::should_import_default_config_on_startup(state, app)) live::import_default_config(state, app);
//
// Nothing here edits a file itself or rolls anything back: every write and removal is the tool
// writer's (the direct writers in claude/, codex/, gemini/ and grok/ beside this file, the tool
// modules of engine/tools/modules.h), which take their own locks, journal and stage their files; a
// writer's error comes back unchanged and the caller decides what to undo (for a catalog tool:
// `remove_provider_from_live`).
//
// Everything is synchronous. `sync_live_for_provider_respecting_mode` and the two managed-login
// steps block the calling thread; call them from a thread that runs no executor.
#pragma once

#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/error.h"
#include "engine/core/provider.h"

namespace vevodaz {
struct CodexLiveAuthSwitchGuard;  // engine/tools/modules.h
}

namespace vevodaz::live {}

namespace vevodaz::services::provider::live {

// Inside services::provider, `live::` also names this namespace; the engine's live-config module
// (vevodaz::live: patches, the writer lock) stays reachable as `live::` from there through this.
using namespace ::vevodaz::live;  // NOLINT(google-build-using-namespace)

// Writes `provider` into its tool's live files outside proxy mode, as a re-application of that
// provider (label "apply"), not a switch between two. Writes nothing and succeeds for agy, copilot,
// the OpenCode plugin profiles ("omo", "omo-slim") and WorkBuddy's "official" card. Refuses pi and
// omp (invalid input: their own services write them), a new OpenCode id whose legacy fragment has
// no full definition ("provider.opencode.custom_definition_required"), and OpenCode and OpenClaw
// settings of an unusable shape (plain messages).
[[nodiscard]] Result<void> write_live_for_state(const AppState& state, AppType app, const Provider& provider);

// Takes one provider's entry out of an additive tool's catalog (opencode, openclaw, hermes, mcode,
// workbuddy). For opencode, openclaw and hermes a tool directory that does not exist means
// nothing to remove. Any other tool: the message "App {} does not support remove from live config".
[[nodiscard]] Result<void> remove_provider_from_live(const AppState& state, AppType app, std::string_view provider_id);

// Whether an additive tool's live catalog holds the key. Always false for the direct tools and
// agy, without reading anything. A catalog that cannot be read is an error, not false.
[[nodiscard]] Result<bool> provider_exists_in_live_config(const AppState& state, AppType app,
                                                          std::string_view provider_id);

// Brings the tool's live files in line with a saved row: through the local route in proxy mode
// (true), directly otherwise (false; claude and grokbuild are written from `previous`, the row
// itself when null, to `provider`). Only after false does the caller re-sync MCP servers.
[[nodiscard]] Result<bool> sync_live_for_provider_respecting_mode(const AppState& state, AppType app,
                                                                  const Provider& provider, const Provider* previous);

// The tool's live configuration as one JSON value (claude: settings.json; codex: {"auth",
// "config"} plus "modelCatalog" when Codex names one; gemini: {"env", "config"}; catalog tools:
// key -> settings). claude-desktop, pi and omp always fail. Writes nothing.
[[nodiscard]] Result<boost::json::value> read_live_settings(const AppState& state, AppType app);

// Whether the tool's live catalog holds the provider; with `report_errors` clear any error reads
// as false.
[[nodiscard]] Result<bool> check_live_config_exists(const AppState& state, AppType app, std::string_view provider_id,
                                                    bool report_errors);

// False for the catalog tools; for claude, claude-desktop, codex, gemini, grokbuild, agy and
// copilot, whether the tool has no provider row at all. A database error is returned.
[[nodiscard]] Result<bool> should_import_default_config_on_startup(const AppState& state, AppType app);

// Turns the tool's existing live configuration into the provider row "default" (made current
// except for copilot). False when nothing was imported: a catalog tool, a tool that already has a
// provider other than its official seeds, Antigravity or Copilot settings without anything the
// engine manages, a missing Copilot settings file. Refuses claude-desktop
// ("claude_desktop.import_unsupported"), a live configuration in proxy form
// ("provider.import.live_taken_over"), a missing Claude settings file ("claude.live.missing") and a
// missing Gemini .env ("gemini.live.missing"). Nothing is saved when it fails before the save; a
// failure to make the row current leaves it saved.
[[nodiscard]] Result<bool> import_default_config(const AppState& state, AppType app);

// Brings DeepSeek Harness profiles the engine has not seen yet in line with the stored providers
// and MCP servers. Never initializes from an incomplete list: an unreadable provider row or
// enabled MCP server row fails with its database error when a profile needs initializing.
[[nodiscard]] Result<void> initialize_dsh_profiles(const AppState& state);

// The two managed ChatGPT sign-in steps of a Codex switch, asked before the Codex writer plans
// its journalled write (so a failure writes nothing). Both drive the sign-in manager from a fresh
// plain thread that blocks on the engine's shared runtime (engine/core/runtime.h) and is joined
// before they return, so they may be called from any thread that does not hold a manager lock.
// Errors are plain messages. What the manager did on the way stays in force when the switch is
// cancelled: a token refresh, or the adoption of a newer live refresh token.
//
// A thread that ends by an exception gives "Codex OAuth token 获取线程异常退出" (switch-to) or
// "Codex OAuth live 凭据采纳线程异常退出" (switch-away); a thread or runtime that cannot start gives
// that text followed by ": " and the system's reason.

// Codex's "auth.json" value for the managed account, in the managed shape, from its current
// tokens (refreshed when needed). Errors: the store's own texts, the unavailable-account text
// ("绑定的 ChatGPT 账号不可用，…: {id}") for an account gone from memory and store,
// "Codex OAuth 账号 {} 认证失败，请重新登录 ChatGPT 账号: {}" and
// "Codex OAuth 账号 {} 缺少 id_token，请在认证中心重新登录后再保存".
[[nodiscard]] Result<boost::json::value> get_codex_managed_oauth_live_auth_value(const AppState& state,
                                                                                 std::string_view account_id);

// Before the managed account's login leaves Codex's live files: holding the account-use lock
// (read) and the account's refresh lock, adopts a refresh token the Codex CLI stored meanwhile and
// says what the live file must still hold when it is overwritten (modules.h). Errors: the store's
// texts, the live file's read errors, "OAuth Token 获取失败: Codex CLI 账号 {} 的磁盘凭据已变化，…"
// when it cannot be told which refresh token is newer, "账号不存在: {}" when the account vanished.
[[nodiscard]] Result<CodexLiveAuthSwitchGuard> prepare_codex_managed_oauth_live_auth_switch_away(
    const AppState& state, std::string_view account_id);

}  // namespace vevodaz::services::provider::live
