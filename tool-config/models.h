// models: the plan's whole model line-up on the provider we just imported into a catalog tool,
// in the shape that tool's own configuration expects, and for OpenCode, OpenClaw and Hermes the
// plan's main model as the tool's default, with the tool's earlier default kept to be put back.
//
//   VZ_TRY_VOID(models::every_model(state, AppType::Kimi, id, spec));                  // "models" only
//   VZ_TRY_VOID(models::every_model_and_start_with_ours(state, AppType::OpenCode, id, spec));
//   ...
//   VZ_TRY_VOID(models::forget(state, AppType::OpenCode, id, Stored::read(row.notes).before));
//
// The line-up is written into the stored provider's `settings_config` "models" key and saved
// through `ProviderService::update`, so the tool's live files follow. For OpenCode, OpenClaw and
// Hermes the provider's notes record the tool's default before ours took over (`Stored`); `forget`
// puts it back when the provider goes, but only while the tool's default is still ours: a default
// the user changed since is left alone.
//
// A model's context window is its own window from the plan, else the plan's default, else
// 1000000; windows are JSON integers. Every failure is returned at once and nothing done before it
// is undone (a saved line-up stays when setting the default fails). Claude Code, Claude Desktop
// and Codex have their own line-up (lineup.h). Calls block on the provider service and the tools'
// files: run them on a blocking worker.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/provider.h"
#include "tool-config/error.h"
#include "tool-config/plan.h"

namespace vevodaz::tool_config::models {

// The plan's models in the shape `app` keeps them, each name once (first place wins, compared
// byte for byte). For pi, mcode, kimi, dsh, omp, copilot and workbuddy the main model comes first.
//   opencode            {m: {"name", "limit": {"context", "output": 32000}}}
//   mcode, dsh          {m: {"name", "limit": {"context"}}}
//   kimi                {"<id>/m": {"model", "max_context_size", "capabilities": ["tool_use"]}}
//   hermes              [{"id", "name", "context_length"}]
//   copilot             [{"id", "maxContextWindowTokens"}]
//   workbuddy           [{"id", "maxInputTokens", "maxOutputTokens": 32000, "supports...", "reasoning"}]
//   every other kind    [{"id", "name", "contextWindow"}]
boost::json::value models_in_the_shape_of(AppType app, std::string_view provider_id, const ProviderSpec& spec);

// Sets "models" of the stored provider `provider_id` and saves it. Errors: the provider service's
// as `Library`; `DidNot` "keep the imported provider" (no such provider after the import) and
// "list every model on the provider" (the update reported false). Used for pi, mcode, kimi, dsh,
// omp, copilot and workbuddy.
[[nodiscard]] ToolResult<void> every_model(const AppState& state, AppType app, std::string_view provider_id,
                                           const ProviderSpec& spec);

// `every_model`, also recording the tool's current default in the provider's notes (with the
// plan's note) and then, when the plan has a main model, making "<id>/<main model>" the tool's
// default (Hermes: its `model` section's default and provider). Errors as `every_model`, plus the
// tool modules' errors as `Library` and `not_json` for OpenClaw defaults of the wrong shape. Used
// for opencode, openclaw and hermes.
[[nodiscard]] ToolResult<void> every_model_and_start_with_ours(const AppState& state, AppType app,
                                                               std::string_view provider_id, const ProviderSpec& spec);

// Gives the tool back the default `before` recorded (see `every_model_and_start_with_ours`) while
// the tool's default is still the provider's ("<id>/..."; Hermes: its section's provider is the id),
// and drops the provider's entries from OpenClaw's model list. Other kinds: nothing. Call before the
// provider is deleted.
[[nodiscard]] ToolResult<void> forget(const AppState& state, AppType app, std::string_view provider_id,
                                      const std::optional<boost::json::value>& before);

// OpenClaw's `agents.defaults` in its JSON form; none when the section is absent.
[[nodiscard]] ToolResult<std::optional<boost::json::value>> openclaw_defaults(const AppState& state);
// Writes `value` as OpenClaw's `agents.defaults`. A value that is not such a section ("model" an
// object with a text "primary" and texts in "fallbacks", "models" an object of objects) is refused
// with `not_json` before anything is written.
[[nodiscard]] ToolResult<void> set_openclaw_defaults(const AppState& state, const boost::json::value& value);

// `Failed` carrying the conversion error's text (code "tool_config_failed").
ToolConfigError not_json(std::string_view json_error);

// The steps both line-ups share (lineup.h uses them too).
// The model's context window as a JSON integer.
boost::json::value window_json(const ContextWindows& windows, const std::string& model);
// The stored provider `provider_id` of `app` as `ProviderService::list` gives it. Errors: the
// service's as `Library`; `DidNot` "keep the imported provider" when it is not there.
[[nodiscard]] ToolResult<Provider> imported_provider(const AppState& state, AppType app, std::string_view provider_id);
// Saves `provider` as the row `provider_id` through `ProviderService::update`. Errors: the
// service's as `Library`; `DidNot` `phrase` when the update reports false.
[[nodiscard]] ToolResult<void> save_provider(const AppState& state, AppType app, std::string_view provider_id,
                                             Provider provider, std::string_view phrase);

}  // namespace vevodaz::tool_config::models
