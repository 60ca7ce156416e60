// lineup: the plan's models on the provider we just imported into Claude Code, Claude Desktop or
// Codex, each where that tool kind's provider settings carry models.
//
//   VZ_TRY_VOID(lineup::every_model(state, AppType::Claude, id, spec));
//   if (!lineup::desktop_takes("gpt-5")) { ... }   // Claude Desktop needs the local route for it
//
// Claude Code gets a model picker, a main model and one model per Claude role in its "env"; Claude
// Desktop gets model routes and a mode in the provider's options; Codex gets a model catalog. A
// model counts as a one-million model when its window is at least 1000000 (a model the plan gives
// no window for does); where the Claude tools read a name, such a model carries "[1M]".
//
// The provider is saved through `ProviderService::update` only after all of its keys are built,
// so a failure saves nothing; the service then rewrites the tool's live files. An empty model list
// changes nothing. Calls block on the provider service: run them on a blocking worker.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/json/value.hpp>

#include "engine/core/app_state.h"
#include "engine/core/app_type.h"
#include "engine/core/provider_meta.h"
#include "tool-config/error.h"
#include "tool-config/plan.h"

namespace vevodaz::tool_config::lineup {

// Gives the stored provider `provider_id` of claude, claude-desktop or codex the plan's models and
// saves it; any other kind is listed and left alone. Errors: the provider service's as `Library`;
// `DidNot` "keep the imported provider" (not there after the import), "read the provider's meta"
// (its options are not a JSON object) or "list every model in the tool" (the update reported
// false); `not_json` when the options do not convert back.
[[nodiscard]] ToolResult<void> every_model(const AppState& state, AppType app, std::string_view provider_id,
                                           const ProviderSpec& spec);

// Whether Claude Desktop takes `model` as it is: trimmed and ASCII-lower-cased, no "[1m]" in it,
// "claude-" or "anthropic/claude-" followed by "opus-", "sonnet-", "haiku-" or "fable-" and at
// least one more character.
bool desktop_takes(std::string_view model);

// `Failed` carrying the conversion error's text (code "tool_config_failed").
ToolConfigError not_json(std::string_view json_error);

// The pieces `every_model` builds, exposed for tests.

// The name with "[1M]" appended when the plan makes it a one-million model.
std::string one_m_form(const ContextWindows& windows, const std::string& model);
// Claude Code's settings with the plan's "modelPicker", "model" and role keys in "env".
boost::json::value claude_code_settings(boost::json::value settings, const ProviderSpec& spec);
// The 32-bit FNV-1a hash of the name's bytes modulo 100000000: where a name Claude Desktop does
// not take starts looking for its route name "claude-sonnet-5-r<n>".
std::uint32_t route_number(std::string_view model);
// The provider's options (none: defaults) with Claude Desktop's routes and mode for the plan's
// first 200 models.
[[nodiscard]] ToolResult<ProviderMeta> desktop_meta(const std::optional<ProviderMeta>& meta, const ProviderSpec& spec);
// Codex's {"models": [{"model", "displayName", "contextWindow"}, ...]}, repeats kept.
boost::json::value codex_catalog(const ProviderSpec& spec);

}  // namespace vevodaz::tool_config::lineup
