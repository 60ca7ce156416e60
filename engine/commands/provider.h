// OpenCode's default model and the providers in its live configuration, for the tool-access layer.
//
//   VZ_TRY(auto model, commands::provider::get_opencode_default_model(state));   // "p/m", or none
//   VZ_TRY_VOID(commands::provider::set_opencode_default_model(state, "vantrel/gpt-5"));
//   VZ_TRY(auto ids, commands::provider::get_opencode_live_provider_ids(state)); // file order
//
// Thin forwarders to the state's OpenCode module (`tools::of(state).opencode`): its answers and its
// errors come back unchanged, so a missing module answers "tool.module_missing". The module takes
// OpenCode's own lock where it writes. Callable from any thread that may block.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "engine/core/app_state.h"
#include "engine/core/error.h"

namespace vevodaz::commands::provider {

// The top-level "model" of OpenCode's configuration ("opencode.jsonc" when it exists, else
// "opencode.json"), of the form "<provider>/<model>"; none when it is absent.
[[nodiscard]] Result<std::optional<std::string>> get_opencode_default_model(const AppState& state);
// Sets OpenCode's top-level "model"; the module refuses a text that is not "<provider>/<model>"
// with a message that begins "OpenCode model must be " and ends with the text.
[[nodiscard]] Result<void> set_opencode_default_model(const AppState& state, std::string model);
// The ids of the providers in OpenCode's live configuration, in file order.
[[nodiscard]] Result<std::vector<std::string>> get_opencode_live_provider_ids(const AppState& state);

}  // namespace vevodaz::commands::provider
