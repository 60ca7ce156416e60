// The engine bridge: how this layer puts its provider into the tools the engine manages, finds it
// again and takes it out, through the provider service and the import-link importer only. It
// never edits a tool's files itself.
//
//   auto bridge = engine_bridge(state, local_route());   // what ToolConfig opens with
//   VZ_TRY_VOID(bridge->write(AppType::Claude, spec));            // import, switch, line up
//   VZ_TRY(auto found, bridge->written(Tool::Gemini, AppType::Gemini, "vantrel"));
//
// Our providers are those of the kind whose name equals the name handed in ("vantrel"), in the
// provider service's list order. A write imports a fresh provider through an import link (a
// catalog tool that needs a model and already holds ours is updated in place), switches to it,
// deletes the older ones and lines the models up; a direct tool's current provider first gets the
// tool's live settings as they are now, so switching back later restores the user's latest edits.
// A removal steps the tool aside to another provider (the user's "default" first), forgets the
// line-up and deletes ours. Both first settle the tool's unfinished journalled write, so the
// current provider they read is the one the tool's files belong to after a killed switch.
//
// The bridge runs for the bridged kinds only (`kBridgedKinds`, which each tool's arrival extends).
// Every other kind answers as before: a change is refused before anything is touched
// (`ModelRequired` for a plan without a model where the kind needs one, else `Unsupported`), and
// its status comes from the stored rows alone, so a tool whose module is missing never reads as
// unavailable.
//
// Opening sweeps the temporary files that killed writes left in the engine directory and settles
// the unfinished journalled write of each bridged direct tool (a failure is only logged), then runs
// the start-up import of the bridged kinds among Claude Code, Codex, Gemini CLI and
// Grok Build. A kind's first opening as a bridged kind imports the tool's own configuration as
// "default" even though official rows exist (they are seeded at the first opening, long before a
// later kind is bridged), and leaves a marker in the database's key-value settings so this
// happens once, whatever its outcome; later openings ask the provider service as usual.
//
// The namespace is `bridge`, not the module's name: a nested `vevodaz` would hide the top-level
// one inside this layer.
//
// Everything runs on the caller's thread (a blocking worker, under the shell's port mutex); the
// provider service takes its own locks. Nothing done before a failure is undone.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/deeplink/request.h"
#include "tool-config/engine_bridge.h"
#include "tool-config/error.h"
#include "tool-config/local_route.h"
#include "tool-config/plan.h"
#include "tool-config/stored.h"
#include "tool-config/tool.h"

namespace vevodaz::tool_config {

// The kinds the engine bridge connects; every other kind answers from the stored rows.
inline constexpr AppTypeMask kBridgedKinds =
    app_type_bit(AppType::Claude) | app_type_bit(AppType::Codex) | app_type_bit(AppType::Gemini) |
    app_type_bit(AppType::GrokBuild) |
    app_type_bit(AppType::ClaudeDesktop) | app_type_bit(AppType::Dsh) |
    app_type_bit(AppType::Kimi) | app_type_bit(AppType::Mcode) |
    app_type_bit(AppType::OpenCode) | app_type_bit(AppType::OpenClaw) | app_type_bit(AppType::Hermes) |
    app_type_bit(AppType::WorkBuddy) | app_type_bit(AppType::Pi) | app_type_bit(AppType::Omp) |
    app_type_bit(AppType::Copilot);

// The engine bridge over `state` for the kinds in `bridged`, owning `route`.
std::unique_ptr<EngineBridge> engine_bridge(std::shared_ptr<AppState> state, std::unique_ptr<LocalRoute> route,
                                            AppTypeMask bridged = kBridgedKinds);

namespace bridge {

// The key-value setting that marks a kind's start-up import as done ("startupImportDone.claude").
std::string startup_import_marker(AppType kind);

// One of our providers: its id and what its notes column holds.
struct Ours {
  std::string id;
  Stored stored;
};

// Our providers of `kind`: those named exactly `name`, in list order.
[[nodiscard]] ToolResult<std::vector<Ours>> ours(const AppState& state, AppType kind, std::string_view name);

// The clean-up after a killed run (see the header comment), the start-up import of the bridged
// kinds among claude, codex, gemini and grokbuild (in tool order), then the seeding of the official
// rows. Failed imports come back as the list; a failed
// question, marker or seeding fails the opening.
[[nodiscard]] ToolResult<std::vector<NotImported>> open(const AppState& state, AppTypeMask bridged);

// Imports `spec` into the kind (see the header comment).
[[nodiscard]] ToolResult<void> write(const AppState& state, LocalRoute& route, AppType kind, const ProviderSpec& spec);
// Takes our providers called `name` out of the kind; `tool` names it in errors.
[[nodiscard]] ToolResult<void> remove(const AppState& state, LocalRoute& route, Tool tool, AppType kind,
                                      std::string_view name);
// What the kind holds of ours: the first one's note, and whether the tool uses one of them, as the
// tool's own files say: a direct tool's files must still send its requests to our current
// provider's endpoint with its key (or name the local proxy while the tool is routed), a catalog
// tool's files must still list one of ours. A file the user changed by hand to point elsewhere
// means not in use; one that cannot be read is `Unreadable`. Only reads.
[[nodiscard]] ToolResult<std::optional<Written>> written(const AppState& state, Tool tool, AppType kind,
                                                         std::string_view name);

// Makes the tool use another provider when its current one is among `ids`: "default" first, then
// the first that is not official, then the first official one; none left is `NothingToSwitchTo`.
// The tool's unfinished journalled write is settled first; a failure to settle is returned and
// nothing is switched.
[[nodiscard]] ToolResult<void> step_aside(const AppState& state, Tool tool, AppType kind,
                                          const std::vector<std::string>& ids);
// Before a direct tool is switched to a new provider of ours (called `name`): the user's current
// provider (unless it is ours, an official row other than "default", or Claude Desktop's) takes the
// tool's live settings as they are now. The current provider is read after the tool's unfinished
// journalled write is settled, and Claude Code's file after its tombstones are swept. The user's row is never given settings that are ours: it is kept
// as it is, with a warning in the log, when the settling fails (a damaged live-state.json), when a
// row called `name` cannot be read, while the tool is routed through the local proxy, or when the
// live settings send requests to one of `ours`' endpoints or carry one of their keys.
[[nodiscard]] ToolResult<void> keep_the_users_latest(const AppState& state, AppType kind, std::string_view name,
                                                     const std::vector<Ours>& ours);
// Sets Grok Build's "context_window" in the provider's configuration text to the window of the
// spec's model.
[[nodiscard]] ToolResult<void> grok_context(const AppState& state, std::string_view id, const ProviderSpec& spec);

// The text with every "context_window" key line (the key alone, then optional spaces and "=")
// set to `window`, split at line feeds (a carriage return before one dropped), joined with line
// feeds and ending in one. Other keys that begin with the same letters ("context_windows") stay.
std::string with_context_window(std::string_view text, std::uint64_t window);

// The import request for `spec`: the link "vevodaz://v1/import?resource=provider&app=<kind>&name=-&model=-"
// with the plan's values set on it (Codex carries `model_provider = "custom"` as its config).
[[nodiscard]] ToolResult<deeplink::DeepLinkImportRequest> import_request(AppType kind, const ProviderSpec& spec,
                                                                         bool enabled);

}  // namespace bridge
}  // namespace vevodaz::tool_config
